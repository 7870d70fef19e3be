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
# the ratio the median of the rounds' own ratios.
#
# Usage: bench/zip/run.sh BUILD_DIR   (BUILD_DIR/bench/download/dlget is needed:
#   configure with -DFERRYDOCK_BUILD_BENCHMARKS=ON and build the target dlget)
#   ZIPBENCH_ROUNDS  rounds of the 1 GiB case (default 11)
set -euo pipefail

BUILD_DIR=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
BIN="$BUILD_DIR/ferrydock"
GET="$BUILD_DIR/bench/download/dlget"
ROUNDS=${ZIPBENCH_ROUNDS:-11}
[ -x "$BIN" ] || { echo "no $BIN" >&2; exit 1; }
[ -x "$GET" ] || { echo "no $GET: build the target dlget first (bench/ needs Google Benchmark at configure time)" >&2; exit 1; }
command -v nginx >/dev/null || { echo "nginx is not installed" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }

if [ "$(nproc)" -ge 6 ]; then
  SERVER_CPUS=0,1; CLIENT_CPUS=2-5
else
  SERVER_CPUS=0-$(($(nproc) - 1)); CLIENT_CPUS=$SERVER_CPUS
fi

WORK=$(mktemp -d /tmp/ferrydock-zipbench-XXXXXX)
FD_PID=""; NG_PID=""; SAMPLER=""
cleanup() {
  [ -n "$SAMPLER" ] && kill "$SAMPLER" 2>/dev/null || true
  [ -n "$FD_PID" ] && kill "$FD_PID" 2>/dev/null || true
  [ -n "$NG_PID" ] && kill "$NG_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

FILES="$WORK/root/files"
mkdir -p "$FILES/k1" "$FILES/g4" "$WORK/run" "$WORK/nginx/www"
chmod 755 "$WORK"
echo "making test files..." >&2
# 1,000 files of 1,073,742 bytes (the last one shorter): 1 GiB in all.
head -c $((1 << 30)) /dev/urandom | split -a 3 -d -b 1073742 - "$FILES/k1/part-"
[ "$(ls "$FILES/k1" | wc -l)" = 1000 ] || { echo "expected 1,000 files" >&2; exit 1; }
# 4 GiB of sparse files, with a few real bytes each.
for i in 1 2 3 4; do
  truncate -s 1G "$FILES/g4/sparse-$i.bin"
  printf 'file %s\n' "$i" | dd of="$FILES/g4/sparse-$i.bin" conv=notrunc status=none
done

FD_PORT=$(free_port); NG_PORT=$(free_port)
cat > "$WORK/cfg.json" <<JSON
{"fs":{"root":"$WORK/root"},"server":{"host":"127.0.0.1","port":$FD_PORT},"users":{"enableAuth":false}}
JSON
(cd "$WORK/run" && exec taskset -c "$SERVER_CPUS" "$BIN" -c "$WORK/cfg.json" >"$WORK/ferrydock.log" 2>&1) &
FD_PID=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$FD_PORT/v1/fs/dirs?dp=/" && break; sleep 0.1; done

# nginx serves the archive ferrydock makes, byte for byte.
curl -sS -f -o "$WORK/nginx/www/k1.zip" "http://127.0.0.1:$FD_PORT/v1/fs/zip?fp=/k1"
ZIP_BYTES=$(stat -c %s "$WORK/nginx/www/k1.zip")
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
  server { listen 127.0.0.1:$NG_PORT; root $WORK/nginx/www; }
}
CONF
taskset -c "$SERVER_CPUS" nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
NG_PID=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$NG_PORT/k1.zip" && break; sleep 0.1; done

# Reads files through once unless all of them are in the page cache.
warm() {
  local f res size
  for f in "$@"; do
    read -r res size < <(fincore --bytes --noheadings --output RES,SIZE "$f" 2>/dev/null || echo "0 1")
    [ "$res" -ge "$size" ] || cat "$f" > /dev/null
  done
}

# One download: "BYTES SECONDS"; fails on another status or length.
get1() {  # port target
  local out st b t
  out=$(taskset -c "$CLIENT_CPUS" "$GET" "$1" "$2") || { echo "download failed: $2" >&2; exit 1; }
  read -r st b t <<<"$out"
  [ "$st" = 200 ] || { echo "unexpected status $st for $2" >&2; exit 1; }
  [ "$b" = "$ZIP_BYTES" ] || [ "$2" != "/k1.zip" ] || { echo "nginx sent $b bytes" >&2; exit 1; }
  echo "$b $t"
}

