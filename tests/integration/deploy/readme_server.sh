# Sourced by the README tests: a real server in a storage root of its own
# on a free port, stopped with everything else the test made when it exits.
# Needs $bin (the server) and $tmp (the test's folder); sets $port.
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$tmp"; }
trap cleanup EXIT

# A port below the system's range for outgoing connections, where no
# client socket takes one; "$port" after start().
free_port() {
  local p
  for _ in $(seq 50); do
    p=$((10000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  return 1
}
# Starts the server in storage root $1 on a free port and waits for it; a
# port that another test took meanwhile is given up for the next one.
start() {
  mkdir -p "$1"
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    (cd "$1" && TOKENSECRET=readme-secret DEFAULTADMIN=admin DEFAULTADMINPWD=readme-pwd \
       exec "$bin" --host 127.0.0.1 -p "$port" >"$1.log" 2>&1) &
    local pid=$!
    pids+=("$pid")
    for _ in $(seq 100); do
      curl -fsS -X OPTIONS "http://127.0.0.1:$port/v1/settings/health" >/dev/null 2>&1 && return
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    grep -qi 'address already in use' "$1.log" || break
  done
  echo "server in $1 did not start:" >&2; cat "$1.log" >&2; return 1
}
