#!/usr/bin/env bash
# The MCP endpoint of the real gateway against a Streamable-HTTP server
# written with the official SDK (bench/mcp_baseline_server.mjs), both on
# loopback and driven by the same client (bench/mcp_load.mjs): ping,
# tools/list and tools/call (read_tags) per second with 16 sessions, and
# the ratios gateway / baseline (above 1: the gateway answers more).
# Each figure is taken from one client process (as the first figures
# were) and once from the sessions spread over KORDO_BENCH_CLIENTS processes
# (default 4), since one Node client tops out near the servers' own rates.
# Usage: bench/bench_mcp.sh [path to the kordo binary]
# The SDK comes from tests/peers (or MCP_SDK_ROOT, a node_modules folder).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kordo="${1:-${KORDO_BUILD_DIR:-$root/build}/src/kordo}"
seconds="${KORDO_BENCH_SECONDS:-3}"
sessions="${KORDO_BENCH_SESSIONS:-16}"
clients="${KORDO_BENCH_CLIENTS:-4}"
export MCP_SDK_ROOT="${MCP_SDK_ROOT:-$root/tests/peers/node_modules}"

[ -x "$kordo" ] || { echo "bench_mcp: $kordo is not built"; exit 1; }
kordo="$(realpath "$kordo")"
[ -d "$MCP_SDK_ROOT/@modelcontextprotocol/sdk" ] || { echo "bench_mcp: no MCP SDK in $MCP_SDK_ROOT"; exit 1; }

tmp="$(mktemp -d)"
kordo_pid=""
baseline_pid=""
cleanup() {
  [ -n "$kordo_pid" ] && kill "$kordo_pid" 2>/dev/null && wait "$kordo_pid" 2>/dev/null || true
  [ -n "$baseline_pid" ] && kill "$baseline_pid" 2>/dev/null && wait "$baseline_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

port="$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')"
mkdir -p "$tmp/data"
cat >"$tmp/data/arvane_project.json" <<JSON
{"schemaVersion": 5,
 "kordo": {"port": $port, "tlsDisable": true, "bindAddress": "127.0.0.1"},
 "providers": [{"name": "DEFAULT",
                "tags": [{"path": "Level", "type": "memory", "dataType": "int", "initialValue": 42}]}]}
JSON
(cd "$tmp" && exec "$kordo" --data-dir "$tmp/data" --log-level warn >"$tmp/kordo.out" 2>&1) &
kordo_pid=$!
base="http://127.0.0.1:$port"

commissioned=""
for _ in $(seq 1 600); do
  code="$(curl -s -o /dev/null -w '%{http_code}' -X POST "$base/api/commissioning/admin" \
    -H 'Content-Type: application/json' -d '{"username":"bench","password":"bench-password-1"}' || true)"
  [ "$code" = 201 ] && { commissioned=1; break; }
  kill -0 "$kordo_pid" 2>/dev/null || { echo "bench_mcp: kordo exited"; cat "$tmp/kordo.out"; exit 1; }
  sleep 0.05
done
[ -n "$commissioned" ] || { echo "bench_mcp: the gateway never opened its API"; exit 1; }
token="$(curl -sf -X POST "$base/api/auth/login" -H 'Content-Type: application/json' \
  -d '{"username":"bench","password":"bench-password-1"}' | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')"
auth=(-H "Authorization: Bearer $token" -H 'Content-Type: application/json')
curl -sf -o /dev/null -X PUT "$base/api/ai/mcp/settings" "${auth[@]}" -d '{"enabled":true}'
# One key may have 8 tool calls in flight; the sessions share two keys.
new_key() {
  curl -sf -X POST "$base/api/ai/mcp/keys" "${auth[@]}" -d "{\"name\":\"$1\",\"role\":\"Admin\"}" |
    /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["secret"])'
}
key="$(new_key bench1),$(new_key bench2)"
# tools/call runs read_tags when the gateway offers it.
tool=""
curl -sf "$base/api/ai/tools" "${auth[@]}" | grep -q '"name":"read_tags"' && tool="read_tags"

# Plain HTTP from this machine: TLS costs the same on both sides and is left out.
(exec node "$root/bench/mcp_baseline_server.mjs" >"$tmp/baseline.out" 2>&1) &
baseline_pid=$!
for _ in $(seq 1 200); do grep -q '^PORT ' "$tmp/baseline.out" && break; sleep 0.05; done
bport="$(sed -n 's/^PORT //p' "$tmp/baseline.out")"

# The gateway and the SDK server take KORDO_BENCH_TURNS turns each (3), one
# after the other: on a shared machine the load moves within seconds, and one
# turn each let it land on one side only. The ratio is of the summed rates;
# each turn's own ratio is shown beside it.
turns="${KORDO_BENCH_TURNS:-3}"
for c in 1 "$clients"; do
  gateway=(); baseline=()
  for _ in $(seq 1 "$turns"); do
    gateway+=("$(node "$root/bench/mcp_load.mjs" "$base/api/mcp" "$key" "$tool" '{"paths":["[DEFAULT]Level"]}' "$sessions" "$seconds" "$c")")
    baseline+=("$(node "$root/bench/mcp_load.mjs" "http://127.0.0.1:$bport/mcp" - read_tags '{"paths":["[DEFAULT]Level"]}' "$sessions" "$seconds" "$c")")
  done
  /usr/bin/python3 - "$c" "$(cut -d' ' -f1 /proc/loadavg)" "${gateway[@]}" "${baseline[@]}" <<'PY'
import json, sys
c, load, runs = sys.argv[1], sys.argv[2], [json.loads(a) for a in sys.argv[3:]]
g, b = runs[: len(runs) // 2], runs[len(runs) // 2 :]
print(f"MCP with {g[0]['sessions']} sessions from {c} client process(es), {len(g)} turns each, load {load} "
      "(requests per second; ratio gateway / SDK baseline)")
for name in ("ping", "toolsList", "toolsCall"):
    gv = [r.get(name) for r in g]
    bv = [r.get(name) for r in b]
    if None in gv or None in bv:
        print(f"  {name:10} n/a")
        continue
    turns = " ".join(f"{x / y:.2f}" for x, y in zip(gv, bv) if y)
    print(f"  {name:10} gateway {round(sum(gv) / len(gv)):>8}  sdk {round(sum(bv) / len(bv)):>8}  "
          f"ratio {sum(gv) / sum(bv):.2f}  (turns {turns})")
PY
done
