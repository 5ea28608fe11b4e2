#!/usr/bin/env bash
# QR code, PNG and data URL of one preview address: a row per address form of
# network_urls_bench, in the table scripts/bench makes.
#   bench/qr_per_address.sh <build dir>
set -euo pipefail
build="${1:?build dir}"
"$build/bench/network_urls_bench" --benchmark_min_time=1 --benchmark_format=csv 2>/dev/null | awk -F, '
  /^"qrCodeDataURL/ { name = $1; gsub(/"/, "", name); sub(/qrCodeDataURL\//, "", name)
                      time = $4; unit = $5; if (unit == "ns") { time /= 1000; unit = "µs" }
                      printf "| QR code per address, %s, %s | %.1f | – | – |\n", name, unit, time }'
