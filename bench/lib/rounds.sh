# Sourced by the benchmarks that set ferrydock beside a peer server (nginx)
# on the same machine and time them in paired rounds: bench/download,
# bench/shares and bench/zip (bench/webdav and bench/upload take their
# folder and servers from here).
#
# Steadiness on a shared machine comes from four habits kept here once:
#   - both servers run on the same two cores and the client on others
#     (bench_cpus), so a server's speed depends less on where the kernel
#     puts it;
#   - every timed case runs in rounds, each round one run of each side back
#     to back, the order swapped every round (pair_rounds), so a busy moment
#     of the machine falls on both;
#   - the files a round reads are put back in the page cache before it
#     (warm): this machine pages out what lies idle for about a minute, and
#     a round that reads the disk measures the disk;
#   - the ratio held to a goal is the median of the rounds' own ratios
#     (round_stats), which stays within a few percent between runs where the
#     best of a few rounds follows the luckiest one.
#
# The caller uses set -euo pipefail and starts with bench_start. After it:
# BIN (ferrydock), GET (dlget), SERVER_CPUS, CLIENT_CPUS and WORK (removed
# at exit); every process started through here is stopped at exit.

# SERVER_CPUS, CLIENT_CPUS: two cores for the servers and four for the
# client where there are six, else all cores for each.
bench_cpus() {
  if [ "$(nproc)" -ge 6 ]; then
    SERVER_CPUS=0,1; CLIENT_CPUS=2-5
  else
    SERVER_CPUS=0-$(($(nproc) - 1)); CLIENT_CPUS=$SERVER_CPUS
  fi
}

# Fails with a message unless each named tool is on the PATH.
bench_need() {
  local t
  for t in "$@"; do
    command -v "$t" >/dev/null || { echo "$t is not installed" >&2; exit 1; }
  done
}

BENCH_PIDS=()
bench_cleanup() {
  local p
  for p in ${BENCH_PIDS[@]+"${BENCH_PIDS[@]}"}; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -z "${WORK:-}" ] || rm -rf "$WORK"
}

# bench_work NAME [PARENT]: WORK, a fresh folder ferrydock-NAME-XXXXXX in
# PARENT (/tmp unless given) that other users (nginx's workers) may enter,
# removed at exit with the servers.
bench_work() {
  WORK=$(mktemp -d "${2:-/tmp}/ferrydock-$1-XXXXXX")
  trap bench_cleanup EXIT
  chmod 755 "$WORK"
}

# bench_stop PID: stops a process started here before the exit does.
bench_stop() {
  local p keep=()
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  for p in ${BENCH_PIDS[@]+"${BENCH_PIDS[@]}"}; do [ "$p" = "$1" ] || keep+=("$p"); done
  BENCH_PIDS=(${keep[@]+"${keep[@]}"})
}

# bench_start BUILD_DIR NAME: checks that BUILD_DIR holds ferrydock and
# dlget and that nginx and curl are installed, then bench_cpus and
# bench_work NAME.
bench_start() {
  BIN="$1/ferrydock"
  GET="$1/bench/download/dlget"
  [ -x "$BIN" ] || { echo "no $BIN" >&2; exit 1; }
  [ -x "$GET" ] || { echo "no $GET: configure with -DFERRYDOCK_BUILD_BENCHMARKS=ON and build the target dlget" >&2; exit 1; }
  bench_need nginx curl
  bench_cpus
  bench_work "$2"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# start_ferrydock: FD_PORT and FD_PID, ferrydock serving $WORK/root with
# accounts off (nginx runs without any) on the server cores.
start_ferrydock() {
  FD_PORT=$(free_port)
  mkdir -p "$WORK/run"
  cat > "$WORK/cfg.json" <<JSON
{"fs":{"root":"$WORK/root"},"server":{"host":"127.0.0.1","port":$FD_PORT},"users":{"enableAuth":false}}
JSON
  (cd "$WORK/run" && exec taskset -c "$SERVER_CPUS" "$BIN" -c "$WORK/cfg.json" >"$WORK/ferrydock.log" 2>&1) &
  FD_PID=$!
  BENCH_PIDS+=("$FD_PID")
}

# start_nginx SERVER_DIRECTIVES [WORKERS]: NG_PORT and NG_PID, nginx with
# sendfile and WORKERS worker processes (4 unless given) on the server
# cores, its one server block listening on NG_PORT with the directives
# given (its root at least).
start_nginx() {
  NG_PORT=$(free_port)
  mkdir -p "$WORK/nginx"
  cat > "$WORK/nginx/nginx.conf" <<CONF
daemon off;
user root;
worker_processes ${2:-4};
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $WORK/nginx/tmp;
  server {
    listen 127.0.0.1:$NG_PORT;
    $1
  }
}
CONF
  taskset -c "$SERVER_CPUS" nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
  NG_PID=$!
  BENCH_PIDS+=("$NG_PID")
}

