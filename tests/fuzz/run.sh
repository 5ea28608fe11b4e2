#!/usr/bin/env bash
# Builds the fuzzers with clang and runs each for a bounded time over its corpus.
#   tests/fuzz/run.sh [seconds per fuzzer]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${1:-${FUZZ_SECONDS:-20}}"
build=build/fuzz
CCACHE_SLOPPINESS=pch_defines,time_macros cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-16 -DTAMSO_FUZZ=ON >/dev/null
cmake --build "$build"
for name in request_path byte_range http_date request_header project_options update_manifest mapping_validation; do
  # New inputs go to a scratch folder, so a run never changes the checked-in corpus.
  scratch=$(mktemp -d)
  echo "fuzz_$name: ${seconds}s"
  mkdir -p "$build/artifacts"
  "$build/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -print_final_stats=0 -artifact_prefix="$PWD/$build/artifacts/" \
    "$scratch" "tests/fuzz/corpus/$name" 2>&1 | tail -n 3
  rm -rf "$scratch"
done
