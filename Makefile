# The two commands a user needs: `make run` and `make test`.
PRESET ?= release
BUILD_DIR := build/$(PRESET)
PYTHON := /usr/bin/python3

.PHONY: run test unit e2e soak build deb bench fuzz deps-build deps-test deps-bench deps-fuzz asan tsan clean

run: deps-build build
	$(BUILD_DIR)/wsgate -config examples/config.xml

test: deps-test build unit e2e

build:
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET)

# The Debian package of the build, written to $(BUILD_DIR).
deb: deps-build build
	cd $(BUILD_DIR) && cpack -G DEB

unit:
	ctest --preset $(PRESET)

# E2E_ARGS selects tests, e.g. E2E_ARGS="-m concurrency".
e2e:
	WSGATE_BUILD_DIR=$(abspath $(BUILD_DIR)) $(PYTHON) -m pytest -q tests/e2e $(E2E_ARGS)

# Churn against the release build for SOAK_SECONDS; not part of `make test`.
SOAK_SECONDS ?= 600
soak: deps-test build
	$(PYTHON) tests/soak/soak.py --duration $(SOAK_SECONDS) --build-dir $(abspath $(BUILD_DIR))

# Unit tests under a sanitizer preset.
asan tsan: deps-build
	cmake --preset $@ >/dev/null
	cmake --build --preset $@
	ctest --preset $@

# Each fuzz target for SECONDS seconds (clang, libFuzzer, ASan and UBSan).
SECONDS ?= 60
fuzz: deps-fuzz
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz
	tests/fuzz/run build/fuzz $(SECONDS)

bench: deps-bench build
	bench/run-all

deps-build:
	scripts/install-deps build

deps-test:
	scripts/install-deps test

deps-bench:
	scripts/install-deps bench

deps-fuzz:
	scripts/install-deps build fuzz

clean:
	rm -rf build
