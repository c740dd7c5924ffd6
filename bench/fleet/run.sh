#!/usr/bin/env bash
# Fleet smoke: simulated children (default 50 for 5 s) straight against the fake central server,
# the baseline; and, when PROXY_ADDR names a proxy agent running on this machine, the same fleet
# through that proxy, with its latencies as ratios of the baseline's.
#
# Usage: run.sh [build dir] (default build/release)
#   CHILDREN=50 DURATION=5    size and length of each run
#   CERTS=DIR                 certificate set made by `fleetsim --make-certs DIR` (default: a
#                             fresh one); a proxy must use its ca.crt, proxy.crt and proxy.key
#   UPSTREAM_ADDR=127.0.0.1:0 where the fake central server listens (a proxy's upstream.server)
#   PROXY_ADDR=HOST:PORT      the proxy's rpc.remote.address (optional)
set -euo pipefail
build=${1:-build/release}
children=${CHILDREN:-50}
duration=${DURATION:-5}
bin=$build/tools/fleetsim
tmp=$(mktemp -d)
up=
cleanup() {
  if [ -n "$up" ]; then kill "$up" 2>/dev/null || true; wait "$up" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

certs=${CERTS:-$tmp/certs}
if [ -z "${CERTS:-}" ]; then "$bin/fleetsim" --make-certs "$certs" 2>/dev/null; fi
"$bin/fleet_upstream" --ca "$certs/ca.crt" --cert "$certs/server.crt" --key "$certs/server.key" \
  --address "${UPSTREAM_ADDR:-127.0.0.1:0}" --id fleetsim-proxy > "$tmp/up.out" &
up=$!
for _ in $(seq 200); do
  grep -q '^listening ' "$tmp/up.out" && break
  kill -0 "$up" 2>/dev/null || { echo "fleet_upstream failed" >&2; exit 1; }
  sleep 0.05
done
addr=$(awk '/^listening/{print $2}' "$tmp/up.out")

run() {
  "$bin/fleetsim" --target "$1" --certs "$certs" --children "$children" --duration "$duration" \
    --upload-interval 1 "${@:2}"
}
echo "-- baseline: $children children straight against the fake central server $addr"
run "$addr" --json > "$tmp/base.json"
run "$addr" --baseline "$tmp/base.json" | sed 's/^/   /'
if [ -n "${PROXY_ADDR:-}" ]; then
  echo "-- $children children through the proxy $PROXY_ADDR"
  run "$PROXY_ADDR" --baseline "$tmp/base.json"
fi
