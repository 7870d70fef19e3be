#!/bin/sh
# list:   `make install DESTDIR=... PREFIX=/usr` puts exactly these files in
#         place (the client files: every file of public/), printed as a list.
# verify: the systemd unit it installs passes `systemd-analyze verify` with
#         its paths real (an install under a temporary PREFIX).
#   install_test.sh SOURCE_DIR BUILD_DIR list|verify
set -eu
src=$1 build=$2 mode=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

if [ "$mode" = verify ]; then
  if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "SKIP: systemd-analyze is not installed (scripts/install-deps.sh test installs it)"
    exit 77
  fi
  make -s -C "$src" install PREFIX="$tmp/prefix" BUILD="$build" >"$tmp/log" 2>&1 || { cat "$tmp/log" >&2; exit 1; }
  systemd-analyze verify "$tmp/prefix/lib/systemd/system/ferrydock.service"
  echo "systemd-analyze verify: ok"
  systemd-analyze security --offline=true --no-pager "$tmp/prefix/lib/systemd/system/ferrydock.service" | grep -E 'Overall exposure' || true
  exit 0
fi

make -s -C "$src" install DESTDIR="$tmp/dest" PREFIX=/usr BUILD="$build" >"$tmp/log" 2>&1 || { cat "$tmp/log" >&2; exit 1; }
(cd "$tmp/dest" && find . -type f -printf '/%P %m\n' | sort) >"$tmp/got"
{
  echo "/usr/bin/ferrydock 755"
  echo "/usr/lib/ferrydock/with-token-secret 755"
  echo "/usr/lib/systemd/system/ferrydock.service 644"
  echo "/usr/lib/sysusers.d/ferrydock.conf 644"
  echo "/usr/share/doc/ferrydock/README.md 644"
  for f in "$src"/deploy/nginx/*.conf; do echo "/usr/share/doc/ferrydock/nginx/$(basename "$f") 644"; done
  for f in "$src"/deploy/caddy/Caddyfile*; do echo "/usr/share/doc/ferrydock/caddy/$(basename "$f") 644"; done
  (cd "$src/public" && find . -type f -printf '/usr/share/ferrydock/public/%P 644\n')
} | sort >"$tmp/want"
echo "installed:"
cat "$tmp/got"
diff -u "$tmp/want" "$tmp/got" || { echo "the installed files differ from the expected list" >&2; exit 1; }
cmp "$build/ferrydock" "$tmp/dest/usr/bin/ferrydock"
unit="$tmp/dest/usr/lib/systemd/system/ferrydock.service"
grep -q '^ExecStart=/usr/lib/ferrydock/with-token-secret /var/lib/ferrydock/token-secret /usr/bin/ferrydock ' "$unit"
grep -q '^ExecStartPre=/bin/ln -sfn /usr/share/ferrydock/public /var/lib/ferrydock/public$' "$unit"
if grep -q '@PREFIX@' "$unit"; then echo "unit: @PREFIX@ left unreplaced" >&2; exit 1; fi
echo "make install DESTDIR: ok"

