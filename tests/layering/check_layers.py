#!/usr/bin/python3
"""Fails on an #include "..." in src that runs up the layers or closes a cycle.

The layers, from the bottom: platform, redis, proxy, then the program itself
(src/main.cpp). A folder may include its own layer or one below it. Between
folders (each directory counts alone: src/proxy and src/proxy/ops are two),
the includes must form no cycle, however long.
"""
import re
import sys
from pathlib import Path

# Bottom first: a folder may include only its own layer or one listed before it.
LAYERS = ["platform", "redis", "proxy", ""]
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def layer_of(folder):
    top = folder.split("/", 1)[0]
    return LAYERS.index(top) if top in LAYERS else None


def folder_of(path):
    parent = path.parent.as_posix()
    return "" if parent == "." else parent


def read_includes(src):
    """Maps each folder to the folders it includes, with one file that does, for the message."""
    edges = {}
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        relative = path.relative_to(src)
        folder = folder_of(relative)
        edges.setdefault(folder, {})
        text = path.read_text(encoding="utf-8", errors="replace")
        for name in INCLUDE.findall(text):
            beside = relative.parent / name
            if (src / name).is_file():
                target = Path(name)
            elif (src / beside).is_file():
                target = beside
            else:
                problems.append(f"{relative}: includes \"{name}\", which is no file of src")
                continue
            if ".." in target.parts:
                problems.append(f"{relative}: includes \"{name}\" by a path that climbs out of its folder")
                continue
            included = folder_of(Path(*[p for p in target.parts if p != "."]))
            if included != folder:
                edges[folder].setdefault(included, relative)
    return edges, problems


def upward_includes(edges):
    problems = []
    for folder, targets in sorted(edges.items()):
        own = layer_of(folder)
        for target, by in sorted(targets.items()):
            theirs = layer_of(target)
            if own is None or theirs is None:
                problems.append(f"{by}: folder \"{folder or 'src'}\" or \"{target}\" is in no layer")
            elif theirs > own:
                problems.append(f"{by}: {folder or 'src'} includes {target}, a layer above it")
    return problems


def folder_cycles(edges):
    """Each strongly connected set of more than one folder (Tarjan), as a problem."""
    index, low, on_stack, stack, cycles = {}, {}, set(), [], []

    def visit(folder):
        index[folder] = low[folder] = len(index)
        stack.append(folder)
        on_stack.add(folder)
        for target in edges.get(folder, {}):
            if target not in index:
                visit(target)
                low[folder] = min(low[folder], low[target])
            elif target in on_stack:
                low[folder] = min(low[folder], index[target])
        if low[folder] == index[folder]:
            members = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                members.append(member)
                if member == folder:
                    break
            if len(members) > 1:
                cycles.append(sorted(members))

    for folder in sorted(edges):
        if folder not in index:
            visit(folder)
    problems = []
    for members in cycles:
        inside = set(members)
        links = [f"{a or 'src'} -> {b or 'src'} ({by})" for a in members
                 for b, by in sorted(edges.get(a, {}).items()) if b in inside]
        problems.append("folders include each other: " + "; ".join(links))
    return problems


def problems_in(src):
    edges, problems = read_includes(Path(src))
    return problems + upward_includes(edges) + folder_cycles(edges)


def main(argv):
    src = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parents[2] / "src"
    if not src.is_dir():
        print(f"no source folder at {src}", file=sys.stderr)
        return 2
    problems = problems_in(src)
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