# wait_http URL...: until every URL answers (any status), for 10 s at most.
wait_http() {
  local u ok
  for _ in $(seq 100); do
    ok=1
    for u in "$@"; do curl -s -o /dev/null "$u" || { ok=0; break; }; done
    [ "$ok" = 0 ] || return 0
    sleep 0.1
  done
}

# Reads each file through once unless all of it is in the page cache.
warm() {
  local f res size
  for f in "$@"; do
    read -r res size < <(fincore --bytes --noheadings --output RES,SIZE "$f" 2>/dev/null || echo "0 1")
    [ "$res" -ge "$size" ] || cat "$f" > /dev/null
  done
}

# get1 WANT PORT TARGET [RANGE]: one download by dlget on the client cores,
# with the flags in GETFLAGS and EXTRA (arrays, may be unset); prints
# "BYTES SECONDS". Fails on another status than WANT, or, where GET_BYTES
# is set, on another length.
get1() {
  local want=$1; shift
  local out st b t
  out=$(taskset -c "$CLIENT_CPUS" "$GET" ${GETFLAGS[@]+"${GETFLAGS[@]}"} ${EXTRA[@]+"${EXTRA[@]}"} "$@") ||
    { echo "download failed: $*" >&2; exit 1; }
  read -r st b t <<<"$out"
  [ "$st" = "$want" ] || { echo "unexpected status $st for $*" >&2; exit 1; }
  [ -z "${GET_BYTES:-}" ] || [ "$b" = "$GET_BYTES" ] || { echo "$b bytes instead of $GET_BYTES for $*" >&2; exit 1; }
  echo "$b $t"
}

# pair_rounds N SIDE: N rounds, each warming the files in WARM (an array,
# may be empty) and then running "SIDE a" and "SIDE b" back to back, a
# first in even rounds and b first in odd ones; prints "A B" a round, where
# A and B are what the two runs printed.
pair_rounds() {
  local n=$1 side=$2 r a b
  for ((r = 0; r < n; r++)); do
    warm ${WARM[@]+"${WARM[@]}"}
    if ((r % 2 == 0)); then a=$("$side" a); b=$("$side" b); else b=$("$side" b); a=$("$side" a); fi
    echo "$a $b"
  done
}

# download_rounds N WANT FD_TARGET NG_TARGET [RANGE]: pair_rounds of one
# download by get1 from ferrydock (a) and nginx (b); prints each round's
# "FERRYDOCK_MIBS NGINX_MIBS".
download_rounds() {
  local n=$1
  DL_WANT=$2 DL_FD=$3 DL_NG=$4; shift 4
  DL_ARGS=("$@")
  pair_rounds "$n" download_side | awk '{printf "%.3f %.3f\n", $1 / $2 / 1048576, $3 / $4 / 1048576}'
}
download_side() {
  if [ "$1" = a ]; then get1 "$DL_WANT" "$FD_PORT" "$DL_FD" ${DL_ARGS[@]+"${DL_ARGS[@]}"}
  else get1 "$DL_WANT" "$NG_PORT" "$DL_NG" ${DL_ARGS[@]+"${DL_ARGS[@]}"}; fi
}

# round_stats: reads one "A B" line of figures a round (higher is better)
# and prints "MEDIAN_A MEDIAN_B RATIO LOW HIGH BEST": the median of each
# side, the median of the rounds' own ratios A / B (what a goal is held
# to), the middle half of those ratios (all of them under 4 rounds) and
# the ratio of the two best figures.
round_stats() {
  awk '{print $1, $2, $1 / $2}' | sort -g -k3 | awk '
    function med(a, k) { return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2 }
    { f[NR] = $1; g[NR] = $2; q[NR] = $3; if ($1 > bf) bf = $1; if ($2 > bg) bg = $2 }
    END {
      k = NR
      # the sides sorted on their own (insertion sort; k is small)
      for (i = 2; i <= k; i++) for (j = i; j > 1 && f[j - 1] > f[j]; j--) { t = f[j]; f[j] = f[j - 1]; f[j - 1] = t }
      for (i = 2; i <= k; i++) for (j = i; j > 1 && g[j - 1] > g[j]; j--) { t = g[j]; g[j] = g[j - 1]; g[j - 1] = t }
      lo = q[int((k - 1) / 4) + 1]; hi = q[k - int((k - 1) / 4)]
      printf "%.10g %.10g %.10g %.10g %.10g %.10g\n", med(f, k), med(g, k), med(q, k), lo, hi, bf / bg
    }'
}

# verdict RATIO GOAL [MISSED_WORD]: "met" when RATIO >= GOAL, else
# MISSED_WORD ("MISSED" unless given).
verdict() { awk -v r="$1" -v g="$2" -v m="${3:-MISSED}" 'BEGIN {print (r >= g) ? "met" : m}'; }
