#!/usr/bin/env bash
# The main job: a whole tunnel on this machine. Builds vesk if needed, then starts
#   - vesk server  (TLS control on 127.0.0.1:7000, public HTTP on 127.0.0.1:8080, domain localhost,
#                   state under ./demo/state),
#   - a sample app (a static page on 127.0.0.1:3000),
#   - vesk client  (pinned to the server's certificate fingerprint, tunnel app -> 3000),
# and prints the URL to open. *.localhost resolves to this machine, so http://app.localhost:8080/
# reaches the sample app through the tunnel. Ctrl-C stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target vesk
vesk=./build/release/src/vesk

demo=./demo
mkdir -p "$demo"
token=${VESK_TOKEN:-$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')}
export VESK_TOKEN=$token

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

"$vesk" server -domain localhost -control 127.0.0.1:7000 -http 127.0.0.1:8080 \
  -state-dir "$demo/state" 2>"$demo/server.log" &
pids+=($!)

fingerprint=""
for _ in $(seq 1 100); do
  fingerprint=$(sed -n 's/.*control cert fingerprint (give this to clients): \([0-9a-f]\{64\}\).*/\1/p' \
    "$demo/server.log")
  [ -n "$fingerprint" ] && break
  sleep 0.1
done
if [ -z "$fingerprint" ]; then
  echo "vesk server did not start:" >&2
  cat "$demo/server.log" >&2
  exit 1
fi

python3 -m http.server 3000 --bind 127.0.0.1 --directory deploy/demo-app >"$demo/app.log" 2>&1 &
pids+=($!)

"$vesk" client -server 127.0.0.1:7000 -fingerprint "$fingerprint" -tunnel app=3000 \
  -api 127.0.0.1:4040 -state "$demo/client-state.json" 2>"$demo/client.log" &
pids+=($!)

for _ in $(seq 1 100); do
  grep -q "tunnel up:" "$demo/client.log" && break
  sleep 0.1
done

cat <<MSG

vesk is running (logs in $demo/).
  server fingerprint: $fingerprint
  open:               http://app.localhost:8080/
  try:                curl -H 'Host: app.localhost' http://127.0.0.1:8080/
                      $vesk ls
                      $vesk add app2=3000    (then http://app2.localhost:8080/)

Press Ctrl-C to stop.
MSG
wait
