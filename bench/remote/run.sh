#!/usr/bin/env bash
# The proxy (remote server) under a simulated fleet, every figure beside its baseline and its
# target. All on loopback: fleet_upstream plays the central server, a release agent with its
# own configuration in a temporary directory is the proxy, fleetsim plays the children.
#   1. N children connected: the proxy's resident memory per child (RSS with N children minus
#      the RSS before the first, / N) and its thread count;
#   2. one task addressed to all N children (pushed a few seconds after the memory sample):
#      time from the push until the last result reached fleet_upstream;
#   3. file relay, on a fresh proxy: one child streams a file from the proxy's store (limiter
#      off), against raw loopback TCP between two processes on the same cores, measured in
#      the same run. The child is fleetsim (it only counts the bytes: the proxy's own rate),
#      then a real child agent on the load cores, which downloads the file into its store
#      because its configuration names it, checking size and MD5 as it goes (what a child
#      agent gets; its MD5 thread alone bounds it to one core's MD5 speed).
#
# Usage: run.sh [build dir] (default build/release)
#   CHILDREN=500           children of parts 1 and 2 (the targets are stated for 10000)
#   FILE_SIZE=268435456    bytes of the relayed file (the target is stated for 1 GiB)
#   CHUNK_SIZE=4096        the proxy's file.chunk_size
#   RETURN_DELAY=1         the proxy's task.return_delay (seconds)
#   CONNECT_RATE=400       children started per second
#   PROXY_CPUS=0,1         cores of the proxy and of the baseline's sender
#   LOAD_CPUS=2-4          cores of fleetsim, fleet_upstream and the baseline's receiver
#   RELAY_ROUNDS=5         rounds of part 3 (raw TCP and relay in turns; the median of each)
#   PARTS="fleet relay"    which to run: fleet (parts 1 and 2), relay (part 3)
#   KEEP=1                 keep the temporary directory (logs, reports)
# Needs jq and ss (scripts/deps.sh installs them); raises the descriptor limit to fit N.
set -euo pipefail
build=${1:-build/release}
children=${CHILDREN:-500}
file_size=${FILE_SIZE:-268435456}
chunk_size=${CHUNK_SIZE:-4096}
return_delay=${RETURN_DELAY:-1}
connect_rate=${CONNECT_RATE:-400}
relay_rounds=${RELAY_ROUNDS:-5}
parts=" ${PARTS:-fleet relay} "
run_part() { [[ $parts == *" $1 "* ]]; }
agent=$build/agent/main/zintra-agent
fleetsim=$build/tools/fleetsim/fleetsim
upstream=$build/tools/fleetsim/fleet_upstream
tcp=$build/bench/remote/bench_remote_tcp_stream
for bin in "$agent" "$fleetsim" "$upstream" "$tcp"; do
  [ -x "$bin" ] || { echo "missing $bin (build the release preset first)" >&2; exit 1; }
done

ncpu=$(nproc)
if [ "$ncpu" -ge 5 ]; then
  proxy_cpus=${PROXY_CPUS:-0,1}
  load_cpus=${LOAD_CPUS:-2-4}
else
  proxy_cpus=${PROXY_CPUS:-0-$((ncpu - 1))}
  load_cpus=${LOAD_CPUS:-0-$((ncpu - 1))}
fi
ulimit -n "$(ulimit -Hn)"
need=$((children + 512))
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$need" ]; then
  echo "descriptor limit $(ulimit -Hn) is below the $need that $children children need" >&2
  exit 1
fi

tmp=$(mktemp -d)
cleanup() {
  # Only jobs still running: a process that ended and was waited for may have left its pid to
  # an unrelated one.
  for p in $(jobs -rp); do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "${KEEP:-}" ]; then echo "kept $tmp" >&2; else rm -rf "$tmp"; fi
}
trap cleanup EXIT

# wait_for FILE PATTERN SECONDS: the first line of FILE matching PATTERN, within SECONDS.
wait_for() {
  local end=$((SECONDS + $3))
  while [ "$SECONDS" -le "$end" ]; do
    if grep -m1 -E "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "no '$2' in $1 within $3 s" >&2
  return 1
}

# verdict VALUE OP LIMIT: "met" or "NOT met".
verdict() {
  if awk -v v="$1" -v l="$3" "BEGIN { exit !(v $2 l) }"; then echo met; else echo "NOT met"; fi
}

