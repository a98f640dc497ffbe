#!/usr/bin/env bash
# The MCP endpoint of the real gateway against a Streamable-HTTP server
# written with the official SDK (bench/mcp_baseline_server.mjs), both on
# loopback and driven by the same client (bench/mcp_load.mjs): ping,
# tools/list and tools/call (read_tags) per second with 16 sessions, and
# the ratios gateway / baseline (above 1: the gateway answers more).
# With a second kordo binary (the build before) that one runs beside them
# and takes its turns too, so both builds see the same machine.
#
# On a shared machine the load moves within seconds, so a single long turn
# of each side lets it land on one side only. Every round gives each side
# one short turn of each method, the sides one after the other for each
# method, their order turning round by round; the figure of a side is the
# median of its turns (its minimum beside it), and the ratio of a round is
# taken between the turns of that round.
#
# Usage: bench/bench_mcp.sh [kordo binary] [baseline kordo binary]
#   KORDO_BENCH_ROUNDS         rounds (default 7)
#   KORDO_BENCH_SECONDS        seconds of each method in a turn (default 2)
#   KORDO_BENCH_SESSIONS       sessions (default 16)
#   KORDO_BENCH_CLIENTS        client processes the sessions are spread over
#                              (default 4; one Node client tops out near the
#                              servers' own rates and measures itself);
#                              several counts, e.g. "1 4", measure each
# The SDK comes from tests/peers (or MCP_SDK_ROOT, a node_modules folder).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kordo="${1:-${KORDO_BUILD_DIR:-$root/build}/src/kordo}"
before="${2:-}"
seconds="${KORDO_BENCH_SECONDS:-2}"
rounds="${KORDO_BENCH_ROUNDS:-7}"
sessions="${KORDO_BENCH_SESSIONS:-16}"
client_counts="${KORDO_BENCH_CLIENTS:-4}"
export MCP_SDK_ROOT="${MCP_SDK_ROOT:-$root/tests/peers/node_modules}"

[ -x "$kordo" ] || { echo "bench_mcp: $kordo is not built"; exit 1; }
kordo="$(realpath "$kordo")"
if [ -n "$before" ]; then
  [ -x "$before" ] || { echo "bench_mcp: $before is not built"; exit 1; }
  before="$(realpath "$before")"
fi
[ -d "$MCP_SDK_ROOT/@modelcontextprotocol/sdk" ] || { echo "bench_mcp: no MCP SDK in $MCP_SDK_ROOT"; exit 1; }

tmp="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Starts one gateway on a fresh data folder, turns MCP on and makes two keys
# (one key may have 8 tool calls in flight; the sessions share two keys).
# Leaves "<url> <keys> <tool>" in $tmp/<name>.side.
start_gateway() {
  local name="$1" binary="$2" port dir base code token auth tool key
  port="$(free_port)"
  dir="$tmp/$name"
  mkdir -p "$dir/data"
  cat >"$dir/data/arvane_project.json" <<JSON
{"schemaVersion": 5,
 "kordo": {"port": $port, "tlsDisable": true, "bindAddress": "127.0.0.1"},
 "providers": [{"name": "DEFAULT",
                "tags": [{"path": "Level", "type": "memory", "dataType": "int", "initialValue": 42}]}]}
JSON
  (cd "$dir" && exec "$binary" --data-dir "$dir/data" --log-level warn >"$dir/kordo.out" 2>&1) &
  local pid=$!
  pids+=("$pid")
  base="http://127.0.0.1:$port"
  local commissioned=""
  for _ in $(seq 1 600); do
    code="$(curl -s -o /dev/null -w '%{http_code}' -X POST "$base/api/commissioning/admin" \
      -H 'Content-Type: application/json' -d '{"username":"bench","password":"bench-password-1"}' || true)"
    [ "$code" = 201 ] && { commissioned=1; break; }
    kill -0 "$pid" 2>/dev/null || { echo "bench_mcp: $name exited"; cat "$dir/kordo.out"; exit 1; }
    sleep 0.05
  done
  [ -n "$commissioned" ] || { echo "bench_mcp: $name never opened its API"; exit 1; }
  token="$(curl -sf -X POST "$base/api/auth/login" -H 'Content-Type: application/json' \
    -d '{"username":"bench","password":"bench-password-1"}' | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')"
  auth=(-H "Authorization: Bearer $token" -H 'Content-Type: application/json')
  curl -sf -o /dev/null -X PUT "$base/api/ai/mcp/settings" "${auth[@]}" -d '{"enabled":true}'
  key=""
  for k in 1 2; do
    key="$key${key:+,}$(curl -sf -X POST "$base/api/ai/mcp/keys" "${auth[@]}" -d "{\"name\":\"bench$k\",\"role\":\"Admin\"}" |
      /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["secret"])')"
  done
  # tools/call runs read_tags when the gateway offers it.
  tool="-"
  curl -sf "$base/api/ai/tools" "${auth[@]}" | grep -q '"name":"read_tags"' && tool="read_tags"
  echo "$base/api/mcp $key $tool" >"$tmp/$name.side"
}

