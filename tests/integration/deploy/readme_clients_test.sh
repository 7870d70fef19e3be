#!/bin/bash
# The README's commands for share links, WebDAV with rclone, tus with curl
# and checksums, as written there (the host name and the secrets replaced),
# against the real binary.
#   readme_clients_test.sh BUILD_DIR
set -euo pipefail
build=$1
bin="$build/ferrydock"
tmp=$(mktemp -d)
fail() { echo "$1" >&2; exit 1; }
. "$(dirname "$0")/readme_server.sh"

start "$tmp/root"
cd "$tmp"
base="http://127.0.0.1:$port"
curl -fsS -c cookies -H 'Content-Type: application/json' \
     -d '{"user":"admin","pwd":"readme-pwd"}' "$base/v1/users/login" >/dev/null
curl -fsS -b cookies -H 'Content-Type: application/json' -d '{"path":"/inbox"}' "$base/v1/fs/dirs" >/dev/null

# Sharing links.
made=$(curl -fsS -b cookies -H 'Content-Type: application/json' \
     -d '{"path":"/inbox","kind":"upload","maxFiles":10}' "$base/v1/shares")
id=$(printf '%s' "$made" | sed -n 's/.*"id":"\([^"]*\)".*/\1/p')
[ -n "$id" ] || fail "no link made: $made"
curl -fsS -b cookies "$base/v1/shares" | grep -q "\"id\":\"$id\"" || fail "the link is not listed"
[ "$(curl -sS -o /dev/null -w '%{http_code}' "$base/v1/s/$id")" = 200 ] || fail "the link does not open"
curl -fsS -b cookies -X DELETE "$base/v1/shares?id=$id" >/dev/null
[ "$(curl -sS -o /dev/null -w '%{http_code}' "$base/v1/s/$id")" = 404 ] || fail "the revoked link still opens"

# WebDAV with rclone and an app password.
made=$(curl -fsS -b cookies -H 'Content-Type: application/json' \
     -d '{"name":"rclone","readOnly":false,"folder":"/"}' "$base/v1/apppasswords")
secret=$(printf '%s' "$made" | sed -n 's/.*"secret":"\([^"]*\)".*/\1/p')
[ -n "$secret" ] || fail "no app password made: $made"
export RCLONE_CONFIG="$tmp/rclone.conf" HOME="$tmp"
mkdir -p ~/Documents/sub
printf 'first\n' > ~/Documents/a.txt
head -c 3000000 /dev/urandom > ~/Documents/sub/b.bin
rclone config create ferrydock webdav url="$base/dav/" \
       vendor=other user=admin pass="$(rclone obscure "$secret")" >/dev/null
rclone sync ~/Documents ferrydock:Documents
rclone check ~/Documents ferrydock:Documents
cmp ~/Documents/sub/b.bin root/files/Documents/sub/b.bin

# tus with curl: the upload's address is the end of the Location header.
loc=$(curl -sS -i -u admin:readme-pwd -X POST -H 'Tus-Resumable: 1.0.0' -H 'Upload-Length: 6' \
     -H "Upload-Metadata: filename $(printf notes.txt | base64),folder $(printf /docs | base64)" \
     "$base/tus/" | tr -d '\r' | sed -n 's/^Location: //Ip')
[ -n "$loc" ] || fail "tus creation gave no Location"
ID=${loc##*/}
curl -fsS -i -u admin:readme-pwd -X PATCH -H 'Tus-Resumable: 1.0.0' -H 'Upload-Offset: 0' \
     -H 'Content-Type: application/offset+octet-stream' --data-binary $'hello\n' \
     "$base/tus/$ID" | tr -d '\r' | grep -qi '^Upload-Offset: 6$' || fail "the PATCH did not take 6 bytes"
[ "$(cat root/files/docs/notes.txt)" = hello ] || fail "the tus upload did not land in /docs"

# Checksums: the digest the upload stored, and one of a file rclone wrote.
got=$(curl -fsS -b cookies "$base/v1/fs/checksums?fp=/docs/notes.txt")
want=$(printf 'hello\n' | sha256sum | cut -d' ' -f1)
case "$got" in *"\"sha256\":\"$want\""*) ;; *) fail "checksum of notes.txt: $got" ;; esac
got=$(curl -fsS -b cookies "$base/v1/fs/checksums?fp=/Documents/sub/b.bin")
want=$(sha256sum ~/Documents/sub/b.bin | cut -d' ' -f1)
case "$got" in *"\"sha256\":\"$want\""*) ;; *) fail "checksum of b.bin: $got" ;; esac
echo "README client commands ok"
