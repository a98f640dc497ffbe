#!/usr/bin/env bash
# The video relay in the real gateway, in one run: time to first decoded frame
# for a cold camera (its RTSP stream is opened for the viewer) and a warm one
# (already streaming), then CAMERAS x VIEWERS aiortc viewers at once with the
# gateway's CPU and memory per viewer, beside the CPU of plain GStreamer
# pipelines that pull the same streams once per viewer and re-packetize them
# (rtspsrc ! rtph264depay ! rtph264pay, no WebRTC): what a relay without a
# stream hub would at least spend.
# Usage: bench/bench_video.sh [path to the kordo binary]
# KORDO_BENCH_CAMERAS (8), KORDO_BENCH_VIEWERS (16), KORDO_BENCH_SECONDS (10) shape the load.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kordo="$(realpath "${1:-${KORDO_BUILD_DIR:-$root/build}/src/kordo}")"
cameras="${KORDO_BENCH_CAMERAS:-8}"
viewers="${KORDO_BENCH_VIEWERS:-16}"
seconds="${KORDO_BENCH_SECONDS:-10}"
peers="$root/tests/peers"
[ -x "$kordo" ] || { echo "bench_video: $kordo is not built"; exit 1; }

tmp="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

camera_list=""
for i in $(seq 1 "$cameras"); do
  p="$(free_port)"
  /usr/bin/python3 "$peers/rtsp_camera.py" "$p" --size 1280x720 >"$tmp/cam$i.out" 2>&1 &
  pids+=($!)
  camera_list+="${camera_list:+,}{\"id\":\"cam$i\",\"kind\":\"rtsp\",\"url\":\"rtsp://127.0.0.1:$p/live\"}"
  echo "$p" >"$tmp/cam$i.port"
done
port="$(free_port)"
mkdir -p "$tmp/data"
cat >"$tmp/data/arvane_project.json" <<JSON
{"schemaVersion": 5, "kordo": {"port": $port, "tlsDisable": true, "bindAddress": "127.0.0.1"},
 "cameras": [$camera_list], "cameraRelay": {"maxCameras": $cameras, "maxViewersPerCamera": $viewers,
 "maxSessions": $((cameras * viewers + 2))}}
JSON
(cd "$tmp" && exec "$kordo" --data-dir "$tmp/data" >"$tmp/kordo.out" 2>&1) &
kordo_pid=$!
pids+=($kordo_pid)
base="http://127.0.0.1:$port"
token=""
for _ in $(seq 1 600); do
  code="$(curl -s -o /dev/null -w '%{http_code}' -X POST "$base/api/commissioning/admin" \
    -H 'Content-Type: application/json' -d '{"username":"bench","password":"bench-password-1"}' || true)"
  [ "$code" = 201 ] && break
  sleep 0.05
done
token="$(curl -sf -X POST "$base/api/auth/login" -H 'Content-Type: application/json' \
  -d '{"username":"bench","password":"bench-password-1"}' |
  /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')"

view() {  # camera frames -> JSON line
  /usr/bin/python3 "$peers/webrtc_viewer.py" --gateway "$base" --camera "$1" --token "$token" --frames "$2" --seconds 60
}
ttff() { /usr/bin/python3 -c 'import json,sys; print(json.loads(sys.stdin.read())["firstFrameMs"])'; }
cold="$(view cam1 1 | ttff)"
# A second viewer while the first keeps the stream open.
view cam1 $((seconds * 25)) >/dev/null &
keeper=$!
sleep 2
warm="$(view cam1 1 | ttff)"
kill "$keeper" 2>/dev/null || true
echo "time to first frame: cold ${cold} ms, warm ${warm} ms"

# Load: every camera, every viewer.
before_rss="$(rss_kb "$kordo_pid")"
for c in $(seq 1 "$cameras"); do
  for _ in $(seq 1 "$viewers"); do
    view "cam$c" $((seconds * 25 + 100)) >>"$tmp/load.out" 2>&1 &
  done
done
sleep 6
t0="$(cpu_ticks "$kordo_pid")"
sleep "$seconds"
t1="$(cpu_ticks "$kordo_pid")"
rss="$(rss_kb "$kordo_pid")"
hz="$(getconf CLK_TCK)"
n=$((cameras * viewers))
relay_cpu="$(awk -v a="$t0" -v b="$t1" -v hz="$hz" -v s="$seconds" 'BEGIN {printf "%.3f", (b - a) / hz / s}')"
echo "relay: $n viewers, $(awk -v c="$relay_cpu" -v n="$n" 'BEGIN {printf "%.2f", 100 * c / n}') % of a core per viewer," \
     "$(( (rss - before_rss) / n )) kB per viewer ($(( rss / 1024 )) MB in all)"
pkill -f "webrtc_viewer.py --gateway $base" 2>/dev/null || true

# Baseline: plain GStreamer, one RTSP pull and re-packetizing per viewer.
gst_pids=()
for c in $(seq 1 "$cameras"); do
  p="$(cat "$tmp/cam$c.port")"
  for _ in $(seq 1 "$viewers"); do
    gst-launch-1.0 -q rtspsrc location="rtsp://127.0.0.1:$p/live" latency=0 ! rtph264depay ! rtph264pay ! fakesink >/dev/null 2>&1 &
    gst_pids+=($!)
  done
done
pids+=("${gst_pids[@]}")
sleep 6
g0=0; for p in "${gst_pids[@]}"; do g0=$((g0 + $(cpu_ticks "$p"))); done
sleep "$seconds"
g1=0; for p in "${gst_pids[@]}"; do g1=$((g1 + $(cpu_ticks "$p"))); done
gst_cpu="$(awk -v a="$g0" -v b="$g1" -v hz="$hz" -v s="$seconds" 'BEGIN {printf "%.3f", (b - a) / hz / s}')"
echo "plain GStreamer: $(awk -v c="$gst_cpu" -v n="$n" 'BEGIN {printf "%.2f", 100 * c / n}') % of a core per viewer"
echo "ratio relay/plain CPU: $(awk -v a="$relay_cpu" -v b="$gst_cpu" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')"
