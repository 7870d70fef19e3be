#!/usr/bin/env bash
# WebDAV beside Apache's mod_dav on the same tree, in one run:
#   PROPFIND depth 1 of a folder of 10,000 entries (allprop), requests/s,
#     against Apache (goal >= 1.0x);
#   a 1 GiB GET, MiB/s, against nginx with sendfile (goal >= 0.95x);
#   a 1 GiB PUT, MiB/s, against the disk's durable-write floor: dd of the
#     same file with conv=fsync (goal >= 0.7x);
#   1,000 PUTs of 4 KiB on 8 connections, requests/s, against Apache (goal
#     >= 1.0x).
# Prints each side's figure and the ratio ferrydock / peer.
#
# ferrydock runs with accounts off (as Apache and nginx run without any),
# so the figures are WebDAV's and not the credential check's. Apache runs
# from a configuration file of its own on a free port (mod_dav, mod_dav_fs,
# the event MPM), as the user running this script (www-data when that is
# root: Apache refuses to serve as root). Every case runs in rounds, one
# run of each side per round (the small PUTs take turns at going first),
# so a busy moment of a shared machine falls on both; each ratio is the
# median of the rounds' ratios.
#
# Usage: bench/webdav/run.sh BUILD_DIR
#   DAVBENCH_ROUNDS  rounds of each case (default 5)
#   DAVBENCH_SECS    seconds of each PROPFIND run (default 3)
set -euo pipefail

BUILD_DIR=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../lib/rounds.sh"
BIN="$BUILD_DIR/ferrydock"
ROUNDS=${DAVBENCH_ROUNDS:-5}
SECS=${DAVBENCH_SECS:-3}
[ -x "$BIN" ] || { echo "no $BIN" >&2; exit 1; }
for t in apache2 nginx curl python3; do
  command -v "$t" >/dev/null || [ -x "/usr/sbin/$t" ] || { echo "$t is not installed (scripts/install-deps.sh bench)" >&2; exit 1; }
done
MODS=/usr/lib/apache2/modules
[ -f "$MODS/mod_dav_fs.so" ] || { echo "no mod_dav_fs in $MODS" >&2; exit 1; }

# The servers share two cores and the clients take others, as in
# bench/download: a server's speed then depends less on where the kernel
# puts it.
bench_cpus
ON_SERVER=(taskset -c "$SERVER_CPUS")
ON_CLIENT=(taskset -c "$CLIENT_CPUS")

bench_work davbench

median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a/b}'; }

FILES="$WORK/root/files"
AP="$WORK/apache"
mkdir -p "$FILES/list" "$AP/www"
echo "making the tree (10,000 entries, 1 GiB)..." >&2
head -c $((1 << 30)) /dev/urandom > "$WORK/g1.bin"
python3 - "$FILES/list" <<'PY'
import os, sys
d = sys.argv[1]
for i in range(10000):
    with open(os.path.join(d, "file-%05d.txt" % i), "w") as f:
        f.write("entry %d\n" % i)
PY
cp "$WORK/g1.bin" "$FILES/g1.bin"
cp -r "$FILES/list" "$AP/www/list"
mkdir -p "$FILES/small" "$AP/www/small"
RUN_USER=""
if [ "$(id -u)" -eq 0 ]; then
  RUN_USER=www-data
  chown -R www-data:www-data "$AP"
fi

start_ferrydock
AP_PORT=$(free_port)

cat > "$AP/httpd.conf" <<CONF
ServerName 127.0.0.1
Listen 127.0.0.1:$AP_PORT
PidFile $AP/httpd.pid
ErrorLog $AP/error.log
LogLevel warn
LoadModule mpm_event_module $MODS/mod_mpm_event.so
LoadModule authz_core_module $MODS/mod_authz_core.so
LoadModule dav_module $MODS/mod_dav.so
LoadModule dav_fs_module $MODS/mod_dav_fs.so
$( [ -n "$RUN_USER" ] && printf 'User %s\nGroup %s\n' "$RUN_USER" "$RUN_USER" )
DavLockDB $AP/davlock
DocumentRoot $AP/www
<Directory $AP/www>
  Dav On
  Require all granted
</Directory>
CONF
chown -R "${RUN_USER:-$(id -un)}" "$AP" 2>/dev/null || true
"${ON_SERVER[@]}" apache2 -f "$AP/httpd.conf" -DFOREGROUND &
BENCH_PIDS+=($!)

start_nginx "root $FILES;"

for _ in $(seq 100); do
  curl -sf -o /dev/null -X OPTIONS "http://127.0.0.1:$FD_PORT/dav/" &&
    curl -s -o /dev/null -X OPTIONS "http://127.0.0.1:$AP_PORT/" &&
    curl -s -o /dev/null "http://127.0.0.1:$NG_PORT/" && break
  sleep 0.1
done

