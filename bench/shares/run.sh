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
# the files in the page cache before each round, the ratio the median of the
# rounds' own ratios (bench/lib/rounds.sh).
#
# Usage: bench/shares/run.sh BUILD_DIR     (needs the dlget target built)
#   SHBENCH_ROUNDS  rounds of each case (default 9)
set -euo pipefail

BUILD_DIR=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
. "$(dirname "$0")/../lib/rounds.sh"
bench_start "$BUILD_DIR" shbench
ROUNDS=${SHBENCH_ROUNDS:-9}

FILES="$WORK/root/files"
mkdir -p "$FILES/many" "$FILES/huge"
echo "making test files..." >&2
head -c $((1 << 30)) /dev/urandom > "$FILES/g1.bin"
# 1,000 files of 1,073,742 bytes (1 GiB in all), cut from the big one.
for i in $(seq -w 1 1000); do
  dd if="$FILES/g1.bin" of="$FILES/many/part-$i.bin" bs=1M skip=$((10#$i % 1000)) count=1 status=none
  head -c $((1073742 - (1 << 20))) "$FILES/g1.bin" >> "$FILES/many/part-$i.bin"
done
# 4 GiB of sparse files: the memory case reads holes, not the disk.
for i in 1 2 3 4; do truncate -s 1G "$FILES/huge/sparse-$i.bin"; done

start_ferrydock
start_nginx "root $FILES;"
wait_http "http://127.0.0.1:$FD_PORT/v1/fs/dirs?dp=/" "http://127.0.0.1:$NG_PORT/"

link() {  # path -> id
  curl -sf -H 'Content-Type: application/json' -d "{\"path\":\"$1\",\"kind\":\"download\"}" \
    "http://127.0.0.1:$FD_PORT/v1/shares" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])'
}
FILE_ID=$(link /g1.bin)
MANY_ID=$(link /many)
HUGE_ID=$(link /huge)

ROWS=()
# timed NAME GOAL FD_TARGET NG_TARGET: ROUNDS rounds of one download from
# each server, the files in WARM read into the page cache before each.
timed() {
  local name=$1 goal=$2 f g r rest
  download_rounds "$ROUNDS" 200 "$3" "$4" > "$WORK/rounds"
  read -r f g r rest <<<"$(round_stats < "$WORK/rounds")"
  ROWS+=("$(printf '%-34s %10.0f %10.0f MiB/s %6.2fx  >= %.2fx %s' "$name" "$f" "$g" "$r" "$goal" "$(verdict "$r" "$goal")")")
}

WARM=("$FILES/g1.bin")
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
  WARM=("$FILES"/many/* "$FILES/zip-sized.bin")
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
