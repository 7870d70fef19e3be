#!/usr/bin/env bash
# Usage: bench/base64/run.sh BUILD_DIR
# Decoding throughput of ferrydock's base64 beside OpenSSL's EVP_DecodeBlock,
# in the same run, with the ratio per input size; then each decoding kernel
# this processor runs (scalar, SSSE3, AVX2) on its own. Pinned to one client core.
set -euo pipefail
build="${1:?usage: $0 BUILD_DIR}"
bin="$build/bench/base64/bench_base64"
[ -x "$bin" ] || { echo "missing $bin (configure with -DFERRYDOCK_BUILD_BENCHMARKS=ON, as make bench does)" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
taskset -c 2 "$bin" --benchmark_format=csv --benchmark_min_time=0.5 2>/dev/null >"$out"
python3 - "$out" <<'PY'
import csv, sys
rows = {}
with open(sys.argv[1]) as f:
    lines = [l for l in f if l.startswith('"BM_') or l.startswith('name,')]
for r in csv.DictReader(lines):
    if r.get("bytes_per_second"):
        rows[r["name"]] = float(r["bytes_per_second"])
labels = {}
with open(sys.argv[1]) as f:
    for r in csv.DictReader([l for l in open(sys.argv[1]) if l.startswith('"BM_') or l.startswith('name,')]):
        if r.get("label"):
            labels[r["name"]] = r["label"]
for size in ("65536", "1048576", "4194304"):
    ours = rows.get(f"BM_FerrydockStdDecode/{size}")
    peer = rows.get(f"BM_OpenSSLDecodeBlock/{size}")
    if ours and peer:
        print(f"base64 decode {int(size)//1024} KiB: ferrydock {ours/1e9:.2f} GB/s, "
              f"openssl {peer/1e9:.2f} GB/s, ratio {ours/peer:.2f}")
for size in ("1048576", "4194304"):
    scalar = rows.get(f"BM_StdDecodeKernel/{size}/0")
    for idx in ("0", "1", "2"):
        name = f"BM_StdDecodeKernel/{size}/{idx}"
        if name in rows and scalar:
            print(f"  kernel {labels.get(name, idx):7s} {int(size)//1024} KiB: {rows[name]/1e9:6.2f} GB/s"
                  f"  ({rows[name]/scalar:.2f}x scalar)")
enc = rows.get("BM_FerrydockStdEncode/1048576")
if enc:
    print(f"base64 encode 1 MiB: ferrydock {enc/1e9:.2f} GB/s")
PY
