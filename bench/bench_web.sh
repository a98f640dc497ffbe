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

# CPU time (user + system, in clock ticks) of every thread of the given processes.
cpu_ticks() {
  local total=0 task fields
  for pid in "$@"; do
    for task in /proc/"$pid"/task/*; do
      read -r -a fields <"$task/stat" || continue
      total=$((total + fields[13] + fields[14]))
    done
  done
  echo "$total"
}

# Prints "<requests/s> <p99 in ms> <server CPU microseconds per request>" for
# one URL served by the processes given after it. wrk shares the machine, and
# its own TLS work takes cores from the server, so the CPU each request costs
# the server is the steadier figure beside requests/s.
measure() {
  local url="$1" out rps p99 value unit total before after
  shift
  before="$(cpu_ticks "$@")"
  out="$(wrk -t"$threads" -c"$conns" -d"${duration}s" --latency "$url")"
  after="$(cpu_ticks "$@")"
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  total="$(awk '/requests in/ {print $1}' <<<"$out")"
  read -r value unit < <(awk '$1 == "99%" {v=$2; u=$2; sub(/[a-z]+$/, "", v); sub(/^[0-9.]+/, "", u); print v, u}' <<<"$out")
  case "$unit" in
    us) p99="$(awk -v v="$value" 'BEGIN {printf "%.3f", v / 1000}')" ;;
    s) p99="$(awk -v v="$value" 'BEGIN {printf "%.3f", v * 1000}')" ;;
    *) p99="$value" ;;
  esac
  echo "$rps $p99 $(awk -v d=$((after - before)) -v n="$total" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { if (n > 0) printf "%.1f", d / hz * 1e6 / n; else print "n/a" }')"
}

# nginx's workers do the serving; its master only watches them.
nginx_workers="$(pgrep -P "$nginx_pid" | tr '\n' ' ')"

read -r plain_rps plain_p99 plain_cpu < <(measure "http://127.0.0.1:$port/hello" "$server_pid")
read -r tls_rps tls_p99 tls_cpu < <(measure "https://127.0.0.1:$tls_port/hello" "$server_pid")
# shellcheck disable=SC2086
read -r nginx_rps nginx_p99 nginx_cpu < <(measure "http://127.0.0.1:$nginx_port/hello.txt" $nginx_workers)
# shellcheck disable=SC2086
read -r nginx_tls_rps nginx_tls_p99 nginx_tls_cpu < <(measure "https://127.0.0.1:$nginx_tls_port/hello.txt" $nginx_workers)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
printf '%-28s %12s %10s %16s\n' "target" "requests/s" "p99 ms" "CPU us/request"
printf '%-28s %12s %10s %16s\n' "kordo web, plain /hello" "$plain_rps" "$plain_p99" "$plain_cpu"
printf '%-28s %12s %10s %16s\n' "kordo web, TLS /hello" "$tls_rps" "$tls_p99" "$tls_cpu"
printf '%-28s %12s %10s %16s\n' "nginx, static file" "$nginx_rps" "$nginx_p99" "$nginx_cpu"
printf '%-28s %12s %10s %16s\n' "nginx, static file over TLS" "$nginx_tls_rps" "$nginx_tls_p99" "$nginx_tls_cpu"
echo "ratio plain/nginx requests/s: $(ratio "$plain_rps" "$nginx_rps")"
echo "ratio TLS/nginx requests/s:   $(ratio "$tls_rps" "$nginx_rps")"
echo "ratio TLS/nginx TLS requests/s: $(ratio "$tls_rps" "$nginx_tls_rps")"
echo "requests per server CPU-second, plain/nginx:   $(ratio "$nginx_cpu" "$plain_cpu")"
echo "requests per server CPU-second, TLS/nginx:     $(ratio "$nginx_cpu" "$tls_cpu")"
echo "requests per server CPU-second, TLS/nginx TLS: $(ratio "$nginx_tls_cpu" "$tls_cpu")"
echo "(wrk -t$threads -c$conns -d${duration}s on loopback; keep-alive connections)"
