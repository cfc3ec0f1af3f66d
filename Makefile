# The two commands a user needs: `make run` and `make test`.
PRESET ?= release
BUILD_DIR := build/$(PRESET)
PYTHON := /usr/bin/python3

.PHONY: run test unit e2e soak build bench deps-build deps-test deps-bench asan tsan clean

run: deps-build build
	$(BUILD_DIR)/wsgate -config examples/config.xml

test: deps-test build unit e2e

build:
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET)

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

bench: deps-bench build
	bench/run-all

deps-build:
	scripts/install-deps build

deps-test:
	scripts/install-deps test

deps-bench:
	scripts/install-deps bench

clean:
	rm -rf build
