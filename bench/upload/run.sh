#!/usr/bin/env bash
# Usage: bench/upload/run.sh BUILD_DIR
# 256 MiB uploaded in 4 MiB chunks over one keep-alive connection, beside the
# durable-write floor of the same disk (pwrite + fdatasync per 4 MiB, rename,
# folder fsync) and nginx's WebDAV PUT of the same bytes, in the same run;
# then the time split of one chunk. The chunk requests are built before the
# clock starts, so the rate is the server's (and the loopback's) alone.
set -euo pipefail
build="$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)"
bin="$build/bench/upload/upload_bench"
[ -x "$bin" ] || { echo "missing $bin" >&2; exit 1; }
export FERRYDOCK_BIN="$build/ferrydock"
total=$((256 << 20))
chunk=$((4 << 20))
. "$(dirname "$0")/../lib/rounds.sh"
bench_work upload /var/tmp
work=$WORK
mkdir -p "$work/fd" "$work/floor" "$work/dav/root" "$work/split"

# Servers (and the floor's writer, and the split's steps) on the server
# cores, clients on the client cores; upload_bench moves itself to the
# client cores once it has started ferrydock.
server_cpus=0-1
client_cpus=2-5
out="$work/results"
taskset -c "$server_cpus" "$bin" ferrydock "$work/fd" "$total" "$chunk" >>"$out"
taskset -c "$server_cpus" "$bin" floor "$work/floor" "$total" "$chunk" >>"$out"
taskset -c "$server_cpus" "$bin" split "$work/split" "$chunk" >>"$out"

if command -v nginx >/dev/null; then
  SERVER_CPUS=$server_cpus
  start_nginx "root $work/dav/root;
    client_max_body_size 0;
    dav_methods PUT;
    create_full_put_path on;" 1
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$NG_PORT") 2>/dev/null && break
    sleep 0.05
  done
  taskset -c "$client_cpus" "$bin" put "$NG_PORT" /bench.bin "$total" >>"$out"
  bench_stop "$NG_PID"
fi

python3 - "$out" "$total" "$chunk" <<'PY'
import sys
vals = dict(l.split() for l in open(sys.argv[1]) if l.strip())
vals = {k: float(v) for k, v in vals.items()}
total, chunk = int(sys.argv[2]), int(sys.argv[3])
mib = total / (1 << 20)
n = total // chunk
def rate(k): return mib / vals[k]
fd = rate("ferrydock_upload")
fl = rate("floor_write")
print(f"upload {mib:.0f} MiB in {chunk >> 20} MiB chunks, one keep-alive connection")
print(f"  ferrydock            {fd:8.1f} MiB/s")
print(f"  durable-write floor  {fl:8.1f} MiB/s   ferrydock/floor = {fd / fl:.2f}")
if "put" in vals:
    pt = rate("put")
    print(f"  nginx WebDAV PUT     {pt:8.1f} MiB/s   ferrydock/nginx = {fd / pt:.2f}  (nginx does not fsync)")
per = vals["ferrydock_upload"] / n * 1000
print(f"time split of one {chunk >> 20} MiB chunk, {per:.1f} ms in all (median parts):")
print(f"  {'(client base64 + JSON body, built before the clock starts':48s} {vals['ferrydock_client_encode'] / n * 1000:7.2f} ms)")
parts = [
    ("receiving the request over loopback", vals["split_receive"]),
    ("server JSON parse", vals["split_json_parse"]),
    ("server JSON bind of the content (web layer)", vals["split_json_bind"]),
    ("server base64 decode", vals["split_base64_decode"]),
    ("server pwrite + fdatasync (appending)", vals["split_write_datasync"]),
    ("store: lock, record update, unlock (3 commits)", vals["split_store_chunk"]),
]
known = 0.0
for name, s in parts:
    known += s * 1000
    print(f"  {name:48s} {s * 1000:7.2f} ms")
print(f"  {'rest (reply, head, scheduling; the whole less':48s} {per - known:7.2f} ms")
print(f"  {' the parts, each measured on its own: can be < 0)':48s}")
if "ferrydock_server_cpu" in vals:
    print(f"  (server CPU time, user + system, per chunk:    {vals['ferrydock_server_cpu'] / n * 1000:7.2f} ms)")
peak = vals.get("ferrydock_peak_kib", -1)
goal = (4 * chunk + (16 << 20)) / (1 << 20)
if peak >= 0:
    mark = "met" if peak / 1024 < goal else "NOT met"
    print(f"server peak resident memory (VmHWM, right after the upload): {peak / 1024:.1f} MiB;"
          f" goal under 4 chunks + 16 MiB = 4 x {chunk >> 20} MiB payload + 16 MiB = {goal:.0f} MiB: {mark}")
else:
    print("server peak resident memory: server process not found")
print(f"  (a status query, lock and unlock over HTTP:     {vals['ferrydock_status_median'] * 1000:7.2f} ms)")
PY
