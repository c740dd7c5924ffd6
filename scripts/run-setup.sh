#!/usr/bin/env bash
# Prepares a root directory for running the agent locally: writes <dir>/conf/agent.yml unless
# it exists, with every address on loopback (the upstream ports have no listener, so the agent
# runs without a service) and both logs on their defaults.
set -euo pipefail

dir="${1:?usage: run-setup.sh <root-dir>}"
conf="$dir/conf/agent.yml"
mkdir -p "$dir/conf"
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
YAML
echo "run-setup: wrote $conf"
