#!/usr/bin/env bash
# Builds the libFuzzer targets (every CMake target named *_fuzz) with the "fuzz" preset and runs
# each for a bounded time.
#
#   scripts/fuzz.sh            # every target, FUZZ_SECONDS (default 60) each
#   scripts/fuzz.sh classifier_fuzz
#
# Corpora grow under build/fuzz/corpus/<target>; seeds are taken from any testdata/<target>
# directory of the source tree. A crash leaves its input in build/fuzz/artifacts/<target>/ and
# makes the script fail.
set -euo pipefail

cd "$(dirname "$0")/.."
root=$(pwd)
build=build/fuzz
seconds=${FUZZ_SECONDS:-60}

cmake --preset fuzz >/dev/null
mapfile -t targets < <(
  if [ $# -gt 0 ]; then printf '%s\n' "$@"; else
    ninja -C "$build" -t targets all | sed -n 's/^\([A-Za-z0-9_]*_fuzz\): .*/\1/p' |
      grep -v '^cmake_' | sort -u
  fi)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no *_fuzz targets" >&2
  exit 1
fi
cmake --build "$build" --target "${targets[@]}"

status=0
for t in "${targets[@]}"; do
  bin=$(find "$build" -type f -name "$t" -perm -u+x | head -n 1)
  if [ -z "$bin" ]; then
    echo "fuzz: $t not built" >&2
    status=1
    continue
  fi
  corpus=$build/corpus/$t
  artifacts=$build/artifacts/$t
  mkdir -p "$corpus" "$artifacts"
  seeds=()
  while IFS= read -r d; do seeds+=("$d"); done < <(
    find "$root/lib" "$root/agent" -type d -path "*/testdata/$t" 2>/dev/null)
  echo "fuzz: $t for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts/" "$corpus" "${seeds[@]}"; then
    echo "fuzz: $t FAILED, inputs in $artifacts" >&2
    status=1
  fi
done
exit $status
