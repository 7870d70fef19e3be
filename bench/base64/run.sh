#!/usr/bin/env bash
# Usage: bench/base64/run.sh BUILD_DIR
# Decoding throughput of ferrydock's base64 beside OpenSSL's EVP_DecodeBlock,
# in the same run, with the ratio per input size.
set -euo pipefail
build="${1:?usage: $0 BUILD_DIR}"
bin="$build/bench/base64/bench_base64"
[ -x "$bin" ] || { echo "missing $bin (configure with Google Benchmark installed)" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bin" --benchmark_format=csv --benchmark_min_time=0.5 2>/dev/null >"$out"
python3 - "$out" <<'PY'
import csv, sys
rows = {}
with open(sys.argv[1]) as f:
    lines = [l for l in f if l.startswith('"BM_') or l.startswith('name,')]
for r in csv.DictReader(lines):
    rows[r["name"]] = float(r["bytes_per_second"])
for size in ("65536", "1048576"):
    ours = rows.get(f"BM_FerrydockStdDecode/{size}")
    peer = rows.get(f"BM_OpenSSLDecodeBlock/{size}")
    if ours and peer:
        print(f"base64 decode {int(size)//1024} KiB: ferrydock {ours/1e9:.2f} GB/s, "
              f"openssl {peer/1e9:.2f} GB/s, ratio {ours/peer:.2f}")
enc = rows.get("BM_FerrydockStdEncode/1048576")
if enc:
    print(f"base64 encode 1 MiB: ferrydock {enc/1e9:.2f} GB/s")
PY
