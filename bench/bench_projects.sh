#!/usr/bin/env bash
# Concurrent reads of HMI projects through the real gateway, on project
# documents of about 1, 10 and 50 MB, beside nginx serving the very same JSON
# (the gateway's own reply, saved) as a static file, all in one run.
# Usage: bench/bench_projects.sh [path to the kordo binary]
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/nginx_baseline.sh"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kordo="${1:-${KORDO_BUILD_DIR:-$root/build}/src/kordo}"
duration="${KORDO_BENCH_SECONDS:-5}"
conns="${KORDO_BENCH_CONNECTIONS:-16}"
threads="${KORDO_BENCH_THREADS:-2}"
sizes="${KORDO_BENCH_PROJECT_MB:-1 10 50}"

[ -x "$kordo" ] || { echo "bench_projects: $kordo is not built"; exit 1; }
kordo="$(realpath "$kordo")"
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "bench_projects: $tool missing (scripts/setup)"; exit 1; }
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
# One project per size, named after it ("P1", "P10", "P50"), its screens
# padded with component trees until the project reaches that many megabytes.
/usr/bin/python3 - "$tmp/data/arvane_project.json" "$port" $sizes <<'PY'
import json, sys
path, port, sizes = sys.argv[1], int(sys.argv[2]), [int(s) for s in sys.argv[3:]]
def screen(i):
    children = [{"id": f"c{i}_{j}", "type": "label", "props": {"text": "Pump %d valve %d" % (i, j), "x": j * 10, "y": i}}
                for j in range(40)]
    return {"name": f"Screen {i}", "route": f"/s{i}", "root": {"id": "root", "type": "panel", "children": children}}
one = len(json.dumps(screen(0)))
projects = [{"name": f"P{mb}", "screens": [screen(i) for i in range(mb * 1024 * 1024 // one)]} for mb in sizes]
document = {"schemaVersion": 5, "kordo": {"port": port, "tlsDisable": True, "bindAddress": "127.0.0.1"},
            "projects": projects}
with open(path, "w") as f:
    json.dump(document, f)
PY
(cd "$tmp" && exec "$kordo" --data-dir "$tmp/data" >"$tmp/kordo.out" 2>&1) &
kordo_pid=$!
start_nginx_baseline "$tmp" "$nginx_port" "$nginx_bin"

base="http://127.0.0.1:$port"
for _ in $(seq 1 3000); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "$base/api/projects")" = 200 ] && break
  kill -0 "$kordo_pid" 2>/dev/null || { echo "bench_projects: kordo exited"; tail -20 "$tmp/kordo.out"; exit 1; }
  sleep 0.2
done
[ "$(curl -s -o /dev/null -w '%{http_code}' "$base/api/projects")" = 200 ] ||
  { echo "bench_projects: the gateway never served its projects"; tail -20 "$tmp/kordo.out"; exit 1; }

# nginx serves exactly what the gateway answers.
for mb in $sizes; do
  curl -sf -o "$tmp/www/P$mb.json" "$base/api/projects/P$mb" || { echo "bench_projects: P$mb could not be read"; exit 1; }
  chmod 644 "$tmp/www/P$mb.json"
done

# Prints "<requests/s> <MB/s> <p99 latency as wrk writes it>" for one URL.
measure() {
  local out
  out="$(wrk -t"$threads" -c"$conns" -d"${duration}s" --timeout 30s --latency "$1")"
  awk '/^Requests\/sec:/ {rps = $2} /^Transfer\/sec:/ {t = $2} $1 == "99%" {p = $2}
       END {v = t; sub(/[A-Za-z]+$/, "", v); u = t; sub(/^[0-9.]+/, "", u);
            if (u == "GB") v *= 1024; else if (u == "KB") v /= 1024; else if (u == "B") v /= 1048576;
            printf "%s %.1f %s\n", rps, v, p}' <<<"$out"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

printf '%-10s %10s | %12s %10s %10s | %12s %10s %10s | %8s\n' "project" "reply MB" "kordo req/s" "MB/s" "p99" \
  "nginx req/s" "MB/s" "p99" "ratio"
for mb in $sizes; do
  bytes="$(stat -c %s "$tmp/www/P$mb.json")"
  read -r k_rps k_mbs k_p99 < <(measure "$base/api/projects/P$mb")
  read -r n_rps n_mbs n_p99 < <(measure "http://127.0.0.1:$nginx_port/P$mb.json")
  printf '%-10s %10.1f | %12s %10s %10s | %12s %10s %10s | %8s\n' "P$mb" "$(awk -v b="$bytes" 'BEGIN {print b / 1048576}')" \
    "$k_rps" "$k_mbs" "$k_p99" "$n_rps" "$n_mbs" "$n_p99" "$(ratio "$k_rps" "$n_rps")"
done
echo "(wrk -t$threads -c$conns -d${duration}s on loopback, keep-alive; ratio = kordo requests/s over nginx's)"
