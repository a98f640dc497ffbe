#!/usr/bin/env bash
# The real gateway with N memory tags that nothing changes, over a sweep of
# tag counts: the time from the process start to "Startup complete" (the gate
# open), resident memory once started, the memory each tag adds over the
# smallest count of the sweep, the idle CPU over a window after start, and
# the time to the gate again when the gateway restarts on the same folder.
# Each count is run for each binary in turn (the one measured, then the
# baseline when one is given, then the other way round the next round), each
# on a fresh data folder, so both see the same load on the machine.
# Usage: bench/bench_startup.sh [kordo binary] [baseline kordo binary]
#   KORDO_BENCH_TAG_COUNTS   the sweep (default "1000 10000 50000 100000")
#   KORDO_BENCH_ROUNDS       runs of each count and binary (default 2)
#   KORDO_BENCH_IDLE_SECONDS the idle CPU window (default 10)
#   KORDO_BENCH_LOG_LEVEL    the gateway's --log-level (default info, as in service)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kordo="${1:-${KORDO_BUILD_DIR:-$root/build}/src/kordo}"
baseline="${2:-}"
counts="${KORDO_BENCH_TAG_COUNTS:-1000 10000 50000 100000}"
rounds="${KORDO_BENCH_ROUNDS:-2}"
idle="${KORDO_BENCH_IDLE_SECONDS:-10}"
log_level="${KORDO_BENCH_LOG_LEVEL:-info}"

[ -x "$kordo" ] || { echo "bench_startup: $kordo is not built"; exit 1; }
kordo="$(realpath "$kordo")"
if [ -n "$baseline" ]; then
  [ -x "$baseline" ] || { echo "bench_startup: $baseline is not built"; exit 1; }
  baseline="$(realpath "$baseline")"
fi
hz="$(getconf CLK_TCK)"

tmp="$(mktemp -d)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# One project per count, written once; every run copies it to a fresh folder.
for n in $counts; do
  /usr/bin/python3 - "$tmp/project-$n.json" "$n" <<'PY'
