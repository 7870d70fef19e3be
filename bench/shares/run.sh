#!/usr/bin/env bash
# Share links beside nginx serving the same bytes with sendfile:
#   a shared 1 GiB file, whole (goal >= 0.95x of nginx);
#   a shared folder of 1,000 files totalling 1 GiB as one zip (goal >=
#   0.8x of nginx sending a file of the archive's length);
#   ferrydock's peak resident memory while it sends a 4 GiB zip of sparse
#   files (goal < 16 MiB).
# The method is bench/download's: both servers on the same two cores, the
# client (dlget, bodies discarded in the kernel) on others, rounds of one
# download from each server back to back with the order swapped each round,
# the ratio the median of the rounds' own ratios.
#
# Usage: bench/shares/run.sh BUILD_DIR     (needs the dlget target built)
#   SHBENCH_ROUNDS  rounds of each case (default 9)
set -euo pipefail

BUILD_DIR=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
BIN="$BUILD_DIR/ferrydock"
GET="$BUILD_DIR/bench/download/dlget"
ROUNDS=${SHBENCH_ROUNDS:-9}
[ -x "$BIN" ] || { echo "no $BIN" >&2; exit 1; }
[ -x "$GET" ] || { echo "no $GET: configure with -DFERRYDOCK_BUILD_BENCHMARKS=ON and build dlget" >&2; exit 1; }
command -v nginx >/dev/null || { echo "nginx is not installed" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }

if [ "$(nproc)" -ge 6 ]; then SERVER_CPUS=0,1; CLIENT_CPUS=2-5; else SERVER_CPUS=0-$(($(nproc) - 1)); CLIENT_CPUS=$SERVER_CPUS; fi

WORK=$(mktemp -d /tmp/ferrydock-shbench-XXXXXX)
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
mkdir -p "$FILES/many" "$FILES/huge" "$WORK/run" "$WORK/nginx"
chmod 755 "$WORK"
echo "making test files..." >&2
head -c $((1 << 30)) /dev/urandom > "$FILES/g1.bin"
# 1,000 files of 1,073,742 bytes (1 GiB in all), cut from the big one.
for i in $(seq -w 1 1000); do
  dd if="$FILES/g1.bin" of="$FILES/many/part-$i.bin" bs=1M skip=$((10#$i % 1000)) count=1 status=none
  head -c $((1073742 - (1 << 20))) "$FILES/g1.bin" >> "$FILES/many/part-$i.bin"
done
# 4 GiB of sparse files: the memory case reads holes, not the disk.
for i in 1 2 3 4; do truncate -s 1G "$FILES/huge/sparse-$i.bin"; done

FD_PORT=$(free_port); NG_PORT=$(free_port)
cat > "$WORK/cfg.json" <<JSON
{"fs":{"root":"$WORK/root"},"server":{"host":"127.0.0.1","port":$FD_PORT},"users":{"enableAuth":false}}
JSON
(cd "$WORK/run" && exec taskset -c "$SERVER_CPUS" "$BIN" -c "$WORK/cfg.json" >"$WORK/ferrydock.log" 2>&1) &
FD_PID=$!
cat > "$WORK/nginx/nginx.conf" <<CONF
daemon off;
user root;
worker_processes 4;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http { access_log off; sendfile on; client_body_temp_path $WORK/nginx/tmp;
  server { listen 127.0.0.1:$NG_PORT; root $FILES; } }
CONF
taskset -c "$SERVER_CPUS" nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
NG_PID=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$FD_PORT/v1/fs/dirs?dp=/" && curl -s -o /dev/null "http://127.0.0.1:$NG_PORT/" && break
  sleep 0.1
done

link() {  # path -> id
  curl -sf -H 'Content-Type: application/json' -d "{\"path\":\"$1\",\"kind\":\"download\"}" \
    "http://127.0.0.1:$FD_PORT/v1/shares" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])'
}
FILE_ID=$(link /g1.bin)
MANY_ID=$(link /many)
HUGE_ID=$(link /huge)

