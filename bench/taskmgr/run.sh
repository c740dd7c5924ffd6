#!/usr/bin/env bash
# Task pipeline throughput: 10,000 ping tasks through the task manager against a bare
# pull-and-return client, same fake central server build, same run.
# Usage: run.sh [build dir] (default build/release). TASKS=n changes the count.
set -euo pipefail
build=${1:-build/release}
"$build/bench/taskmgr/bench_taskmgr_pipeline" "${TASKS:-10000}"
