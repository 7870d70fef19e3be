#!/usr/bin/env bash
# ferrydock beside nginx and Caddy (the Debian packages, each run as this
# user with a configuration of its own on a free loopback port), serving the
# same tree, in one run:
#   a 10-byte file, the health probe (OPTIONS /v1/settings/health; the peers
#   answer the same 13 bytes), listings of 1,000 and 10,000 entries (nginx:
#   autoindex_format json; Caddy: file_server browse with Accept: JSON) and a
#   1 GiB download.
# Request rates by wrk (-t4, CONNS keep-alive connections, SECS seconds), the
# 1 GiB rate by dlget (bodies discarded in the kernel); CPU per request from
# the servers' utime+stime in /proc/<pid>/stat (nginx: master and workers)
# around each measured run. Access logs on for all three (to files).
#
# Each case runs ROUNDS rounds; a round measures every server once, the order
# rotating from round to round so that a busy moment of this shared machine
# falls on each; the table gives the medians of the rounds. The files are
# read again before every round: this machine pages out what has been idle
# for a minute, and a file read once before round 1 is partly on disk again
# by round 2.
#
# Two variants (MODES): "unpinned" (servers and client where the scheduler
# puts them, nginx with a worker per core) and "pinned" (each server on the
# same 2 cores, nginx with 2 workers, the client on 4 others).
#
#   bench/peers/run.sh BUILD_DIR
#   PEERS_SECS=5 PEERS_ROUNDS=3 PEERS_CONNS=64 PEERS_MODES="unpinned pinned"
#   PEERS_CASES="file10 health list1000 list10000 g1"   (a subset, in order)
#   PEERS_SERVERS="ferrydock nginx caddy"
#   PEERS_BASE=OTHER_BINARY   another ferrydock build (server "base", added
#     to the servers) measured in the same rounds, for before/after figures;
#     a second table gives ferrydock over base. Each of the two then gets a
#     storage root of its own whose "files" is a link to the one tree.
# Full per-round figures go to the folder named at the start (kept).
set -euo pipefail
shopt -s inherit_errexit

build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
bin="$build/ferrydock"
[ -x "$bin" ] || { echo "no $bin; build first" >&2; exit 1; }
secs=${PEERS_SECS:-5}
rounds=${PEERS_ROUNDS:-3}
conns=${PEERS_CONNS:-64}
modes=${PEERS_MODES:-unpinned pinned}
cases=${PEERS_CASES:-file10 health list1000 list10000 g1}
base_bin=${PEERS_BASE:-}
servers=${PEERS_SERVERS:-ferrydock${base_bin:+ base} nginx caddy}
if [[ " $servers " == *" base "* ]]; then
  [ -n "$base_bin" ] && [ -x "$base_bin" ] || { echo "server base needs PEERS_BASE=BINARY" >&2; exit 1; }
  base_bin=$(cd "$(dirname "$base_bin")" && pwd)/$(basename "$base_bin")