warm() { local f; for f in "$@"; do cat "$f" > /dev/null; done; }
get1() {  # want port target
  local want=$1; shift
  local out st b t; out=$(taskset -c "$CLIENT_CPUS" "$GET" "$@") || { echo "download failed: $*" >&2; exit 1; }
  read -r st b t <<<"$out"
  [ "$st" = "$want" ] || { echo "unexpected status $st for $*" >&2; exit 1; }
  echo "$b $t"
}
ROWS=()
timed() {  # name goal fd_target ng_target
  local name=$1 goal=$2 fdt=$3 ngt=$4 r a b
  for ((r = 0; r < ROUNDS; r++)); do
    if ((r % 2 == 0)); then a=$(get1 200 "$FD_PORT" "$fdt"); b=$(get1 200 "$NG_PORT" "$ngt")
    else b=$(get1 200 "$NG_PORT" "$ngt"); a=$(get1 200 "$FD_PORT" "$fdt"); fi
    echo "$a $b"
  done | awk '{f = $1 / $2 / 1048576; g = $3 / $4 / 1048576; print f, g, f / g}' | sort -g -k3 > "$WORK/rounds"
  ROWS+=("$(awk -v n="$name" -v goal="$goal" '{f[NR]=$1; g[NR]=$2; q[NR]=$3}
    END { m = int((NR + 1) / 2); r = q[m]
      printf "%-34s %10.0f %10.0f MiB/s %6.2fx  >= %.2fx %s", n, f[m], g[m], r, goal, (r >= goal ? "met" : "MISSED") }' "$WORK/rounds")")
}

warm "$FILES/g1.bin"
timed "shared 1 GiB file, whole" 0.95 "/v1/s/$FILE_ID/files" "/g1.bin"
# For reference: the administrator's download of the same file, which the
# link's route serves through (what the link adds is the difference).
timed "administrator's 1 GiB download" 0.95 "/v1/fs/files?fp=/g1.bin" "/g1.bin"

ZIP_STATUS=$(curl -s -o /dev/null -w '%{http_code}' -r 0-0 "http://127.0.0.1:$FD_PORT/v1/s/$MANY_ID/zip?dp=")
if [ "$ZIP_STATUS" = 206 ] || [ "$ZIP_STATUS" = 200 ]; then
  # nginx sends a file of the archive's length: the same bytes on the wire.
  LEN=$(curl -s -r 0-0 -D - -o /dev/null "http://127.0.0.1:$FD_PORT/v1/s/$MANY_ID/zip?dp=" |
        awk 'tolower($1)=="content-range:"{split($3, a, "/"); print a[2]+0}')
  [ "${LEN:-0}" -gt 0 ] || { echo "no archive length" >&2; exit 1; }
  head -c "$LEN" /dev/urandom > "$FILES/zip-sized.bin"
  warm "$FILES"/many/* "$FILES/zip-sized.bin"
  timed "shared folder as zip (1,000 files)" 0.8 "/v1/s/$MANY_ID/zip?dp=" "/zip-sized.bin"
  echo 5 > "/proc/$FD_PID/clear_refs" 2>/dev/null || true
  get1 200 "$FD_PORT" "/v1/s/$HUGE_ID/zip?dp=" > /dev/null
  PEAK_KB=$(awk '/VmHWM/{print $2}' "/proc/$FD_PID/status")
  ROWS+=("$(awk -v k="$PEAK_KB" 'BEGIN{printf "%-34s %10.1f MiB (VmHWM)            < 16 MiB %s", "peak RSS over a 4 GiB zip", k / 1024, (k < 16384 ? "met" : "MISSED")}')")
else
  ROWS+=("zip cases skipped: the share zip route answered $ZIP_STATUS")
fi

echo "servers on cores $SERVER_CPUS, client on $CLIENT_CPUS (dlget, bodies discarded in the kernel); $ROUNDS rounds, medians"
printf '%-34s %10s %10s %-5s %7s  %s\n' case ferrydock nginx unit ratio goal
printf '%s\n' "${ROWS[@]}"
