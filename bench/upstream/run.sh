#!/usr/bin/env bash
# GetConn/UserDone from 16 threads against an uncontended shared_mutex pair, same run.
# Usage: run.sh [build dir] (default build/release)
set -euo pipefail
build=${1:-build/release}
"$build/bench/upstream/bench_upstream_getconn" --benchmark_min_time=1
