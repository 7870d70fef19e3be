#!/usr/bin/env bash
# Usage: bench/auth/run.sh BUILD_DIR
# The cost of access control, measured in one run:
#  1. wrk against the real server: GET /v1/users/isauthed with a valid
#     session cookie (token check, then the handler) beside the health probe
#     (a public route: no token check), and their ratio;
#  2. token verifications per second on one core (FromToken) beside a bare
#     HMAC-SHA-256 of the same bytes.
set -euo pipefail
build="$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)"
bin="$build/ferrydock"
[ -x "$bin" ] || { echo "missing $bin" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps.sh bench)" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }

tmp=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/root" "$tmp/public"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')

(cd "$tmp/root" && exec env TOKENSECRET=bench-secret DEFAULTADMIN=admin DEFAULTADMINPWD=benchpwd \
  "$bin" --host 127.0.0.1 -p "$port" </dev/null >/dev/null 2>"$tmp/stderr.log") &
pid=$!
for _ in $(seq 1 100); do
  curl -s -o /dev/null -X OPTIONS "http://127.0.0.1:$port/v1/settings/health" && break
  sleep 0.1
done

cookie=$(curl -s -D - -o /dev/null -X POST "http://127.0.0.1:$port/v1/users/login" \
  -d '{"user":"admin","pwd":"benchpwd"}' | tr -d '\r' | sed -n 's/^Set-Cookie: \(tk=[^;]*\).*/\1/p')
[ -n "$cookie" ] || { echo "login failed" >&2; cat "$tmp/stderr.log" >&2; exit 1; }
status=$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" "http://127.0.0.1:$port/v1/users/isauthed")
[ "$status" = 200 ] || { echo "isauthed answered $status" >&2; exit 1; }

rps() {  # wrk's Requests/sec
  wrk "$@" | awk '/Requests\/sec/ {print $2}'
}
threads=2 conns=32 secs=5
printf 'wrk.method = "OPTIONS"\n' >"$tmp/options.lua"
probe() { rps -t$threads -c$conns -d${secs}s -s "$tmp/options.lua" "http://127.0.0.1:$port/v1/settings/health"; }
# Health before and after, averaged, so warm-up and drift hit both sides.
h1=$(probe)
authed=$(rps -t$threads -c$conns -d${secs}s -H "Cookie: $cookie" "http://127.0.0.1:$port/v1/users/isauthed")
h2=$(probe)
health=$(awk -v a="$h1" -v b="$h2" 'BEGIN { print (a + b) / 2 }')
echo "auth over HTTP ($threads wrk threads, $conns connections, ${secs}s each):"
printf '  health probe (public)        %10.0f req/s\n' "$health"
printf '  isauthed with session cookie %10.0f req/s\n' "$authed"
awk -v a="$authed" -v h="$health" 'BEGIN { printf "  ratio isauthed/health         %10.2f\n", a / h }'

tb="$build/bench/auth/bench_token"
if [ -x "$tb" ]; then
  "$tb" --benchmark_format=csv --benchmark_min_time=0.5 2>/dev/null | python3 -c '
import csv, sys
rows = {r["name"]: float(r["items_per_second"]) for r in csv.DictReader(l for l in sys.stdin if l.startswith(("name,", "\"BM_")))}
v, m, h = rows["BM_FromToken"], rows["BM_ToToken"], rows["BM_BareHMAC"]
print("token codec on one core:")
print(f"  verifications (FromToken)    {v:10.0f} /s")
print(f"  signings (ToToken)           {m:10.0f} /s")
print(f"  bare one-shot HMAC-SHA-256   {h:10.0f} /s")
print(f"  ratio FromToken/bare HMAC    {v / h:10.2f}")
'
fi
