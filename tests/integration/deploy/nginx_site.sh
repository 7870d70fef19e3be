#!/bin/sh
# Makes one of the shipped nginx site files (deploy/nginx/) runnable by a
# test: an nginx of its own, as the current user, on free loopback ports,
# with everything it writes in DIR. The site file is the shipped one with
# only what names this machine replaced: its ports, its upstream port and
# its certificate (a self-signed one made here). With "default-limit" its
# client_max_body_size is dropped, so nginx refuses bodies over 1 MiB as a
# proxy left at its defaults does.
#
#   nginx_site.sh SITE DIR HTTP_PORT HTTPS_PORT UPSTREAM_PORT [default-limit]
#   nginx -p DIR -c DIR/nginx.conf -e DIR/error.log [-t | -g 'daemon off;']
set -eu
[ $# -ge 5 ] || { echo "usage: $0 SITE DIR HTTP_PORT HTTPS_PORT UPSTREAM_PORT [default-limit]" >&2; exit 2; }
site=$1 dir=$2 http=$3 https=$4 upstream=$5 mode=${6:-}

mkdir -p "$dir/tmp"
if [ ! -f "$dir/cert.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" >/dev/null 2>&1
fi

drop_limit=
[ "$mode" = default-limit ] && drop_limit='/^[[:space:]]*client_max_body_size[[:space:]]/d'
sed -e '/^[[:space:]]*listen[[:space:]]*\[::\]/d' \
    -e "s/^\([[:space:]]*listen\)[[:space:]]*80;/\1 127.0.0.1:$http;/" \
    -e "s/^\([[:space:]]*listen\)[[:space:]]*443 /\1 127.0.0.1:$https /" \
    -e "s#^\([[:space:]]*ssl_certificate\)[[:space:]].*#\1 $dir/cert.pem;#" \
    -e "s#^\([[:space:]]*ssl_certificate_key\)[[:space:]].*#\1 $dir/key.pem;#" \
    -e "s/127\.0\.0\.1:8888/127.0.0.1:$upstream/g" \
    ${drop_limit:+-e "$drop_limit"} \
    "$site" > "$dir/site.conf"

# Each replacement must have found its line: a changed shipped file fails
# here, not as an nginx that listens somewhere else.
fail() { echo "$site: $1" >&2; exit 1; }
grep -q "listen 127.0.0.1:$https ssl" "$dir/site.conf" || fail "no 'listen 443 ssl' line"
grep -q "listen 127.0.0.1:$http;" "$dir/site.conf" || fail "no 'listen 80' line"
grep -q "proxy_pass http://127.0.0.1:$upstream" "$dir/site.conf" || fail "no proxy_pass to 127.0.0.1:8888"
! grep -q 'letsencrypt\|:8888' "$dir/site.conf" || fail "a path or port of the shipped file is left"

# The user line only where nginx starts as root: its workers would
# otherwise run as nobody, who cannot reach DIR.
user_line=
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat > "$dir/nginx.conf" <<CONF
$user_line
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log info;
events { worker_connections 256; }
http {
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    access_log $dir/access.log;
    client_body_temp_path $dir/tmp/body;
    proxy_temp_path $dir/tmp/proxy;
    fastcgi_temp_path $dir/tmp/fastcgi;
    uwsgi_temp_path $dir/tmp/uwsgi;
    scgi_temp_path $dir/tmp/scgi;
    include $dir/site.conf;
}
CONF
