#!/usr/bin/env bash
# The local server against minimal baselines built here, on 2 server cores, each figure beside
# its baseline and its target:
#   - HTTP/1.1 keep-alive GET /version with wrk at 64 connections (throughput) and at 1
#     connection (p50 latency): the agent (the gateway running the method in place, with its
#     access-log line) vs a bare Beast server answering the same body;
#   - HTTP/1.1 keep-alive POST /event (an event pushed through the gateway) vs the same Beast
#     server;
#   - unary local.Status/GetVersion with h2load (a pre-encoded gRPC request body): the agent
#     (its gRPC connections relayed through the connection guard) vs a plain gRPC server of the
#     same service, in alternating rounds (GRPC_ROUNDS, default 3; the medians are compared, as
#     a shared machine makes single runs vary), with the CPU time each server spent per call,
#     and the mean latency of one call at a time on one connection (what the relay's extra hop
#     adds);
#   - the agent's idle footprint after start-up with no upstream (RSS, threads), and its
#     threads once the HTTP load is over.
# Usage: run.sh [build dir] (default build/release). DURATION=seconds per run (default 8);
# ROUNDS=times each figure is taken (default 3, the best kept);
# SERVER_CPUS / CLIENT_CPUS (taskset lists) pin the servers and the load generators (default:
# 0,1 and the next cores up to 5).
# Needs wrk, h2load (nghttp2-client) and ss (iproute2): scripts/deps.sh installs them.
set -euo pipefail
build=${1:-build/release}
duration=${DURATION:-8}
grpc_rounds=${GRPC_ROUNDS:-3}
agent=$build/agent/main/zintra-agent
hello_http=$build/bench/local/bench_local_hello_http
hello_grpc=$build/bench/local/bench_local_hello_grpc
for bin in "$agent" "$hello_http" "$hello_grpc"; do
  [ -x "$bin" ] || { echo "missing $bin (build the release preset first)" >&2; exit 1; }
done

# Servers on cores 0-1; the load generators on other cores when the machine has them.
ncpu=$(nproc)
server_cpus=${SERVER_CPUS:-0,1}
if [ -n "${CLIENT_CPUS:-}" ]; then
  client_cpus=$CLIENT_CPUS
elif [ "$ncpu" -ge 4 ]; then
  last=$((ncpu - 1)); [ "$last" -gt 5 ] && last=5
  client_cpus=2-$last
else
  client_cpus=0-$((ncpu - 1))
fi

tmp=$(mktemp -d)
cleanup() {
  # Only jobs still running: a process that ended and was waited for may have left its pid to
  # an unrelated one.
  for p in $(jobs -rp); do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# Waits (at most 10 s) until `file` holds a line; prints it.
first_line() {
  for _ in $(seq 1 200); do
    if [ -s "$1" ]; then head -n1 "$1"; return 0; fi
    sleep 0.05
  done
  echo "no output in $1" >&2; return 1
}

# The TCP port process $1 listens on (127.0.0.1), at most 10 s after start.
listen_port() {
  for _ in $(seq 1 200); do
    port=$(ss -Hltnp 2>/dev/null | awk -v pid="pid=$1," '$0 ~ pid {split($4, a, ":"); print a[2]; exit}')
    if [ -n "$port" ]; then echo "$port"; return 0; fi
    sleep 0.05
  done
  echo "process $1 does not listen" >&2; return 1
}

# wrk_rps port [path [lua script]]
wrk_rps() {
  local script=()
  [ -n "${3:-}" ] && script=(-s "$3")
  taskset -c "$client_cpus" wrk -t2 -c64 -d"${duration}s" "${script[@]}" \
    "http://127.0.0.1:$1${2:-/version}" | awk '/Requests\/sec/ {print int($2)}'
}

# wrk_p50 port: the median latency in microseconds of GET /version on one connection.
wrk_p50() {
  taskset -c "$client_cpus" wrk -t1 -c1 -d"${duration}s" --latency "http://127.0.0.1:$1/version" \
    | awk '$1 == "50%" {
        v = $2; f = 1
        if (v ~ /us$/) { sub(/us$/, "", v) } else if (v ~ /ms$/) { sub(/ms$/, "", v); f = 1000 }
        else if (v ~ /s$/) { sub(/s$/, "", v); f = 1000000 }
        printf "%.1f", v * f }'
}

# POST /event with a small event (data is bytes: base64 of {"n":1}).
cat > "$tmp/event.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"topic":"bench","data":"eyJuIjoxfQ=="}'
wrk.headers["Content-Type"] = "application/json"
LUA