"$fleetsim" --make-certs "$tmp/certs" 2> /dev/null
certs=$tmp/certs

# The relayed file, placed straight into the proxy's store (root/.zintra/system/name.size.md5).
mkdir -p "$tmp/store/.zintra/fleetsim"
head -c "$file_size" /dev/urandom > "$tmp/relay.bin"
md5=$(md5sum "$tmp/relay.bin" | cut -d' ' -f1)
mv "$tmp/relay.bin" "$tmp/store/.zintra/fleetsim/relay.bin.$file_size.$md5"
file_addr="zintra://fleetsim/relay.bin.$file_size.$md5"

# The task is pushed 8 s after the upstream saw every child, which is after fleetsim's sample
# of the connected fleet (2 s after the last child was ready at the proxy).
settle=2
taskset -c "$load_cpus" "$upstream" --ca "$certs/ca.crt" --cert "$certs/server.crt" \
  --key "$certs/server.key" --address 127.0.0.1:0 --id fleetsim-proxy \
  --push-to "$children" --push-delay 8 --config-file "$file_addr" > "$tmp/upstream.out" 2> "$tmp/upstream.err" &
up_addr=$(wait_for "$tmp/upstream.out" '^listening ' 10 | awk '{print $2}')

remote_port=$("$tcp" port)
local_port=$("$tcp" port)
# upstream_yaml ADDRESS: the upstream section of an agent that dials ADDRESS on loopback with
# the fleet's agent certificate.
upstream_yaml() {
  cat <<YAML
upstream:
  server: ["$1"]
  last_server: []
  local_dns: ["LOCAL"]
  server_name: zintra-center
  ca_path: $certs/ca.crt
  cert_path: $certs/agent.crt
  key_path: $certs/agent.key
YAML
}
root=$tmp/proxy
mkdir -p "$root/conf"
cat > "$root/conf/agent.yml" <<YAML
core:
  id: fleetsim-proxy
  shutdown_timeout: 5
$(upstream_yaml "$up_addr")
task:
  return_delay: $return_delay
file:
  root_dirs: ["$tmp/store"]
  chunk_size: $chunk_size
rpc:
  local:
    address: 127.0.0.1:$local_port
  remote:
    address: 127.0.0.1:$remote_port
    ca_path: $certs/ca.crt
    cert_path: $certs/proxy.crt
    key_path: $certs/proxy.key
    max_speed: 0
    iface_percent: 100
