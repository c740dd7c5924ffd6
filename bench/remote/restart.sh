#!/usr/bin/env bash
# Hot restart of a proxy agent under a simulated fleet: fleet_upstream (the fake central server,
# pushing a task to every child every PUSH_EVERY_MS once all have reported), a proxy agent, and
# fleetsim's children against it; the proxy gets SIGHUP RESTARTS times, each once every child
# is back on the previous successor. Then everything stops and the run compares what the
# children were acknowledged by the proxy with what reached the central server.
#
# Usage: restart.sh [build dir] (default build/release)
#   CHILDREN=1000 RESTARTS=3 PUSH_EVERY_MS=500 UPLOAD_INTERVAL=1 SETTLE=5
#   PORT_BASE=7100          fleet_upstream on PORT_BASE, the proxy on +1 (children) and +2 (local)
#   PROXY_CPUS=2,3 FLEET_CPUS=4,5,6   taskset cores of the proxy and of the fleet and upstream
#   KEEP=1                  keep the work directory (logs, reports) and print its path
#
# Prints: children pulling before and after each restart and how long they took to be back,
# statuses, events and results acknowledged vs arrived upstream, the tasks pushed while every child was
# on one proxy and those pushed during a restart with how many children received them (pushes
# in the last 3 s before the children stop are left out: their results may still be on the
# way), failed calls by method and code, and each target with met / NOT met. Exit status 1 if one is not met.
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
children=${CHILDREN:-1000}
restarts=${RESTARTS:-3}
push_every=${PUSH_EVERY_MS:-500}
upload_interval=${UPLOAD_INTERVAL:-1}
settle=${SETTLE:-5}
base=${PORT_BASE:-7100}
proxy_cpus=${PROXY_CPUS:-2,3}
fleet_cpus=${FLEET_CPUS:-4,5,6}
up_addr=127.0.0.1:$base
remote_addr=127.0.0.1:$((base + 1))
local_addr=127.0.0.1:$((base + 2))
bin=$build/tools/fleetsim
agent=$build/agent/main/zintra-agent
work=$(mktemp -d)
up= fleet= proxy_pid=
cleanup() {
  for p in $fleet $up; do kill "$p" 2>/dev/null || true; done
  if [ -n "$proxy_pid" ]; then kill "$proxy_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  if [ -n "${KEEP:-}" ]; then echo "work directory: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
ulimit -n 20000

now() { date +%s.%N; }
pulling() {  # children with a pull stream on the proxy serving the local address
  curl -s --max-time 2 "http://$local_addr/query/task/agents" |
    python3 -c 'import json,sys
try: print(len(json.load(sys.stdin) or []))
except Exception: print(-1)'
}
wait_for() {  # wait_for SECONDS CMD...: true once CMD succeeds
  local until=$((SECONDS + $1)); shift
  while ! "$@"; do [ $SECONDS -lt $until ] || return 1; sleep 0.2; done
}
all_pulling() { [ "$(pulling)" = "$children" ]; }
proxy_running() { [ -s "$work/proxy/var/run/zintra-agent.pid" ] &&
  kill -0 "$(cat "$work/proxy/var/run/zintra-agent.pid")" 2>/dev/null; }

"$bin/fleetsim" --make-certs "$work/certs" > /dev/null 2>&1
certs=$work/certs
taskset -c "$fleet_cpus" "$bin/fleet_upstream" --ca "$certs/ca.crt" --cert "$certs/server.crt" \
  --key "$certs/server.key" --address "$up_addr" --id fleetsim-proxy --push-to "$children" \
  --push-every "$push_every" --counts "$work/arrivals.json" > "$work/upstream.out" &
up=$!

mkdir -p "$work/proxy/conf"
cat > "$work/proxy/conf/agent.yml" <<EOF
core: {id: "fleetsim-proxy", shutdown_timeout: 5, restart_timeout: 60}
upstream:
  server: ["$up_addr"]
  last_server: []
  local_dns: ["LOCAL"]
  server_name: "zintra-center"
  ca_path: "$certs/ca.crt"
  cert_path: "$certs/agent.crt"
  key_path: "$certs/agent.key"
agent: {upload_delay: 1}
task: {return_delay: 1}
rpc:
  local: {address: "$local_addr"}
  controller: {address: ""}
  remote:
    address: "$remote_addr"
    ca_path: "$certs/ca.crt"
    cert_path: "$certs/proxy.crt"
    key_path: "$certs/proxy.key"
EOF
taskset -c "$proxy_cpus" "$agent" -r "$work/proxy" > "$work/proxy.out" 2>&1 &
proxy_pid=$!
wait_for 30 proxy_running || { echo "proxy did not start" >&2; tail "$work/proxy.out" >&2; exit 1; }

# Long enough for the ramp and every restart; ended early by SIGINT once the restarts are done.
duration=$((children / 100 + restarts * 60 + 120))
taskset -c "$fleet_cpus" "$bin/fleetsim" --target "$remote_addr" --certs "$certs" \
  --children "$children" --connect-rate 400 --duration "$duration" \
  --upload-interval "$upload_interval" --events --json --per-child > "$work/fleet.json" 2> "$work/fleet.err" &
fleet=$!
wait_for $((children / 50 + 60)) all_pulling || { echo "children did not all connect" >&2; exit 1; }
wait_for 60 grep -q '^pushed ' "$work/upstream.out" || { echo "no task pushed" >&2; exit 1; }
sleep "$settle"

: > "$work/restarts.txt"
for r in $(seq "$restarts"); do
  old=$(cat "$work/proxy/var/run/zintra-agent.pid")
  before=$(pulling)
  t0=$(now)
  kill -HUP "$old"
  wait_for 60 bash -c "! kill -0 $old 2>/dev/null" || { echo "predecessor did not exit" >&2; exit 1; }
  t_exit=$(now)
  wait_for 60 all_pulling || true
  t_back=$(now)
  after=$(pulling)
  new=$(cat "$work/proxy/var/run/zintra-agent.pid")
  echo "$r $old $new $before $after $t0 $t_exit $t_back" >> "$work/restarts.txt"
  sleep "$settle"
done

now > "$work/fleet_stop"
kill -INT "$fleet"; wait "$fleet" || true; fleet=
# The successor's last upload carries what it took last.
pid=$(cat "$work/proxy/var/run/zintra-agent.pid")
kill -TERM "$pid"; wait_for 60 bash -c "! kill -0 $pid 2>/dev/null" || true
proxy_pid=
kill -TERM "$up"; wait "$up" || true; up=

python3 - "$work" "$children" <<'EOF'
import json, sys
work, n = sys.argv[1], int(sys.argv[2])
fleet = json.load(open(f"{work}/fleet.json"))
up = json.load(open(f"{work}/arrivals.json"))
pushes = {}
for line in open(f"{work}/upstream.out"):
    f = line.split()
    if f and f[0] == "pushed":
        pushes[f[1]] = float(f[-1])
restarts = [l.split() for l in open(f"{work}/restarts.txt")]
# Results of tasks pushed in the last seconds before the children stopped may still be on the
# way; tasks pushed after that reach no child.
last_push = float(open(f"{work}/fleet_stop").read()) - 3.0
per = fleet.get("per_child", {})
ok = True
def target(name, want, got, met):
    global ok
    ok = ok and met
    print(f"{name}: target {want} / measured {got} / {'met' if met else 'NOT met'}")

print(f"children {n}, restarts {len(restarts)}, tasks pushed {len(pushes)}")
for r in restarts:
    _, old, new, before, after, t0, t_exit, t_back = r
    print(f"restart {r[0]}: pid {old} -> {new}; pulling before {before}, after {after}; "
          f"predecessor gone after {float(t_exit)-float(t0):.2f}s, all back after "
          f"{float(t_back)-float(t0):.2f}s")
target("children back on the successor after every restart", n,
       min(int(r[4]) for r in restarts), all(int(r[4]) == n for r in restarts))

acked = sum(c["statuses_acked"] for c in per.values())
lost_st = {i: c["statuses_acked"] - up["statuses"].get(i, 0) for i, c in per.items()
           if c["statuses_acked"] > up["statuses"].get(i, 0)}
print(f"statuses acknowledged by the proxy {acked}, arrived upstream "
      f"{sum(up['statuses'].get(i, 0) for i in per)}")
target("acknowledged statuses missing upstream", 0, sum(lost_st.values()), not lost_st)

ev_acked = sum(c["events_acked"] for c in per.values())
lost_ev = {i: c["events_acked"] - up["events_from"].get(i, 0) for i, c in per.items()
           if c["events_acked"] > up["events_from"].get(i, 0)}
print(f"events acknowledged by the proxy {ev_acked}, arrived upstream "
      f"{sum(up['events_from'].get(i, 0) for i in per)}")
target("acknowledged events missing upstream", 0, sum(lost_ev.values()), not lost_ev)

res_acked = sum(len(c["results"]) for c in per.values())
missing = [(i, t) for i, c in per.items() for t in c["results"]
           if up["results"].get(t, {}).get(i, 0) == 0]
print(f"results acknowledged by the proxy {res_acked}, arrived upstream "
      f"{sum(len(v) for v in up['results'].values())}")
target("acknowledged results missing upstream", 0, len(missing), not missing)

# A task pushed while every child was on one proxy (from SETTLE after the ramp to a restart's
# SIGHUP, and from every child being back to the next SIGHUP) must reach every child.
windows, last = [], None
for r in restarts:
    windows.append((float(r[5]), float(r[7])))
def during(t):
    return any(a - 1.0 <= t <= b for a, b in windows)
final_cut = max((float(r[7]) for r in restarts), default=0) + 1.0
steady = [t for t, at in pushes.items() if not during(at)]
cut = [t for t, at in pushes.items() if during(at)]
recv = {i: set(c["tasks"]) for i, c in per.items()}
def reached(t): return sum(1 for i in recv if t in recv[i])
steady = [t for t in steady if pushes[t] < last_push]
steady_short = [t for t in steady if reached(t) < n]
print(f"tasks pushed outside a restart: {len(steady)}; reaching fewer than {n} children: "
      f"{len(steady_short)} {steady_short[:5]}")
target("tasks pushed outside a restart that missed a child", 0, len(steady_short),
       not steady_short)
print("tasks pushed during a restart (SIGHUP - 1 s .. every child back): " +
      ", ".join(f"{t} {reached(t)}/{n}" for t in sorted(cut, key=lambda t: pushes[t])))
cut_short = [t for t in cut if reached(t) < n]
target("tasks pushed during a restart that missed a child", 0, len(cut_short), not cut_short)
after_last = [t for t, at in pushes.items() if final_cut < at < last_push]
target("every child receives the tasks pushed after the last restart", n,
       min((reached(t) for t in after_last), default=0),
       bool(after_last) and all(reached(t) == n for t in after_last))
print("failed calls by method and code:",
      json.dumps(fleet.get("failures", {}), sort_keys=True) or "none")
print(f"fleetsim: connected {fleet['connected']}, ready {fleet['ready']}, pulls started "
      f"{fleet['pulls_started']}, ended {fleet['pulls_ended']}")
sys.exit(0 if ok else 1)
EOF
