#!/usr/bin/env bash
# Shell task overhead against bare posix_spawn, and 1 GiB of output against /dev/null.
# Usage: run.sh [build dir] (default build/release)
set -euo pipefail
build=${1:-build/release}
"$build/bench/task/bench_task" 1000
