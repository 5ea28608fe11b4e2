# Sourced by the benchmarks: writes an nginx configuration into <folder>/nginx.conf with the
# given number of workers, everything nginx writes kept in <folder>, and the given lines inside
# its http block.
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
