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
work=$(mktemp -d /var/tmp/upload-bench-XXXXXX)
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/fd" "$work/floor" "$work/dav/root" "$work/dav/tmp" "$work/split"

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
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  user_line=""
  [ "$(id -u)" = 0 ] && user_line="user root;"  # workers may then write into $work
  cat >"$work/dav/nginx.conf" <<CONF
$user_line
daemon off;
worker_processes 1;
pid $work/dav/nginx.pid;
error_log $work/dav/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/dav/tmp;
  server {
    listen 127.0.0.1:$port;
    root $work/dav/root;
    client_max_body_size 0;
    dav_methods PUT;
    create_full_put_path on;
  }
}
CONF
  taskset -c "$server_cpus" nginx -c "$work/dav/nginx.conf" -p "$work/dav" &
  nginx_pid=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.05
  done
  taskset -c "$client_cpus" "$bin" put "$port" /bench.bin "$total" >>"$out"
  kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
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
