#!/usr/bin/python3
"""A scripted WebRTC viewer (aiortc) that decodes the H.264 video it receives.

Offer exchange, one of:
  --offer-file F --answer-file A   write the offer SDP to F, wait for the answer SDP in A
  --gateway URL --camera ID [--token T]
                                   POST the offer to URL/api/cameras/ID/webrtc/offer and use the reply

Options:
  --codec h264|vp8   the only codec offered (default h264)
  --frames N         decode N frames, then stop (default 10)
  --seconds S        give up after S seconds (default 20)
  --result-file R    where the JSON result goes (default: stdout)
  --keep-session     do not close the gateway session (DELETE) when done
  --hold-until F     once the frames are in, keep the connection open until file F exists
                     (at most --seconds more)
  --no-decode        count the pictures received without decoding them (many viewers on one machine);
                     width and height then stay 0
  --count N          N viewers in this process (default 1), started 0.2 s apart, one result line each

Result: {"frames": n, "width": w, "height": h, "firstFrameMs": t, "status": http status or null,
         "reply": gateway reply or null}
"""

import argparse
import asyncio
import json
import os
import sys
import time
import urllib.error
import urllib.request

import aiortc.rtcrtpreceiver
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.rtcrtpreceiver import RTCRtpReceiver


class _Picture:
    width = 0
    height = 0


class _CountingDecoder:
    """Hands on one placeholder per reassembled picture instead of decoding it."""

    def decode(self, encoded_frame):
        return [_Picture()]


async def exchange_files(offer, args):
    tmp = args.offer_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(offer)
    os.replace(tmp, args.offer_file)
    deadline = time.monotonic() + args.seconds
    while time.monotonic() < deadline:
        if os.path.exists(args.answer_file):
            with open(args.answer_file) as f:
                return 200, {"sdp": f.read()}
        await asyncio.sleep(0.05)
    return None, None


def post_offer(offer, args):
    url = f"{args.gateway}/api/cameras/{args.camera}/webrtc/offer"
    request = urllib.request.Request(url, data=json.dumps({"sdp": offer}).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    if args.token:
        request.add_header("Authorization", "Bearer " + args.token)
    try:
        with urllib.request.urlopen(request, timeout=args.seconds) as reply:
            return reply.status, json.loads(reply.read() or b"null")
    except urllib.error.HTTPError as e:
        body = e.read()
        try:
            return e.code, json.loads(body)
        except ValueError:
            return e.code, {"raw": body.decode(errors="replace")}


async def run(args):
    if args.no_decode:
        aiortc.rtcrtpreceiver.get_decoder = lambda codec: _CountingDecoder()
    pc = RTCPeerConnection()
    transceiver = pc.addTransceiver("video", direction="recvonly")
    wanted = "video/H264" if args.codec == "h264" else "video/VP8"
    codecs = [c for c in RTCRtpReceiver.getCapabilities("video").codecs if c.mimeType in (wanted, "video/rtx")]
    transceiver.setCodecPreferences(codecs)
    result = {"frames": 0, "width": 0, "height": 0, "firstFrameMs": None, "status": None, "reply": None}
    done = asyncio.Event()
    started = time.monotonic()

    @pc.on("track")
    def on_track(track):
        async def consume():
            while result["frames"] < args.frames:
                try:
                    frame = await track.recv()
                except Exception:
                    break
                if result["firstFrameMs"] is None:
                    result["firstFrameMs"] = int((time.monotonic() - started) * 1000)
                result["frames"] += 1
                result["width"], result["height"] = frame.width, frame.height
            done.set()
        asyncio.ensure_future(consume())

    await pc.setLocalDescription(await pc.createOffer())
    offer = pc.localDescription.sdp
    if args.gateway:
        status, reply = await asyncio.get_event_loop().run_in_executor(None, post_offer, offer, args)
    else:
        status, reply = await exchange_files(offer, args)
    result["status"], result["reply"] = status, reply
    if status == 200 and reply and reply.get("sdp"):
        await pc.setRemoteDescription(RTCSessionDescription(sdp=reply["sdp"], type="answer"))
        try:
            await asyncio.wait_for(done.wait(), timeout=args.seconds)
        except asyncio.TimeoutError:
            pass
        if args.hold_until:
            held_until = time.monotonic() + args.seconds
            while not os.path.exists(args.hold_until) and time.monotonic() < held_until:
                await asyncio.sleep(0.05)
    await pc.close()
    if args.gateway and status == 200 and reply and reply.get("sessionId") and not args.keep_session:
        url = f"{args.gateway}/api/cameras/{args.camera}/webrtc/{reply['sessionId']}"
        request = urllib.request.Request(url, method="DELETE")
        if args.token:
            request.add_header("Authorization", "Bearer " + args.token)
        try:
            with urllib.request.urlopen(request, timeout=10) as closed:
                result["closed"] = closed.status
        except urllib.error.HTTPError as e:
            result["closed"] = e.code
    text = json.dumps(result)
    if args.result_file:
        tmp = args.result_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, args.result_file)
    else:
        print(text, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--offer-file")
    parser.add_argument("--answer-file")
    parser.add_argument("--gateway")
    parser.add_argument("--camera")
    parser.add_argument("--token")
    parser.add_argument("--codec", default="h264")
    parser.add_argument("--frames", type=int, default=10)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--result-file")
    parser.add_argument("--keep-session", action="store_true")
    parser.add_argument("--hold-until")
    parser.add_argument("--no-decode", action="store_true")
    parser.add_argument("--count", type=int, default=1)
    args = parser.parse_args()

    async def one_viewer(index):
        await asyncio.sleep(0.2 * index)
        await run(args)

    async def all_viewers():
        await asyncio.gather(*(one_viewer(i) for i in range(args.count)))

    asyncio.run(all_viewers())


if __name__ == "__main__":
    sys.exit(main())
