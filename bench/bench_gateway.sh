#!/usr/bin/env bash
# The real gateway under load: token reads and token writes of a memory tag
# (each write with its audit row), anonymous /health, and nginx serving a
# small static file, all on loopback in one run, with the ratios. Reads,
# /health and nginx take turns over KORDO_BENCH_ROUNDS rounds (3).
# Usage: bench/bench_gateway.sh [path to the kordo binary]
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/nginx_baseline.sh"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kordo="${1:-${KORDO_BUILD_DIR:-$root/build}/src/kordo}"
duration="${KORDO_BENCH_SECONDS:-5}"
conns="${KORDO_BENCH_CONNECTIONS:-32}"
threads="${KORDO_BENCH_THREADS:-2}"
# The rounds of reads, /health and nginx compare the servers, so wrk must not
# be what limits them: two wrk threads on loopback keep both their cores busy
# at some 150k requests/s, whichever server answers, and a ratio taken there
# is the client's. Each round says how busy wrk's threads were.
round_threads="${KORDO_BENCH_ROUND_THREADS:-$(( $(nproc) < 6 ? $(nproc) : 6 ))}"
round_conns="${KORDO_BENCH_ROUND_CONNECTIONS:-96}"
# Writes are measured a second time with many writers, where one audit commit
# carries many rows; nginx is measured at the same count beside it.
many="${KORDO_BENCH_MANY_WRITERS:-256}"
# Without a level the console takes debug lines, one per tag write; a gateway
# in service runs at info.
log_level="${KORDO_BENCH_LOG_LEVEL:-info}"

[ -x "$kordo" ] || { echo "bench_gateway: $kordo is not built"; exit 1; }
# The gateway runs from its data folder, so a relative path must not stay relative.
kordo="$(realpath "$kordo")"
for tool in wrk nginx curl sqlite3; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "bench_gateway: $tool missing (scripts/setup)"; exit 1; }
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

tmp="$(mktemp -d)"
kordo_pid=""
nginx_pid=""
cleanup() {
  [ -n "$kordo_pid" ] && kill "$kordo_pid" 2>/dev/null && wait "$kordo_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

port="$(free_port)"; nginx_port="$(free_port)"
mkdir -p "$tmp/data"
cat >"$tmp/data/arvane_project.json" <<JSON
{"schemaVersion": 5,
 "kordo": {"port": $port, "tlsDisable": true, "bindAddress": "127.0.0.1"},
 "providers": [{"name": "DEFAULT",
                "tags": [{"path": "Bench", "type": "memory", "dataType": "int", "initialValue": 0}]}]}
JSON
(cd "$tmp" && exec "$kordo" --data-dir "$tmp/data" --log-level "$log_level" >"$tmp/kordo.out" 2>&1) &
kordo_pid=$!

start_nginx_baseline "$tmp" "$nginx_port" "$nginx_bin"

base="http://127.0.0.1:$port"
wait_up() {
  for _ in $(seq 1 600); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$1")" = 200 ] && return 0
    kill -0 "$kordo_pid" 2>/dev/null || { echo "bench_gateway: kordo exited"; cat "$tmp/kordo.out"; exit 1; }
    sleep 0.05
  done
  echo "bench_gateway: $1 did not come up"; tail -20 "$tmp/kordo.out"; exit 1
}
wait_up "$base/health"
wait_up "http://127.0.0.1:$nginx_port/hello.txt"

# The first administrator, commissioned from this machine as a new user would.
# /health answers while the start-up gate is still closed; the API says 503 until it opens.
commissioned=""
for _ in $(seq 1 600); do
  code="$(curl -s -o /dev/null -w '%{http_code}' -X POST "$base/api/commissioning/admin" \
    -H 'Content-Type: application/json' -d '{"username":"bench","password":"bench-password-1"}')"
  [ "$code" = 201 ] && { commissioned=1; break; }
  [ "$code" = 503 ] || { echo "bench_gateway: commissioning answered $code"; exit 1; }
  sleep 0.05
done
[ -n "$commissioned" ] || { echo "bench_gateway: the gateway never opened its API"; exit 1; }
token="$(curl -sf -X POST "$base/api/auth/login" -H 'Content-Type: application/json' \
  -d '{"username":"bench","password":"bench-password-1"}' |
  /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')"
tag='/api/tags/%5BDEFAULT%5DBench'
curl -sf -o /dev/null -H "Authorization: Bearer $token" "$base$tag" || { echo "bench_gateway: the tag read failed"; exit 1; }

cat >"$tmp/write.lua" <<LUA
local counter = 0
local headers = {["Authorization"] = "Bearer $token", ["Content-Type"] = "application/json"}
request = function()
  counter = counter + 1
  return wrk.format("POST", "$tag", headers, '{"value":' .. counter .. '}')
end
LUA
cat >"$tmp/read.lua" <<LUA
wrk.headers["Authorization"] = "Bearer $token"
LUA

