#!/usr/bin/env bash
# Prepares a root directory for running the agent locally: writes <dir>/conf/agent.yml unless
# it exists, with every address on loopback (the upstream ports have no listener, so the agent
# runs without a service) and both logs on their defaults.
set -euo pipefail

dir="${1:?usage: run-setup.sh <root-dir>}"
conf="$dir/conf/agent.yml"
mkdir -p "$dir/conf"

# A throw-away local PKI, so the agent dials its (absent) upstream over real mutual TLS.
# No certificate or key is built into the agent; production machines get theirs from the fleet.
key_dir="$dir/conf/key"
if [ ! -e "$key_dir/agent.pem" ]; then
  here=$(cd "$(dirname "$0")" && pwd)
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  bash "$here/../test/certs/make-certs.sh" "$tmp" >/dev/null
  mkdir -p "$key_dir"
  cp "$tmp/ca.crt" "$key_dir/ca.pem"
  cp "$tmp/agent.crt" "$key_dir/agent.pem"
  cp "$tmp/agent.key" "$key_dir/agent.key"
  chmod 600 "$key_dir/agent.key"
  echo "run-setup: made a local test PKI in $key_dir"
fi

if [ -e "$conf" ]; then
  exit 0
fi
cat >"$conf" <<'YAML'
# Local run: nothing leaves this machine.
upstream:
  server: ["127.0.0.1:16027"]
  last_server: ["127.0.0.1:16028"]
  local_dns: ["LOCAL"]
rpc:
  local:
    address: 127.0.0.1:6026
# Short intervals, so that a local run shows its work at once.
agent: {upload_interval: 10, upload_delay: 1}
task: {return_delay: 1}
config: {sync_interval: 5}
file: {root_dirs: ["var/store"], sync_interval: 5}
YAML
echo "run-setup: wrote $conf"
