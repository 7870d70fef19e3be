#!/usr/bin/env bash
# The threading models side by side on the small-request paths: ferrydock
# as built, and the prototype (bench/prototype/evloop.cpp, built here) in
# its two models, "threads" (one thread per connection, as ferrydock) and
# "epoll" (event loops, blocking work on a pool), with the same parsing and
# replies. wrk -t4 -c64 on the health probe and a 10-byte file; rate and CPU
# per request (utime+stime of the server around each run), medians of
# ROUNDS rounds, the servers' order rotating every round. Unpinned, then
# each server pinned to the same 2 cores (the epoll model then with 2 loops)
# and the client on 4 others.
#
# Then the health probe's latency (wrk -t1 -c4, --latency) while 20 clients
# keep asking for /block (~20 ms of CPU each, standing for bcrypt) of the
# same prototype, pinned: on their connection threads in the threads model,
# on a pool of 4 threads in the epoll model.
#
#   bench/prototype/run.sh BUILD_DIR
#   PROTO_SECS=5 PROTO_ROUNDS=3 PROTO_MODES="unpinned pinned"
set -euo pipefail
shopt -s inherit_errexit

build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
bin="$build/ferrydock"
[ -x "$bin" ] || { echo "no $bin; build first" >&2; exit 1; }
secs=${PROTO_SECS:-5}
rounds=${PROTO_ROUNDS:-3}
modes=${PROTO_MODES:-unpinned pinned}
here=$(cd "$(dirname "$0")" && pwd)
ncpu=$(nproc)
[ "$ncpu" -ge 6 ] || { echo "needs at least 6 cores" >&2; exit 1; }
server_cpus=0,1
client_cpus=2-5

work=$(mktemp -d /tmp/ferrydock-proto-XXXXXX)
spids=()
stop_servers() {
  local p
  for p in "${spids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${spids[@]}"; do wait "$p" 2>/dev/null || true; done
  spids=()
}
trap 'stop_servers; rm -rf "$work"' EXIT

g++ -O2 -std=c++20 -pthread -o "$work/evloop" "$here/evloop.cpp"
mkdir -p "$work/root/files" "$work/run"
printf '0123456789' > "$work/root/files/s10.txt"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
wait_port() {
  for _ in $(seq 1 300); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done
  echo "port $1 did not open" >&2
  return 1
}

declare -A port pid
servers="ferrydock threads epoll"
start_servers() {
  local pin=() loops=$ncpu
  if [ "$1" = pinned ]; then pin=(taskset -c "$server_cpus"); loops=2; fi
  for s in $servers; do
    port[$s]=$(free_port)
    case $s in
      ferrydock)
        cat > "$work/cfg.json" <<JSON
{"fs":{"root":"$work/root"},"server":{"host":"127.0.0.1","port":${port[$s]}},"users":{"enableAuth":false}}
JSON
        (cd "$work/run" && TOKENSECRET=bench exec "${pin[@]}" "$bin" -c "$work/cfg.json" > /dev/null 2>&1) & ;;
      threads) "${pin[@]}" "$work/evloop" threads "${port[$s]}" "$work/root/files/s10.txt" & ;;
      epoll) "${pin[@]}" "$work/evloop" epoll "${port[$s]}" "$work/root/files/s10.txt" "$loops" 4 & ;;
    esac
    pid[$s]=$!
    spids+=("${pid[$s]}")
  done
  for s in $servers; do wait_port "${port[$s]}"; done
}

target() {
  case $1:$2 in
    *:health) echo "OPTIONS /v1/settings/health" ;;
    ferrydock:file10) echo "GET /v1/fs/files?fp=s10.txt" ;;
    *:file10) echo "GET /file" ;;
  esac
}
ticks() { awk '{print $14 + $15}' "/proc/${pid[$1]}/stat"; }
hz=$(getconf CLK_TCK)