# gRPC framing of an empty VerReq: no compression, length 0.
printf '\0\0\0\0\0' > "$tmp/verreq.bin"
# h2load_rps port pid: calls per second; also the server's CPU time per call in microseconds
# (user + system time of process `pid` over the run), as "rps cpu_us".
h2load_rps() {
  local t0 t1 out
  t0=$(cpu_ticks "$2")
  out=$(taskset -c "$client_cpus" h2load -t2 -c16 -m32 -D "$duration" -d "$tmp/verreq.bin" \
    -H 'content-type: application/grpc' -H 'te: trailers' \
    "http://127.0.0.1:$1/local.Status/GetVersion")
  t1=$(cpu_ticks "$2")
  echo "$out" | grep -E '^(requests|status codes):' >&2
  echo "$out" | awk -v t="$((t1 - t0))" -v hz="$(getconf CLK_TCK)" '
    /^finished in/ { rps = int($4) }
    /^requests:/ { ok = $8 }
    END { printf "%d %.1f\n", rps, (ok > 0 ? t / hz * 1e6 / ok : 0) }'
}

# h2load_one port: the mean time of one call in microseconds, one call at a time on one
# connection.
h2load_one() {
  taskset -c "$client_cpus" h2load -t1 -c1 -m1 -D 3 -d "$tmp/verreq.bin" \
    -H 'content-type: application/grpc' -H 'te: trailers' \
    "http://127.0.0.1:$1/local.Status/GetVersion" | awk '/^time for request:/ {
      v = $6; f = 1
      if (v ~ /us$/) { sub(/us$/, "", v) } else if (v ~ /ms$/) { sub(/ms$/, "", v); f = 1000 }
      else if (v ~ /s$/) { sub(/s$/, "", v); f = 1000000 }
      printf "%.1f", v * f }'
}

# User + system clock ticks of process $1.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# median of the arguments
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {
  print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

# --- the agent -------------------------------------------------------------------------
root=$tmp/agent
mkdir -p "$root/conf"
# The defaults but for the addresses: core.shutdown_timeout 30 makes the local server recycle
# each gRPC connection after about 10 s (its drain for hot restarts), which h2load, being no
# gRPC client, handles by a slow reconnect; runs up to 8 s see none of it.
cat > "$root/conf/agent.yml" <<YAML
core:
  id: bench-agent
upstream:
  server: ["127.0.0.1:1"]
  last_server: ["127.0.0.1:1"]
  local_dns: ["LOCAL"]
rpc:
  local:
    address: 127.0.0.1:0
YAML
# Foreground: both logs on stderr, which goes to /dev/null (each call still writes its
# access-log line).
taskset -c "$server_cpus" "$agent" -r "$root" 2> >(grep -m1 "init zintra-agent success" > "$root/ready"; cat > /dev/null) &
agent_pid=$!
first_line "$root/ready" > /dev/null
agent_port=$(listen_port "$agent_pid")
sleep 2  # let start-up settle before reading the idle footprint
rss_kb=$(awk '/^VmRSS/ {print $2}' "/proc/$agent_pid/status")
threads=$(awk '/^Threads/ {print $2}' "/proc/$agent_pid/status")

# Answered 200 only while the push works; anything else would make the figure meaningless.
code=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
  -d '{"topic":"bench","data":"eyJuIjoxfQ=="}' "http://127.0.0.1:$agent_port/event" || true)
[ "$code" = 200 ] || echo "warning: POST /event answers $code" >&2

# --- baselines, running beside the idle agent ---------------------------------------------
taskset -c "$server_cpus" "$hello_http" 2 > "$tmp/http.port" &
base_port=$(first_line "$tmp/http.port")
taskset -c "$server_cpus" "$hello_grpc" > "$tmp/grpc.port" &
grpc_pid=$!
grpc_port=$(first_line "$tmp/grpc.port")

