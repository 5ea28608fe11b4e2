#!/usr/bin/env bash
# Apache mode: a small PHP page and a small static file, requested through the back-end proxy,
# directly from Apache, and through nginx's proxy_pass to the same Apache, in one run. Then the
# time from start to ready of each mode. Prints rows of the table scripts/bench makes:
# | measure | tamso | reference | tamso / reference |.
#   bench/backend_vs_nginx.sh <build dir> [seconds per run] [rounds]
set -euo pipefail
source "$(dirname "$0")/nginx.sh"
build="${1:?build dir}"
seconds="${2:-10}"
rounds="${3:-3}"
threads=2
connections=32
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/site" "$work/data" "$work/nginx" "$work/python" "$work/node"
chmod 755 "$work" "$work/site" "$work/data"
echo '<?php echo "hello from php ", date("Y");' > "$work/site/index.php"
head -c 1024 /dev/urandom | base64 -w0 | head -c 1024 > "$work/site/small.txt"
printf 'def app(environ, start_response):\n    start_response("200 OK", [("Content-Type", "text/plain")])\n    return [b"ok"]\n' > "$work/python/app.py"
echo "require('http').createServer((q, s) => s.end('ok')).listen(process.env.PORT, process.env.HOST);" > "$work/node/server.js"
export TAMSO_SERVER_DATA="$work/data"
export TAMSO_SERVER_RUNTIMES="${TAMSO_SERVER_RUNTIMES:-$(cd "$(dirname "$0")/.." && pwd)/runtimes}"

port_ours=18941
port_nginx=18942
"$build/bench/tamso_backend_server" apache "$work/site" "$port_ours" "$threads" > "$work/ours.out" &
pid_ours=$!
for _ in $(seq 100); do grep -q ready "$work/ours.out" 2>/dev/null && break; sleep 0.1; done
read -r _ _ _ port_apache < "$work/ours.out"

nginx_proxy_config "$work/nginx" "$threads" "$port_nginx" "$port_apache"
nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pid_nginx=$!
sleep 1

# measure <url> <pid...>: "<req/s> <CPU microseconds per request of the pids>".
measure() {
  local url=$1 rate cpu
  shift
  read -r rate _ cpu < <(wrk_measure "$*" -t"$threads" -c"$connections" -d"${seconds}s" "$url")
  echo "$rate $cpu"
}

# Single runs swing by a third on a 2-core machine where wrk, Apache and the proxy share the
# cores: the three targets take turns, round after round, and each reports its median.
for name in index.php small.txt; do
  # Apache's prefork adds children a few per second: each target first runs until it has them.
  for port in "$port_apache" "$port_nginx" "$port_ours"; do
    wrk -t"$threads" -c"$connections" -d2s "http://127.0.0.1:$port/$name" > /dev/null
  done
  direct=() nginx=() ours=() nginx_cpu=() ours_cpu=()
  for _ in $(seq "$rounds"); do
    read -r rate _ < <(measure "http://127.0.0.1:$port_apache/$name" "$pid_ours")
    direct+=("$rate")
    read -r rate cpu < <(measure "http://127.0.0.1:$port_nginx/$name" $(pgrep -P "$pid_nginx"))
    nginx+=("$rate") nginx_cpu+=("$cpu")
    read -r rate cpu < <(measure "http://127.0.0.1:$port_ours/$name" "$pid_ours")
    ours+=("$rate") ours_cpu+=("$cpu")
  done
  direct=$(median "${direct[@]}") nginx=$(median "${nginx[@]}") ours=$(median "${ours[@]}")
  nginx_cpu=$(median "${nginx_cpu[@]}") ours_cpu=$(median "${ours_cpu[@]}")
  echo "| proxy to Apache, $name, req/s (direct to Apache) | $ours | $direct | $(ratio "$ours" "$direct") |"
  echo "| proxy to Apache, $name, req/s (nginx proxy_pass) | $ours | $nginx | $(ratio "$ours" "$nginx") |"
  echo "| proxy to Apache, $name, CPU µs per request (nginx proxy_pass) | $ours_cpu | $nginx_cpu | $(ratio "$nginx_cpu" "$ours_cpu") |"
done
kill %1 %2 2>/dev/null || true
wait 2>/dev/null || true

# Start to ready, each mode against its run time started alone (the same launch command without
# the supervisor, asked every half millisecond): medians of nine interleaved starts.
# The start's line is read from a pipe: polling for it would take CPU from the run time starting.
start_time() {
  local output pid ms
  exec {output}< <(exec "$build/bench/tamso_backend_server" "$1" "$2" 0 1)
  pid=$!
  read -r -t 20 -u "$output" _ ms _ || true
  kill "$pid" 2>/dev/null || true
  exec {output}<&-
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  echo "$ms"
}
alone_time() { "$build/bench/tamso_runtime_alone" "$1" "$2" | awk '{ print $2 }'; }
for mode in apache python node; do
  folder="$work/$mode"
  [[ $mode == apache ]] && folder="$work/site"
  ours=() alone=()
  for _ in $(seq 9); do
    ours+=("$(start_time "$mode" "$folder")")
    alone+=("$(alone_time "$mode" "$folder")")
  done
  ours=$(median "${ours[@]}") alone=$(median "${alone[@]}")
  echo "| start to ready, $mode, ms (run time alone) | $ours | $alone | $(ratio "$alone" "$ours") |"
done
