#!/usr/bin/env bash
# make run: a development central server (tools/devserver) and an agent connected to it, both
# on loopback under ./run. The agent gets its id, its configuration (one demo item and the
# file it names) and runs one demo task whose result is shown; both then keep running until
# Ctrl-C. Another task from a second terminal:
#   ./build/debug/tools/devserver/devserver task --state run/devserver shell cmd='uname -a'
set -euo pipefail
build="${1:-build/debug}"
dir="${2:-run}"
devserver="$build/tools/devserver/devserver"
agent="$build/agent/main/zintra-agent"
state="$dir/devserver"

# One demo item of system "demo" that names one file.
mkdir -p "$state/items/demo" "$dir/conf"
[ -e "$state/items/demo/hello.json" ] || echo '{"greeting": "hello from the devserver"}' >"$state/items/demo/hello.json"
[ -e "$state/items/demo/hello.txt" ] || echo "a file distributed by the devserver" >"$state/items/demo/hello.txt"
[ -e "$state/items/demo/hello.files" ] || echo "hello.txt" >"$state/items/demo/hello.files"

stop() {
  trap - INT TERM EXIT
  # Only jobs still running: a process that ended and was waited for may have left its pid to
  # an unrelated one.
  for p in $(jobs -rp); do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop INT TERM EXIT

# The server makes its PKI on first use and hands the agent its keys.
"$devserver" --state "$state" --listen 127.0.0.1:16027 --agent-keys "$dir/conf/key" &
for _ in $(seq 100); do [ -S "$state/control.sock" ] && break; sleep 0.1; done
[ -S "$state/control.sock" ] || { echo "run: devserver did not start" >&2; exit 1; }

bash scripts/run-setup.sh "$dir"
echo "run: agent logs go to $dir/agent.log"
"$agent" --root-dir "$dir" >"$dir/agent.log" 2>&1 &

# The demo task, once the agent pulls tasks.
for _ in $(seq 150); do
  "$devserver" agents --state "$state" 2>/dev/null | grep -q agent- && break
  sleep 0.2
done
echo "run: demo task: shell cmd='uname -a'"
"$devserver" task --state "$state" --timeout 30 shell cmd='uname -a' || true
cat <<TXT
run: the devserver and the agent keep running; Ctrl-C stops both.
run: from a second terminal:
  $devserver task --state $state shell cmd='uptime'
  $build/tools/zintractl/zintractl -r $dir status
TXT
wait
