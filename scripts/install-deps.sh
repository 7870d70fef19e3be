#!/usr/bin/env bash
# Installs the Debian packages of the tiers named on the command line:
#   build    compiler, CMake, Boost, OpenSSL, expat: enough for build/ferrydock
#   test     GoogleTest, for the unit and integration tests; the independent
#            readers and clients they check zip downloads with (unzip, 7-Zip,
#            Python's zipfile, curl); nginx, Caddy, OpenSSL's tool and
#            systemd-analyze, for the tests of deploy/; litmus and rclone, the
#            WebDAV clients of the integration tests
#   browser  Node.js, npm and Chromium, for the browser tests
#   bench    Google Benchmark and the peers the benchmarks run beside
#            (LMDB, nginx, Caddy, wrk, Apache with mod_dav) with the tools
#            their scripts use
# Without arguments: build, test and browser (everything `make test` needs).
# Idempotent: when everything is present it only asks dpkg and returns.
set -euo pipefail

tiers=("$@")
[ ${#tiers[@]} -gt 0 ] || tiers=(build test browser)

packages=()
for tier in "${tiers[@]}"; do
  case "$tier" in
    build) packages+=(g++ cmake ninja-build make pkg-config
                      libboost1.81-dev libboost-json1.81-dev libssl-dev libcrypt-dev
                      libexpat1-dev) ;;
    test) packages+=(libgtest-dev libgmock-dev unzip p7zip-full python3 curl nginx caddy openssl systemd
                     litmus rclone) ;;
    browser) packages+=(nodejs npm chromium) ;;
    bench) packages+=(libbenchmark-dev liblmdb-dev nginx-full caddy wrk curl python3 apache2) ;;
    *) echo "usage: $0 [build|test|browser|bench]..." >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    # npm is bundled with some nodejs builds; a working npm counts as present.
    if [ "$p" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "missing packages; run:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
