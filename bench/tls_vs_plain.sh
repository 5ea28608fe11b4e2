#!/usr/bin/env bash
# HTTPS on the network: the static 1 KiB file over TLS against plain HTTP from the same server,
# once on kept-alive connections (the relay and the encryption) and once with a new connection
# per request (the handshake). Prints rows of the table scripts/bench makes:
# | measure | tamso TLS | tamso plain | TLS / plain |.
#   bench/tls_vs_plain.sh <build dir> [seconds per run]
set -euo pipefail
build="${1:?build dir}"
seconds="${2:-10}"
threads=2
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/site"
head -c 1024 /dev/urandom | base64 -w0 | head -c 1024 > "$work/site/small.txt"

port_plain=18941
port_tls=18942
"$build/bench/tamso_static_server" "$work/site" "$port_plain" "$threads" "$port_tls" "$work/tls" &
sleep 1

requests() {
  wrk -t"$threads" -c"$2" -d"${seconds}s" "${@:3}" "$1" | awk '/Requests\/sec/ { printf "%.0f\n", $2 }'
}

for run in "kept alive:32" "new connection each:8:-H:Connection: close"; do
  IFS=: read -r name connections option header <<< "$run"
  extra=()
  [[ -n ${option:-} ]] && extra=("$option" "$header")
  tls=$(requests "https://127.0.0.1:$port_tls/small.txt" "$connections" "${extra[@]}")
  plain=$(requests "http://127.0.0.1:$port_plain/small.txt" "$connections" "${extra[@]}")
  echo "| static 1 KiB file, req/s, $name, $connections connections (TLS vs plain) | $tls | $plain | $(awk "BEGIN { printf \"%.2f\", $tls / $plain }") |"
done