YAML
# start_proxy NAME: a fresh proxy on the configuration above, its log in proxy-NAME.log.
start_proxy() {
  taskset -c "$proxy_cpus" "$agent" -r "$root" 2> "$tmp/proxy-$1.log" &
  proxy=$!
  wait_for "$tmp/proxy-$1.log" 'init zintra-agent success' 20 > /dev/null
  sleep 1  # the first upstream connection and the managers' first passes
}
stop_proxy() {
  kill "$proxy" 2> /dev/null || true
  wait "$proxy" 2> /dev/null || true
}
if run_part fleet; then
  start_proxy fleet

  # Thread peak of the proxy during the fleet run, with the thread names at the peak.
  (
    peak=0
    while kill -0 "$proxy" 2> /dev/null; do
      n=$(awk '/^Threads:/ {print $2}' "/proc/$proxy/status" 2> /dev/null || echo 0)
      if [ "${n:-0}" -gt "$peak" ]; then
        peak=$n
        echo "$peak" > "$tmp/threads.peak"
        cat /proc/"$proxy"/task/*/comm 2> /dev/null | sed 's/[0-9]*$//' | sort | uniq -c \
          | sort -rn > "$tmp/threads.names"
      fi
      [ -e "$tmp/fleet.done" ] && break
      sleep 0.5
    done
  ) &

  duration=$((children / connect_rate + 120))
  echo "-- $children children through the proxy (pid $proxy, cores $proxy_cpus; load on $load_cpus)"
  rc=0
  taskset -c "$load_cpus" "$fleetsim" --target "127.0.0.1:$remote_port" --certs "$certs" \
    --children "$children" --connect-rate "$connect_rate" --duration "$duration" \
    --settle "$settle" --expect-tasks "$children" --proxy-pid "$proxy" --json \
    > "$tmp/fleet.json" 2> "$tmp/fleet.err" || rc=$?
  touch "$tmp/fleet.done"
  [ "$rc" -eq 0 ] || [ "$rc" -eq 3 ] || { cat "$tmp/fleet.err" >&2; exit 1; }
  results=$(wait_for "$tmp/upstream.out" '^results ' $((2 * return_delay + 15)) || true)

  j=$tmp/fleet.json
  echo "   connected $(jq .connected "$j"), ready $(jq .ready "$j") in $(jq .ramp_s "$j") s," \
    "failures $(jq -c '.failures // {}' "$j")"
  rss_before=$(jq '.proxy.before.rss_kb' "$j")
  rss_after=$(jq '.proxy.connected.rss_kb // 0' "$j")
  per_child=$(jq '.proxy.rss_kb_per_child // -1' "$j")
  thr_before=$(jq '.proxy.before.threads' "$j")
  thr_after=$(jq '.proxy.connected.threads // -1' "$j")
  thr_peak=$(cat "$tmp/threads.peak" 2> /dev/null || echo -1)
  printf '   memory: %d KiB idle, %d KiB with %d children: %.1f KiB per child (baseline 121; target <= 64): %s\n' \
    "$rss_before" "$rss_after" "$children" "$per_child" "$(verdict "$per_child" '<=' 64)"
  printf '   threads: %d idle, %d with %d children, %d at the peak (baseline 87 idle, 120 with 10000; target <= 100): %s\n' \
    "$thr_before" "$thr_after" "$children" "$thr_peak" "$(verdict "$thr_peak" '<=' 100)"
  echo "   threads at the peak by name: $(awk '{printf "%s%s %d", sep, $2, $1; sep=", "}' "$tmp/threads.names" 2> /dev/null)"
  target_ms=$(((2 * return_delay + 1) * 1000))
  if [ -n "$results" ]; then
    read -r _ _ got _ want _ first_ms _ last_ms <<< "$results"
    echo "   one task to all: $got of $want results at the upstream, first $first_ms ms," \
      "last $last_ms ms after the push (target < $target_ms ms = 2 x task.return_delay + 1 s):" \
      "$([ "$got" -eq "$want" ] && verdict "$last_ms" '<' "$target_ms" || echo "NOT met")"
  else
    echo "   one task to all: no results line from fleet_upstream (target < $target_ms ms): NOT met"
  fi
  echo "   at the children: arrivals spread $(jq .arrivals_spread_ms "$j") ms," \
    "first arrival to last return $(jq .first_arrival_to_last_return_ms "$j") ms," \
    "$(jq .results_returned "$j") results returned"
  stop_proxy
fi
run_part relay || exit 0

# --- file relay vs raw TCP, on a fresh proxy -------------------------------------------------
start_proxy relay
echo "-- file relay: $file_size bytes from the proxy's store to one child, vs raw loopback TCP" \
  "(median of $relay_rounds rounds each, taken in turns)"
# raw_round: one raw TCP stream of file_size bytes; prints its MB/s.
raw_round() {
  taskset -c "$load_cpus" "$tcp" recv > "$tmp/tcp.out" &
  local recv=$! port
  port=$(wait_for "$tmp/tcp.out" '^listening ' 10 | awk '{print $2}')
  taskset -c "$proxy_cpus" "$tcp" send "$port" "$file_size"
  wait "$recv"
  awk '/^received/ {print $4}' "$tmp/tcp.out"
}

# relay NAME [env...]: one child (its own id, not one of the fleet's) fetches the file; prints
# its MB/s.
relay() {
  local name=$1
  shift
  env "$@" taskset -c "$load_cpus" "$fleetsim" --target "127.0.0.1:$remote_port" \
    --certs "$certs" --children 1 --id-prefix relay- --duration 600 --file "$file_addr" --json \
    > "$tmp/file-$name.json" 2> "$tmp/file-$name.err" || { cat "$tmp/file-$name.err" >&2; exit 1; }
  local f=$tmp/file-$name.json bytes stream_ms
  bytes=$(jq '.files.bytes // 0' "$f")
  stream_ms=$(jq '.files.stream.max_ms // 0' "$f")
  [ "$bytes" -eq "$file_size" ] || echo "   relay delivered $bytes of $file_size bytes;" \
    "failures $(jq -c '.failures // {}' "$f")" >&2
  awk -v b="$bytes" -v ms="$stream_ms" 'BEGIN { printf "%.1f", (ms > 0 ? b / 1e3 / ms : 0) }'
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
raws=() relays=()
for _ in $(seq "$relay_rounds"); do
  raws+=("$(raw_round)")
  relays+=("$(relay "plain-${#relays[@]}")")
done
raw_mbs=$(median "${raws[@]}")
relay_mbs=$(median "${relays[@]}")
ratio() { awk -v r="$1" -v t="$raw_mbs" 'BEGIN { printf "%.3f", (t > 0 ? r / t : 0) }'; }
ratio_plain=$(ratio "$relay_mbs")
echo "   rounds: raw TCP ${raws[*]} MB/s; relay ${relays[*]} MB/s"
echo "   raw TCP $raw_mbs MB/s; relay $relay_mbs MB/s (file.chunk_size $chunk_size," \
  "limiter off, fleetsim child): ratio $ratio_plain (baseline 0.015 at chunk_size 4096; target >= 0.5):" \
  "$(verdict "$ratio_plain" '>=' 0.5)"

# The same file to a real agent: a child agent whose upstream is the proxy downloads it because
# its configuration names it (fleet_upstream serves that configuration), into its own store
# with its size and MD5 checked, as every agent under a proxy does. fleetsim only counts the
# bytes; this is what a relay costs the child that matters. Each round removes the child's copy
# and waits for the child's next download of it; the time is the child's own, from its log.
child=$tmp/child
mkdir -p "$child/conf" "$child/store"
cat > "$child/conf/agent.yml" <<YAML
core:
  id: relay-agent
  shutdown_timeout: 5
$(upstream_yaml "127.0.0.1:$remote_port")
file:
  root_dirs: ["$child/store"]
  sync_interval: 1
config:
  sync_interval: 1
rpc:
  local:
    address: 127.0.0.1:$("$tcp" port)
  remote:
    address: 127.0.0.1:$("$tcp" port)
    ca_path: $certs/ca.crt
    cert_path: $certs/proxy.crt
    key_path: $certs/proxy.key
YAML
taskset -c "$load_cpus" "$agent" -r "$child" 2> "$tmp/child.log" &
# child_rate N: the child's Nth download in MB/s, once its log shows it (empty on a failure).
child_rate() {
  local end=$((SECONDS + 120))
  until [ "$(grep -c '"fetch file success"' "$tmp/child.log")" -ge "$1" ]; do
    grep -q '"fetch file fail"' "$tmp/child.log" && return 0
    [ "$SECONDS" -le "$end" ] || return 0
    sleep 0.1
  done
  jq -Rrs --arg size "$file_size" --argjson n "$1" '
    def ms: sub("Z$"; "") | split(".") | ((.[0] + "Z" | fromdate) * 1000 + (.[1] | tonumber));
    [split("\n")[] | fromjson? | select(.msg == "start to fetch file" or .msg == "fetch file success")]
    | [.[] | select(.msg == "start to fetch file") | .ts | ms] as $s
    | [.[] | select(.msg == "fetch file success") | .ts | ms] as $e
    | ($size | tonumber) / 1e3 / ($e[$n - 1] - $s[$n - 1]) * 10 | round / 10' "$tmp/child.log"
}
agents=()
for round in $(seq "$relay_rounds"); do
  rate=$(child_rate "$round")
  [ -n "$rate" ] || { echo "   to an agent: download $round failed or missing (see $tmp/child.log)" >&2; break; }
  agents+=("$rate")
  # Gone from the child's store: its next sync pass fetches it again.
  [ "$round" -lt "$relay_rounds" ] && find "$child/store" -type f -name "relay.bin.*" -delete
done
if [ "${#agents[@]}" -gt 0 ]; then
  agent_mbs=$(median "${agents[@]}")
  ratio_agent=$(ratio "$agent_mbs")
  echo "   to an agent child: rounds ${agents[*]} MB/s; $agent_mbs MB/s, ratio $ratio_agent" \
    "(target >= 0.5): $(verdict "$ratio_agent" '>=' 0.5)"
fi
