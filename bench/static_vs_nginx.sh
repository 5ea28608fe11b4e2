#!/usr/bin/env bash
# Static files: the preview server against nginx serving the same folder with the same number
# of workers, one after the other on this machine. Prints rows of the table scripts/bench
# makes: | measure | tamso | reference | tamso / reference |.
#   bench/static_vs_nginx.sh <build dir> [seconds per run] [rounds]
set -euo pipefail
source "$(dirname "$0")/nginx.sh"
build="${1:?build dir}"
seconds="${2:-10}"
rounds="${3:-3}"
threads=2
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/site" "$work/nginx"
chmod 755 "$work" "$work/site"
head -c 1024 /dev/urandom | base64 -w0 | head -c 1024 > "$work/site/small.txt"
head -c $((50 << 20)) /dev/urandom > "$work/site/large.bin"

port_ours=18931
port_nginx=18932
nginx_config "$work/nginx" "$threads" "
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  types { text/plain txt; application/octet-stream bin; }
  server { listen 127.0.0.1:$port_nginx; root $work/site; }"
nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pid_nginx=$!
"$build/bench/tamso_static_server" "$work/site" "$port_ours" "$threads" &
pid_ours=$!
sleep 1

# measure <url> <connections> <server pids>: "<req/s> <MB/s> <CPU microseconds per request>".
measure() { wrk_measure "$3" -t"$threads" -c"$2" -d"${seconds}s" "$1"; }

# Single runs swing with whatever else the 2 cores do: the two servers take turns, round after
# round, and each reports its medians.
nginx_pids=$(pgrep -P "$pid_nginx" | tr '\n' ' ')
for file in small.txt:32 large.bin:4; do
  name=${file%%:*} connections=${file##*:}
  nginx_rps=() nginx_mbs=() nginx_cpu=() ours_rps=() ours_mbs=() ours_cpu=()
  for _ in $(seq "$rounds"); do
    read -r rps mbs cpu < <(measure "http://127.0.0.1:$port_nginx/$name" "$connections" "$nginx_pids")
    nginx_rps+=("$rps") nginx_mbs+=("$mbs") nginx_cpu+=("$cpu")
    read -r rps mbs cpu < <(measure "http://127.0.0.1:$port_ours/$name" "$connections" "$pid_ours")
    ours_rps+=("$rps") ours_mbs+=("$mbs") ours_cpu+=("$cpu")
  done
  if [[ $name == small.txt ]]; then
    ours=$(median "${ours_rps[@]}") nginx=$(median "${nginx_rps[@]}")
    echo "| static 1 KiB file, req/s, $connections connections (nginx) | $ours | $nginx | $(ratio "$ours" "$nginx") |"
    ours=$(median "${ours_cpu[@]}") nginx=$(median "${nginx_cpu[@]}")
    echo "| static 1 KiB file, CPU µs per request, $connections connections (nginx) | $ours | $nginx | $(ratio "$nginx" "$ours") |"
  else
    ours=$(median "${ours_mbs[@]}") nginx=$(median "${nginx_mbs[@]}")
    echo "| static 50 MiB file, MB/s, $connections connections (nginx) | $ours | $nginx | $(ratio "$ours" "$nginx") |"
    ours=$(median "${ours_cpu[@]}") nginx=$(median "${nginx_cpu[@]}")
    echo "| static 50 MiB file, CPU ms per file, $connections connections (nginx) | $(awk "BEGIN { printf \"%.2f\", $ours / 1000 }") | $(awk "BEGIN { printf \"%.2f\", $nginx / 1000 }") | $(ratio "$nginx" "$ours") |"
  fi
done
