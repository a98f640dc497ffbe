#!/usr/bin/env bash
# Requests per second and p99 latency of the web layer (plain and TLS) on a
# small route, beside nginx serving a small static file, all on loopback.
# Usage: bench/bench_web.sh <path to bench_web binary>
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/nginx_baseline.sh"
bin="$1"
duration="${KORDO_BENCH_SECONDS:-5}"
conns="${KORDO_BENCH_CONNECTIONS:-32}"
threads="${KORDO_BENCH_THREADS:-2}"

for tool in wrk nginx openssl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "bench_web: $tool missing (scripts/setup)"; exit 1; }
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

tmp="$(mktemp -d)"
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" >/dev/null 2>&1

port="$(free_port)"; tls_port="$(free_port)"; nginx_port="$(free_port)"; nginx_tls_port="$(free_port)"

"$bin" --port "$port" --tls-port "$tls_port" --cert "$tmp/cert.pem" --key "$tmp/key.pem" --threads 4 \
  >"$tmp/server.out" 2>&1 &
server_pid=$!

start_nginx_baseline "$tmp" "$nginx_port" "$nginx_bin" "$nginx_tls_port"

wait_up() {
  for _ in $(seq 1 200); do
    curl -sk -o /dev/null "$1" && return 0
    sleep 0.05
  done
  echo "bench_web: $1 did not come up"; exit 1
}
wait_up "http://127.0.0.1:$port/hello"
wait_up "https://127.0.0.1:$tls_port/hello"
wait_up "http://127.0.0.1:$nginx_port/hello.txt"
wait_up "https://127.0.0.1:$nginx_tls_port/hello.txt"

# Prints "<requests/s> <p99 in ms>" for one URL.
measure() {
  local out rps p99 value unit
  out="$(wrk -t"$threads" -c"$conns" -d"${duration}s" --latency "$1")"
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  read -r value unit < <(awk '$1 == "99%" {v=$2; u=$2; sub(/[a-z]+$/, "", v); sub(/^[0-9.]+/, "", u); print v, u}' <<<"$out")
  case "$unit" in
    us) p99="$(awk -v v="$value" 'BEGIN {printf "%.3f", v / 1000}')" ;;
    s) p99="$(awk -v v="$value" 'BEGIN {printf "%.3f", v * 1000}')" ;;
    *) p99="$value" ;;
  esac
  echo "$rps $p99"
}

read -r plain_rps plain_p99 < <(measure "http://127.0.0.1:$port/hello")
read -r tls_rps tls_p99 < <(measure "https://127.0.0.1:$tls_port/hello")
read -r nginx_rps nginx_p99 < <(measure "http://127.0.0.1:$nginx_port/hello.txt")
read -r nginx_tls_rps nginx_tls_p99 < <(measure "https://127.0.0.1:$nginx_tls_port/hello.txt")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
printf '%-28s %12s %10s\n' "target" "requests/s" "p99 ms"
printf '%-28s %12s %10s\n' "kordo web, plain /hello" "$plain_rps" "$plain_p99"
printf '%-28s %12s %10s\n' "kordo web, TLS /hello" "$tls_rps" "$tls_p99"
printf '%-28s %12s %10s\n' "nginx, static file" "$nginx_rps" "$nginx_p99"
printf '%-28s %12s %10s\n' "nginx, static file over TLS" "$nginx_tls_rps" "$nginx_tls_p99"
echo "ratio plain/nginx requests/s: $(ratio "$plain_rps" "$nginx_rps")"
echo "ratio TLS/nginx requests/s:   $(ratio "$tls_rps" "$nginx_rps")"
echo "ratio TLS/nginx TLS requests/s: $(ratio "$tls_rps" "$nginx_tls_rps")"
echo "(wrk -t$threads -c$conns -d${duration}s on loopback; keep-alive connections)"