# measure MODE SERVER CASE: "RATE CPU_US_PER_REQUEST"
measure() {
  local cl=() method path
  [ "$1" = pinned ] && cl=(taskset -c "$client_cpus")
  read -r method path < <(target "$2" "$3")
  printf 'wrk.method = "%s"\n' "$method" > "$work/$method.lua"
  local url="http://127.0.0.1:${port[$2]}$path"
  "${cl[@]}" wrk -t4 -c64 -d1s -s "$work/$method.lua" "$url" > /dev/null
  local t0 t1 o
  t0=$(ticks "$2")
  o=$("${cl[@]}" wrk -t4 -c64 -d"${secs}s" -s "$work/$method.lua" "$url")
  t1=$(ticks "$2")
  if grep -q 'Non-2xx' <<<"$o"; then echo "$2 $3: replies other than 2xx" >&2; exit 1; fi
  awk -v t="$((t1 - t0))" -v hz="$hz" '/ requests in / { n = $1 } /^Requests\/sec:/ { r = $2 }
    END { printf "%.0f %.2f\n", r, n ? t / hz * 1e6 / n : 0 }' <<<"$o"
}

read -r -a srv <<<"$servers"
: > "$work/rounds"
for mode in $modes; do
  start_servers "$mode"
  for c in health file10; do
    for ((i = 0; i < rounds; i++)); do
      for ((k = 0; k < ${#srv[@]}; k++)); do
        s=${srv[$(((k + i) % ${#srv[@]}))]}
        echo "  $mode $c round $((i + 1)): $s" >&2
        echo "$mode $c $s $(measure "$mode" "$s" "$c")" >> "$work/rounds"
      done
    done
  done
  stop_servers
done

# Health p99 beside /block, pinned prototype servers.
printf 'wrk.method = "OPTIONS"\n' > "$work/OPTIONS.lua"
latency_rows=()
for model in threads epoll; do
  p=$(free_port)
  if [ "$model" = threads ]; then
    taskset -c "$server_cpus" "$work/evloop" threads "$p" "$work/root/files/s10.txt" &
  else
    taskset -c "$server_cpus" "$work/evloop" epoll "$p" "$work/root/files/s10.txt" 2 4 &
  fi
  spids+=($!)
  wait_port "$p"
  taskset -c "$client_cpus" wrk -t2 -c20 -d"$((secs + 2))s" "http://127.0.0.1:$p/block" > "$work/block.$model" &
  bl=$!
  sleep 1
  o=$(taskset -c "$client_cpus" wrk -t1 -c4 -d"${secs}s" --latency -s "$work/OPTIONS.lua" "http://127.0.0.1:$p/v1/settings/health")
  wait "$bl"
  blocks=$(awk '/^Requests\/sec:/ {print $2}' "$work/block.$model")
  latency_rows+=("$model $(awk '$1 == "50%" {a = $2} $1 == "99%" {b = $2} /^Requests\/sec:/ {r = $2} END {print a, b, r}' <<<"$o") $blocks")
  stop_servers
done

echo "threading models: wrk -t4 -c64, ${secs}s runs, medians of $rounds rounds; load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
awk '
  function med(s,   a, n, i, j, t) {
    n = split(s, a, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { k = $1 SUBSEP $2; if (!(k in seen)) { seen[k] = 1; order[++m] = k }
    r[k, $3] = r[k, $3] " " $4; c[k, $3] = c[k, $3] " " $5 }
  END {
    printf "| %-8s | %-6s | %-18s | %-18s | %-18s | %-9s |\n", "mode", "path", "ferrydock req/s (µs)", "threads req/s (µs)", "epoll req/s (µs)", "epoll/thr"
    print "|---|---|---|---|---|---|"
    for (i = 1; i <= m; i++) {
      split(order[i], mc, SUBSEP); k = order[i]
      f = med(r[k, "ferrydock"]); t = med(r[k, "threads"]); e = med(r[k, "epoll"])
      printf "| %-8s | %-6s | %-18s | %-18s | %-18s | %8.2fx |\n", mc[1], mc[2],
        sprintf("%d (%.2f)", f, med(c[k, "ferrydock"])), sprintf("%d (%.2f)", t, med(c[k, "threads"])),
        sprintf("%d (%.2f)", e, med(c[k, "epoll"])), t ? e / t : 0
    }
    print "(µs): CPU per request; epoll/thr: the epoll model'"'"'s rate over the threads model'"'"'s"
  }' "$work/rounds"
echo "health probe beside 20 connections asking for /block (20 ms of CPU each), pinned to 2 cores:"
printf '%s\n' "${latency_rows[@]}" | awk '{ printf "  %-8s health p50 %s, p99 %s, %s req/s; /block %s req/s\n", $1, $2, $3, $4, $5 }'
