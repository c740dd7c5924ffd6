#!/usr/bin/env bash
# Download of a 1 GiB file over mutual TLS into the store against md5sum of the same file, and
# Store::Stat of 10,000 configured files against stat(2); both ratios measured in one run.
# Usage: run.sh [build dir] (default build/release)
set -euo pipefail
build=${1:-build/release}
"$build/bench/file/bench_file_download"
"$build/bench/file/bench_file_stat"
