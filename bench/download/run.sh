#!/usr/bin/env bash
# Downloads from ferrydock beside nginx serving the same files:
#   1 GiB whole, 256 MiB single range, two 128 MiB ranges, 8 parallel 64 MiB,
#   a listing of 1,000 entries (nginx: JSON autoindex) and requests of 16
#   ranges of 4 KiB each (many small parts: per-part costs show).
# Prints seconds (best of 3) or requests/s, and ferrydock/nginx ratios.
# Usage: bench/download/run.sh BUILD_DIR
set -euo pipefail

BUILD_DIR=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
BIN="$BUILD_DIR/ferrydock"
[ -x "$BIN" ] || { echo "no $BIN" >&2; exit 1; }
command -v nginx >/dev/null || { echo "nginx is not installed" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }

WORK=$(mktemp -d /tmp/ferrydock-bench-XXXXXX)
FD_PID=""; NG_PID=""
cleanup() {
  [ -n "$FD_PID" ] && kill "$FD_PID" 2>/dev/null || true
  [ -n "$NG_PID" ] && kill "$NG_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

FILES="$WORK/root/files"
mkdir -p "$FILES/list" "$WORK/run" "$WORK/public" "$WORK/nginx"
chmod 755 "$WORK"
echo "making test files..." >&2
head -c $((1 << 30)) /dev/urandom > "$FILES/g1.bin"
head -c $((64 << 20)) /dev/urandom > "$FILES/m64.bin"
for i in $(seq -w 1 1000); do printf 'entry %s\n' "$i" > "$FILES/list/file-$i.txt"; done

FD_PORT=$(free_port); NG_PORT=$(free_port)
cat > "$WORK/cfg.json" <<JSON
{"fs":{"root":"$WORK/root"},"server":{"host":"127.0.0.1","port":$FD_PORT},"users":{"enableAuth":false}}
JSON
(cd "$WORK/run" && exec "$BIN" -c "$WORK/cfg.json" >"$WORK/ferrydock.log" 2>&1) &
FD_PID=$!

cat > "$WORK/nginx/nginx.conf" <<CONF
daemon off;
user root;
worker_processes 4;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $WORK/nginx/tmp;
  server {
    listen 127.0.0.1:$NG_PORT;
    root $FILES;
    max_ranges 16;
    location /list/ { autoindex on; autoindex_format json; }
  }
}
CONF
nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
NG_PID=$!

for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$FD_PORT/v1/fs/dirs?dp=/" && curl -s -o /dev/null "http://127.0.0.1:$NG_PORT/" && break
  sleep 0.1
done

FD="http://127.0.0.1:$FD_PORT/v1/fs/files?fp="
NG="http://127.0.0.1:$NG_PORT/"
cat "$FILES/g1.bin" "$FILES/m64.bin" > /dev/null  # both read from the page cache

# best of 3 wall-clock seconds of one curl; checks the status
best() {
  local want=$1; shift
  local b=""
  for _ in 1 2 3; do
    local out; out=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' "$@")
    [ "${out%% *}" = "$want" ] || { echo "unexpected status ${out%% *} for $*" >&2; exit 1; }
    local t=${out#* }
    if [ -z "$b" ] || awk "BEGIN{exit !($t < $b)}"; then b=$t; fi
  done
  echo "$b"
}

parallel8() {
  local url=$1 b=""
  for _ in 1 2 3; do
    local s; s=$(date +%s.%N)
    for _ in $(seq 8); do curl -s -o /dev/null "$url" & done
    wait  # a subshell: only its own curls are its children
    local t; t=$(awk -v s="$s" -v e="$(date +%s.%N)" 'BEGIN{printf "%.4f", e-s}')
    if [ -z "$b" ] || awk "BEGIN{exit !($t < $b)}"; then b=$t; fi
  done
  echo "$b"
}

row() {  # name ferrydock nginx unit
  awk -v n="$1" -v f="$2" -v g="$3" -v u="$4" 'BEGIN{printf "%-28s %12s %12s %s   ratio ferrydock/nginx %.2f\n", n, f, g, u, f/g}'
}

printf '%-28s %12s %12s\n' "case" "ferrydock" "nginx"
# Peak RSS of ferrydock over the 1 GiB download: reset the high-water mark first.
echo 5 > "/proc/$FD_PID/clear_refs" 2>/dev/null || true
row "1 GiB whole" "$(best 200 "${FD}g1.bin")" "$(best 200 "${NG}g1.bin")" s
PEAK_KB=$(awk '/VmHWM/{print $2}' "/proc/$FD_PID/status")
R256="bytes=0-$(((256 << 20) - 1))"
row "256 MiB single range" "$(best 206 -H "Range: $R256" "${FD}g1.bin")" "$(best 206 -H "Range: $R256" "${NG}g1.bin")" s
R2="bytes=0-$(((128 << 20) - 1)),$((512 << 20))-$(((640 << 20) - 1))"
row "two 128 MiB ranges" "$(best 206 -H "Range: $R2" "${FD}g1.bin")" "$(best 206 -H "Range: $R2" "${NG}g1.bin")" s
row "8 parallel 64 MiB" "$(parallel8 "${FD}m64.bin")" "$(parallel8 "${NG}m64.bin")" s

if command -v wrk >/dev/null; then
  rps() { wrk -t2 -c8 -d5s "$@" 2>/dev/null | awk '/Requests\/sec/{print $2}'; }
  F=$(rps "http://127.0.0.1:$FD_PORT/v1/fs/dirs?dp=/list"); G=$(rps "${NG}list/")
  awk -v f="$F" -v g="$G" 'BEGIN{printf "%-28s %12s %12s req/s   ratio ferrydock/nginx %.2f (higher is better)\n", "listing of 1,000 entries", f, g, f/g}'
else
  row "listing of 1,000 entries" "$(best 200 "http://127.0.0.1:$FD_PORT/v1/fs/dirs?dp=/list")" "$(best 200 "${NG}list/")" s
fi
# 16 ranges of 4 KiB, 64 MiB apart (nginx: max_ranges 16).
R16=$(awk 'BEGIN{s="bytes="; for (i = 0; i < 16; i++) { a = i * 67108864; s = s (i ? "," : "") a "-" (a + 4095) } print s}')
if command -v wrk >/dev/null; then
  F=$(rps -H "Range: $R16" "${FD}g1.bin"); G=$(rps -H "Range: $R16" "${NG}g1.bin")
  awk -v f="$F" -v g="$G" 'BEGIN{printf "%-28s %12s %12s req/s   ratio ferrydock/nginx %.2f (higher is better)\n", "16 ranges of 4 KiB", f, g, f/g}'
else
  row "16 ranges of 4 KiB" "$(best 206 -H "Range: $R16" "${FD}g1.bin")" "$(best 206 -H "Range: $R16" "${NG}g1.bin")" s
fi
echo "ferrydock peak RSS during the 1 GiB download: $((PEAK_KB / 1024)) MiB (VmHWM)"
