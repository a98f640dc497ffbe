#!/usr/bin/python3
"""An ONVIF device for the camera tests: device, media and PTZ services on one
SOAP 1.2 endpoint (/onvif/device_service), written from the ONVIF and
WS-Security UsernameToken specifications.

Every call but GetSystemDateAndTime needs a UsernameToken whose
PasswordDigest = Base64(SHA-1(nonce + created + password)) matches, and whose
Created time lies within 5 seconds of the device's own clock, which runs
--clock-offset seconds ahead of the host's. A refused call answers a SOAP
fault with the subcode ter:NotAuthorized (HTTP 400, as many cameras do); with
--bare-refusals it answers a bare HTTP 400 without a body, as other cameras do.
With --empty-ptz-replies PTZ commands are acknowledged by an empty 200 reply.

GET /requests returns every SOAP call received as JSON: action, the body's
first element, the Created time, whether the token was accepted, and the raw
envelope. Prints "READY <port>" once listening on 127.0.0.1.
"""

import argparse
import base64
import datetime
import hashlib
import http.server
import json
import socketserver
import threading
import xml.etree.ElementTree as ET

NS = {
    "s": "http://www.w3.org/2003/05/soap-envelope",
    "wsse": "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd",
    "wsu": "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd",
}
DIGEST_TYPE = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest"

ARGS = None
LOG = []
LOCK = threading.Lock()


def device_now():
    return datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=ARGS.clock_offset)


def envelope(body):
    return ('<?xml version="1.0" encoding="UTF-8"?><env:Envelope xmlns:env="http://www.w3.org/2003/05/soap-envelope" '
            'xmlns:tds="http://www.onvif.org/ver10/device/wsdl" xmlns:trt="http://www.onvif.org/ver10/media/wsdl" '
            'xmlns:tptz="http://www.onvif.org/ver20/ptz/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema" '
            'xmlns:ter="http://www.onvif.org/ver10/error"><env:Body>%s</env:Body></env:Envelope>' % body)


def fault(subcode, text):
    return envelope('<env:Fault><env:Code><env:Value>env:Sender</env:Value><env:Subcode><env:Value>%s</env:Value>'
                    '</env:Subcode></env:Code><env:Reason><env:Text xml:lang="en">%s</env:Text></env:Reason>'
                    '</env:Fault>' % (subcode, text))


def check_token(root):
    """(accepted, created) of the envelope's UsernameToken."""
    token = root.find("s:Header/wsse:Security/wsse:UsernameToken", NS)
    if token is None:
        return False, ""
    user = token.findtext("wsse:Username", "", NS)
    password = token.find("wsse:Password", NS)
    nonce = token.findtext("wsse:Nonce", "", NS)
    created = token.findtext("wsu:Created", "", NS)
    if password is None or password.get("Type") != DIGEST_TYPE:
        return False, created
    expected = base64.b64encode(hashlib.sha1(base64.b64decode(nonce) + created.encode() +
                                             ARGS.password.encode()).digest()).decode()
    try:
        when = datetime.datetime.strptime(created, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)
    except ValueError:
        return False, created
    fresh = abs((when - device_now()).total_seconds()) <= 5
    return user == ARGS.user and password.text == expected and fresh, created


