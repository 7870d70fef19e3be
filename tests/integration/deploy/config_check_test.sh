#!/bin/sh
# Every shipped proxy configuration is accepted by the proxy itself:
# `nginx -t` on each deploy/nginx/*.conf (made runnable by nginx_site.sh,
# its ports and certificate replaced), `caddy validate` on each
# deploy/caddy/Caddyfile*.
#   config_check_test.sh SOURCE_DIR nginx|caddy
set -eu
src=$1 which=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
checked=0
case "$which" in
  nginx)
    for site in "$src"/deploy/nginx/*.conf; do
      d="$tmp/$(basename "$site")"
      "$src/tests/integration/deploy/nginx_site.sh" "$site" "$d" 18080 18443 18888
      nginx -t -q -p "$d" -c "$d/nginx.conf" -e "$d/error.log" || { cat "$d/error.log" >&2; exit 1; }
      echo "nginx -t: $(basename "$site") ok"
      checked=$((checked + 1))
    done ;;
  caddy)
    for f in "$src"/deploy/caddy/Caddyfile*; do
      # Caddy keeps its state under the home and data folders: a fresh one.
      HOME="$tmp" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" \
        caddy validate --adapter caddyfile --config "$f" >"$tmp/out" 2>&1 || { cat "$tmp/out" >&2; exit 1; }
      echo "caddy validate: $(basename "$f") ok"
      checked=$((checked + 1))
    done ;;
  *) echo "usage: $0 SOURCE_DIR nginx|caddy" >&2; exit 2 ;;
esac
[ "$checked" -ge 2 ] || { echo "expected a root and a sub-path file, found $checked" >&2; exit 1; }
