#!/usr/bin/env bash
# Downloads from ferrydock beside nginx serving the same files:
#   1 GiB whole, 256 MiB single range, two 128 MiB ranges, 8 parallel 64 MiB,
#   a listing of 1,000 entries (nginx: JSON autoindex) and requests of 16
#   ranges of 4 KiB each (many small parts: per-part costs show).
# Prints each server's rate (MiB/s, or requests/s) and the ratio of
# ferrydock's rate over nginx's (above 1: ferrydock is faster), with the goal
# and whether it was met, and ferrydock's peak resident memory.
#
# Steadiness: both servers run on the same two cores and the client on
# others; the client (dlget) discards bodies in the kernel, so the figures
# are the servers' and not curl's copying to /dev/null; each timed case runs
# ROUNDS rounds, each round one download from each server back to back (the
# order swapped every round), so a busy moment of the machine falls on both;
# the best of the rounds counts, and the median of the rounds' own ratios is
# shown beside it. Files are checked to be in the page cache before each
# round.
#
# Usage: bench/download/run.sh BUILD_DIR
#   DLBENCH_ROUNDS  rounds of the 1 GiB case (default 15; the shorter cases
#                   run twice as many)
#   DLBENCH_SECS    seconds per request-rate run (default 5; two runs each)
#   DLBENCH_COPY=1  the client copies bodies to user space (as real clients do)
set -euo pipefail

