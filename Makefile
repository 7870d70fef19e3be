# The two commands of a fresh machine: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release
# Installs the packages of the tiers it is given (build, test, browser, bench).
DEPS = scripts/install-deps.sh
# Where `make install` puts things: $(DESTDIR)$(PREFIX)/...
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all deps build run install test test-unit test-browser test-sanitize bench clean
# The targets share one build tree; the parallelism is inside cmake and ctest.
.NOTPARALLEL:

all: build

# Everything `make test` needs.
deps:
	@$(DEPS) build test browser

# The server and kvdb_check. A new tree is configured without the tests, so
# that building needs no GoogleTest; a tree the test targets configured
# keeps building its tests.
build:
	@$(DEPS) build
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) $$([ -f $(BUILD)/CMakeCache.txt ] || echo -DBUILD_TESTING=OFF) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Storage root data/, client files from public/ (the server reads ../public).
# The token secret is made once into .token-secret (mode 0600) and kept, so
# that a restart signs no one out; a TOKENSECRET in the environment wins.
# The first start asks for the administrator's name and prints the
# generated password.
run: build
	@mkdir -p data
	cd data && ../deploy/with-token-secret ../.token-secret ../$(BUILD)/ferrydock

# The server, its client files, the token-secret starter, the systemd unit
# and account, the proxy examples and the README (builds first only when
# there is no binary yet).
install:
	@[ -x $(BUILD)/ferrydock ] || $(MAKE) build
	install -Dm755 $(BUILD)/ferrydock $(DESTDIR)$(PREFIX)/bin/ferrydock
	install -Dm755 deploy/with-token-secret $(DESTDIR)$(PREFIX)/lib/ferrydock/with-token-secret
	cd public && find . -type f -printf '%P\n' | sort | while read -r f; do \
	  install -Dm644 "$$f" "$(DESTDIR)$(PREFIX)/share/ferrydock/public/$$f" || exit 1; done
	install -d $(DESTDIR)$(PREFIX)/lib/systemd/system
	sed 's|@PREFIX@|$(PREFIX)|g' deploy/systemd/ferrydock.service.in > $(DESTDIR)$(PREFIX)/lib/systemd/system/ferrydock.service
	chmod 644 $(DESTDIR)$(PREFIX)/lib/systemd/system/ferrydock.service
	install -Dm644 deploy/systemd/ferrydock.sysusers $(DESTDIR)$(PREFIX)/lib/sysusers.d/ferrydock.conf
	install -Dm644 -t $(DESTDIR)$(PREFIX)/share/doc/ferrydock README.md
	install -Dm644 -t $(DESTDIR)$(PREFIX)/share/doc/ferrydock/nginx deploy/nginx/*.conf
	install -Dm644 -t $(DESTDIR)$(PREFIX)/share/doc/ferrydock/caddy deploy/caddy/Caddyfile*

test: test-unit test-browser

# The browser tier too: the tests of deploy/ drive Chromium through nginx.
test-unit:
	@$(DEPS) build test browser
	@$(MAKE) -s -C tests/browser deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) -DBUILD_TESTING=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-browser: build
	@$(DEPS) browser
	$(MAKE) -C tests/browser test BUILD=$(abspath $(BUILD))

# The same tests on builds with AddressSanitizer + UndefinedBehaviorSanitizer
# and with ThreadSanitizer; slower, so not part of `make test`. Every
# instrumented process writes its AddressSanitizer and ThreadSanitizer
# reports into the build's san-logs/, so that a report from a server that an
# integration test started (its standard error goes to a file the test
# deletes) fails the run as well; they are printed at the end. (Undefined
# behaviour stops the process at once, so in a server it fails the test.)
SAN_CHECK = rc=$$?; if ls san-logs/* >/dev/null 2>&1; then cat san-logs/*; echo "sanitizer reports above" >&2; rc=1; fi; exit $$rc

test-sanitize:
	@$(DEPS) build test
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DFERRYDOCK_SANITIZE=address,undefined >/dev/null
	@cmake --build build-asan -j $(JOBS)
	cd build-asan && rm -rf san-logs && mkdir san-logs && \
	  ASAN_OPTIONS=log_path=$$PWD/san-logs/asan UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS); $(SAN_CHECK)
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DFERRYDOCK_SANITIZE=thread >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	# The archives of several GiB (label "large") run in the AddressSanitizer
	# build only: under ThreadSanitizer reading 4 GiB outlasts any timeout,
	# and their threads are those the small zip tests run.
	cd build-tsan && rm -rf san-logs && mkdir san-logs && \
	  TSAN_OPTIONS=halt_on_error=1:log_path=$$PWD/san-logs/tsan \
	  ctest --output-on-failure -j $(JOBS) -LE large; $(SAN_CHECK)

bench:
	@$(DEPS) build test browser bench
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) -DFERRYDOCK_BUILD_BENCHMARKS=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@for b in bench/*/run.sh; do [ -x "$$b" ] && "$$b" "$(abspath $(BUILD))"; done

clean:
	rm -rf $(BUILD)
