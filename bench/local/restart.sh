#!/usr/bin/env bash
# Hot restarts under load: wrk keeps 64 keep-alive connections busy on the agent's local port
# (GET /version) while the agent is sent SIGHUP $RESTARTS times, a second apart. Every request
# must be answered: the report shows wrk's socket errors and non-2xx answers, which must be 0.
# Usage: restart.sh [build dir] (default build/release). RESTARTS (default 5), DURATION (s).
# Needs wrk and ss (iproute2): scripts/deps.sh installs them.
set -euo pipefail
build=${1:-build/release}
restarts=${RESTARTS:-5}
duration=${DURATION:-$((restarts + 4))}
agent=$build/agent/main/zintra-agent
[ -x "$agent" ] || { echo "missing $agent (build first)" >&2; exit 1; }

tmp=$(mktemp -d)
root=$tmp/agent
pidfile=$root/var/run/zintra-agent.pid
cleanup() {
  if [ -s "$pidfile" ]; then kill "$(cat "$pidfile")" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$root/conf"
cat > "$root/conf/agent.yml" <<YAML
core:
  restart_timeout: 20
  shutdown_timeout: 5
upstream:
  server: ["127.0.0.1:1"]
  last_server: ["127.0.0.1:1"]
  local_dns: ["LOCAL"]
rpc:
  local:
    address: 127.0.0.1:0
YAML
"$agent" -r "$root" > "$tmp/out.log" 2>&1 &

# The running agent's pid (from its pid file) and port, at most 10 s after start.
for _ in $(seq 1 200); do [ -s "$pidfile" ] && break; sleep 0.05; done
[ -s "$pidfile" ] || { echo "the agent did not start" >&2; cat "$tmp/out.log" >&2; exit 1; }
port=
for _ in $(seq 1 200); do
  pid=$(cat "$pidfile")
  port=$(ss -Hltnp 2>/dev/null | awk -v pid="pid=$pid," '$0 ~ pid {split($4, a, ":"); print a[2]; exit}')
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "the agent does not listen" >&2; exit 1; }

wrk -t2 -c64 -d"${duration}s" "http://127.0.0.1:$port/version" > "$tmp/wrk.txt" &
wrk_pid=$!
sleep 1
for i in $(seq 1 "$restarts"); do
  old=$(cat "$pidfile")
  kill -HUP "$old"
  # The successor has taken over once the pid file names it.
  for _ in $(seq 1 400); do
    now=$(cat "$pidfile" 2>/dev/null || true)
    [ -n "$now" ] && [ "$now" != "$old" ] && break
    sleep 0.05
  done
  sleep 1
done
wait "$wrk_pid"

requests=$(awk '/requests in/ {print $1}' "$tmp/wrk.txt")
errors=$(grep -E 'Socket errors' "$tmp/wrk.txt" || echo "Socket errors: none")
non2xx=$(awk '/Non-2xx/ {print $NF}' "$tmp/wrk.txt")
printf '%-36s %s\n' "hot restarts under wrk -c64" "$restarts"
printf '%-36s %s\n' "requests" "$requests"
printf '%-36s %s\n' "socket errors (want none)" "${errors#*: }"
printf '%-36s %s\n' "non-2xx answers (want 0)" "${non2xx:-0}"
