#!/usr/bin/python3
"""An RTSP camera for the video tests: GStreamer's RTSP server streaming a test picture.

usage: rtsp_camera.py PORT [--codec h264|vp8|jpeg] [--user U --password P] [--size WxH] [--fps N] [--oversize]

/live   the stream (H.264 by default, 320x240 at 25 frames a second, a key frame every second)

With --user and --password, clients must sign in (basic authentication).
With --oversize, one 3840x2160 picture of noise a second, nearly lossless: about 13 MB each.
Prints "READY <port>" once listening on 127.0.0.1.
"""

import argparse
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--codec", default="h264")
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--size", default="320x240")
    parser.add_argument("--fps", type=int, default=25)
    parser.add_argument("--oversize", action="store_true")
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.split("x"))

    Gst.init(None)
    source = (f"videotestsrc is-live=true pattern=ball ! video/x-raw,width={width},height={height},"
              f"framerate={args.fps}/1 ! ")
    if args.oversize:
        launch = ("videotestsrc is-live=true pattern=snow ! video/x-raw,width=3840,height=2160,framerate=1/1 ! "
                  "x264enc pass=quant quantizer=1 speed-preset=ultrafast tune=zerolatency key-int-max=1 ! "
                  "video/x-h264,profile=constrained-baseline ! rtph264pay name=pay0 pt=96 config-interval=1")
    elif args.codec == "h264":
        launch = (source + f"x264enc tune=zerolatency speed-preset=ultrafast key-int-max={args.fps} "
                  "bframes=0 ! video/x-h264,profile=constrained-baseline ! rtph264pay name=pay0 pt=96 config-interval=1")
    elif args.codec == "vp8":
        launch = source + "vp8enc deadline=1 ! rtpvp8pay name=pay0 pt=96"
    else:
        launch = source + "jpegenc ! rtpjpegpay name=pay0 pt=26"

    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch("( " + launch + " )")
    factory.set_shared(True)
    if args.user:
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, "viewer")
        auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password or ""), token)
        server.set_auth(auth)
        permissions = GstRtspServer.RTSPPermissions()
        permissions.add_role_from_structure(
            Gst.Structure.from_string("viewer, media.factory.access=(boolean)true, "
                                      "media.factory.construct=(boolean)true")[0])
        factory.set_permissions(permissions)
    server.get_mount_points().add_factory("/live", factory)
    if server.attach(None) == 0:
        print("cannot listen", flush=True)
        sys.exit(1)
    print(f"READY {args.port}", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
