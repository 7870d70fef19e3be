#!/bin/bash
# The README's backup and restore commands, as written there, against the
# real binary: sign in with curl, fetch /v1/admin/backup, check the copy
# with kvdb_check, then start a server on a storage root made of the copy
# and the files, and sign in there.
#   readme_backup_test.sh BUILD_DIR
set -euo pipefail
build=$1
bin="$build/ferrydock"
check="$build/src/kvstore/filedbpvd/db/kvdb_check"
tmp=$(mktemp -d)
. "$(dirname "$0")/readme_server.sh"

start "$tmp/live/root"
cd "$tmp"
curl -fsS -c cookies -H 'Content-Type: application/json' \
     -d '{"user":"admin","pwd":"readme-pwd"}' "http://127.0.0.1:$port/v1/users/login" >/dev/null
curl -fsS -b cookies -H 'Content-Type: application/json' \
     -d '{"path":"notes/todo.txt","fileSize":12}' "http://127.0.0.1:$port/v1/fs/files" >/dev/null
curl -fsS -b cookies -o "ferrydock-$(date +%F).db" "http://127.0.0.1:$port/v1/admin/backup"
"$check" "ferrydock-$(date +%F).db"
# Without a session there is no backup.
code=$(curl -sS -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/v1/admin/backup")
[ "$code" = 401 ] || { echo "backup without a session answered $code" >&2; exit 1; }

# Restore: the copy as ferrydock.db, the files and the upload parts beside it.
mkdir -p restored/root
install -m 600 "ferrydock-$(date +%F).db" restored/root/ferrydock.db
cp -a live/root/files live/root/uploadings restored/root/
start "$tmp/restored/root"
port2=$port
curl -fsS -c cookies2 -H 'Content-Type: application/json' \
     -d '{"user":"admin","pwd":"readme-pwd"}' "http://127.0.0.1:$port2/v1/users/login" >/dev/null
list=$(curl -fsS -b cookies2 "http://127.0.0.1:$port2/v1/fs/uploadings")
case "$list" in
  *'"realFilePath":"notes/todo.txt"'*) echo "restored: $list" ;;
  *) echo "the restored server lists no upload: $list" >&2; exit 1 ;;
esac
