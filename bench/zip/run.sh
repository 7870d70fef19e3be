#!/usr/bin/env bash
# Zip downloads from ferrydock beside nginx serving the same bytes:
#   - a zip of a folder of 1,000 files totalling 1 GiB (GET /v1/fs/zip),
#     against nginx sending that very archive as one file (sendfile); the
#     goal is ferrydock at 0.8x of nginx's rate or better;
#   - ferrydock's peak resident memory (VmHWM, reset before) during a zip of
#     4 GiB (sparse files: cheap on disk); the goal is under 16 MiB.
# Each ferrydock archive also computes every member's CRC-32 (the archive's
# bytes are sent with sendfile, and its CRC worker reads each file beside
# the send): that is what the ratio measures.
#
# Steadiness as in bench/download/run.sh: both servers on the same two
# cores, the client (dlget, bodies discarded in the kernel) on others,
# rounds of one download from each server back to back with the order
# swapped every round, the files in the page cache before each round, and
# the ratio the median of the rounds' own ratios (bench/lib/rounds.sh).
#
# Usage: bench/zip/run.sh BUILD_DIR   (BUILD_DIR/bench/download/dlget is needed:
#   configure with -DFERRYDOCK_BUILD_BENCHMARKS=ON and build the target dlget)
#   ZIPBENCH_ROUNDS  rounds of the 1 GiB case (default 11)
set -euo pipefail

BUILD_DIR=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
. "$(dirname "$0")/../lib/rounds.sh"
bench_start "$BUILD_DIR" zipbench
ROUNDS=${ZIPBENCH_ROUNDS:-11}

FILES="$WORK/root/files"
mkdir -p "$FILES/k1" "$FILES/g4" "$WORK/nginx/www"
echo "making test files..." >&2
# 1,000 files of 1,073,742 bytes (the last one shorter): 1 GiB in all.
head -c $((1 << 30)) /dev/urandom | split -a 3 -d -b 1073742 - "$FILES/k1/part-"
[ "$(ls "$FILES/k1" | wc -l)" = 1000 ] || { echo "expected 1,000 files" >&2; exit 1; }
# 4 GiB of sparse files, with a few real bytes each.
for i in 1 2 3 4; do
  truncate -s 1G "$FILES/g4/sparse-$i.bin"
  printf 'file %s\n' "$i" | dd of="$FILES/g4/sparse-$i.bin" conv=notrunc status=none
done

start_ferrydock
wait_http "http://127.0.0.1:$FD_PORT/v1/fs/dirs?dp=/"

# nginx serves the archive ferrydock makes, byte for byte.
curl -sS -f -o "$WORK/nginx/www/k1.zip" "http://127.0.0.1:$FD_PORT/v1/fs/zip?fp=/k1"
ZIP_BYTES=$(stat -c %s "$WORK/nginx/www/k1.zip")
start_nginx "root $WORK/nginx/www;"
wait_http "http://127.0.0.1:$NG_PORT/k1.zip"

# Both sides must send the whole archive, of the same length.
WARM=("$FILES"/k1/* "$WORK/nginx/www/k1.zip")
GET_BYTES=$ZIP_BYTES download_rounds "$ROUNDS" 200 "/v1/fs/zip?fp=/k1" "/k1.zip" > "$WORK/rounds"

# Peak RSS during a 4 GiB zip: the high-water mark reset just before, and
# sampled as it goes (VmRSS) as well.
echo 5 > "/proc/$FD_PID/clear_refs" 2>/dev/null || true
( while :; do awk '/VmRSS/{print $2}' "/proc/$FD_PID/status"; sleep 0.05; done ) > "$WORK/rss" &
SAMPLER=$!
BENCH_PIDS+=("$SAMPLER")
BIG=$(get1 200 "$FD_PORT" "/v1/fs/zip?fp=/g4")
bench_stop "$SAMPLER"
PEAK_KB=$(awk '/VmHWM/{print $2}' "/proc/$FD_PID/status")
SAMPLED_KB=$(sort -n "$WORK/rss" | tail -1)

sed "s/^/round (ferrydock, nginx MiB\/s): /" "$WORK/rounds"
echo "servers on cores $SERVER_CPUS, client on $CLIENT_CPUS (dlget, bodies discarded in the kernel); $ROUNDS rounds"
read -r F G R LO HI _ <<<"$(round_stats < "$WORK/rounds")"
printf '%-34s %10s %10s %-6s %7s %11s  %s\n' "case" "ferrydock" "nginx" "unit" "ratio" "middle half" "goal"
printf '%-34s %10.0f %10.0f %-6s %6.2fx %11s  >= 0.80x  %s\n' "zip of 1,000 files, 1 GiB" "$F" "$G" "MiB/s" "$R" \
       "$(printf '%.2f-%.2f' "$LO" "$HI")" "$(verdict "$R" 0.8)"
awk -v k="$PEAK_KB" -v s="$SAMPLED_KB" -v big="$BIG" 'BEGIN {
  split(big, b, " ")
  printf "%-34s %10.1f MiB (VmHWM; sampled VmRSS %.1f MiB)  goal < 16 MiB  %s\n", "ferrydock peak RSS, 4 GiB zip", k / 1024, s / 1024, (k < 16384 ? "met" : "MISSED")
  printf "%-34s %10.0f MiB/s (%.0f bytes)\n", "4 GiB zip of sparse files", b[1] / b[2] / 1048576, b[1]
}'
echo "rates: medians over the rounds; ratio: ferrydock's rate over nginx's, the median of the rounds' own ratios"