for ((r = 0; r < ROUNDS; r++)); do
  warm "$FILES"/k1/* "$WORK/nginx/www/k1.zip"
  if ((r % 2 == 0)); then
    a=$(get1 "$FD_PORT" "/v1/fs/zip?fp=/k1"); b=$(get1 "$NG_PORT" "/k1.zip")
  else
    b=$(get1 "$NG_PORT" "/k1.zip"); a=$(get1 "$FD_PORT" "/v1/fs/zip?fp=/k1")
  fi
  echo "$a $b"
done | awk '{printf "%.3f %.3f\n", $1 / $2 / 1048576, $3 / $4 / 1048576}' > "$WORK/rounds"

# Peak RSS during a 4 GiB zip: the high-water mark reset just before, and
# sampled as it goes (VmRSS) as well.
echo 5 > "/proc/$FD_PID/clear_refs" 2>/dev/null || true
( while :; do awk '/VmRSS/{print $2}' "/proc/$FD_PID/status"; sleep 0.05; done ) > "$WORK/rss" &
SAMPLER=$!
BIG=$(get1 "$FD_PORT" "/v1/fs/zip?fp=/g4")
kill "$SAMPLER"; wait "$SAMPLER" 2>/dev/null || true; SAMPLER=""
PEAK_KB=$(awk '/VmHWM/{print $2}' "/proc/$FD_PID/status")
SAMPLED_KB=$(sort -n "$WORK/rss" | tail -1)

sed "s/^/round (ferrydock, nginx MiB\/s): /" "$WORK/rounds"
echo "servers on cores $SERVER_CPUS, client on $CLIENT_CPUS (dlget, bodies discarded in the kernel); $ROUNDS rounds"
sort -g -k1 "$WORK/rounds" | awk -v n="$ROUNDS" '
  { f[NR] = $1; g[NR] = $2; q[NR] = $1 / $2 }
  END {
    for (i = 2; i <= NR; i++) for (j = i; j > 1 && q[j - 1] > q[j]; j--) { t = q[j]; q[j] = q[j - 1]; q[j - 1] = t }
    for (i = 2; i <= NR; i++) for (j = i; j > 1 && g[j - 1] > g[j]; j--) { t = g[j]; g[j] = g[j - 1]; g[j - 1] = t }
    m = NR % 2 ? q[(NR + 1) / 2] : (q[NR / 2] + q[NR / 2 + 1]) / 2
    fm = NR % 2 ? f[(NR + 1) / 2] : (f[NR / 2] + f[NR / 2 + 1]) / 2
    gm = NR % 2 ? g[(NR + 1) / 2] : (g[NR / 2] + g[NR / 2 + 1]) / 2
    lo = q[int((NR - 1) / 4) + 1]; hi = q[NR - int((NR - 1) / 4)]
    printf "%-34s %10s %10s %-6s %7s %11s  %s\n", "case", "ferrydock", "nginx", "unit", "ratio", "middle half", "goal"
    printf "%-34s %10.0f %10.0f %-6s %6.2fx %11s  >= 0.80x  %s\n", "zip of 1,000 files, 1 GiB", fm, gm, "MiB/s", m,
           sprintf("%.2f-%.2f", lo, hi), (m >= 0.8 ? "met" : "MISSED")
  }'
awk -v k="$PEAK_KB" -v s="$SAMPLED_KB" -v big="$BIG" 'BEGIN {
  split(big, b, " ")
  printf "%-34s %10.1f MiB (VmHWM; sampled VmRSS %.1f MiB)  goal < 16 MiB  %s\n", "ferrydock peak RSS, 4 GiB zip", k / 1024, s / 1024, (k < 16384 ? "met" : "MISSED")
  printf "%-34s %10.0f MiB/s (%.0f bytes)\n", "4 GiB zip of sparse files", b[1] / b[2] / 1048576, b[1]
}'
echo "rates: medians over the rounds; ratio: ferrydock's rate over nginx's, the median of the rounds' own ratios"
