#!/usr/bin/env bash
# Usage: bench/kvdb/run.sh BUILD_DIR
# ferrydock's database engine beside LMDB in one run: one-key durable commit
# (against two data syncs and LMDB), random point reads, bulk loads, and
# anonymous memory during a full pass over a large file. Prints a table of
# figures and ratios. Sizes: KVBENCH_* variables (see bench_kvdb.cpp);
# KVBENCH_TMPDIR picks the directory the files go to (default $TMPDIR or /tmp);
# KVBENCH_CPUS the cores it runs on (default 0-1).
set -euo pipefail
build="${1:?usage: $0 BUILD_DIR}"
src="$(cd "$(dirname "$0")/../.." && pwd)"

if ! dpkg-query -W -f='${Status}' liblmdb-dev 2>/dev/null | grep -q 'install ok installed'; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "installing liblmdb-dev"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends liblmdb-dev >/dev/null
  else
    echo "bench/kvdb: LMDB is missing; run: sudo apt-get install -y liblmdb-dev" >&2
    exit 1
  fi
fi

# Configure (again, so a freshly installed LMDB is found), then build only this.
if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S "$src" -B "$build" -DFERRYDOCK_BUILD_BENCHMARKS=ON >/dev/null
else
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERRYDOCK_BUILD_BENCHMARKS=ON >/dev/null
fi
if ! cmake --build "$build" --target bench_kvdb -j 4 >/dev/null; then
  echo "bench/kvdb: building bench_kvdb failed (benchmarks need Google Benchmark and LMDB: scripts/install-deps.sh bench)" >&2
  exit 1
fi
bin="$build/bench/kvdb/bench_kvdb"
type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -z "$type" ] || [ "$type" = Release ] || echo "warning: $build is a '$type' build; the figures mean little outside Release" >&2

dir=$(mktemp -d "${KVBENCH_TMPDIR:-${TMPDIR:-/tmp}}/kvbench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
echo "filesystem: $(df -PT "$dir" | awk 'NR==2 {print $1" "$2}')"
# The engine runs in the benchmark's own process: on the server cores
# (KVBENCH_CPUS overrides; empty: unpinned).
cpus="${KVBENCH_CPUS-0-1}"
if [ -n "$cpus" ] && command -v taskset >/dev/null; then
  echo "pinned to cores $cpus"
  taskset -c "$cpus" "$bin" "$dir"
else
  "$bin" "$dir"
fi