# Each figure is taken ROUNDS times (default 3), the agent and its baseline one after the
# other, and the best of each is kept (throughput: the highest, latency: the lowest), so that
# a burst of other load on a shared machine lands on both sides alike or on neither.
rounds=${ROUNDS:-3}
best_max() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b + 0 > a + 0) ? b : a }'; }
best_min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b + 0 < a + 0) ? b : a }'; }
agent_http= base_http= agent_p50= base_p50= agent_event= base_event= agent_http_only=
for round in $(seq 1 "$rounds"); do
  echo "round $round of $rounds: GET /version..." >&2
  agent_http=$(best_max "$agent_http" "$(wrk_rps "$agent_port")")
  base_http=$(best_max "$base_http" "$(wrk_rps "$base_port")")
  echo "round $round of $rounds: GET /version, one connection..." >&2
  agent_p50=$(best_min "$agent_p50" "$(wrk_p50 "$agent_port")")
  base_p50=$(best_min "$base_p50" "$(wrk_p50 "$base_port")")
  echo "round $round of $rounds: POST /event..." >&2
  agent_event=$(best_max "$agent_event" "$(wrk_rps "$agent_port" /event "$tmp/event.lua")")
  base_event=$(best_max "$base_event" "$(wrk_rps "$base_port" /event "$tmp/event.lua")")
  # A path no route binds: the gateway answers 404 itself, so this is the HTTP server's own
  # cost (parsing, dispatch, the answer) without any method.
  echo "round $round of $rounds: GET /none..." >&2
  agent_http_only=$(best_max "$agent_http_only" "$(wrk_rps "$agent_port" /none)")
done
# gRPC: the agent and the plain gRPC server in turns.
agent_rps=() agent_cpu=() base_rps=() base_cpu=()
for round in $(seq 1 "$grpc_rounds"); do
  echo "agent gRPC, round $round..." >&2
  read -r r c < <(h2load_rps "$agent_port" "$agent_pid")
  agent_rps+=("$r") agent_cpu+=("$c")
  echo "baseline gRPC, round $round..." >&2
  read -r r c < <(h2load_rps "$grpc_port" "$grpc_pid")
  base_rps+=("$r") base_cpu+=("$c")
done
agent_grpc=$(median "${agent_rps[@]}")
base_grpc=$(median "${base_rps[@]}")
agent_grpc_cpu=$(median "${agent_cpu[@]}")
base_grpc_cpu=$(median "${base_cpu[@]}")
echo "gRPC, one call at a time..." >&2
agent_grpc_one=$(h2load_one "$agent_port")
base_grpc_one=$(h2load_one "$grpc_port")
loaded_threads=$(awk '/^Threads/ {print $2}' "/proc/$agent_pid/status")
kill "$agent_pid"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
# met <value> <op> <target>
met() { awk -v v="$1" -v t="$3" -v op="$2" 'BEGIN {
  ok = (op == ">=") ? (v >= t) : (v <= t); print (ok ? "met" : "NOT met") }'; }
row() {  # name agent base ratio op target
  printf '%-36s %11s %11s %7s %9s %8s\n' "$1" "$2" "$3" "$4" "$5 $6" "$(met "$4" "$5" "$6")"
}
printf '\n%-36s %11s %11s %7s %9s %8s\n' "local server, 2 cores" "agent" "baseline" "ratio" \
  "target" ""
row "HTTP/1.1 GET /version, 64 conn req/s" "$agent_http" "$base_http" \
  "$(ratio "$agent_http" "$base_http")" ">=" 0.7
row "HTTP/1.1 GET /version, 1 conn p50 us" "$agent_p50" "$base_p50" \
  "$(ratio "$agent_p50" "$base_p50")" "<=" 2.0
row "HTTP/1.1 POST /event, 64 conn req/s" "$agent_event" "$base_event" \
  "$(ratio "$agent_event" "$base_event")" ">=" 0.5
row "gRPC Status/GetVersion (h2load) req/s" "$agent_grpc" "$base_grpc" \
  "$(ratio "$agent_grpc" "$base_grpc")" ">=" 1.0
printf '%-36s %11s %11s %7s\n' "  rounds req/s (agent; baseline)" "${agent_rps[*]}" \
  "${base_rps[*]}" ""
printf '%-36s %11s %11s %7s\n' "gRPC GetVersion, CPU us per call" "$agent_grpc_cpu" \
  "$base_grpc_cpu" "$(ratio "$agent_grpc_cpu" "$base_grpc_cpu")"
printf '%-36s %11s %11s %7s\n' "gRPC GetVersion, 1 call at a time us" "$agent_grpc_one" \
  "$base_grpc_one" "$(ratio "$agent_grpc_one" "$base_grpc_one")"
printf '%-36s %11s %11s %7s\n' "HTTP/1.1 GET /none, 404 req/s" "$agent_http_only" "$base_http" \
  "$(ratio "$agent_http_only" "$base_http")"
printf '%-36s %9.1f MB, %s threads\n' "idle agent, no upstream" \
  "$(awk -v k="$rss_kb" 'BEGIN { print k / 1024 }')" "$threads"
printf '%-36s %s threads\n' "agent right after the load" "$loaded_threads"

# The idle footprint against its targets, and the return to idle after a load.
SERVER_CPUS=$server_cpus CLIENT_CPUS=$client_cpus bash "$(dirname "$0")/idle.sh" "$build"