echo "== PROPFIND depth 1, 10,000 entries (requests/s)"
rs=(); fds=(); aps=()
for i in $(seq "$ROUNDS"); do
  read -r f fd_n < <("${ON_CLIENT[@]}" python3 "$HERE/davclient.py" propfind 127.0.0.1 "$FD_PORT" /dav/list/ "$SECS" 4)
  read -r a ap_n < <("${ON_CLIENT[@]}" python3 "$HERE/davclient.py" propfind 127.0.0.1 "$AP_PORT" /list/ "$SECS" 4)
  [ "$fd_n" = 10001 ] && [ "$ap_n" = 10001 ] || { echo "PROPFIND listed $fd_n and $ap_n entries" >&2; exit 1; }
  fds+=("$f"); aps+=("$a"); rs+=("$(ratio "$f" "$a")")
done
r=$(printf '%s\n' "${rs[@]}" | median)
echo "ferrydock ${fds[*]}  apache ${aps[*]}  ratio ${r}x (median)  goal 1.0x: $(verdict "$r" 1.0 "NOT met")"

echo "== 1 GiB GET (MiB/s)"
cat "$FILES/g1.bin" > /dev/null
rs=(); fds=(); ngs=()
for i in $(seq "$ROUNDS"); do
  f=$("${ON_CLIENT[@]}" curl -sf -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$FD_PORT/dav/g1.bin")
  n=$("${ON_CLIENT[@]}" curl -sf -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$NG_PORT/g1.bin")
  fds+=("$(awk -v b="$f" 'BEGIN {printf "%.0f", b/1048576}')"); ngs+=("$(awk -v b="$n" 'BEGIN {printf "%.0f", b/1048576}')")
  rs+=("$(ratio "$f" "$n")")
done
r=$(printf '%s\n' "${rs[@]}" | median)
echo "ferrydock ${fds[*]}  nginx ${ngs[*]}  ratio ${r}x (median)  goal 0.95x: $(verdict "$r" 0.95 "NOT met")"

echo "== 1 GiB PUT (MiB/s) against dd conv=fsync"
cat "$WORK/g1.bin" > /dev/null
rs=(); fds=(); dds=()
for i in $(seq "$ROUNDS"); do
  t0=$(date +%s.%N)
  "${ON_CLIENT[@]}" dd if="$WORK/g1.bin" of="$WORK/floor.bin" bs=16M conv=fsync status=none
  t1=$(date +%s.%N)
  rm -f "$WORK/floor.bin"
  d=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", 1024/(b-a)}')
  code=$("${ON_CLIENT[@]}" curl -s -o /dev/null -w '%{http_code} %{time_total}' -T "$WORK/g1.bin" "http://127.0.0.1:$FD_PORT/dav/put-g1.bin")
  read -r st tt <<<"$code"
  case "$st" in 201|204) ;; *) echo "PUT failed: $st" >&2; exit 1 ;; esac
  f=$(awk -v t="$tt" 'BEGIN {printf "%.3f", 1024/t}')
  fds+=("${f%.*}"); dds+=("${d%.*}"); rs+=("$(ratio "$f" "$d")")
done
cmp -s "$WORK/g1.bin" "$FILES/put-g1.bin" || { echo "the PUT file differs" >&2; exit 1; }
r=$(printf '%s\n' "${rs[@]}" | median)
echo "ferrydock ${fds[*]}  dd ${dds[*]}  ratio ${r}x (median)  goal 0.7x: $(verdict "$r" 0.7 "NOT met")"

echo "== 1,000 PUTs of 4 KiB, 8 connections (requests/s)"
rs=(); fds=(); aps=()
for i in $(seq "$ROUNDS"); do
  curl -sf -o /dev/null -X MKCOL "http://127.0.0.1:$FD_PORT/dav/small/r$i"
  curl -sf -o /dev/null -X MKCOL "http://127.0.0.1:$AP_PORT/small/r$i"
  if [ $((i % 2)) = 1 ]; then
    f=$("${ON_CLIENT[@]}" python3 "$HERE/davclient.py" puts 127.0.0.1 "$FD_PORT" "/dav/small/r$i" 1000 4096 8)
    a=$("${ON_CLIENT[@]}" python3 "$HERE/davclient.py" puts 127.0.0.1 "$AP_PORT" "/small/r$i" 1000 4096 8)
  else
    a=$("${ON_CLIENT[@]}" python3 "$HERE/davclient.py" puts 127.0.0.1 "$AP_PORT" "/small/r$i" 1000 4096 8)
    f=$("${ON_CLIENT[@]}" python3 "$HERE/davclient.py" puts 127.0.0.1 "$FD_PORT" "/dav/small/r$i" 1000 4096 8)
  fi
  fds+=("${f%.*}"); aps+=("${a%.*}"); rs+=("$(ratio "$f" "$a")")
done
r=$(printf '%s\n' "${rs[@]}" | median)
echo "ferrydock ${fds[*]}  apache ${aps[*]}  ratio ${r}x (median)  goal 1.0x: $(verdict "$r" 1.0 "NOT met")"
