#!/usr/bin/env bash
# User-space instructions per proxied request, counted by callgrind, for the back-end proxy and
# for nginx's proxy_pass to the same Apache: one client asking over one kept-alive connection.
# Unlike time on a shared 2-core machine, the count moves by less than 1 % run to run, so two
# builds can be compared by a difference of a few percent. The kernel's share (system calls) is
# not counted.
# Prints rows of the table scripts/bench makes.
#   bench/proxy_instructions.sh <build dir> [requests]
set -euo pipefail
source "$(dirname "$0")/nginx.sh"
build="${1:?build dir}"
requests="${2:-2000}"
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/site" "$work/data" "$work/nginx"
chmod 755 "$work" "$work/site" "$work/data"
echo '<?php echo "hello from php ", date("Y");' > "$work/site/index.php"
head -c 1024 /dev/urandom | base64 -w0 | head -c 1024 > "$work/site/small.txt"
export TAMSO_SERVER_DATA="$work/data"
export TAMSO_SERVER_RUNTIMES="${TAMSO_SERVER_RUNTIMES:-$(cd "$(dirname "$0")/.." && pwd)/runtimes}"

port_ours=18971
port_nginx=18972
callgrind() { exec valgrind --tool=callgrind --callgrind-out-file="$work/$1.%p" "${@:2}"; }
(callgrind ours "$build/bench/tamso_backend_server" apache "$work/site" "$port_ours" 1) > "$work/ours.out" 2> /dev/null &
pid_ours=$!
for _ in $(seq 600); do grep -q ready "$work/ours.out" 2>/dev/null && break; sleep 0.1; done
read -r _ _ _ port_apache < "$work/ours.out"
nginx_proxy_config "$work/nginx" 1 "$port_nginx" "$port_apache"
(callgrind nginx nginx -c "$work/nginx/nginx.conf" -g 'daemon off; master_process off;') 2> /dev/null &
pid_nginx=$!
sleep 3

# ask <port> <name> <count>: that many requests over one connection; fails unless all got 200.
ask() {
  local list="$work/list.$1"
  for _ in $(seq "$3"); do printf 'url = "http://127.0.0.1:%s/%s"\noutput = /dev/null\n' "$1" "$2"; done > "$list"
  curl -s -K "$list" -w '%{http_code}\n' | grep -vqx 200 && return 1 || return 0
}

# count <pid> <port> <name>: instructions per request, after a warm-up that fills the pools.
count() {
  local pid=$1 dumps
  ask "$2" "$3" 200
  callgrind_control -z "$pid" > /dev/null 2>&1
  ask "$2" "$3" "$requests"
  callgrind_control -d "$pid" > /dev/null 2>&1
  sleep 1
  dumps=("$work"/*."$pid".*)
  callgrind_annotate "${dumps[0]}" 2>/dev/null | awk -v n="$requests" '/PROGRAM TOTALS/ { gsub(",", "", $1); printf "%.0f", $1 / n }'
  rm -f "$work"/*."$pid".*
}

for name in index.php small.txt; do
  ours=$(count "$pid_ours" "$port_ours" "$name")
  nginx=$(count "$pid_nginx" "$port_nginx" "$name")
  echo "| proxy to Apache, $name, user-space instructions per request, 1 connection (nginx proxy_pass) | $ours | $nginx | $(ratio "$nginx" "$ours") |"
done
