#!/usr/bin/env bash
# nginx serving a folder over http on 127.0.0.1, with byte ranges (nginx
# answers Range requests for static files itself), ETag and Last-Modified.
#   nginx.sh start STATE_DIR SERVE_DIR PORT   prints the base URL
#   nginx.sh stop STATE_DIR
set -euo pipefail
action="$1"; state="$2"
case "$action" in
  start)
    serve="$3"; port="$4"
    nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
    [ -x "$nginx_bin" ] || { echo "nginx is not installed (Debian nginx-light)" >&2; exit 1; }
    mkdir -p "$state/nginx"
    # Started as root, nginx's workers would run as nobody, who cannot reach
    # a folder under a private temporary one (mktemp -d makes it 0700); they
    # run as the user who starts it instead.
    user_line=""
    [ "$(id -u)" -eq 0 ] && user_line="user root;"
    cat > "$state/nginx/nginx.conf" <<CONF
$user_line
worker_processes 2;
pid $state/nginx/nginx.pid;
error_log $state/nginx/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $state/nginx/body;
  proxy_temp_path $state/nginx/proxy;
  fastcgi_temp_path $state/nginx/fastcgi;
  uwsgi_temp_path $state/nginx/uwsgi;
  scgi_temp_path $state/nginx/scgi;
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    root $serve;
    location / { autoindex off; }
  }
}
CONF
    "$nginx_bin" -c "$state/nginx/nginx.conf" -p "$state/nginx" 2> "$state/nginx/start.log" \
      || { cat "$state/nginx/start.log" >&2; exit 1; }
    echo "http://127.0.0.1:$port"
    ;;
  stop)
    pidfile="$state/nginx/nginx.pid"
    if [ -s "$pidfile" ]; then
      pid="$(cat "$pidfile")"
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
    ;;
esac