BUILD_DIR=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
BIN="$BUILD_DIR/ferrydock"
ROUNDS=${DLBENCH_ROUNDS:-15}
SECS=${DLBENCH_SECS:-5}
[ -x "$BIN" ] || { echo "no $BIN" >&2; exit 1; }
command -v nginx >/dev/null || { echo "nginx is not installed" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
GET="$BUILD_DIR/bench/download/dlget"
[ -x "$GET" ] || { echo "no $GET: build the target dlget first (bench/ needs Google Benchmark at configure time)" >&2; exit 1; }
GETFLAGS=()
[ "${DLBENCH_COPY:-0}" = 1 ] && GETFLAGS=(-c)

if [ "$(nproc)" -ge 6 ]; then
  SERVER_CPUS=0,1; CLIENT_CPUS=2-5
else
  SERVER_CPUS=0-$(($(nproc) - 1)); CLIENT_CPUS=$SERVER_CPUS
fi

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
(cd "$WORK/run" && exec taskset -c "$SERVER_CPUS" "$BIN" -c "$WORK/cfg.json" >"$WORK/ferrydock.log" 2>&1) &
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
taskset -c "$SERVER_CPUS" nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
NG_PID=$!

for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$FD_PORT/v1/fs/dirs?dp=/" && curl -s -o /dev/null "http://127.0.0.1:$NG_PORT/" && break
  sleep 0.1
done

FD_FILE="/v1/fs/files?fp="
NG_FILE="/"

# Reads a file through once unless all of it is in the page cache already.
warm() {
  local f
  for f in "$@"; do
    local res size
    read -r res size < <(fincore --bytes --noheadings --output RES,SIZE "$f" 2>/dev/null || echo "0 1")
    [ "$res" -ge "$size" ] || cat "$f" > /dev/null
  done
}

# One download from one server: "BYTES SECONDS"; fails on another status.
get1() {  # want port target [range] -- extra dlget flags in GETFLAGS
  local want=$1; shift
  local out; out=$(taskset -c "$CLIENT_CPUS" "$GET" "${GETFLAGS[@]}" "${EXTRA[@]}" "$@") || { echo "download failed: $*" >&2; exit 1; }
  local st b t; read -r st b t <<<"$out"
  [ "$st" = "$want" ] || { echo "unexpected status $st for $*" >&2; exit 1; }
  echo "$b $t"
}

ROWS=()
# row NAME UNIT FD_RATE NG_RATE MEDIAN_RATIO GOAL ("" for none): ratio = ferrydock/nginx
row() {
  ROWS+=("$(awk -v n="$1" -v u="$2" -v f="$3" -v g="$4" -v m="$5" -v goal="$6" 'BEGIN{
    r = f / g
    gs = goal == "" ? "-" : sprintf(">= %.2fx  %s", goal, r >= goal ? "met" : "MISSED")
    printf "%-26s %10.0f %10.0f %-6s %6.2fx %8s  %s", n, f, g, u, r, m, gs}')")
}

# timed NAME GOAL WANT FILES TARGET [RANGE]: N rounds (set by the caller)
# of one download from each server, the order swapped every round.
timed() {
  local name=$1 goal=$2 want=$3 files=$4 target=$5; shift 5
  local ROUNDS=$N
  local fd=() ng=() r
  for ((r = 0; r < ROUNDS; r++)); do
    warm $files
    if ((r % 2 == 0)); then
      fd+=("$(get1 "$want" "$FD_PORT" "$FD_FILE$target" "$@")")
      ng+=("$(get1 "$want" "$NG_PORT" "$NG_FILE$target" "$@")")
    else
      ng+=("$(get1 "$want" "$NG_PORT" "$NG_FILE$target" "$@")")
      fd+=("$(get1 "$want" "$FD_PORT" "$FD_FILE$target" "$@")")
    fi
  done
  # best rate of each side (MiB/s) and the median of the rounds' ratios
  local pairs bf bg med
  pairs=$(paste -d' ' <(printf '%s\n' "${fd[@]}") <(printf '%s\n' "${ng[@]}") |
    awk '{printf "%.3f %.3f %.4f\n", $1 / $2 / 1048576, $3 / $4 / 1048576, ($1 / $2) / ($3 / $4)}')
  bf=$(awk '$1 > m {m = $1} END {print m}' <<<"$pairs")
  bg=$(awk '$2 > m {m = $2} END {print m}' <<<"$pairs")
  med=$(awk '{print $3}' <<<"$pairs" | sort -g | awk '{q[NR] = $1} END {printf "%.2fx", NR % 2 ? q[(NR + 1) / 2] : (q[NR / 2] + q[NR / 2 + 1]) / 2}')
  row "$name" MiB/s "$bf" "$bg" "$med" "$goal"
}

# rate NAME GOAL PATH_FD PATH_NG [wrk args]: requests/s by wrk, two runs
# per server alternating, the best of each.
rate() {
  local name=$1 goal=$2 fdurl=$3 ngurl=$4; shift 4
  local bf=0 bg=0 q=() i
  wrk1() {
    local out; out=$(taskset -c "$CLIENT_CPUS" wrk -t2 -c8 -d"${SECS}s" "$@" 2>&1)
    if grep -q 'Non-2xx' <<<"$out"; then echo "wrk: replies other than 2xx for $*" >&2; exit 1; fi
    awk '/Requests\/sec/{print $2}' <<<"$out"
  }
  for i in 1 2; do
    local f g
    if ((i == 1)); then f=$(wrk1 "$@" "$fdurl"); g=$(wrk1 "$@" "$ngurl"); else g=$(wrk1 "$@" "$ngurl"); f=$(wrk1 "$@" "$fdurl"); fi
    bf=$(awk -v a="$bf" -v b="$f" 'BEGIN{print (b > a ? b : a)}')
    bg=$(awk -v a="$bg" -v b="$g" 'BEGIN{print (b > a ? b : a)}')
    q+=("$(awk -v a="$f" -v b="$g" 'BEGIN{printf "%.2f", a / b}')")
  done
  row "$name" req/s "$bf" "$bg" "$(printf '%s\n' "${q[@]}" | sort -n | paste -sd/)x" "$goal"
}

EXTRA=()
G1="$FILES/g1.bin"; M64="$FILES/m64.bin"
warm "$G1" "$M64"
# Peak RSS of ferrydock over the 1 GiB downloads: reset the high-water mark first.
echo 5 > "/proc/$FD_PID/clear_refs" 2>/dev/null || true
N=$ROUNDS
timed "1 GiB whole" 0.95 200 "$G1" g1.bin
PEAK_KB=$(awk '/VmHWM/{print $2}' "/proc/$FD_PID/status")
N=$((2 * ROUNDS))  # a quarter of the bytes: more rounds for as steady a best
timed "256 MiB single range" 0.8 206 "$G1" g1.bin "bytes=0-$(((256 << 20) - 1))"
timed "two 128 MiB ranges" 0.7 206 "$G1" g1.bin "bytes=0-$(((128 << 20) - 1)),$((512 << 20))-$(((640 << 20) - 1))"
EXTRA=(-p 8)
timed "8 parallel 64 MiB" "" 200 "$M64" m64.bin
EXTRA=()

rate "listing of 1,000 entries" 1.0 "http://127.0.0.1:$FD_PORT/v1/fs/dirs?dp=/list" "http://127.0.0.1:$NG_PORT/list/"
# 16 ranges of 4 KiB, 64 MiB apart (nginx: max_ranges 16).
R16=$(awk 'BEGIN{s="bytes="; for (i = 0; i < 16; i++) { a = i * 67108864; s = s (i ? "," : "") a "-" (a + 4095) } print s}')
get1 206 "$FD_PORT" "${FD_FILE}g1.bin" "$R16" >/dev/null
get1 206 "$NG_PORT" "${NG_FILE}g1.bin" "$R16" >/dev/null
rate "16 ranges of 4 KiB" "" "http://127.0.0.1:$FD_PORT${FD_FILE}g1.bin" "http://127.0.0.1:$NG_PORT${NG_FILE}g1.bin" -H "Range: $R16"

client="dlget, bodies discarded in the kernel"
[ "${DLBENCH_COPY:-0}" = 1 ] && client="dlget, bodies copied to user space"
echo "servers on cores $SERVER_CPUS, client on $CLIENT_CPUS ($client); best of $ROUNDS rounds (1 GiB) or $((2 * ROUNDS)), request rates best of 2 x ${SECS}s"
printf '%-26s %10s %10s %-6s %7s %8s  %s\n' "case" "ferrydock" "nginx" "unit" "ratio" "median" "goal"
printf '%s\n' "${ROWS[@]}"
PEAK_MIB=$(awk -v k="$PEAK_KB" 'BEGIN{printf "%.1f", k / 1024}')
awk -v k="$PEAK_KB" -v m="$PEAK_MIB" 'BEGIN{printf "%-26s %10s MiB (VmHWM)   goal < 16 MiB  %s\n", "ferrydock peak RSS, 1 GiB", m, k < 16384 ? "met" : "MISSED"}'
echo "ratio: ferrydock's rate over nginx's (above 1: ferrydock is faster); median: of the rounds' own ratios (request rates: both runs)"
