#!/usr/bin/env bash
# The memory of idle kept-alive connections: CONNS connections each make one
# request (the health probe) and then stay open, quiet; after SETTLE
# seconds the server's resident memory (VmRSS) and thread count are read,
# beside its figures before the connections and after they close.
#
#   bench/idle/run.sh BUILD_DIR [OTHER_FERRYDOCK_BINARY]
#   IDLE_CONNS=10000 IDLE_SETTLE=5 IDLE_READ_TIMEOUT=60000
# The read timeout also bounds how long a kept-alive connection may stay
# idle; with the default of 2 seconds there would be no idle connections to
# measure after the settling time, so the server is given a minute.
# With a second binary, both are measured in the same run, one after the
# other, for before/after figures.
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR [OTHER_BINARY]}" && pwd)
bins=("$build/ferrydock")
[ -n "${2:-}" ] && bins+=("$(cd "$(dirname "$2")" && pwd)/$(basename "$2")")
conns=${IDLE_CONNS:-10000}
settle=${IDLE_SETTLE:-5}
read_timeout=${IDLE_READ_TIMEOUT:-60000}
# The client and the server each hold a descriptor per connection.
ulimit -n $((conns + 1024))
work=$(mktemp -d /var/tmp/idle-bench-XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

for bin in "${bins[@]}"; do
  [ -x "$bin" ] || { echo "no $bin" >&2; exit 1; }
  rm -rf "$work/root" "$work/run" && mkdir -p "$work/root" "$work/run"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat > "$work/cfg.json" <<JSON
{"fs":{"root":"$work/root"},"server":{"host":"127.0.0.1","port":$port,"readTimeout":$read_timeout},"users":{"enableAuth":false}}
JSON
  (cd "$work/run" && exec "$bin" -c "$work/cfg.json" >/dev/null 2>"$work/stderr.log") &
  pid=$!
  python3 - "$pid" "$port" "$conns" "$settle" "$bin" <<'PY'
import socket, sys, time
pid, port, n, settle, name = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]

def status():
    out = {}
    for l in open(f"/proc/{pid}/status"):
        k, _, v = l.partition(":")
        if k in ("VmRSS", "RssAnon", "Threads"):
            out[k] = int(v.split()[0])
    return out

for _ in range(200):
    try:
        socket.create_connection(("127.0.0.1", port)).close()
        break
    except OSError:
        time.sleep(0.05)
req = b"OPTIONS /v1/settings/health HTTP/1.1\r\nHost: x\r\n\r\n"
time.sleep(1)
before = status()
socks = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    got = b""
    while b"\r\n\r\n" not in got:
        got += s.recv(4096)
    socks.append(s)
time.sleep(settle)
idle = status()
for s in socks:
    s.close()
time.sleep(settle)
after = status()
mib = lambda kb: kb / 1024
print(f"{name}: {n} idle connections: VmRSS {mib(idle['VmRSS']):.1f} MiB (RssAnon {mib(idle['RssAnon']):.1f}), "
      f"{idle['Threads']} threads; before {mib(before['VmRSS']):.1f} MiB, {before['Threads']} threads; "
      f"after they close {mib(after['VmRSS']):.1f} MiB, {after['Threads']} threads")
PY
  kill "$pid"; wait "$pid" 2>/dev/null || true
done
