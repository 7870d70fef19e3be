#!/bin/bash
# WebDAV and tus clients through Debian's nginx with the shipped sub-path
# site (deploy/nginx/ferrydock-subpath.conf, made runnable by
# nginx_site.sh) in front of the real binary: litmus's suites (basic,
# copymove, props, locks, http: hrefs, Destination and If headers below the
# sub-path) against https://127.0.0.1:PORT/files/dav/, and a tus upload
# whose PATCHes go to the Location the creation returned.
#   nginx_subpath_clients_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
bin="$build/ferrydock"
command -v nginx >/dev/null || { echo "nginx is missing: scripts/install-deps.sh test" >&2; exit 1; }
command -v litmus >/dev/null || { echo "litmus is missing: scripts/install-deps.sh test" >&2; exit 1; }
tmp=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$tmp"; }
trap cleanup EXIT
fail() { echo "$1" >&2; exit 1; }

# A port below the system's range for outgoing connections, where no
# client socket takes one.
free_port() {
  local p
  for _ in $(seq 50); do
    p=$((10000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  return 1
}

# The server, on a free port ("$port"); one that another test took
# meanwhile is given up for the next.
mkdir -p "$tmp/root"
for _ in 1 2 3 4 5; do
  port=$(free_port)
  (cd "$tmp/root" && TOKENSECRET=subpath-secret DEFAULTADMIN=admin DEFAULTADMINPWD=subpath-pwd \
     exec "$bin" --host 127.0.0.1 -p "$port" >"$tmp/server.log" 2>&1) &
  pid=$!
  pids+=("$pid")
  up=
  for _ in $(seq 100); do
    curl -fsS -X OPTIONS "http://127.0.0.1:$port/v1/settings/health" >/dev/null 2>&1 && { up=1; break; }
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$up" ] && break
  grep -qi 'address already in use' "$tmp/server.log" || break
done
[ -n "$up" ] || { cat "$tmp/server.log" >&2; fail "the server did not start"; }

# nginx in front, as shipped.
http=$(free_port) https=$(free_port)
"$src/tests/integration/deploy/nginx_site.sh" "$src/deploy/nginx/ferrydock-subpath.conf" "$tmp/nginx" \
  "$http" "$https" "$port"
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" -g 'daemon off;' &
pids+=("$!")
for i in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$https") 2>/dev/null && break
  [ "$i" -lt 100 ] || { cat "$tmp/nginx/error.log" >&2; fail "nginx did not start"; }
  sleep 0.1
done
base="https://127.0.0.1:$https/files"

# litmus, with its summaries checked per suite (it exits 0 on warnings).
mkdir -p "$tmp/litmus"
set +e
out=$(cd "$tmp/litmus" && TESTS='basic copymove props locks http' litmus "$base/dav/" admin subpath-pwd 2>&1)
rc=$?
set -e
echo "$out"
[ "$rc" -eq 0 ] || fail "litmus failed ($rc)"
suites=$(printf '%s\n' "$out" | grep -c "<- summary for" || true)
[ "$suites" -eq 5 ] || fail "litmus ran $suites suites, not 5"
! printf '%s\n' "$out" | grep "<- summary for" | grep -qv " 0 failed\." || fail "a litmus test failed"
# One warning is nginx's, not the server's: nginx ends the request target
# at a "#", so litmus's "DELETE .../frag/#ment" reaches the server as a
# DELETE of the collection itself (sent to the server directly, it warns
# of nothing: litmus_it_test). Any other warning fails.
warned=$(printf '%s\n' "$out" | grep "WARNING:" || true)
! printf '%s\n' "$warned" | grep -v '^$' | grep -qv "DELETE removed collection resource with Request-URI including fragment" ||
  fail "litmus warned: $warned"

# The hrefs a PROPFIND returns are below the sub-path, and requesting one
# through nginx finds the resource.
curl -fsSk -u admin:subpath-pwd -T /dev/null "$base/dav/probe.txt" >/dev/null
listing=$(curl -fsSk -u admin:subpath-pwd -X PROPFIND -H 'Depth: 1' "$base/dav/")
printf '%s' "$listing" | grep -q '<D:href>/files/dav/probe.txt</D:href>' || fail "no href below /files: $listing"
! printf '%s' "$listing" | grep -q '<D:href>/dav/' || fail "an href without the sub-path: $listing"

# A whole file in one PUT, past the 64 MiB the rest of the sub-path takes.
head -c $((70 << 20)) /dev/urandom > "$tmp/big.bin"
curl -fsSk -u admin:subpath-pwd -T "$tmp/big.bin" "$base/dav/big.bin" >/dev/null || fail "a 70 MiB PUT was refused"
cmp "$tmp/big.bin" "$tmp/root/files/big.bin" || fail "the PUT file differs"
rm -f "$tmp/big.bin"

# tus: create, then PATCH in two pieces at the returned Location.
head -c 300000 /dev/urandom > "$tmp/upload.bin"
size=$(stat -c %s "$tmp/upload.bin")
head -c 100000 "$tmp/upload.bin" > "$tmp/part1"
tail -c +100001 "$tmp/upload.bin" > "$tmp/part2"
meta="filename $(printf 'sub.bin' | base64 -w0)"
curl -fsSk -u admin:subpath-pwd -D "$tmp/created" -o /dev/null -X POST -H 'Tus-Resumable: 1.0.0' \
  -H "Upload-Length: $size" -H "Upload-Metadata: $meta" "$base/tus/"
location=$(sed -n 's/^[Ll]ocation: *\([^[:space:]]*\).*/\1/p' "$tmp/created")
case "$location" in /files/tus/?*) ;; *) cat "$tmp/created" >&2; fail "Location is not below /files: '$location'";; esac
offset=0
for part in part1 part2; do
  curl -fsSk -u admin:subpath-pwd -D "$tmp/patched" -o /dev/null -X PATCH -H 'Tus-Resumable: 1.0.0' \
    -H 'Content-Type: application/offset+octet-stream' -H "Upload-Offset: $offset" \
    --data-binary "@$tmp/$part" "https://127.0.0.1:$https$location"
  offset=$(sed -n 's/^[Uu]pload-[Oo]ffset: *\([0-9]*\).*/\1/p' "$tmp/patched")
done
[ "$offset" = "$size" ] || fail "the upload stopped at $offset of $size"
cmp "$tmp/upload.bin" "$tmp/root/files/sub.bin" || fail "the uploaded file differs"
echo "litmus, hrefs and a tus upload through nginx under /files: all passed"
