# The two commands of a fresh machine: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release

.PHONY: all deps build run test test-unit test-browser test-sanitize bench clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Storage root data/, client files from public/ (the server reads ../public).
run: build
	@mkdir -p data
	cd data && ../$(BUILD)/ferrydock

test: test-unit test-browser

test-unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-browser: build
	@if [ -f tests/browser/package.json ]; then $(MAKE) -C tests/browser test BUILD=$(abspath $(BUILD)); fi

# The same tests on builds with AddressSanitizer + UndefinedBehaviorSanitizer
# and with ThreadSanitizer; slower, so not part of `make test`. Every
# instrumented process writes its AddressSanitizer and ThreadSanitizer
# reports into the build's san-logs/, so that a report from a server that an
# integration test started (its standard error goes to a file the test
# deletes) fails the run as well; they are printed at the end. (Undefined
# behaviour stops the process at once, so in a server it fails the test.)
SAN_CHECK = rc=$$?; if ls san-logs/* >/dev/null 2>&1; then cat san-logs/*; echo "sanitizer reports above" >&2; rc=1; fi; exit $$rc

test-sanitize: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERRYDOCK_SANITIZE=address,undefined >/dev/null
	@cmake --build build-asan -j $(JOBS)
	cd build-asan && rm -rf san-logs && mkdir san-logs && \
	  ASAN_OPTIONS=log_path=$$PWD/san-logs/asan UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS); $(SAN_CHECK)
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERRYDOCK_SANITIZE=thread >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	cd build-tsan && rm -rf san-logs && mkdir san-logs && \
	  TSAN_OPTIONS=halt_on_error=1:log_path=$$PWD/san-logs/tsan \
	  ctest --output-on-failure -j $(JOBS); $(SAN_CHECK)

bench:
	@scripts/install-deps.sh --bench
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@for b in bench/*/run.sh; do [ -x "$$b" ] && "$$b" "$(abspath $(BUILD))"; done

clean:
	rm -rf $(BUILD)
