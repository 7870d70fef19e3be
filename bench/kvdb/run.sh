#!/bin/sh
# Usage: bench/kvdb/run.sh BUILD_DIR
# Builds and runs the engine benchmark beside LMDB and prints the ratios.
set -eu
BUILD_DIR=${1:?usage: run.sh BUILD_DIR}
SRC=$(cd "$(dirname "$0")/../.." && pwd)
if [ ! -f /usr/include/lmdb.h ]; then
  apt-get install -y liblmdb-dev >/dev/null
fi
cmake -S "$SRC" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" -j4 --target kvdb_bench >/dev/null
SCRATCH=$(mktemp -d "${TMPDIR:-/var/tmp}/kvdb-bench-XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT
"$BUILD_DIR/bench/kvdb/kvdb_bench" "$SCRATCH"
