# Sourced by the benchmarks that compare with nginx.

# The middle one of the given numbers, and the first number over the second with two decimals.
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk "BEGIN { printf \"%.2f\", $1 / $2 }"; }

# Writes an nginx configuration into <folder>/nginx.conf with the given number of workers,
# everything nginx writes kept in <folder>, and the given lines inside its http block.
#   nginx_config <folder> <workers> <http block lines>
nginx_config() {
  local folder=$1 workers=$2 body=$3
  cat > "$folder/nginx.conf" <<CONF
worker_processes $workers;
pid $folder/nginx.pid;
error_log $folder/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $folder;
  proxy_temp_path $folder;
  fastcgi_temp_path $folder;
  uwsgi_temp_path $folder;
  scgi_temp_path $folder;
$body
}
CONF
}

# An nginx configuration with the given number of workers that proxies 127.0.0.1:<port> to
# Apache on <apache port>, keeping its upstream connections alive as our proxy does.
#   nginx_proxy_config <folder> <workers> <port> <apache port>
nginx_proxy_config() {
  nginx_config "$1" "$2" "
  upstream apache { server 127.0.0.1:$4; keepalive 32; }
  server {
    listen 127.0.0.1:$3;
    location / {
      proxy_pass http://apache;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_set_header Host \$host;
    }
  }"
}

# CPU time (user + system, in clock ticks) that the given processes have used so far.
cpu_ticks() { for pid in "$@"; do awk '{ print $14 + $15 }' "/proc/$pid/stat"; done | awk '{ t += $1 } END { print t }'; }

# One wrk run, and the CPU time the server's processes used for it:
#   wrk_measure "<server pids>" <wrk arguments...>
# prints "<requests/s> <MB/s> <CPU microseconds per request>". CPU per request is steadier than
# the rate on a shared machine, where other work takes turns on the cores.
wrk_measure() {
  local pids=$1 before out
  shift
  # shellcheck disable=SC2086 # the pids are separate words
  before=$(cpu_ticks $pids)
  out=$(wrk "$@")
  # shellcheck disable=SC2086
  awk -v used=$(($(cpu_ticks $pids) - before)) -v hz="$(getconf CLK_TCK)" '
    /requests in/ { n = $1 }
    /Requests\/sec/ { rps = $2 }
    /Transfer\/sec/ { v = $2; u = substr(v, length(v) - 1); mbs = v + 0;
                      if (u == "GB") mbs *= 1024; else if (u == "KB") mbs /= 1024;
                      else if (u ~ /B$/ && u !~ /[KMG]B/) mbs /= 1048576 }
    END { printf "%.0f %.1f %.1f\n", rps, mbs, used * 1e6 / hz / n }' <<< "$out"
}
