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
# and with ThreadSanitizer; slower, so not part of `make test`.
test-sanitize: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERRYDOCK_SANITIZE=address,undefined >/dev/null
	@cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERRYDOCK_SANITIZE=thread >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS)

bench:
	@scripts/install-deps.sh --bench
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@for b in bench/*/run.sh; do [ -x "$$b" ] && "$$b" "$(abspath $(BUILD))"; done

clean:
	rm -rf $(BUILD)
