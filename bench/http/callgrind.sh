#!/usr/bin/env bash
# Instructions per request of ferrydock's main request paths, counted by
# callgrind: a figure that does not move with the machine's load, for
# telling whether a change made a path dearer (timed runs on a shared
# machine vary by more than a few percent; these counts by well under 1%).
#
# The server runs under valgrind --tool=callgrind on loopback with a new
# storage root (authentication on, requests with the administrator's
# cookie). Each case is warmed up first; then its counters are zeroed
# (callgrind_control -z), COUNT requests are sent one at a time in turn over
# CONNS keep-alive connections (opened and closed within the case), and the
# counters are dumped (callgrind_control -d). The figure is the dump's total
# over all threads of the process divided by COUNT, so it includes the
# connections' set-up, the access log and everything else the requests
# caused. The machine's load changes the wall time only; the client is
# bench/http/cgclient.py.
#
#   bench/http/callgrind.sh BUILD_DIR|BINARY [ROUNDS]
#
# ROUNDS (default 3) repeats the counted series in the same server; the
# table then gives the median of the rounds and their spread.
#
# Needs valgrind (callgrind_control) and python3. Takes about 25 seconds a round;
# a round sends about 1.2 GiB over loopback, most of it by sendfile.
set -euo pipefail

arg=${1:?usage: callgrind.sh BUILD_DIR|BINARY [ROUNDS]}
rounds=${2:-3}
if [ -d "$arg" ]; then bin=$(cd "$arg" && pwd)/ferrydock; else bin=$(cd "$(dirname "$arg")" && pwd)/$(basename "$arg"); fi
[ -x "$bin" ] || { echo "no $bin; build first" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
client="$here/cgclient.py"
public="$here/../../public"
for c in valgrind callgrind_control python3; do
  command -v "$c" >/dev/null || { echo "$c is not installed (apt-get install valgrind python3)" >&2; exit 1; }
done

# case count connections: the same for every run, so that figures compare.
CASES=(
  "health 5000 4"
  "file-10B 2000 4"
  "file-1MiB 1000 4"
  "range-1 2000 4"
  "range-16 1000 4"
  "list-1000 200 4"
  "mkdir 2000 4"
)
WARM=20  # requests of each case before counting

tmp=$(mktemp -d /tmp/ferrydock-callgrind-XXXXXX)
vg_pid=""
cleanup() {
  if [ -n "$vg_pid" ]; then kill "$vg_pid" 2>/dev/null || true; wait "$vg_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

files="$tmp/root/files"
mkdir -p "$files/list" "$files/mk" "$tmp/run"
if [ -d "$public" ]; then cp -r "$public" "$tmp/public"; else mkdir "$tmp/public"; fi
# Fixed contents and times, so that every run sniffs and lists the same bytes.
python3 - "$files" <<'PY'
import os, random, sys
d = sys.argv[1]
open(f"{d}/s10.txt", "wb").write(b"0123456789")
open(f"{d}/m1.bin", "wb").write(random.Random(1).randbytes(1 << 20))
t = 1700000000_123456789
for i in range(1, 1001):
    p = f"{d}/list/file-{i:04d}.txt"
    open(p, "wb").write(f"entry {i:04d}\n".encode())
    os.utime(p, ns=(t, t))
for p in (f"{d}/s10.txt", f"{d}/m1.bin", f"{d}/list"):
    os.utime(p, ns=(t, t))
PY

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
# A long read timeout: under valgrind a connection waits its turn for long.
cat > "$tmp/cfg.json" <<JSON
{"fs":{"root":"$tmp/root"},"server":{"host":"127.0.0.1","port":$port,"readTimeout":600000}}
JSON
(cd "$tmp/run" && TOKENSECRET=bench DEFAULTADMIN=admin DEFAULTADMINPWD=bench-pass-1 \
  exec valgrind --tool=callgrind --callgrind-out-file="$tmp/cg.out" --vgdb=yes \
    "$bin" -c "$tmp/cfg.json" >"$tmp/stdout.log" 2>"$tmp/stderr.log") &
vg_pid=$!

for _ in $(seq 1 1200); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 "$vg_pid" 2>/dev/null || { cat "$tmp/stderr.log" >&2; echo "the server ended" >&2; exit 1; }
  sleep 0.1
done
cookie=$(timeout 300 python3 "$client" "$port" login admin bench-pass-1)

# dump_total LABEL N: asks for the Nth dump (they are numbered from 1 in
# order), waits for it and prints its total: the "totals:" line, the sum of
# the costs in the file (the "summary:" line can miss some).
dump_total() {
  callgrind_control -d "$1" "$vg_pid" >/dev/null 2>&1
  local f="$tmp/cg.out.$2"
  for _ in $(seq 1 600); do
    if [ -s "$f" ] && grep -q '^totals:' "$f"; then awk '/^totals:/ {print $2}' "$f"; return; fi
    sleep 0.1
  done
  echo "no dump $f" >&2
  exit 1
}

folder=0  # folders already made, so that mkdir always makes a new one
for c in "${CASES[@]}"; do
  read -r name _ n <<<"$c"
  timeout 600 python3 "$client" "$port" "$name" "$WARM" "$n" "$cookie" 9000000 >/dev/null
done

# Threads of the idle server: a case ends when the count is back to this,
# the connections' threads having finished their closing.
sleep 2
idle_threads=$(ls "/proc/$vg_pid/task" | wc -l)
settle() {
  for _ in $(seq 1 300); do
    [ "$(ls "/proc/$vg_pid/task" | wc -l)" -le "$idle_threads" ] && break
    sleep 0.1
  done
  sleep 0.5  # and the access log's writer has written their lines
}

rows=()
dumps=0
for ((r = 1; r <= rounds; r++)); do
  for c in "${CASES[@]}"; do
    read -r name count n <<<"$c"
    callgrind_control -z "$vg_pid" >/dev/null 2>&1
    size=$(timeout 1200 python3 "$client" "$port" "$name" "$count" "$n" "$cookie" "$folder")
    folder=$((folder + count))
    settle
    dumps=$((dumps + 1))
    total=$(dump_total "$name" "$dumps")
    rows+=("$name $count $n $size $total")
  done
done

echo "ferrydock instructions per request under callgrind (whole process, all threads), $rounds round(s)"
echo "binary: $bin ($(sha256sum "$bin" | cut -c1-12)), $(valgrind --version)"
printf '%-10s %8s %5s %10s %12s %12s %12s %7s\n' case requests conns body_bytes Ir/request min max spread
# The median of the rounds' figures, their least and greatest, and
# (max - min) / median.
printf '%s\n' "${rows[@]}" | awk '
  !($1 in seen) { seen[$1] = 1; order[++k] = $1; req[$1] = $2; con[$1] = $3; body[$1] = $4 }
  { v[$1, ++m[$1]] = $5 / $2 }
  END {
    for (i = 1; i <= k; i++) {
      c = order[i]; n = m[c]
      for (a = 2; a <= n; a++) for (b = a; b > 1 && v[c, b - 1] > v[c, b]; b--) { t = v[c, b]; v[c, b] = v[c, b - 1]; v[c, b - 1] = t }
      med = n % 2 ? v[c, (n + 1) / 2] : (v[c, n / 2] + v[c, n / 2 + 1]) / 2
      printf "%-10s %8d %5d %10d %12.0f %12.0f %12.0f %6.2f%%\n", c, req[c], con[c], body[c], med, v[c, 1], v[c, n], 100 * (v[c, n] - v[c, 1]) / med
    }
  }'
