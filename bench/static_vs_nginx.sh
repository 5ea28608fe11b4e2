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
"$build/bench/tamso_static_server" "$work/site" "$port_ours" "$threads" &
sleep 1

# wrk prints "Requests/sec:" and "Transfer/sec:"; take requests/s and bytes/s.
measure() {
  local url=$1 connections=$2
  wrk -t"$threads" -c"$connections" -d"${seconds}s" "$url" | awk '
    /Requests\/sec/ { rps = $2 }
    /Transfer\/sec/ { v = $2; u = substr(v, length(v) - 1); n = v + 0;
                      if (u == "GB") n *= 1024; else if (u == "KB") n /= 1024; else if (u ~ /B$/ && u !~ /[KMG]B/) n /= 1048576;
                      mbs = n }
    END { printf "%.0f %.1f\n", rps, mbs }'
}

for file in small.txt:32 large.bin:4; do
  name=${file%%:*} connections=${file##*:}
  read -r nginx_rps nginx_mbs < <(measure "http://127.0.0.1:$port_nginx/$name" "$connections")
  read -r ours_rps ours_mbs < <(measure "http://127.0.0.1:$port_ours/$name" "$connections")
  if [[ $name == small.txt ]]; then
    echo "| static 1 KiB file, req/s, $connections connections (nginx) | $ours_rps | $nginx_rps | $(awk "BEGIN { printf \"%.2f\", $ours_rps / $nginx_rps }") |"
  else
    echo "| static 50 MiB file, MB/s, $connections connections (nginx) | $ours_mbs | $nginx_mbs | $(awk "BEGIN { printf \"%.2f\", $ours_mbs / $nginx_mbs }") |"
  fi
done
