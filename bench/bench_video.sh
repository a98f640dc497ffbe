#!/usr/bin/env bash
# The video relay in the real gateway, in one run, beside a plain GStreamer
# relay (bench/gst_webrtc_baseline.py: rtspsrc, tee, one webrtcbin per
# viewer) serving the same cameras to the same viewers: time to first decoded
# frame for a cold camera (its RTSP stream is opened for the viewer) and a warm
# one (already streaming), then CAMERAS x VIEWERS aiortc viewers at once (one
# process per camera; they count pictures without decoding, so the machine can
# hold them all) with the server's CPU and memory per viewer.
# Usage: bench/bench_video.sh [path to the kordo binary]
# KORDO_BENCH_CAMERAS (8), KORDO_BENCH_VIEWERS (16), KORDO_BENCH_SECONDS (10),
# KORDO_BENCH_SIZE (1280x720) shape the load.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kordo="$(realpath "${1:-${KORDO_BUILD_DIR:-$root/build}/src/kordo}")"
cameras="${KORDO_BENCH_CAMERAS:-8}"
viewers="${KORDO_BENCH_VIEWERS:-16}"
seconds="${KORDO_BENCH_SECONDS:-10}"
size="${KORDO_BENCH_SIZE:-1280x720}"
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
baseline_cameras=()
for i in $(seq 1 "$cameras"); do
  p="$(free_port)"
  /usr/bin/python3 "$peers/rtsp_camera.py" "$p" --size "$size" >"$tmp/cam$i.out" 2>&1 &
  pids+=($!)
  camera_list+="${camera_list:+,}{\"id\":\"cam$i\",\"kind\":\"rtsp\",\"url\":\"rtsp://127.0.0.1:$p/live\"}"
  baseline_cameras+=("cam$i=rtsp://127.0.0.1:$p/live")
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

# One server, measured the same way: time to first frame cold and warm, then
# the load. $1 the server's pid, $2 its base URL, $3 its name.
measure() {
  local pid="$1" url="$2" name="$3"
  view() {  # camera frames [extra] -> JSON line
    /usr/bin/python3 "$peers/webrtc_viewer.py" --gateway "$url" --camera "$1" --token "$token" --frames "$2" \
      --seconds 60 "${@:3}"
  }
  ttff() { /usr/bin/python3 -c 'import json,sys; print(json.loads(sys.stdin.read())["firstFrameMs"])'; }
  local cold warm keeper
  cold="$(view cam1 1 | ttff)"
  # A second viewer while the first keeps the stream open.
  view cam1 150 >/dev/null &
  keeper=$!
  sleep 2
  warm="$(view cam1 1 | ttff)"
  wait "$keeper" 2>/dev/null || true
  sleep 1
  local before_rss viewer_pids=() c v
  before_rss="$(rss_kb "$pid")"
  # A camera's viewers arrive over a few seconds, one camera after another,
  # as operators open their screens (and within the gateway's bound on
  # connections being set up at once).
  rm -f "$tmp"/load-"$name"-*.out
  for c in $(seq 1 "$cameras"); do
    /usr/bin/python3 "$peers/webrtc_viewer.py" --gateway "$url" --camera "cam$c" --token "$token" \
      --frames 1000000 --seconds $(( (cameras - c) * 4 + seconds + 14 )) --no-decode --count "$viewers" \
      >"$tmp/load-$name-$c.out" 2>/dev/null &
    viewer_pids+=($!)
    sleep 4
  done
  sleep 6
  local t0 t1 rss
  t0="$(cpu_ticks "$pid")"
  sleep "$seconds"
  t1="$(cpu_ticks "$pid")"
  rss="$(rss_kb "$pid")"
  for v in "${viewer_pids[@]}"; do wait "$v" 2>/dev/null || true; done
  local hz n cpu frames
  hz="$(getconf CLK_TCK)"
  n=$((cameras * viewers))
  cpu="$(awk -v a="$t0" -v b="$t1" -v hz="$hz" -v s="$seconds" 'BEGIN {printf "%.3f", (b - a) / hz / s}')"
  frames="$(/usr/bin/python3 -c 'import json,sys
rows=[json.loads(l) for f in sys.argv[1:] for l in open(f) if l.startswith("{")]
print(sum(1 for r in rows if r["frames"] > 0), sum(r["frames"] for r in rows))' "$tmp"/load-"$name"-*.out)"
  echo "$name: first frame cold ${cold} ms, warm ${warm} ms; $n viewers ($(echo "$frames" | cut -d' ' -f1) received" \
       "pictures, $(echo "$frames" | cut -d' ' -f2) in all): $(awk -v c="$cpu" 'BEGIN {printf "%.2f", c}') cores," \
       "$(awk -v c="$cpu" -v n="$n" 'BEGIN {printf "%.2f", 100 * c / n}') % of a core and" \
       "$(( (rss - before_rss) / n )) kB per viewer ($(( rss / 1024 )) MB in all)"
  echo "$cpu" >"$tmp/cpu-$name"
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
measure "$kordo_pid" "$base" relay
kill "$kordo_pid" 2>/dev/null || true
wait "$kordo_pid" 2>/dev/null || true

bport="$(free_port)"
/usr/bin/python3 "$root/bench/gst_webrtc_baseline.py" "$bport" "${baseline_cameras[@]}" >"$tmp/baseline.out" 2>&1 &
baseline_pid=$!
pids+=($baseline_pid)
for _ in $(seq 1 200); do grep -q READY "$tmp/baseline.out" && break; sleep 0.05; done
measure "$baseline_pid" "http://127.0.0.1:$bport" "plain GStreamer webrtcbin"
echo "ratio relay / plain GStreamer CPU: $(awk -v a="$(cat "$tmp/cpu-relay")" \
  -v b="$(cat "$tmp/cpu-plain GStreamer webrtcbin")" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')"
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
