# Sourced by the HTTP benchmarks: starts nginx serving one static file from
# "$1" (a scratch folder) on 127.0.0.1:"$2" with the nginx binary "$3", as the
# baseline the gateway's figures are set beside. With a fourth argument, the
# same file is also served over TLS on that port with "$tmp/cert.pem" and
# "$tmp/key.pem", so TLS figures have a TLS baseline. Sets nginx_pid.
start_nginx_baseline() {
  local tmp="$1" nginx_port="$2" nginx_bin="$3" tls_port="${4:-}" tls_server=""
  if [ -n "$tls_port" ]; then
    chmod 644 "$tmp/cert.pem" "$tmp/key.pem"
    tls_server="server {
    listen 127.0.0.1:$tls_port ssl;
    ssl_certificate $tmp/cert.pem;
    ssl_certificate_key $tmp/key.pem;
    root $tmp/www;
    location / { default_type text/plain; }
  }"
  fi
  mkdir -p "$tmp/www" "$tmp/nginx"
  printf 'hello, world\n' >"$tmp/www/hello.txt"
  # nginx started as root serves from unprivileged workers: they must be able
  # to pass through the (owner-only) scratch folder and read the static file.
  chmod 711 "$tmp"
  chmod 755 "$tmp/www"
  chmod 644 "$tmp/www/hello.txt"
  cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes 4;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/www;
    location / { default_type text/plain; }
  }
  $tls_server
}
CONF
  "$nginx_bin" -e "$tmp/nginx/error.log" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" >/dev/null 2>&1 &
  nginx_pid=$!
}
