#!/usr/bin/python3
"""A small HTTP camera for the camera tests.

/video.mjpg?frames=N   MJPEG (multipart/x-mixed-replace), N frames then the end (0: endless);
                       with real=1 the frames are real JPEG pictures
/still.jpg             one JPEG picture
/live/index.m3u8       an HLS playlist naming seg1.ts (the query is echoed in a comment)
/live/seg1.ts          an HLS segment
/clip.mp4              1000 bytes of "video" with single byte ranges
/page.html             an HTML page (not media)
/auth/still.jpg        the picture behind Digest authentication (user op, password pw)

Prints "READY <port>" once listening on 127.0.0.1.
"""

import base64
import hashlib
import http.server
import socketserver
import sys
import time
import urllib.parse

FRAME = b"\xff\xd8camera-frame\xff\xd9"
# A real 16x12 JPEG, for browsers that decode what they get.
REAL_JPEG = base64.b64decode(
    "/9j/4AAQSkZJRgABAQAAAQABAAD/4gHYSUNDX1BST0ZJTEUAAQEAAAHIAAAAAAQwAABtbnRyUkdCIFhZWiAH4AABAAEAAAAAAABhY3NwAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAQAA9tYAAQAAAADTLQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAlkZXNjAAAA8AAAACRyWFlaAAABFAAAABRnWFlaAAABKAAAABRiWFlaAAABPAAAABR3dHB0AAABUAAAABRyVFJDAAABZAAAAChnVFJDAAABZAAAAChiVFJDAAABZAAAAChjcHJ0AAABjAAAADxtbHVjAAAAAAAAAAEAAAAMZW5VUwAAAAgAAAAcAHMAUgBHAEJYWVogAAAAAAAAb6IAADj1AAADkFhZWiAAAAAAAABimQAAt4UAABjaWFlaIAAAAAAAACSgAAAPhAAAts9YWVogAAAAAAAA9tYAAQAAAADTLXBhcmEAAAAAAAQAAAACZmYAAPKnAAANWQAAE9AAAApbAAAAAAAAAABtbHVjAAAAAAAAAAEAAAAMZW5VUwAAACAAAAAcAEcAbwBvAGcAbABlACAASQBuAGMALgAgADIAMAAxADb/2wBDABALDA4MChAODQ4SERATGCgaGBYWGDEjJR0oOjM9PDkzODdASFxOQERXRTc4UG1RV19iZ2hnPk1xeXBkeFxlZ2P/2wBDARESEhgVGC8aGi9jQjhCY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2P/wAARCAAMABADASIAAhEBAxEB/8QAFQABAQAAAAAAAAAAAAAAAAAAAAH/xAAUEAEAAAAAAAAAAAAAAAAAAAAA/8QAFQEBAQAAAAAAAAAAAAAAAAAAAgX/xAAUEQEAAAAAAAAAAAAAAAAAAAAA/9oADAMBAAIRAxEAPwCgCiv/2Q==")
CLIP = bytes(i % 251 for i in range(1000))
REALM = "camera"
NONCE = "5f1c0ffee"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


class Camera(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, content_type, extra=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def digest_ok(self):
        header = self.headers.get("Authorization", "")
        if not header.startswith("Digest "):
            return False
        fields = {}
        for part in header[7:].split(","):
            name, _, value = part.strip().partition("=")
            fields[name] = value.strip('"')
        ha1 = md5("op:%s:pw" % REALM)
        ha2 = md5("GET:%s" % fields.get("uri", ""))
        expected = md5("%s:%s:%s:%s:%s:%s" % (ha1, fields.get("nonce", ""), fields.get("nc", ""),
                                              fields.get("cnonce", ""), fields.get("qop", ""), ha2))
        return fields.get("username") == "op" and fields.get("response") == expected

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path == "/video.mjpg":
            frames = int(query.get("frames", ["3"])[0])
            frame = REAL_JPEG if query.get("real") else FRAME
            self.send_response(200)
            self.send_header("Content-Type", "multipart/x-mixed-replace; boundary=frame")
            self.send_header("Connection", "close")
            self.end_headers()
            sent = 0
            try:
                while frames == 0 or sent < frames:
                    self.wfile.write(b"--frame\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n" % len(frame))
                    self.wfile.write(frame + b"\r\n")
                    self.wfile.flush()
                    sent += 1
                    time.sleep(0.05)
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.close_connection = True
        elif url.path == "/still.jpg":
            self.send_body(200, b"header" + FRAME, "image/jpeg")
        elif url.path == "/auth/still.jpg":
            if self.digest_ok():
                self.send_body(200, FRAME, "image/jpeg")
            else:
                self.send_body(401, b"", "text/plain", {
                    "WWW-Authenticate": 'Digest realm="%s", nonce="%s", qop="auth", algorithm=MD5' % (REALM, NONCE)})
        elif url.path == "/live/index.m3u8":
            body = ("#EXTM3U\n#EXT-X-TARGETDURATION:2\n# query=%s\n#EXTINF:2.0,\nseg1.ts\n#EXT-X-ENDLIST\n"
                    % url.query).encode()
            self.send_body(200, body, "text/plain")
        elif url.path == "/live/seg1.ts":
            self.send_body(200, b"G" + bytes(187), "video/mp2t")
        elif url.path == "/clip.mp4":
            header = self.headers.get("Range", "")
            if header.startswith("bytes=") and "," not in header:
                start, _, end = header[6:].partition("-")
                start = int(start)
                end = int(end) if end else len(CLIP) - 1
                self.send_body(206, CLIP[start:end + 1], "video/mp4",
                               {"Content-Range": "bytes %d-%d/%d" % (start, end, len(CLIP)), "Accept-Ranges": "bytes"})
            else:
                self.send_body(200, CLIP, "video/mp4", {"Accept-Ranges": "bytes"})
        elif url.path == "/page.html":
            self.send_body(200, b"<html><script>alert(1)</script></html>", "text/html")
        else:
            self.send_body(404, b"not here", "text/plain")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", int(sys.argv[1]) if len(sys.argv) > 1 else 0), Camera)
    print("READY %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
