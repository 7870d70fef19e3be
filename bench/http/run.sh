#!/usr/bin/env bash
# ferrydock's health probe against nginx answering the same reply, side by
# side on loopback: wrk with 64 keep-alive connections, each server pinned to
# two cores, access logging on for both (ferrydock's standard output to a
# file). Prints requests per second, p99 latency, CPU time per request, the
# ratios ferrydock/nginx, and ferrydock's idle resident memory.
#
# The servers take turns in ROUNDS rounds of SECONDS each (the order
# alternating), so that a change in the machine's load during the run
# falls on both; the totals are over all rounds, each round is shown too.
#
#   bench/http/run.sh BUILD_DIR [SECONDS [ROUNDS]]
set -euo pipefail

build=$(cd "${1:?usage: run.sh BUILD_DIR [SECONDS [ROUNDS]]}" && pwd)
secs=${2:-4}
rounds=${3:-3}
bin="$build/ferrydock"
[ -x "$bin" ] || { echo "no $bin; build first" >&2; exit 1; }

need=()
command -v wrk >/dev/null 2>&1 || need+=(wrk)
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  else
    echo "missing: ${need[*]} (sudo apt-get install ${need[*]})" >&2
    exit 1
  fi
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

ncpu=$(nproc)
if [ "$ncpu" -ge 6 ]; then
  server_cpus=0,1
  client_cpus=2-$((ncpu > 6 ? 5 : ncpu - 1))
else
  server_cpus=0,1
  client_cpus=0-$((ncpu - 1))
fi

tmp=$(mktemp -d /tmp/ferrydock-bench-http-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
wait_port() {
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "port $1 did not open" >&2
  return 1
}
# utime+stime in clock ticks of a process and its threads (and children).
cpu_ticks() {
  local total=0 p
  for p in "$@"; do
    if [ -r "/proc/$p/stat" ]; then
      total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
    fi
  done
  echo "$total"
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# ---- nginx ----
nport=$(free_port)
mkdir -p "$tmp/nginx"
cat > "$tmp/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log $tmp/nginx/access.log;
  client_body_temp_path $tmp/nginx;
  proxy_temp_path $tmp/nginx;
  fastcgi_temp_path $tmp/nginx;
  uwsgi_temp_path $tmp/nginx;
  scgi_temp_path $tmp/nginx;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nport;
    location = /v1/settings/health {
      default_type "application/json; charset=utf-8";
      return 200 '{"msg":"OK"}';
    }
  }
}
CONF
taskset -c "$server_cpus" "$nginx_bin" -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx" &
nginx_pid=$!
pids+=("$nginx_pid")
wait_port "$nport"

# ---- ferrydock ----
fport=$(free_port)
mkdir -p "$tmp/fd/root" "$tmp/fd/public"
(cd "$tmp/fd/root" && TOKENSECRET=bench DEFAULTADMIN=admin DEFAULTADMINPWD=bench-pass-1 \
  exec taskset -c "$server_cpus" "$bin" --host 127.0.0.1 -p "$fport" >"$tmp/fd/stdout.log" 2>"$tmp/fd/stderr.log") &
fd_pid=$!
pids+=("$fd_pid")
wait_port "$fport"
sleep 0.5
idle_rss=$(rss_kib "$fd_pid")

cat > "$tmp/options.lua" <<'LUA'
wrk.method = "OPTIONS"
LUA

# run PORT WARMUP_SECS PIDS...: prints "rps p99_us ticks"
run() {
  local port=$1 warm=$2; shift 2
  local before after out rps p99
  # A short warm-up, then the measured run.
  taskset -c "$client_cpus" wrk -t4 -c64 -d"${warm}s" -s "$tmp/options.lua" "http://127.0.0.1:$port/v1/settings/health" >/dev/null
  local all=("$@")
  if [ "$1" = "$nginx_pid" ]; then all+=($(pgrep -P "$nginx_pid" || true)); fi
  before=$(cpu_ticks "${all[@]}")
  out=$(taskset -c "$client_cpus" wrk -t4 -c64 -d"${secs}s" --latency -s "$tmp/options.lua" \
    "http://127.0.0.1:$port/v1/settings/health")
  after=$(cpu_ticks "${all[@]}")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); print v} else if (v ~ /ms$/) {sub(/ms$/,"",v); print v*1000} else if (v ~ /s$/) {sub(/s$/,"",v); print v*1000000}}' <<<"$out")
  local errs
  errs=$(awk '/Non-2xx|Socket errors/ {print}' <<<"$out")
  [ -n "$errs" ] && echo "  ($errs)" >&2
  echo "$rps $p99 $((after - before))"
}

hz=$(getconf CLK_TCK)
results=()
for r in $(seq 1 "$rounds"); do
  warm=1
  [ "$r" -eq 1 ] && warm=2
  if [ $((r % 2)) -eq 1 ]; then
    read -r n_rps n_p99 n_ticks < <(run "$nport" "$warm" "$nginx_pid")
    read -r f_rps f_p99 f_ticks < <(run "$fport" "$warm" "$fd_pid")
  else
    read -r f_rps f_p99 f_ticks < <(run "$fport" "$warm" "$fd_pid")
    read -r n_rps n_p99 n_ticks < <(run "$nport" "$warm" "$nginx_pid")
  fi
  results+=("$n_rps $n_p99 $n_ticks $f_rps $f_p99 $f_ticks")
done
busy_rss=$(rss_kib "$fd_pid")
lines=$(wc -l <"$tmp/fd/stdout.log")

printf '%s\n' "${results[@]}" | awk -v hz="$hz" -v secs="$secs" -v rounds="$rounds" -v irss="$idle_rss" \
    -v brss="$busy_rss" -v lines="$lines" '
function cpu(t, r) { return t / hz * 1e6 / (r * secs) }
{
  n_rps[NR] = $1; n_p99[NR] = $2; n_t[NR] = $3; f_rps[NR] = $4; f_p99[NR] = $5; f_t[NR] = $6
  nr += $1; nt += $3; fr += $4; ft += $6
  if ($2 > np) np = $2
  if ($5 > fp) fp = $5
}
END {
  printf "http health probe, wrk 64 keep-alive connections, %d rounds of %ds each, servers on 2 cores, access logs on\n", rounds, secs
  for (i = 1; i <= NR; i++) {
    printf "  round %d: nginx %6.0f req/s %6.2f us/req | ferrydock %6.0f req/s %6.2f us/req | ratios req/s %.2f, CPU %.2f\n", \
      i, n_rps[i], cpu(n_t[i], n_rps[i]), f_rps[i], cpu(f_t[i], f_rps[i]), f_rps[i] / n_rps[i], cpu(f_t[i], f_rps[i]) / cpu(n_t[i], n_rps[i])
  }
  nr /= NR; fr /= NR
  ncpu = nt / hz * 1e6 / (nr * secs * NR); fcpu = ft / hz * 1e6 / (fr * secs * NR)
  printf "%-10s %14s %12s %16s\n", "all rounds", "req/s", "p99 (us)", "CPU us/request"
  printf "%-10s %14.0f %12.0f %16.2f\n", "nginx", nr, np, ncpu
  printf "%-10s %14.0f %12.0f %16.2f\n", "ferrydock", fr, fp, fcpu
  printf "ratio ferrydock/nginx: req/s %.2f, p99 %.2f, CPU per request %.2f\n", fr / nr, fp / np, fcpu / ncpu
  printf "ferrydock RSS: idle %d KiB, after the run %d KiB; access-log lines written %d\n", irss, brss, lines
}'