# Prints "<requests/s> <p99 in ms> <requests> <non-2xx> <wrk's CPU seconds>"
# for one URL.
measure() {
  local url="$1" out rps p99 value unit total bad wrk_cpu TIMEFORMAT='%U %S'
  shift
  out="$( { time wrk -t"$threads" -c"$conns" -d"${duration}s" --latency "$@" "$url"; } 2>"$tmp/wrk.time")"
  wrk_cpu="$(tail -1 "$tmp/wrk.time" | awk '{printf "%.3f", $1 + $2}')"
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  total="$(awk '/requests in/ {print $1}' <<<"$out")"
  bad="$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")"
  read -r value unit < <(awk '$1 == "99%" {v=$2; u=$2; sub(/[a-z]+$/, "", v); sub(/^[0-9.]+/, "", u); print v, u}' <<<"$out")
  case "$unit" in
    us) p99="$(awk -v v="$value" 'BEGIN {printf "%.3f", v / 1000}')" ;;
    s) p99="$(awk -v v="$value" 'BEGIN {printf "%.3f", v * 1000}')" ;;
    *) p99="$value" ;;
  esac
  echo "$rps $p99 $total ${bad:-0} ${wrk_cpu:-0}"
}

# CPU ticks (utime + stime, all threads) of the processes named: the server
# CPU each request costs is steadier on a shared machine than requests/s,
# which follow whatever share of the cores each side is given.
cpu_ticks() {
  local total=0 pid task
  for pid in "$@"; do
    for task in /proc/"$pid"/task/*/stat; do
      total=$(( total + $(awk '{print $14 + $15}' "$task" 2>/dev/null || echo 0) ))
    done
  done
  echo "$total"
}
tick_us=$(( 1000000 / $(getconf CLK_TCK) ))
nginx_pids() { echo "$nginx_pid" $(pgrep -P "$nginx_pid" 2>/dev/null); }

audit_rows() { sqlite3 "$tmp/data/arvane_audit.db" "SELECT count(*) FROM audit_events WHERE action = 'TAG_WRITE';"; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# Token reads, /health and nginx take turns, round after round, each round
# starting with another of the three, so each ratio compares figures taken
# seconds apart under the same load on the machine. A round is cut into
# KORDO_BENCH_SLICES short turns of each (5): on a machine shared with other
# work the load moves within seconds, and one long turn each let a burst of
# it land on one side only. The writes come after.
rounds="${KORDO_BENCH_ROUNDS:-3}"
slices="${KORDO_BENCH_SLICES:-5}"
slice_seconds=$(( duration / slices )); [ "$slice_seconds" -ge 1 ] || slice_seconds=1
nginx_url="http://127.0.0.1:$nginx_port/hello.txt"
read_ratios=""; health_ratios=""
sum() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a + b }'; }
for round in $(seq 1 "$rounds"); do
  read_sum=0; nginx_sum=0; health_sum=0; read_bad=0; health_bad=0
  # Per side: requests and server CPU ticks over the round.
  read_n=0; nginx_n=0; health_n=0; read_cpu=0; nginx_cpu=0; health_cpu=0
  # Per side: wrk's own CPU seconds over the round.
  read_wrk=0; nginx_wrk=0; health_wrk=0
  for _ in $(seq 1 "$slices"); do
    for turn in 0 1 2; do
      case $(( (turn + round - 1) % 3 )) in
        0) c0=$(cpu_ticks "$kordo_pid")
           read -r rps read_p99 n bad w < <(duration=$slice_seconds threads=$round_threads conns=$round_conns measure "$base$tag" -s "$tmp/read.lua")
           read_cpu=$(( read_cpu + $(cpu_ticks "$kordo_pid") - c0 )); read_n=$(( read_n + n )); read_wrk="$(sum "$read_wrk" "$w")"
           read_sum="$(sum "$read_sum" "$rps")"; read_bad=$((read_bad + bad)) ;;
        1) c0=$(cpu_ticks $(nginx_pids))
           read -r rps nginx_p99 n _ w < <(duration=$slice_seconds threads=$round_threads conns=$round_conns measure "$nginx_url")
           nginx_cpu=$(( nginx_cpu + $(cpu_ticks $(nginx_pids)) - c0 )); nginx_n=$(( nginx_n + n )); nginx_wrk="$(sum "$nginx_wrk" "$w")"
           nginx_sum="$(sum "$nginx_sum" "$rps")" ;;
        2) c0=$(cpu_ticks "$kordo_pid")
           read -r rps health_p99 n bad w < <(duration=$slice_seconds threads=$round_threads conns=$round_conns measure "$base/health")
           health_cpu=$(( health_cpu + $(cpu_ticks "$kordo_pid") - c0 )); health_n=$(( health_n + n )); health_wrk="$(sum "$health_wrk" "$w")"
           health_sum="$(sum "$health_sum" "$rps")"; health_bad=$((health_bad + bad)) ;;
      esac
    done
  done
  per_request() { awk -v t="$1" -v n="$2" -v u="$tick_us" 'BEGIN { if (n > 0) printf "%.1f", t * u / n; else print "n/a" }'; }
  read_rps="$(awk -v a="$read_sum" -v n="$slices" 'BEGIN { printf "%.0f", a / n }')"
  nginx_rps="$(awk -v a="$nginx_sum" -v n="$slices" 'BEGIN { printf "%.0f", a / n }')"
  health_rps="$(awk -v a="$health_sum" -v n="$slices" 'BEGIN { printf "%.0f", a / n }')"
  echo "round $round: token read $read_rps req/s (non-2xx $read_bad), /health $health_rps (non-2xx $health_bad), nginx $nginx_rps;" \
    "read/nginx $(ratio "$read_rps" "$nginx_rps"), /health/nginx $(ratio "$health_rps" "$nginx_rps")" \
    "(load $(cut -d' ' -f1 /proc/loadavg))"
  echo "round $round: server CPU a request: token read $(per_request "$read_cpu" "$read_n") us," \
    "/health $(per_request "$health_cpu" "$health_n") us, nginx $(per_request "$nginx_cpu" "$nginx_n") us"
  # The share of its threads' time wrk was busy: near 100 % it, not the
  # server, set that side's rate.
  busy() { awk -v c="$1" -v t="$round_threads" -v s="$(( slices * slice_seconds ))" 'BEGIN { printf "%.0f", 100 * c / (t * s) }'; }
  read_busy="$(busy "$read_wrk")"; nginx_busy="$(busy "$nginx_wrk")"; health_busy="$(busy "$health_wrk")"
  echo "round $round: wrk's $round_threads threads busy: token read $read_busy %, /health $health_busy %, nginx $nginx_busy %"
  for b in "$read_busy" "$health_busy" "$nginx_busy"; do
    if [ "$b" -ge 90 ]; then
      echo "round $round: wrk was near the end of its threads: this round's rates are the client's; raise KORDO_BENCH_ROUND_THREADS"
      break
    fi
  done
  read_ratios+="$(ratio "$read_rps" "$nginx_rps") "
  health_ratios+="$(ratio "$health_rps" "$nginx_rps") "
done
if [ -n "${KORDO_BENCH_READS_ONLY:-}" ]; then
  echo "ratio token read/nginx requests/s, each round:  $read_ratios"
  echo "ratio /health/nginx requests/s, each round:     $health_ratios"
  exit 0
fi

rows_before="$(audit_rows)"
read -r write_rps write_p99 write_total write_bad _ < <(measure "$base$tag" -s "$tmp/write.lua")
rows_after="$(audit_rows)"
read -r many_rps many_p99 many_total many_bad _ < <(conns=$many measure "$base$tag" -s "$tmp/write.lua")
rows_many="$(audit_rows)"
read -r nginx_many_rps nginx_many_p99 _ _ _ < <(conns=$many measure "http://127.0.0.1:$nginx_port/hello.txt")
# nginx once more beside the writes, at their connection count.
read -r write_nginx_rps _ _ _ _ < <(measure "$nginx_url")
printf '%-34s %12s %10s %8s\n' "target" "requests/s" "p99 ms" "non-2xx"
printf '%-34s %12s %10s %8s\n' "kordo tag read, token (last round)" "$read_rps" "$read_p99" "$read_bad"
printf '%-34s %12s %10s %8s\n' "kordo tag write, token + audit" "$write_rps" "$write_p99" "$write_bad"
printf '%-34s %12s %10s %8s\n' "kordo /health, anonymous" "$health_rps" "$health_p99" "$health_bad"
printf '%-34s %12s %10s %8s\n' "nginx, static file (last round)" "$nginx_rps" "$nginx_p99" "-"
printf '%-34s %12s %10s %8s\n' "kordo tag write, $many connections" "$many_rps" "$many_p99" "$many_bad"
printf '%-34s %12s %10s %8s\n' "nginx, $many connections" "$nginx_many_rps" "$nginx_many_p99" "-"
echo "audit rows written during the write run: $((rows_after - rows_before)) for $write_total writes answered"
echo "audit rows written during the $many-connection write run: $((rows_many - rows_after)) for $many_total writes answered"
echo "ratio token read/nginx requests/s, each round:  $read_ratios"
echo "ratio /health/nginx requests/s, each round:     $health_ratios"
echo "ratio token write/nginx requests/s: $(ratio "$write_rps" "$write_nginx_rps")"
echo "ratio token write/nginx requests/s, $many connections: $(ratio "$many_rps" "$nginx_many_rps")"
echo "(rounds: wrk -t$round_threads -c$round_conns in turns of ${slice_seconds}s; writes: wrk -t$threads -c$conns -d${duration}s;" \
  "loopback, keep-alive connections; kordo at log level $log_level)"
