#!/usr/bin/env bash
# Usage: bench/tus/run.sh BUILD_DIR [NOHASH_BUILD_DIR]
# 1 GiB through tus in 8 MiB PATCHes over one keep-alive connection, beside
# the JSON chunk path of the same server (8 MiB chunks) and the disk's
# durable-write floor (dd conv=fsync of the same size), in one run; the
# server's peak resident memory; and the SHA-256 the server computes while
# writing, measured on its own, as a share of the tus upload's time; and,
# given a second build configured with -DFERRYDOCK_BENCH_NO_UPLOAD_HASH=ON
# (its ferrydock only), the same tus upload without the digest.
# TUS_SERVER_CPUS (default 0-1): the cores the server is pinned to.
set -euo pipefail
build="$(cd "${1:?usage: $0 BUILD_DIR [NOHASH_BUILD_DIR]}" && pwd)"
nohash="${2:+$(cd "$2" && pwd)}"
bin="$build/bench/tus/tus_bench"
[ -x "$bin" ] || { echo "missing $bin (configure with -DFERRYDOCK_BUILD_BENCHMARKS=ON)" >&2; exit 1; }
export FERRYDOCK_BIN="$build/ferrydock"
total=$((1 << 30))
chunk=$((8 << 20))
work=$(mktemp -d /var/tmp/tus-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tus" "$work/json" "$work/floor"
server_cpus=${TUS_SERVER_CPUS:-0-1}
out="$work/results"
# The tus upload three times, each beside one without the digest when that
# build is given, taking turns so that a change in the machine's load falls
# on both; the medians count.
for round in 1 2 3; do
  mkdir -p "$work/tus"
  taskset -c "$server_cpus" "$bin" tus "$work/tus" "$total" "$chunk" | sed "s/\$/ $round/" >>"$out"
  rm -rf "$work/tus"
  if [ -n "$nohash" ]; then
    mkdir -p "$work/nohash"
    FERRYDOCK_BIN="$nohash/ferrydock" taskset -c "$server_cpus" "$bin" tus "$work/nohash" "$total" "$chunk" |
      sed -e 's/^tus_/nohash_/' -e "s/\$/ $round/" >>"$out"
    rm -rf "$work/nohash"
  fi
done
taskset -c "$server_cpus" "$bin" json "$work/json" "$total" "$chunk" >>"$out"
rm -rf "$work/json"
# The floor: the same size written once and synced at the end, from a
# source already in memory.
head -c "$total" /dev/urandom >"$work/src.bin"
for round in 1 2 3; do
  rm -f "$work/floor/out.bin"
  t0=$(date +%s.%N)
  dd if="$work/src.bin" of="$work/floor/out.bin" bs="$chunk" conv=fsync status=none
  t1=$(date +%s.%N)
  echo "floor_write $(echo "$t1 - $t0" | bc -l)" >>"$out"
done
rm -f "$work/src.bin"
taskset -c "$server_cpus" "$bin" hash "$total" "$chunk" >>"$out"

python3 - "$out" "$total" "$chunk" <<'PY'
import sys
import statistics
runs = {}
for l in open(sys.argv[1]):
    if l.strip():
        k, x = l.split()[:2]
        runs.setdefault(k, []).append(float(x))
v = {k: statistics.median(xs) for k, xs in runs.items()}
total, chunk = int(sys.argv[2]), int(sys.argv[3])
mib = total / (1 << 20)
rate = lambda k: mib / v[k]
tus, js, fl = rate("tus_upload"), rate("json_upload"), rate("floor_write")
print(f"upload of {mib:.0f} MiB in {chunk >> 20} MiB requests, one keep-alive connection (tus and floor: median of 3)")
print(f"  tus PATCH                 {tus:8.1f} MiB/s")
print(f"  JSON chunks               {js:8.1f} MiB/s   tus/JSON  = {tus / js:.2f}  (goal >= 1.0)")
print(f"  dd conv=fsync (floor)     {fl:8.1f} MiB/s   tus/floor = {tus / fl:.2f}  (goal >= 1.0)")
print(f"  server CPU per MiB: tus {v['tus_server_cpu'] / mib * 1000:.2f} ms, JSON {v['json_server_cpu'] / mib * 1000:.2f} ms")
peak = v["tus_peak_kib"] / 1024
print(f"server peak resident memory during the tus upload: {peak:.1f} MiB (goal < 32 MiB: {'met' if peak < 32 else 'NOT met'})")
print(f"  (JSON path: {v['json_peak_kib'] / 1024:.1f} MiB)")
share = v["sha256_only"] / v["tus_upload"]
if "nohash_upload" in v:
    nh = rate("nohash_upload")
    cost = (v["tus_upload"] - v["nohash_upload"]) / v["tus_upload"]
    print(f"  tus without the digest    {nh:8.1f} MiB/s   the digest's cost: {cost * 100:.1f}% of the upload time (goal <= 10%)")
print(f"SHA-256 of {mib:.0f} MiB alone: {v['sha256_only']:.3f} s = {share * 100:.1f}% of the tus upload's time (it runs beside the writes)")
PY