import json, sys
path, n = sys.argv[1], int(sys.argv[2])
tags = [{"path": "F%d/T%d" % (i // 1000, i), "type": "memory", "dataType": "double", "initialValue": 1.0}
        for i in range(n)]
json.dump({"schemaVersion": 5, "kordo": {"port": 0, "tlsDisable": True, "bindAddress": "127.0.0.1"},
           "providers": [{"name": "DEFAULT", "tags": tags}]}, open(path, "w"))
PY
done

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Starts the gateway on "$dir" and sets $gate_seconds, the seconds from the start to the open gate;
# leaves it running as $pid.
start_gateway() {
  local bin="$1" dir="$2" start now
  : >"$dir/out.log"
  start="$(date +%s.%N)"
  (cd "$dir" && exec "$bin" --data-dir "$dir/data" --log-level "$log_level" >"$dir/out.log" 2>&1) &
  pid=$!
  # The gate opens once; the line is written as it does.
  until grep -q "Startup complete" "$dir/out.log" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || { echo "bench_startup: kordo exited" >&2; tail -20 "$dir/out.log" >&2; exit 1; }
    sleep 0.02
  done
  now="$(date +%s.%N)"
  gate_seconds="$(awk -v a="$start" -v b="$now" 'BEGIN {printf "%.2f", b - a}')"
}

# Prints "<first start: seconds to the open gate> <RSS MB at the gate> <RSS MB after the idle window>
# <idle CPU %> <restart on the same folder: seconds to the open gate>". The first start also takes the
# hand-written project up (its first save and source-control commit); the restart finds it as saved.
run_one() {
  local bin="$1" n="$2" dir gate t0 t1 rss_gate rss_idle cpu again
  dir="$tmp/run"
  rm -rf "$dir"; mkdir -p "$dir/data"
  cp "$tmp/project-$n.json" "$dir/data/arvane_project.json"
  start_gateway "$bin" "$dir"; gate="$gate_seconds"
  rss_gate="$(awk '/VmRSS/ {printf "%.0f", $2 / 1024}' "/proc/$pid/status")"
  sleep 2
  t0="$(cpu_ticks "$pid")"; sleep "$idle"; t1="$(cpu_ticks "$pid")"
  rss_idle="$(awk '/VmRSS/ {printf "%.0f", $2 / 1024}' "/proc/$pid/status")"
  cpu="$(awk -v a="$t0" -v b="$t1" -v hz="$hz" -v s="$idle" 'BEGIN {printf "%.1f", 100 * (b - a) / hz / s}')"
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
  start_gateway "$bin" "$dir"; again="$gate_seconds"
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
  echo "$gate $rss_gate $rss_idle $cpu $again"
}

binaries=("$kordo"); names=("kordo")
[ -n "$baseline" ] && { binaries+=("$baseline"); names+=("baseline"); }

declare -A gate_sum rss_sum idle_rss_sum cpu_sum again_sum
printf '%-9s %8s %6s %10s %12s %12s %9s %10s\n' "binary" "tags" "round" "gate s" "RSS MB gate" "RSS MB idle" "idle CPU%" "restart s"
for round in $(seq 1 "$rounds"); do
  for n in $counts; do
    order=(0); [ ${#binaries[@]} -eq 2 ] && { [ $((round % 2)) -eq 1 ] && order=(0 1) || order=(1 0); }
    for b in "${order[@]}"; do
      read -r gate rss_gate rss_idle cpu again < <(run_one "${binaries[$b]}" "$n")
      printf '%-9s %8s %6s %10s %12s %12s %9s %10s\n' "${names[$b]}" "$n" "$round" "$gate" "$rss_gate" "$rss_idle" "$cpu" "$again"
      key="$b:$n"
      gate_sum[$key]="$(awk -v a="${gate_sum[$key]:-0}" -v b="$gate" 'BEGIN {print a + b}')"
      rss_sum[$key]="$(awk -v a="${rss_sum[$key]:-0}" -v b="$rss_gate" 'BEGIN {print a + b}')"
      idle_rss_sum[$key]="$(awk -v a="${idle_rss_sum[$key]:-0}" -v b="$rss_idle" 'BEGIN {print a + b}')"
      cpu_sum[$key]="$(awk -v a="${cpu_sum[$key]:-0}" -v b="$cpu" 'BEGIN {print a + b}')"
      again_sum[$key]="$(awk -v a="${again_sum[$key]:-0}" -v b="$again" 'BEGIN {print a + b}')"
    done
  done
done

echo
echo "means over $rounds round(s); bytes a tag: resident growth over the smallest count, at the gate / after the idle window"
first="${counts%% *}"
for b in "${!binaries[@]}"; do
  for n in $counts; do
    key="$b:$n"; base="$b:$first"
    awk -v name="${names[$b]}" -v n="$n" -v first="$first" -v r="$rounds" -v g="${gate_sum[$key]}" \
        -v m="${rss_sum[$key]}" -v mi="${idle_rss_sum[$key]}" -v m0="${rss_sum[$base]}" -v mi0="${idle_rss_sum[$base]}" \
        -v c="${cpu_sum[$key]}" -v ag="${again_sum[$key]}" 'BEGIN {
      per = n > first ? sprintf("%.0f / %.0f", (m - m0) / r * 1048576 / (n - first), (mi - mi0) / r * 1048576 / (n - first)) : "-";
      printf "%-9s %8d tags: gate %.2f s (restart %.2f s), RSS %.0f MB (idle %.0f MB), %s bytes a tag, idle CPU %.1f %%\n",
             name, n, g / r, ag / r, m / r, mi / r, per, c / r }'
  done
done
if [ -n "$baseline" ]; then
  for n in $counts; do
    awk -v n="$n" -v g="${gate_sum[0:$n]}" -v gb="${gate_sum[1:$n]}" -v m="${rss_sum[0:$n]}" -v mb="${rss_sum[1:$n]}" \
      -v a="${again_sum[0:$n]}" -v ab="${again_sum[1:$n]}" -v mi="${idle_rss_sum[0:$n]}" -v mib="${idle_rss_sum[1:$n]}" \
      'BEGIN { printf "ratio kordo/baseline at %d tags: gate time %.2fx (restart %.2fx), RSS at the gate %.2fx, after the idle window %.2fx\n", n, g / gb, a / ab, m / mb, mi / mib }'
  done
fi
echo "(load average at the end: $(cut -d' ' -f1-3 /proc/loadavg); kordo at log level $log_level)"