sides=(gateway)
start_gateway gateway "$kordo"
if [ -n "$before" ]; then
  sides+=(before)
  start_gateway before "$before"
fi

# Plain HTTP from this machine: TLS costs the same on both sides and is left out.
(exec node "$root/bench/mcp_baseline_server.mjs" >"$tmp/baseline.out" 2>&1) &
pids+=("$!")
for _ in $(seq 1 200); do grep -q '^PORT ' "$tmp/baseline.out" && break; sleep 0.05; done
echo "http://127.0.0.1:$(sed -n 's/^PORT //p' "$tmp/baseline.out")/mcp - read_tags" >"$tmp/sdk.side"
sides+=(sdk)

for c in $client_counts; do
  results="$tmp/results-$c"
  : >"$results"
  load_from="$(cut -d' ' -f1 /proc/loadavg)"
  n=${#sides[@]}
  for r in $(seq 0 $((rounds - 1))); do
    for method in ping tools/list tools/call; do
      for i in $(seq 0 $((n - 1))); do
        side="${sides[$(((r + i) % n))]}"
        read -r url key tool <"$tmp/$side.side"
        [ "$tool" = "-" ] && tool=""
        line="$(MCP_LOAD_METHODS="$method" node "$root/bench/mcp_load.mjs" "$url" "$key" "$tool" \
          '{"paths":["[DEFAULT]Level"]}' "$sessions" "$seconds" "$c")"
        echo "$r $side $line" >>"$results"
      done
    done
  done
  load_to="$(cut -d' ' -f1 /proc/loadavg)"
  /usr/bin/python3 - "$c" "$load_from" "$load_to" "$results" <<'PY'
import json, statistics, sys
c, load_from, load_to, path = sys.argv[1:5]
turns = {}
for line in open(path):
    r, side, text = line.split(" ", 2)
    turns.setdefault(side, {}).setdefault(int(r), {}).update(
        {k: v for k, v in json.loads(text).items() if v is not None})
rounds = sorted(turns["sdk"])
print(f"MCP with {turns['sdk'][rounds[0]]['sessions']} sessions from {c} client process(es), {len(rounds)} rounds "
      f"of one turn of each method each side, load {load_from} to {load_to} (requests per second; ratio gateway / SDK)")
for name in ("ping", "toolsList", "toolsCall"):
    def values(side):
        return [turns[side][r].get(name) for r in rounds]
    if any(v is None for side in turns for v in values(side)):
        print(f"  {name:10} n/a")
        continue
    row = f"  {name:10}"
    for side in turns:
        v = values(side)
        row += f"  {side} median {statistics.median(v):>6.0f} min {min(v):>6.0f}"
    print(row)
    sdk = values("sdk")
    for side in (s for s in turns if s != "sdk"):
        per_round = [g / b for g, b in zip(values(side), sdk) if b]
        print(f"  {'':10}  {side} / sdk: medians {statistics.median(values(side)) / statistics.median(sdk):.2f}, "
              f"minimums {min(values(side)) / min(sdk):.2f}; per round median {statistics.median(per_round):.2f}, "
              f"lowest {min(per_round):.2f} ({' '.join(f'{x:.2f}' for x in per_round)})")
    if "before" in turns:
        g, b = values("gateway"), values("before")
        per_round = [x / y for x, y in zip(g, b) if y]
        print(f"  {'':10}  gateway / before: medians {statistics.median(g) / statistics.median(b):.2f}; "
              f"per round {' '.join(f'{x:.2f}' for x in per_round)}")
PY
done
