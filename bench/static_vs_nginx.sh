#!/usr/bin/env bash
# Static files: the preview server against nginx serving the same folder with the same number
# of workers, one after the other on this machine. Prints rows of the table scripts/bench
# makes: | measure | tamso | reference | tamso / reference |.
#   bench/static_vs_nginx.sh <build dir> [seconds per run]
set -euo pipefail
source "$(dirname "$0")/nginx.sh"
build="${1:?build dir}"
seconds="${2:-10}"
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

for file in small.txt:32 large.bin:4; do
  name=${file%%:*} connections=${file##*:}
  read -r nginx_rps nginx_mbs nginx_cpu < <(measure "http://127.0.0.1:$port_nginx/$name" "$connections" "$(pgrep -P "$pid_nginx" | tr '\n' ' ')")
  read -r ours_rps ours_mbs ours_cpu < <(measure "http://127.0.0.1:$port_ours/$name" "$connections" "$pid_ours")
  if [[ $name == small.txt ]]; then
    echo "| static 1 KiB file, req/s, $connections connections (nginx) | $ours_rps | $nginx_rps | $(awk "BEGIN { printf \"%.2f\", $ours_rps / $nginx_rps }") |"
    echo "| static 1 KiB file, CPU µs per request, $connections connections (nginx) | $ours_cpu | $nginx_cpu | $(awk "BEGIN { printf \"%.2f\", $nginx_cpu / $ours_cpu }") |"
  else
    echo "| static 50 MiB file, MB/s, $connections connections (nginx) | $ours_mbs | $nginx_mbs | $(awk "BEGIN { printf \"%.2f\", $ours_mbs / $nginx_mbs }") |"
  fi
done
