#!/usr/bin/env bash
# The soak: mixed traffic with swaps for a number of minutes (default 10), memory and
# descriptors sampled every 10 s. Not part of scripts/test.
#   bench/soak.sh [minutes]
set -euo pipefail
cd "$(dirname "$0")/.."
minutes="${1:-10}"
scripts/runtimes >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release -j2 --target tamso_soak
export TAMSO_SERVER_RUNTIMES="${TAMSO_SERVER_RUNTIMES:-$PWD/runtimes}"
timeout --kill-after=30 $((minutes * 60 + 120)) build/release/bench/tamso_soak "$minutes"