def answer(operation, element):
    host = "127.0.0.1:%d" % ARGS.port
    if operation == "GetSystemDateAndTime":
        t = device_now()
        return envelope('<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:DateTimeType>NTP'
                        '</tt:DateTimeType><tt:UTCDateTime><tt:Time><tt:Hour>%d</tt:Hour><tt:Minute>%d</tt:Minute>'
                        '<tt:Second>%d</tt:Second></tt:Time><tt:Date><tt:Year>%d</tt:Year><tt:Month>%d</tt:Month>'
                        '<tt:Day>%d</tt:Day></tt:Date></tt:UTCDateTime></tds:SystemDateAndTime>'
                        '</tds:GetSystemDateAndTimeResponse>' % (t.hour, t.minute, t.second, t.year, t.month, t.day))
    if operation == "GetDeviceInformation":
        return envelope('<tds:GetDeviceInformationResponse><tds:Manufacturer> Acme &amp; Sons </tds:Manufacturer>'
                        '<tds:Model>Cam-9</tds:Model><tds:FirmwareVersion>1.0</tds:FirmwareVersion>'
                        '</tds:GetDeviceInformationResponse>')
    if operation == "GetCapabilities":
        return envelope('<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Media><tt:XAddr>http://%s/onvif/media'
                        '</tt:XAddr></tt:Media><tt:PTZ><tt:XAddr>http://elsewhere.example/onvif/ptz</tt:XAddr>'
                        '</tt:PTZ></tds:Capabilities></tds:GetCapabilitiesResponse>' % host)
    if operation == "GetProfiles":
        profiles = ""
        for token, name, codec, w, h in (("main", "Main", "H264", 1920, 1080), ("sub", "", "h.264", 640, 360),
                                         ("mj", "Jpeg", "JPEG", 2560, 1440)):
            profiles += ('<trt:Profiles token="%s" fixed="true"><tt:Name>%s</tt:Name><tt:VideoEncoderConfiguration>'
                         '<tt:Encoding>%s</tt:Encoding><tt:Resolution><tt:Width>%d</tt:Width><tt:Height>%d'
                         '</tt:Height></tt:Resolution></tt:VideoEncoderConfiguration>%s</trt:Profiles>'
                         % (token, name, codec, w, h,
                            '<tt:PTZConfiguration token="p"/>' if token == "main" else ""))
        return envelope('<trt:GetProfilesResponse>%s</trt:GetProfilesResponse>' % profiles)
    if operation == "GetStreamUri":
        token = element.findtext("{http://www.onvif.org/ver10/media/wsdl}ProfileToken", "")
        return envelope('<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>rtsp://admin:secret@0.0.0.0:554/%s</tt:Uri>'
                        '</trt:MediaUri></trt:GetStreamUriResponse>' % token)
    if operation == "GetSnapshotUri":
        return envelope('<trt:GetSnapshotUriResponse><trt:MediaUri><tt:Uri>http://localhost/snap.jpg</tt:Uri>'
                        '</trt:MediaUri></trt:GetSnapshotUriResponse>')
    if operation == "GetPresets":
        return envelope('<tptz:GetPresetsResponse><tptz:Preset token="1"><tt:Name>Door</tt:Name></tptz:Preset>'
                        '<Preset token="2"></Preset></tptz:GetPresetsResponse>')
    if operation in ("ContinuousMove", "Stop", "GotoPreset"):
        return envelope('<tptz:%sResponse/>' % operation)
    return fault("ter:ActionNotSupported", "not supported")


class Device(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="application/soap+xml; charset=utf-8"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        with LOCK:
            self.reply(200, json.dumps(LOG), "application/json")

    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        root = ET.fromstring(raw)
        body = root.find("s:Body", NS)
        element = list(body)[0]
        operation = element.tag.split("}")[1]
        accepted, created = check_token(root)
        entry = {"operation": operation, "created": created, "accepted": accepted,
                 "contentType": self.headers.get("Content-Type", ""), "envelope": raw}
        with LOCK:
            LOG.append(entry)
        if operation != "GetSystemDateAndTime" and not accepted:
            if ARGS.bare_refusals:
                return self.reply(400, "")
            return self.reply(400, fault("ter:NotAuthorized", "Sender not Authorized"))
        if ARGS.empty_ptz_replies and operation in ("ContinuousMove", "Stop", "GotoPreset"):
            return self.reply(200, "")
        self.reply(200, answer(operation, element))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--user", default="op")
    parser.add_argument("--password", default="pw")
    parser.add_argument("--clock-offset", type=float, default=0)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--bare-refusals", action="store_true")
    parser.add_argument("--empty-ptz-replies", action="store_true")
    ARGS = parser.parse_args()
    server = Server(("127.0.0.1", ARGS.port), Device)
    ARGS.port = server.server_address[1]
    print("READY %d" % ARGS.port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
