#!/usr/bin/env bash
# Usage: bench/client/run.sh BUILD_DIR
# The browser client in Chromium beside its earlier version (see README.md):
# paint and sort of a 2,000-entry folder, and a 100,000-entry folder's
# elements, sort, filter and scroll, at full speed and with the CPU slowed 4x.
set -euo pipefail
build="${1:?usage: $0 BUILD_DIR}"
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$build/ferrydock" ] || { echo "missing $build/ferrydock" >&2; exit 1; }
make -s -C "$here/../../tests/browser" deps >/dev/null
node "$here/bench.mjs" "$build" 2>/dev/null
