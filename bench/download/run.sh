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
# in rounds, each round one download from each server back to back (the
# order swapped every round), so a busy moment of the machine falls on both;
# files are checked to be in the page cache before each round. The ratio is
# the median of the rounds' own ratios: on a shared machine one download
# takes from 0.6x to 1.4x its usual time, for either server, and the best of
# a few rounds follows the luckiest one (0.91x to 1.22x between runs of 15
# rounds), while the median of paired rounds stays within a few percent.
#
# Usage: bench/download/run.sh BUILD_DIR
#   DLBENCH_ROUNDS  rounds of the 1 GiB case (default 15; the shorter cases
#                   run twice as many)
#   DLBENCH_SECS    seconds per request-rate run (default 5; three runs each)
#   DLBENCH_COPY=1  the client copies bodies to user space (as real clients do)
set -euo pipefail

BUILD_DIR=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
. "$(dirname "$0")/../lib/rounds.sh"
bench_start "$BUILD_DIR" bench
bench_need wrk
ROUNDS=${DLBENCH_ROUNDS:-15}
SECS=${DLBENCH_SECS:-5}
GETFLAGS=()
[ "${DLBENCH_COPY:-0}" = 1 ] && GETFLAGS=(-c)

FILES="$WORK/root/files"
mkdir -p "$FILES/list"
echo "making test files..." >&2
head -c $((1 << 30)) /dev/urandom > "$FILES/g1.bin"
head -c $((64 << 20)) /dev/urandom > "$FILES/m64.bin"
for i in $(seq -w 1 1000); do printf 'entry %s\n' "$i" > "$FILES/list/file-$i.txt"; done

start_ferrydock
start_nginx "root $FILES;
    max_ranges 16;
    location /list/ { autoindex on; autoindex_format json; }"
wait_http "http://127.0.0.1:$FD_PORT/v1/fs/dirs?dp=/" "http://127.0.0.1:$NG_PORT/"

FD_FILE="/v1/fs/files?fp="
NG_FILE="/"

ROWS=()
# row NAME UNIT GOAL: reads one "FERRYDOCK_RATE NGINX_RATE" line per round
# and adds the row: the median rate of each side, the median of the rounds'
# own ratios (what the goal is held to), their middle half, and the ratio
# of the two best rates.
row() {
  local name=$1 unit=$2 goal=$3 f g r lo hi best gs
  read -r f g r lo hi best <<<"$(round_stats)"
  gs=-
  [ -z "$goal" ] || gs=$(printf '>= %.2fx  %s' "$goal" "$(verdict "$r" "$goal")")
  ROWS+=("$(printf '%-26s %10.0f %10.0f %-6s %6.2fx %11s %6.2fx  %s' "$name" "$f" "$g" "$unit" "$r" \
            "$(printf '%.2f-%.2f' "$lo" "$hi")" "$best" "$gs")")
}

# timed NAME GOAL WANT FILES TARGET [RANGE]: N rounds (set by the caller)
# of one download from each server, the order swapped every round.
timed() {
  local name=$1 goal=$2 want=$3 target=$5
  read -r -a WARM <<<"$4"
  shift 5
  download_rounds "$N" "$want" "$FD_FILE$target" "$NG_FILE$target" "$@" > "$WORK/rounds"
  row "$name" MiB/s "$goal" < "$WORK/rounds"
}

# rate NAME GOAL URL_FD URL_NG [wrk args]: requests/s by wrk, RATE_RUNS
# runs of each server in turn, the order swapped every run.
RATE_RUNS=3
wrk1() {
  local out; out=$(taskset -c "$CLIENT_CPUS" wrk -t2 -c8 -d"${SECS}s" "$@" 2>&1)
  if grep -q 'Non-2xx' <<<"$out"; then echo "wrk: replies other than 2xx for $*" >&2; exit 1; fi
  awk '/Requests\/sec/{print $2}' <<<"$out"
}
rate_side() {
  if [ "$1" = a ]; then wrk1 ${WRK_ARGS[@]+"${WRK_ARGS[@]}"} "$RATE_FD"; else wrk1 ${WRK_ARGS[@]+"${WRK_ARGS[@]}"} "$RATE_NG"; fi
}
rate() {
  local name=$1 goal=$2
  RATE_FD=$3 RATE_NG=$4; shift 4
  WRK_ARGS=("$@"); WARM=()
  pair_rounds "$RATE_RUNS" rate_side > "$WORK/rounds"
  row "$name" req/s "$goal" < "$WORK/rounds"
}

EXTRA=()
G1="$FILES/g1.bin"; M64="$FILES/m64.bin"
warm "$G1" "$M64"
# Peak RSS of ferrydock over the 1 GiB downloads: reset the high-water mark first.
echo 5 > "/proc/$FD_PID/clear_refs" 2>/dev/null || true
N=$ROUNDS
timed "1 GiB whole" 0.95 200 "$G1" g1.bin
PEAK_KB=$(awk '/VmHWM/{print $2}' "/proc/$FD_PID/status")
N=$((2 * ROUNDS))  # a quarter of the bytes: more rounds, as short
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
echo "servers on cores $SERVER_CPUS, client on $CLIENT_CPUS ($client); $ROUNDS rounds (1 GiB) or $((2 * ROUNDS)), request rates $RATE_RUNS runs of ${SECS}s"
printf '%-26s %10s %10s %-6s %7s %11s %7s  %s\n' "case" "ferrydock" "nginx" "unit" "ratio" "middle half" "best" "goal"
printf '%s\n' "${ROWS[@]}"
PEAK_MIB=$(awk -v k="$PEAK_KB" 'BEGIN{printf "%.1f", k / 1024}')
awk -v k="$PEAK_KB" -v m="$PEAK_MIB" 'BEGIN{printf "%-26s %10s MiB (VmHWM)   goal < 16 MiB  %s\n", "ferrydock peak RSS, 1 GiB", m, k < 16384 ? "met" : "MISSED"}'
echo "rates: medians over the rounds; ratio: ferrydock's rate over nginx's (above 1: ferrydock is faster), the median of"
echo "the rounds' own ratios, and the middle half of those (all of them for fewer than 4); best: the ratio of the two best rates"
