#!/usr/bin/env bash
# The idle agent's footprint and how it comes back after a load:
#   - the release agent starts with TLS material in place (CA, client certificate and key for
#     the upstream), every address on 127.0.0.1 and no upstream running, pinned to 2 CPUs;
#   - once start-up has settled: resident memory and threads, beside their targets;
#   - then wrk on 64 keep-alive connections (GET /version) for LOAD seconds, and the time
#     until the thread count is back at its idle figure (given up after 2 minutes).
# Usage: idle.sh [build dir] (default build/release). SERVER_CPUS (default 0,1), CLIENT_CPUS
# (default: the next ones), SETTLE (s before the idle reading, default 3), LOAD (s, default 5).
# Needs wrk and ss (iproute2): scripts/deps.sh installs them.
set -euo pipefail
build=${1:-build/release}
here=$(cd "$(dirname "$0")" && pwd)
agent=$build/agent/main/zintra-agent
[ -x "$agent" ] || { echo "missing $agent (build the release preset first)" >&2; exit 1; }
settle=${SETTLE:-3}
load=${LOAD:-5}
server_cpus=${SERVER_CPUS:-0,1}
if [ -z "${CLIENT_CPUS:-}" ]; then
  ncpu=$(nproc)
  if [ "$ncpu" -ge 4 ]; then CLIENT_CPUS=2-$((ncpu > 6 ? 5 : ncpu - 1)); else CLIENT_CPUS=0-$((ncpu - 1)); fi
fi
rss_target_mb=15
threads_target=20
back_target_s=120

tmp=$(mktemp -d)
agent_pid=
cleanup() {
  # Only jobs still running: a process that ended and was waited for may have left its pid to
  # an unrelated one.
  for p in $(jobs -rp); do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# TLS material for the upstream link: a throw-away PKI (the fleet simulator's, or the test
# script's when the simulator was not built).
root=$tmp/agent
mkdir -p "$root/conf/key"
if [ -x "$build/tools/fleetsim/fleetsim" ]; then
  "$build/tools/fleetsim/fleetsim" --make-certs "$tmp/certs" > /dev/null
else
  bash "$here/../../test/certs/make-certs.sh" "$tmp/certs" > /dev/null
fi
cp "$tmp/certs/ca.crt" "$root/conf/key/ca.pem"
cp "$tmp/certs/agent.crt" "$root/conf/key/agent.pem"
cp "$tmp/certs/agent.key" "$root/conf/key/agent.key"
# Port 1 on loopback: nothing listens, so every upstream attempt is refused at once.
cat > "$root/conf/agent.yml" <<YAML
core:
  id: bench-idle
upstream:
  server: ["127.0.0.1:1"]
  last_server: ["127.0.0.1:1"]
  local_dns: ["LOCAL"]
rpc:
  local:
    address: 127.0.0.1:0
YAML

taskset -c "$server_cpus" "$agent" -r "$root" 2> "$tmp/agent.log" &
agent_pid=$!
for _ in $(seq 1 200); do
  grep -q "init zintra-agent success" "$tmp/agent.log" 2> /dev/null && break
  sleep 0.05
done
grep -q "init zintra-agent success" "$tmp/agent.log" || {
  echo "the agent did not start" >&2; tail -5 "$tmp/agent.log" >&2; exit 1; }
port=
for _ in $(seq 1 200); do
  port=$(ss -Hltnp 2>/dev/null | awk -v pid="pid=$agent_pid," '$0 ~ pid {split($4, a, ":"); print a[2]; exit}')
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "the agent does not listen" >&2; exit 1; }

status() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$agent_pid/status"; }
sleep "$settle"
idle_rss_kb=$(status VmRSS)
idle_threads=$(status Threads)
# Who the threads are, for whoever has to shrink the figure.
names=$(cat /proc/"$agent_pid"/task/*/comm | sort | uniq -c | awk '{printf "%s%s x%s", sep, $2, $1; sep=", "}')

echo "load: wrk 64 connections, ${load}s, GET /version..." >&2
wrk_out=$(taskset -c "$CLIENT_CPUS" wrk -t2 -c64 -d"${load}s" "http://127.0.0.1:$port/version")
rps=$(echo "$wrk_out" | awk '/Requests\/sec/ {print int($2)}')
loaded_threads=$(status Threads)
loaded_rss_kb=$(status VmRSS)
start=$(date +%s.%N)
back=
while :; do
  now=$(date +%s.%N)
  elapsed=$(awk -v a="$start" -v b="$now" 'BEGIN { printf "%.1f", b - a }')
  if [ "$(status Threads)" -le "$idle_threads" ]; then back=$elapsed; break; fi
  awk -v e="$elapsed" -v t="$back_target_s" 'BEGIN { exit !(e >= t) }' && break
  sleep 0.5
done
after_threads=$(status Threads)
after_rss_kb=$(status VmRSS)

mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
met() { awk -v v="$1" -v t="$2" 'BEGIN { print ((v != "" && v <= t) ? "met" : "NOT met") }'; }
printf '\n%-44s %10s %10s %8s\n' "idle agent, 2 CPUs ($server_cpus), TLS, no upstream" "target" \
  "measured" ""
printf '%-44s %10s %10s %8s\n' "resident memory, MB" "<= $rss_target_mb" "$(mb "$idle_rss_kb")" \
  "$(met "$(mb "$idle_rss_kb")" "$rss_target_mb")"
printf '%-44s %10s %10s %8s\n' "threads" "<= $threads_target" "$idle_threads" \
  "$(met "$idle_threads" "$threads_target")"
printf '%-44s %10s %10s %8s\n' "threads back to idle after the load, s" "<= $back_target_s" \
  "${back:-> $back_target_s}" "$(met "${back:-}" "$back_target_s")"
printf '%-44s %s req/s; right after: %s threads, %s MB; %s later: %s threads, %s MB\n' \
  "load (wrk 64 conn ${load}s)" "$rps" "$loaded_threads" "$(mb "$loaded_rss_kb")" \
  "${back:-${back_target_s}}s" "$after_threads" "$(mb "$after_rss_kb")"
printf '%-44s %s\n' "idle threads by name" "$names"
