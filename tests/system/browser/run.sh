#!/usr/bin/env bash
# Starts a real vesk server with the dashboard enabled and a real vesk client, both on loopback,
# then drives the dashboard in headless Chromium (dashboard.mjs). Needs VESK_BINARY and
# what setup.sh installs. Screenshots land in screenshots/.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="${VESK_BINARY:?set VESK_BINARY to the vesk executable}"
if [ ! -d "$here/node_modules/playwright-core" ] || [ ! -x /usr/bin/chromium ]; then
  echo "browser test: run $here/setup.sh first" >&2
  exit 2
fi

work="$(mktemp -d -t vesk-browser-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to 15 s for a line matching the pattern in a log file.
wait_for() {
  local file=$1 pattern=$2
  for _ in $(seq 150); do
    if grep -q -- "$pattern" "$file" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "browser test: no \"$pattern\" in $file:" >&2
  cat "$file" >&2
  return 1
}

show_logs() {
  echo "--- server log" >&2; cat "$work/server.log" >&2 || true
  echo "--- client log" >&2; cat "$work/client.log" >&2 || true
}

password="dash-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
hash="$(printf '%s' "$password" | "$bin" hashpw 2>/dev/null)"
token="tok-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
http_port=$(free_port)
control_port=$(free_port)
api_port=$(free_port)
app_port=$(free_port)

# With -no-tls the server makes no state directory; reserved names are saved into this one.
mkdir -p "$work/state"
# The dashboard host is admin.localhost: Chromium resolves *.localhost to loopback by itself and
# treats it as a secure context, so the Secure session cookie is kept over plain HTTP.
ADMIN_PASSWORD_HASH="$hash" VESK_TOKEN="$token" "$bin" server -no-tls -domain localhost \
  -control "127.0.0.1:$control_port" -http "127.0.0.1:$http_port" -state-dir "$work/state" \
  2>"$work/server.log" &
pids+=($!)
wait_for "$work/server.log" "HTTP listening on"
grep -q "admin dashboard enabled at https://admin.localhost" "$work/server.log" || {
  echo "browser test: the server did not enable the dashboard" >&2; show_logs; exit 1; }

VESK_TOKEN="$token" "$bin" client -no-tls -server "127.0.0.1:$control_port" \
  -api "127.0.0.1:$api_port" -tunnel "app=$app_port" 2>"$work/client.log" &
pids+=($!)
wait_for "$work/client.log" "tunnel up: "

mkdir -p "$here/screenshots"
status=0
BASE_URL="http://admin.localhost:$http_port" ADMIN_PASSWORD="$password" \
  SCREENSHOTS="$here/screenshots" PROFILE_DIR="$work/profile" \
  timeout 180 node "$here/dashboard.mjs" || status=$?
if [ "$status" -ne 0 ]; then
  show_logs
  exit "$status"
fi
# What the dashboard did shows in the server's log too.
for line in "admin: login from " "admin: renamed \"app\" -> \"blog\"" \
            "admin: reserved add \"staging\"" "admin: reserved remove \"staging\"" \
            "admin: disconnected client "; do
  if ! grep -q -- "$line" "$work/server.log"; then
    echo "browser test: missing log line $line" >&2
    show_logs
    exit 1
  fi
done
if grep -qF -e "$password" -e "$hash" "$work/server.log"; then
  echo "browser test: a secret reached the server log" >&2
  exit 1
fi
echo "browser test passed"
