#!/usr/bin/python3
"""A WS-Discovery responder for the camera tests, meant to run inside a test's
own network namespace: it joins 239.255.255.250 on the given interface address,
and answers every Probe for network video transmitters with one ProbeMatch
(sent twice, as cameras on two interfaces do) relating to the probe's
MessageID. With --spoof it first sends a match named SPOOFED that relates to
another message, as an unsolicited sender would. Prints "READY" once it listens.

Usage: ws_discovery_responder.py <interface address> <device address> [--spoof]
"""

import socket
import struct
import sys
import xml.etree.ElementTree as ET

ADDRESSING = "http://schemas.xmlsoap.org/ws/2004/08/addressing"


def match(relates_to, device, name="Loading%20Dock", endpoint="urn:uuid:cafe0001-0000-4000-8000-000000000001"):
    return ('<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope '
            'xmlns:SOAP-ENV="http://www.w3.org/2003/05/soap-envelope" '
            'xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing" '
            'xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery" '
            'xmlns:dn="http://www.onvif.org/ver10/network/wsdl"><SOAP-ENV:Header>'
            '<wsa:MessageID>uuid:11111111-2222-4333-8444-555555555555</wsa:MessageID>'
            '<wsa:RelatesTo>%s</wsa:RelatesTo>'
            '<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action>'
            '</SOAP-ENV:Header><SOAP-ENV:Body><d:ProbeMatches><d:ProbeMatch><wsa:EndpointReference><wsa:Address>'
            ' %s </wsa:Address></wsa:EndpointReference>'
            '<d:Types>dn:NetworkVideoTransmitter</d:Types><d:Scopes>onvif://www.onvif.org/name/%s '
            'onvif://www.onvif.org/hardware/Cam-9 onvif://www.onvif.org/name/Second onvif://www.onvif.org/location/'
            'Hall%%2'
            '</d:Scopes><d:XAddrs>http://169.254.7.7/onvif/device_service http://%s/onvif/device_service</d:XAddrs>'
            '<d:MetadataVersion>1</d:MetadataVersion></d:ProbeMatch></d:ProbeMatches></SOAP-ENV:Body>'
            '</SOAP-ENV:Envelope>' % (relates_to, endpoint, name, device))


def main():
    interface, device = sys.argv[1], sys.argv[2]
    spoof = "--spoof" in sys.argv[3:]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("0.0.0.0", 3702))
    membership = struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton(interface))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    print("READY", flush=True)
    while True:
        data, sender = sock.recvfrom(65536)
        try:
            root = ET.fromstring(data)
        except ET.ParseError:
            continue
        message_id = root.findtext(".//{%s}MessageID" % ADDRESSING, "")
        if b"NetworkVideoTransmitter" not in data or not message_id:
            continue
        if spoof:
            unsolicited = match("uuid:00000000-0000-4000-8000-000000000000", device, "SPOOFED",
                                "urn:uuid:5b0f0000-0000-4000-8000-000000000002").encode()
            sock.sendto(unsolicited, sender)
        reply = match(message_id, device).encode()
        sock.sendto(reply, sender)
        sock.sendto(reply, sender)


if __name__ == "__main__":
    main()
