#!/usr/bin/python3
"""The layering check against small source trees, each with one fault or none."""
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from check_layers import problems_in  # noqa: E402

# Each case: files of a tree (path -> text), and a word every reported problem
# must hold (None: the tree is clean).
CASES = [
    ("clean layers", {
        "platform/bytes.h": "",
        "platform/http/server.h": '#include "platform/bytes.h"\n',
        "redis/reply.h": '#include "platform/http/server.h"\n',
        "proxy/run.cpp": '#include "redis/reply.h"\n#include "proxy/ops/metrics.h"\n',
        "proxy/ops/metrics.h": '#include "proxy/figures/stats.h"\n',
        "proxy/figures/stats.h": '#include "redis/reply.h"\n#include <vector>\n',
        "main.cpp": '#include "proxy/run.cpp"\n#include "beside.h"\n',
        "beside.h": "",
    }, None),
    ("platform includes redis", {
        "platform/a.h": '#include "redis/b.h"\n',
        "redis/b.h": "",
    }, "layer above"),
    ("redis includes proxy, behind spaces", {
        "redis/a.cpp": '  #  include "proxy/b.h"\n',
        "proxy/b.h": "",
    }, "layer above"),
    ("platform includes the program", {
        "platform/a.h": '#include "main.h"\n',
        "main.h": "",
    }, "layer above"),
    ("two folders include each other", {
        "proxy/a/x.h": '#include "proxy/b/y.h"\n',
        "proxy/b/y.h": '#include "proxy/a/z.h"\n',
        "proxy/a/z.h": "",
    }, "each other"),
    ("a folder and its parent", {
        "proxy/run.cpp": '#include "proxy/ops/metrics.h"\n',
        "proxy/ops/metrics.h": '#include "proxy/gateway.h"\n',
        "proxy/gateway.h": "",
    }, "each other"),
    ("a cycle through three folders", {
        "proxy/a/x.h": '#include "proxy/b/x.h"\n',
        "proxy/b/x.h": '#include "proxy/c/x.h"\n',
        "proxy/c/x.h": '#include "proxy/a/y.h"\n',
        "proxy/a/y.h": "",
    }, "each other"),
    ("an include of no file", {
        "proxy/a.h": '#include "proxy/missing.h"\n',
    }, "no file"),
    ("a climbing path", {
        "platform/a.h": '#include "../proxy/b.h"\n',
        "proxy/b.h": "",
    }, "climbs"),
    ("a folder in no layer", {
        "tools/a.h": '#include "platform/b.h"\n',
        "platform/b.h": "",
    }, "no layer"),
]


class LayeringCheckTest(unittest.TestCase):
    def test_cases(self):
        for name, files, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                for path, text in files.items():
                    (Path(root) / path).parent.mkdir(parents=True, exist_ok=True)
                    (Path(root) / path).write_text(text)
                problems = problems_in(root)
                if expected is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertTrue(problems, "no problem reported")
                    for problem in problems:
                        self.assertIn(expected, problem)

    def test_unreadable_bytes_are_read_past(self):
        with tempfile.TemporaryDirectory() as root:
            (Path(root) / "platform").mkdir()
            (Path(root) / "redis").mkdir()
            (Path(root) / "redis/b.h").write_text("")
            (Path(root) / "platform/a.h").write_bytes(b'\xff\xfe\x00\n#include "redis/b.h"\n')
            self.assertEqual(len(problems_in(root)), 1)


if __name__ == "__main__":
    unittest.main()
