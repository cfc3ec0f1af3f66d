# The two commands a user needs: `make run` and `make test`.
PRESET ?= release
BUILD_DIR := build/$(PRESET)
PYTHON := /usr/bin/python3

.PHONY: run test unit e2e build bench deps-build deps-test deps-bench asan tsan clean

run: deps-build build
	$(BUILD_DIR)/wsgate -config examples/config.xml

test: deps-test build unit e2e

build:
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET)

unit:
	ctest --preset $(PRESET)

e2e:
	WSGATE_BUILD_DIR=$(abspath $(BUILD_DIR)) $(PYTHON) -m pytest -q tests/e2e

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