fi
here=$(cd "$(dirname "$0")" && pwd)
for c in wrk nginx caddy taskset python3 g++; do
  command -v "$c" >/dev/null || [ -x "/usr/sbin/$c" ] ||
    { echo "$c is not installed (scripts/install-deps.sh bench)" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

ncpu=$(nproc)
server_cpus=0,1
client_cpus=2-$((ncpu > 6 ? 5 : ncpu - 1))
[ "$ncpu" -ge 4 ] || { echo "the pinned variant needs at least 4 cores" >&2; exit 1; }

work=$(mktemp -d /tmp/ferrydock-peers-XXXXXX)
chmod 755 "$work"
out="$work/out"
mkdir -p "$out"
spids=()
stop_servers() {
  local p
  for p in "${spids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${spids[@]}"; do wait "$p" 2>/dev/null || true; done
  spids=()
}
cleanup() {
  stop_servers
  rm -rf "$work/root" "$work/root-fd" "$work/root-base" "$work/ng/tmp" "$work/cd/.local"
  rm -f "$work/fd/access.log" "$work/bd/access.log" "$work/ng/access.log" "$work/cd/access.log"
}
trap cleanup EXIT
echo "work folder $work (figures in $out); load $(cut -d' ' -f1-3 /proc/loadavg)" >&2

# dlget from the build, or built here when the benchmarks were not configured.
dlget="$build/bench/download/dlget"
if [ ! -x "$dlget" ]; then
  g++ -O2 -std=c++20 -pthread -o "$work/dlget" "$here/../download/dlget.cpp"
  dlget="$work/dlget"
fi

# ---- the tree ----
files="$work/root/files"
mkdir -p "$files/l1000" "$files/l10000" "$work/fd/run" "$work/fd/public" "$work/ng/tmp" "$work/cd"
fd_root=$work/root
if [[ " $servers " == *" base "* ]]; then
  # Two builds, two databases: each its own root, the same files.
  mkdir -p "$work/root-fd" "$work/root-base" "$work/bd/run" "$work/bd/public"
  ln -s "$files" "$work/root-fd/files"
  ln -s "$files" "$work/root-base/files"
  fd_root=$work/root-fd
fi
printf '0123456789' > "$files/s10.txt"
if [[ " $cases " == *" g1 "* ]]; then head -c $((1 << 30)) /dev/urandom > "$files/g1.bin"; fi
python3 - "$files" <<'PY'
import os, sys
d = sys.argv[1]
t = 1700000000_123456789
for n in (1000, 10000):
    for i in range(1, n + 1):
        p = f"{d}/l{n}/file-{i:05d}.txt"
        with open(p, "wb") as f:
            f.write(f"entry {i:05d}\n".encode())
        os.utime(p, ns=(t + i * 1000003, t + i * 1000003))
PY

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
wait_port() {
  for _ in $(seq 1 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "port $1 did not open" >&2
  return 1
}

# Reads every file of the tree again (and its folders' entries).
warm() {
  find "$files" -type f -print0 | xargs -0 cat > /dev/null
  ls -l "$files/l1000" "$files/l10000" > /dev/null
}

declare -A port pid
# start_servers MODE: each server on its own port, pinned or not.
start_servers() {
  local mode=$1 pin=() workers=auto
  if [ "$mode" = pinned ]; then pin=(taskset -c "$server_cpus"); workers=2; fi
  for s in $servers; do
    port[$s]=$(free_port)
    case $s in
      ferrydock|base)
        local b=$bin d=$work/fd r=$fd_root
        if [ "$s" = base ]; then b=$base_bin d=$work/bd r=$work/root-base; fi
        cat > "$d/cfg.json" <<JSON
{"fs":{"root":"$r"},"server":{"host":"127.0.0.1","port":${port[$s]}},"users":{"enableAuth":false}}
JSON
        (cd "$d/run" && exec "${pin[@]}" "$b" -c "$d/cfg.json" >"$d/access.log" 2>"$d/stderr.log") &
        ;;
      nginx)
        cat > "$work/ng/nginx.conf" <<CONF
daemon off;
user root;
worker_processes $workers;
pid $work/ng/nginx.pid;
error_log $work/ng/error.log;
events { worker_connections 4096; }
http {
  access_log $work/ng/access.log;
  client_body_temp_path $work/ng/tmp;
  proxy_temp_path $work/ng/tmp;
  fastcgi_temp_path $work/ng/tmp;
  uwsgi_temp_path $work/ng/tmp;
  scgi_temp_path $work/ng/tmp;
  keepalive_requests 1000000;
  sendfile on;
  server {
    listen 127.0.0.1:${port[$s]};
    root $files;
    location = /v1/settings/health {
      default_type "application/json; charset=utf-8";
      return 200 '{"msg":"OK"}';
    }
    location / { autoindex on; autoindex_format json; }
  }
}
CONF
        "${pin[@]}" "$nginx_bin" -c "$work/ng/nginx.conf" -p "$work/ng" &
        ;;
      caddy)
        cat > "$work/cd/Caddyfile" <<CONF
{
  admin off
  auto_https off
}
http://127.0.0.1:${port[$s]} {
  log {
    output file $work/cd/access.log
  }
  respond /v1/settings/health \`{"msg":"OK"}\` 200
  root * $files
  file_server browse
}
CONF
        (cd "$work/cd" && HOME="$work/cd" XDG_DATA_HOME="$work/cd" XDG_CONFIG_HOME="$work/cd" \
          exec "${pin[@]}" caddy run --config "$work/cd/Caddyfile" --adapter caddyfile >"$work/cd/stdout.log" 2>&1) &
        ;;
    esac
    pid[$s]=$!
    spids+=("${pid[$s]}")
  done
  for s in $servers; do wait_port "${port[$s]}"; done
}

# CPU ticks (utime+stime) of a server: its process, and nginx's workers.
ticks() {
  local s=$1 total=0 p ps=("${pid[$1]}")
  [ "$s" = nginx ] && ps+=($(pgrep -P "${pid[$s]}" || true))
  for p in "${ps[@]}"; do
    [ -r "/proc/$p/stat" ] && total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$total"
}

# target SERVER CASE: "METHOD PATH HEADER" for wrk.
target() {
  case $1:$2 in
    ferrydock:file10|base:file10) echo "GET /v1/fs/files?fp=s10.txt -" ;;
    ferrydock:health|*:health) echo "OPTIONS /v1/settings/health -" ;;
    ferrydock:list1000|base:list1000) echo "GET /v1/fs/dirs?dp=/l1000 -" ;;
    ferrydock:list10000|base:list10000) echo "GET /v1/fs/dirs?dp=/l10000 -" ;;
    ferrydock:g1|base:g1) echo "GET /v1/fs/files?fp=g1.bin -" ;;
    *:file10) echo "GET /s10.txt -" ;;
    caddy:list1000) echo "GET /l1000/ application/json" ;;
    caddy:list10000) echo "GET /l10000/ application/json" ;;
    *:list1000) echo "GET /l1000/ -" ;;
    *:list10000) echo "GET /l10000/ -" ;;
    *:g1) echo "GET /g1.bin -" ;;
  esac
}

# measure MODE SERVER CASE: one measured run, "RATE CPU_US_PER_REQUEST"
# (RATE in req/s, or MiB/s for g1).
measure() {
  local mode=$1 s=$2 c=$3 cl=()
  [ "$mode" = pinned ] && cl=(taskset -c "$client_cpus")
  local method path accept
  read -r method path accept < <(target "$s" "$c")
  local url="http://127.0.0.1:${port[$s]}$path" t0 t1
  if [ "$c" = g1 ]; then
    t0=$(ticks "$s")
    local r; r=$("${cl[@]}" "$dlget" "${port[$s]}" "$path") || { echo "dlget failed: $s $path" >&2; exit 1; }
    t1=$(ticks "$s")
    local st b sec; read -r st b sec <<<"$r"
    [ "$st" = 200 ] && [ "$b" = $((1 << 30)) ] || { echo "$s: 1 GiB download: $r" >&2; exit 1; }
    awk -v b="$b" -v s="$sec" -v t="$((t1 - t0))" -v hz="$hz" 'BEGIN { printf "%.1f %.0f\n", b / s / 1048576, t / hz * 1e6 }'
    return
  fi
  local script="$work/$method.${accept//\//_}.lua"
  printf 'wrk.method = "%s"\n' "$method" > "$script"
  [ "$accept" != - ] && printf 'wrk.headers["Accept"] = "%s"\n' "$accept" >> "$script"
  "${cl[@]}" wrk -t4 -c"$conns" -d1s -s "$script" "$url" > /dev/null  # warm-up
  t0=$(ticks "$s")
  local o; o=$("${cl[@]}" wrk -t4 -c"$conns" -d"${secs}s" -s "$script" "$url")
  t1=$(ticks "$s")
  if grep -q 'Non-2xx' <<<"$o"; then echo "$s $c: replies other than 2xx" >&2; echo "$o" >&2; exit 1; fi
  awk -v t="$((t1 - t0))" -v hz="$hz" '
    / requests in / { n = $1 }
    /^Requests\/sec:/ { r = $2 }
    END { printf "%.0f %.2f\n", r, n ? t / hz * 1e6 / n : 0 }' <<<"$o"
}

# A check that each server answers each case with a 2xx and a body.
check() {
  local s c method path accept
  for s in $servers; do
    for c in $cases; do
      [ "$c" = g1 ] && continue
      read -r method path accept < <(target "$s" "$c")
      local h=()
      [ "$accept" != - ] && h=(-H "Accept: $accept")
      local code; code=$(curl -s -o "$work/check.body" -w '%{http_code}' -X "$method" "${h[@]}" "http://127.0.0.1:${port[$s]}$path")
      [[ "$code" == 2* ]] && [ -s "$work/check.body" ] || { echo "$s $c: status $code" >&2; exit 1; }
      case $c in list*) grep -q 'file-00001.txt' "$work/check.body" || { echo "$s $c: no listing" >&2; exit 1; } ;; esac
    done
  done
}

hz=$(getconf CLK_TCK)
read -r -a srv <<<"$servers"
for mode in $modes; do
  start_servers "$mode"
  check
  for c in $cases; do
    r=${rounds}
    for ((i = 0; i < r; i++)); do
      warm
      for ((k = 0; k < ${#srv[@]}; k++)); do
        s=${srv[$(((k + i) % ${#srv[@]}))]}
        echo "  $mode $c round $((i + 1)): $s" >&2
        echo "$mode $c $s $(measure "$mode" "$s" "$c")" >> "$out/rounds"
      done
    done
  done
  stop_servers
done

# The table: medians of the rounds per mode, case and server.
echo "ferrydock beside nginx $($nginx_bin -v 2>&1 | sed 's/.*\///') and Caddy $(caddy version | cut -d' ' -f1); wrk -t4 -c$conns, ${secs}s runs, medians of $rounds rounds; load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
awk '
  function med(key,   k, a, i, j, t, n) {
    n = split(vals[key], a, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  {
    if (!(($1 SUBSEP $2) in seen)) { seen[$1, $2] = 1; order[++m] = $1 SUBSEP $2 }
    vals["r" SUBSEP $1 SUBSEP $2 SUBSEP $3] = vals["r" SUBSEP $1 SUBSEP $2 SUBSEP $3] " " $4
    vals["c" SUBSEP $1 SUBSEP $2 SUBSEP $3] = vals["c" SUBSEP $1 SUBSEP $2 SUBSEP $3] " " $5
  }
  END {
    name["file10"] = "10-byte file"; name["health"] = "health probe"; name["list1000"] = "listing of 1,000"
    name["list10000"] = "listing of 10,000"; name["g1"] = "1 GiB download"
    printf "| %-8s | %-17s | %-9s | %-9s | %-9s | %-6s | %-6s | %-21s | %-9s |\n", "mode", "path", "ferrydock", "nginx", "Caddy", "vs ng", "vs Cd", "CPU/req fd ng Cd (µs)", "CPU vs ng"
    print "|---|---|---|---|---|---|---|---|---|"
    for (i = 1; i <= m; i++) {
      split(order[i], mc, SUBSEP); mo = mc[1]; c = mc[2]
      f = med("r" SUBSEP mo SUBSEP c SUBSEP "ferrydock"); n = med("r" SUBSEP mo SUBSEP c SUBSEP "nginx"); d = med("r" SUBSEP mo SUBSEP c SUBSEP "caddy")
      fc = med("c" SUBSEP mo SUBSEP c SUBSEP "ferrydock"); nc = med("c" SUBSEP mo SUBSEP c SUBSEP "nginx"); dc = med("c" SUBSEP mo SUBSEP c SUBSEP "caddy")
      u = c == "g1" ? " MiB/s" : ""
      printf "| %-8s | %-17s | %-9s | %-9s | %-9s | %6s | %6s | %-21s | %9s |\n", mo, name[c], f u, n, d,
        n ? sprintf("%.2fx", f / n) : "-", d ? sprintf("%.2fx", f / d) : "-",
        sprintf("%g %g %g", fc, nc, dc), nc ? sprintf("%.2fx", fc / nc) : "-"
    }
    print "rates req/s (1 GiB: MiB/s, CPU per download); vs: ferrydock over the peer (above 1: ferrydock is faster); CPU vs ng: below 1 is less"
  }' "$out/rounds"

# With base: ferrydock over the other build, from the same rounds.
if [[ " $servers " == *" base "* ]]; then
  echo
  echo "ferrydock ($bin) beside base ($base_bin), the same rounds"
  awk '
    function med(key,   a, i, j, t, n) {
      n = split(vals[key], a, " ")
      for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    $3 == "ferrydock" || $3 == "base" {
      if (!(($1 SUBSEP $2) in seen)) { seen[$1, $2] = 1; order[++m] = $1 SUBSEP $2 }
      vals["r" SUBSEP $1 SUBSEP $2 SUBSEP $3] = vals["r" SUBSEP $1 SUBSEP $2 SUBSEP $3] " " $4
      vals["c" SUBSEP $1 SUBSEP $2 SUBSEP $3] = vals["c" SUBSEP $1 SUBSEP $2 SUBSEP $3] " " $5
    }
    END {
      printf "| %-8s | %-9s | %-9s | %-9s | %-6s | %-11s | %-11s | %-7s |\n", "mode", "path", "ferrydock", "base", "rate", "CPU/req fd", "CPU/req base", "CPU"
      print "|---|---|---|---|---|---|---|---|"
      for (i = 1; i <= m; i++) {
        split(order[i], mc, SUBSEP); mo = mc[1]; c = mc[2]
        f = med("r" SUBSEP mo SUBSEP c SUBSEP "ferrydock"); b = med("r" SUBSEP mo SUBSEP c SUBSEP "base")
        fc = med("c" SUBSEP mo SUBSEP c SUBSEP "ferrydock"); bc = med("c" SUBSEP mo SUBSEP c SUBSEP "base")
        printf "| %-8s | %-9s | %-9s | %-9s | %6s | %-11s | %-11s | %7s |\n", mo, c, f, b,
          b ? sprintf("%.2fx", f / b) : "-", fc, bc, bc ? sprintf("%.2fx", fc / bc) : "-"
      }
      print "rate and CPU: ferrydock over base (rate above 1 and CPU below 1: ferrydock is better)"
    }' "$out/rounds"
fi
