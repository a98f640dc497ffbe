#!/usr/bin/python3
"""The video benchmark's baseline: a plain GStreamer RTSP-to-WebRTC relay.

usage: gst_webrtc_baseline.py PORT CAMERA_ID=RTSP_URL [CAMERA_ID=RTSP_URL ...]

One rtspsrc per camera (pulled when its first viewer arrives), its H.264 split
by a tee to one webrtcbin per viewer, without transcoding: what the gateway's
relay does, written the shortest way GStreamer allows. It answers the same
routes the gateway does, so the same viewers can watch it:
  POST   /api/cameras/<id>/webrtc/offer   {"sdp": offer} -> {"sdp": answer, "sessionId": id}
  DELETE /api/cameras/<id>/webrtc/<session>
Prints "READY <port>" once listening on 127.0.0.1.
"""

import json
import re
import sys
import threading
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstSdp", "1.0")
gi.require_version("GstWebRTC", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402

Gst.init(None)

cameras = {}  # id -> RTSP URL
streams = {}  # id -> (pipeline, tee)
sessions = {}  # session id -> (camera id, branch elements)
lock = threading.Lock()


def stream_for(camera_id):
    if camera_id in streams:
        return streams[camera_id]
    pipeline = Gst.parse_launch(
        f"rtspsrc location={cameras[camera_id]} latency=0 protocols=tcp ! rtph264depay ! "
        "h264parse config-interval=-1 ! video/x-h264,stream-format=byte-stream,alignment=au ! "
        "tee name=t allow-not-linked=true")
    bus = pipeline.get_bus()
    bus.add_signal_watch()
    bus.connect("message::error", lambda _, m: print(f"{camera_id}: {m.parse_error()[0].message} "
                                                   f"({m.src.get_name()})", flush=True))
    pipeline.set_state(Gst.State.PLAYING)
    streams[camera_id] = (pipeline, pipeline.get_by_name("t"))
    return streams[camera_id]


def h264_payload_type(offer):
    chosen = None
    for pt, name in re.findall(r"a=rtpmap:(\d+) ([A-Za-z0-9]+)/", offer):
        if name.lower() == "h264":
            fmtp = re.search(rf"a=fmtp:{pt} (.*)", offer)
            if fmtp and "packetization-mode=1" in fmtp.group(1):
                return int(pt)
            chosen = chosen or int(pt)
    return chosen


def promised(webrtc, signal, argument):
    promise = Gst.Promise.new()
    webrtc.emit(signal, argument, promise)
    promise.wait()
    return promise.get_reply()


def answer(camera_id, offer):
    pt = h264_payload_type(offer)
    if pt is None:
        return None
    with lock:
        pipeline, tee = stream_for(camera_id)
        queue = Gst.ElementFactory.make("queue")
        queue.set_property("leaky", 2)
        pay = Gst.ElementFactory.make("rtph264pay")
        pay.set_property("config-interval", -1)
        pay.set_property("pt", pt)
        caps = Gst.ElementFactory.make("capsfilter")
        caps.set_property("caps", Gst.Caps.from_string(
            f"application/x-rtp,media=video,encoding-name=H264,payload={pt},clock-rate=90000"))
        webrtc = Gst.ElementFactory.make("webrtcbin")
        webrtc.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
        branch = [queue, pay, caps, webrtc]
        for element in branch:
            pipeline.add(element)
        queue.link(pay)
        pay.link(caps)
        caps.link(webrtc)
        tee.link(queue)
        transceiver = webrtc.emit("get-transceiver", 0)
        transceiver.set_property("direction", GstWebRTC.WebRTCRTPTransceiverDirection.SENDONLY)
        for element in branch:
            element.sync_state_with_parent()
    gathered = threading.Event()
    webrtc.connect("notify::ice-gathering-state",
                   lambda w, _: gathered.set()
                   if w.get_property("ice-gathering-state") == GstWebRTC.WebRTCICEGatheringState.COMPLETE else None)
    _, sdp = GstSdp.SDPMessage.new_from_text(offer)
    promised(webrtc, "set-remote-description",
             GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.OFFER, sdp))
    reply = promised(webrtc, "create-answer", None)
    local = reply.get_value("answer")
    promised(webrtc, "set-local-description", local)
    gathered.wait(3)
    session = uuid.uuid4().hex[:24]
    with lock:
        sessions[session] = (camera_id, branch)
    return session, webrtc.get_property("local-description").sdp.as_text()


def close(session):
    with lock:
        entry = sessions.pop(session, None)
    if entry is None:
        return
    camera_id, branch = entry
    pipeline, tee = streams[camera_id]
    queue = branch[0]
    pad = queue.get_static_pad("sink").get_peer()
    removed = threading.Event()

    # A branch leaves a playing tee only while no buffer crosses its pad.
    def unlink(tee_pad, info):
        tee_pad.unlink(queue.get_static_pad("sink"))
        tee.release_request_pad(tee_pad)
        removed.set()
        return Gst.PadProbeReturn.REMOVE

    if pad is not None:
        pad.add_probe(Gst.PadProbeType.IDLE, unlink)
        removed.wait(2)
    for element in branch:
        element.set_state(Gst.State.NULL)
        pipeline.remove(element)


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, body=None):
        data = json.dumps(body).encode() if body is not None else b""
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        match = re.fullmatch(r"/api/cameras/([^/]+)/webrtc/offer", self.path)
        if not match or match.group(1) not in cameras:
            return self.reply(404, {"error": "no such camera"})
        offer = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))))["sdp"]
        answered = answer(match.group(1), offer)
        if answered is None:
            return self.reply(501, {"error": "browser cannot play H.264"})
        self.reply(200, {"type": "answer", "sdp": answered[1], "sessionId": answered[0]})

    def do_DELETE(self):
        match = re.fullmatch(r"/api/cameras/[^/]+/webrtc/([^/]+)", self.path)
        if match:
            close(match.group(1))
        self.reply(204)


def main():
    port = int(sys.argv[1])
    for item in sys.argv[2:]:
        camera_id, url = item.split("=", 1)
        cameras[camera_id] = url
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"READY {port}", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
