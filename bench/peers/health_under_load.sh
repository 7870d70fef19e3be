#!/usr/bin/env bash
# The health probe's latency while blocking work runs beside it: wrk sends
# the probe (OPTIONS /v1/settings/health) over 4 keep-alive connections,
# first alone, then while 50 clients sign in again and again (bcrypt each
# time) and 20 clients upload 4 MiB files in 1 MiB chunks (bench/peers/load.py).
# Prints the probe's p50, p99 and maximum for both, the load's count of
# work done, and the ratio of the two p99 figures. A measurement to report,
# not a pass/fail check: the goal is a p99 of a few milliseconds under load.
#
#   bench/peers/health_under_load.sh BUILD_DIR [SECONDS]
set -euo pipefail
shopt -s inherit_errexit

build=$(cd "${1:?usage: health_under_load.sh BUILD_DIR [SECONDS]}" && pwd)
secs=${2:-10}
bin="$build/ferrydock"
[ -x "$bin" ] || { echo "no $bin; build first" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps.sh bench)" >&2; exit 1; }

work=$(mktemp -d /tmp/ferrydock-hload-XXXXXX)
fd_pid=""
cleanup() {
  [ -n "$fd_pid" ] && { kill "$fd_pid" 2>/dev/null || true; wait "$fd_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
mkdir -p "$work/root" "$work/run"
cat > "$work/cfg.json" <<JSON
{"fs":{"root":"$work/root"},"server":{"host":"127.0.0.1","port":$port}}
JSON
(cd "$work/run" && TOKENSECRET=bench DEFAULTADMIN=admin DEFAULTADMINPWD=bench-pass-1 \
  exec "$bin" -c "$work/cfg.json" > /dev/null 2> "$work/stderr.log") &
fd_pid=$!
for _ in $(seq 1 200); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done

printf 'wrk.method = "OPTIONS"\n' > "$work/options.lua"
# probe SECONDS: "p50_us p99_us max_us requests"
probe() {
  wrk -t1 -c4 -d"$1s" --latency -s "$work/options.lua" "http://127.0.0.1:$port/v1/settings/health" | awk '
    function us(v) { if (v ~ /us$/) { sub(/us$/, "", v); return v } if (v ~ /ms$/) { sub(/ms$/, "", v); return v * 1000 }
                     if (v ~ /s$/) { sub(/s$/, "", v); return v * 1000000 } return v }
    $1 == "50%" { p50 = us($2) } $1 == "99%" { p99 = us($2) } $1 == "Latency" && !mx { mx = us($4) }
    / requests in / { n = $1 }
    END { printf "%.0f %.0f %.0f %d\n", p50, p99, mx, n }'
}
probe 2 > /dev/null
read -r a50 a99 amax an < <(probe "$secs")
python3 "$here/load.py" "$port" admin bench-pass-1 50 20 "$((secs + 3))" > "$work/load.out" &
load_pid=$!
sleep 2  # the load under way
read -r b50 b99 bmax bn < <(probe "$secs")
wait "$load_pid"

echo "health probe (wrk -t1 -c4, ${secs}s each), alone and beside 50 looping logins and 20 looping uploads; load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-14s %10s %10s %10s %10s\n' "" "p50 (µs)" "p99 (µs)" "max (µs)" requests
printf '%-14s %10s %10s %10s %10s\n' alone "$a50" "$a99" "$amax" "$an"
printf '%-14s %10s %10s %10s %10s\n' "under load" "$b50" "$b99" "$bmax" "$bn"
echo "load done: $(cat "$work/load.out")"
awk -v a="$a99" -v b="$b99" 'BEGIN { printf "p99 under load: %.2f ms (%.1fx the p99 alone); goal: a few milliseconds\n", b / 1000, a ? b / a : 0 }'
