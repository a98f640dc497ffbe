#!/usr/bin/env python3
"""A DNP3 (IEEE 1815) outstation on 127.0.0.1 over TCP, for the master's tests.

Usage: /usr/bin/python3 dnp3_outstation.py [options]
  --port N                 listening port (0: any free port; the default)
  --address N              this outstation's link address (default 10)
  --ack-from N             answer RESET_LINK_STATES from this link address instead
  --ack-to N               answer RESET_LINK_STATES to this link address instead of the master's
  --data-on-reset          answer RESET_LINK_STATES with an unsolicited response, not an ACK
  --fragment-size N        largest response fragment in octets (default 2048)
  --event-qualifier 17|28  qualifier of event objects (default 17: 8-bit count and index)
  --bi-event-variation 1|2 binary input events without (1) or with (2, default) time
  --float-ai               also report AI 100-101 as single-precision floats (group 30 var 5)
                           and AI 102 as a double-precision float (group 30 var 6)
  --no-restart             start with the DEVICE_RESTART indication clear
  --select-timeout-ms N    how long a SELECT stays armed (default 5000)

Prints "READY <port>" once it listens. Every request it takes is printed as
"REQ func=<f> seq=<s> <hex>", then what it did ("CONFIRM", "SELECTED",
"OPERATED", "CLEAR_RESTART", "UNSOL", ...). Commands on stdin, one a line:
  get <BI|BO|AI|AO|CT> <index>            -> "VALUE <v>"
  set <type> <index> <value> [event [timeMs]] [unsol]   change a point, queueing an event
                                          (and sending the queue unsolicited at once)  -> "OK"
  offline <type> <index>                  clear the point's ONLINE flag  -> "OK"
  unsol                                   send the queued events unsolicited now  -> "OK"
  restart                                 raise DEVICE_RESTART again  -> "OK"
  overflow                                raise EVENT_BUFFER_OVERFLOW  -> "OK"
  status <n>                              the next control objects get status n  -> "OK"
  delay <ms>                              hold the next response this long  -> "OK"
  mute <n>                                answer none of the next n requests  -> "OK"
  inject <badcrc|foreign|othermaster|garbage|truncated|badqual|nofin>   send a hostile frame now  -> "OK"
  events                                  -> "EVENTS <queued>"
  iin                                     -> "IIN <iin1 hex> <iin2 hex>"
"""

import argparse
import os
import select
import socket
import sys
import time

# ---------------------------------------------------------------- link layer

def crc_dnp(data):
    # CRC-16/DNP: polynomial 0x3D65 taken LSB first (0xA6BC), start 0, result complemented.
    crc = 0
    for octet in data:
        crc ^= octet
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA6BC if crc & 1 else crc >> 1
    return (~crc) & 0xFFFF


def with_crc(block):
    crc = crc_dnp(block)
    return bytes(block) + bytes([crc & 0xFF, crc >> 8])


def link_frame(control, destination, source, user_data=b""):
    header = bytes([0x05, 0x64, len(user_data) + 5, control,
                    destination & 0xFF, destination >> 8, source & 0xFF, source >> 8])
    out = with_crc(header)
    for i in range(0, len(user_data), 16):
        out += with_crc(user_data[i:i + 16])
    return out


def body_length(length_octet):
    n = length_octet - 5
    return 18 * (n // 16) + (n % 16 + 2 if n % 16 else 0)


# Link control octets sent by an outstation (DIR clear).
ACK = 0x00                 # secondary, ACK
LINK_STATUS = 0x0B         # secondary, LINK_STATUS
USER_DATA = 0x44           # primary, UNCONFIRMED_USER_DATA

# ---------------------------------------------------------- application layer

READ, WRITE, SELECT, OPERATE, DIRECT_OPERATE, DIRECT_OPERATE_NR = 1, 2, 3, 4, 5, 6
CONFIRM, ENABLE_UNSOLICITED, DISABLE_UNSOLICITED = 0, 20, 21
RESPONSE, UNSOLICITED_RESPONSE = 0x81, 0x82

STATUS_SUCCESS, STATUS_NO_SELECT, STATUS_FORMAT_ERROR, STATUS_NOT_SUPPORTED = 0, 2, 3, 4

POINT_COUNTS = {"BI": 16, "BO": 8, "AI": 64, "AO": 8, "CT": 8}


def le(value, width, signed=False):
    return int(value).to_bytes(width, "little", signed=signed)


class Point:
    def __init__(self, value):
        self.value = value
        self.online = True

    def flags(self, binary=False):
        return (0x01 if self.online else 0) | (0x80 if binary and self.value else 0)


class Outstation:
    def __init__(self, args):
        self.args = args
        self.address = args.address
        self.points = {kind: [Point(0) for _ in range(n)] for kind, n in POINT_COUNTS.items()}
        for i, p in enumerate(self.points["AI"]):
            p.value = i * 10
        for i, p in enumerate(self.points["CT"]):
            p.value = 1000 + i
        for i, p in enumerate(self.points["AO"]):
            p.value = -i
        self.points["BI"][1].value = 1
        self.restart = not args.no_restart
        self.overflow = False
        self.events = []            # (class, kind, index, value, online, timeMs or None)
        # Events awaiting a confirm: solicited and unsolicited ones apart.
        self.pending = {False: None, True: None}   # uns -> (seq, events)
        self.unsol_seq = 0
        self.selected = None        # (objects, seq, time)
        self.forced_status = None
        self.delay_ms = 0
        self.muted = 0
        self.conn = None
        self.master = 1
        self.rx = b""
        self.segments = []
        self.next_seq = None

    # ------------------------------------------------------------ sending

    def send(self, data):
        if self.conn is None:
            return
        try:
            self.conn.sendall(data)
        except OSError:
            self.drop()

    def send_fragment(self, fragment, source=None):
        # Transport: 249 octets a segment behind one header octet (FIN, FIR, 6-bit sequence).
        pieces = [fragment[i:i + 249] for i in range(0, len(fragment), 249)] or [b""]
        for seq, piece in enumerate(pieces):
            header = (0x80 if seq == len(pieces) - 1 else 0) | (0x40 if seq == 0 else 0) | (seq % 64)
            self.send(link_frame(USER_DATA, self.master, self.address if source is None else source,
                                 bytes([header]) + piece))

    def iin(self):
        iin1 = 0x80 if self.restart else 0
        for cls in (1, 2, 3):
            if any(e[0] == cls for e in self.events):
                iin1 |= 1 << cls
        iin2 = 0x08 if self.overflow else 0
        return iin1, iin2

    def response(self, control, function, objects=b"", iin2_extra=0):
        iin1, iin2 = self.iin()
        return bytes([control, function, iin1, iin2 | iin2_extra]) + objects

    # ------------------------------------------------------------ objects

    def static_objects(self):
        blocks = []

        def ranged(group, variation, kind, encode):
            points = self.points[kind]
            for start in range(0, len(points), 32):
                chunk = points[start:start + 32]
                body = b"".join(encode(p) for p in chunk)
                blocks.append(bytes([group, variation, 0x00, start, start + len(chunk) - 1]) + body)

        ranged(1, 2, "BI", lambda p: bytes([p.flags(binary=True)]))
        ranged(10, 2, "BO", lambda p: bytes([p.flags(binary=True)]))
        ranged(30, 1, "AI", lambda p: bytes([p.flags()]) + le(p.value, 4, signed=True))
        ranged(40, 1, "AO", lambda p: bytes([p.flags()]) + le(p.value, 4, signed=True))
        ranged(20, 1, "CT", lambda p: bytes([p.flags()]) + le(p.value, 4))
        if self.args.float_ai:
            import struct
            blocks.insert(2, bytes([30, 5, 0x00, 100, 101]) + bytes([0x01]) + struct.pack("<f", 1.5) +
                          bytes([0x01]) + struct.pack("<f", -2.25))
            blocks.insert(3, bytes([30, 6, 0x00, 102, 102]) + bytes([0x01]) + struct.pack("<d", -1234.5678))
        return blocks

    def event_objects(self, events):
        wide = self.args.event_qualifier == 28
        blocks = []
        run = []

        def flush():
            if not run:
                return
            group, variation = run[0][0], run[0][1]
            head = bytes([group, variation]) + (bytes([0x28]) + le(len(run), 2) if wide
                                                else bytes([0x17, len(run)]))
            blocks.append(head + b"".join(body for _, _, body in run))
            run.clear()

        for _, kind, index, value, online, time_ms in events:
            prefix = le(index, 2) if wide else bytes([index])
            flags = (0x01 if online else 0)
            if kind == "BI":
                flags |= 0x80 if value else 0
                stamp = time_ms if time_ms is not None else int(time.time() * 1000)
                if self.args.bi_event_variation == 1:
                    key, body = (2, 1), prefix + bytes([flags])
                else:
                    key, body = (2, 2), prefix + bytes([flags]) + le(stamp, 6)
            else:
                if time_ms is None:
                    key, body = (32, 1), prefix + bytes([flags]) + le(value, 4, signed=True)
                else:
                    key, body = (32, 3), prefix + bytes([flags]) + le(value, 4, signed=True) + le(time_ms, 6)
            if run and (run[0][0], run[0][1]) != key or len(run) == 255:
                flush()
            run.append((key[0], key[1], body))
        flush()
        return blocks

    # ------------------------------------------------------------ requests

    def on_fragment(self, fragment):
        if len(fragment) < 2:
            print("BADREQ short", flush=True)
            return
        control, function = fragment[0], fragment[1]
        seq, uns = control & 0x0F, bool(control & 0x10)
        print("REQ func=%d seq=%d %s" % (function, seq, fragment.hex()), flush=True)
        if function == CONFIRM:
            self.on_confirm(seq, uns)
            return
        if self.muted > 0:
            self.muted -= 1
            print("MUTED", flush=True)
            return
        if self.delay_ms:
            time.sleep(self.delay_ms / 1000.0)
            self.delay_ms = 0
        if function == READ:
            self.on_read(seq, fragment[2:])
        elif function == WRITE:
            self.on_write(seq, fragment[2:])
        elif function in (SELECT, OPERATE, DIRECT_OPERATE, DIRECT_OPERATE_NR):
            self.on_control(seq, function, fragment[2:])
        elif function in (ENABLE_UNSOLICITED, DISABLE_UNSOLICITED):
            self.send_fragment(self.response(0xC0 | seq, RESPONSE))
        else:
            self.send_fragment(self.response(0xC0 | seq, RESPONSE, iin2_extra=0x01))

    def on_confirm(self, seq, uns):
        print("CONFIRM seq=%d uns=%d" % (seq, int(uns)), flush=True)
        if self.pending[uns] is None:
            return
        pseq, events = self.pending[uns]
        if pseq != seq:
            return
        self.pending[uns] = None
        for e in events:
            if e in self.events:
                self.events.remove(e)

    def on_read(self, seq, objects):
        classes = set()
        at = 0
        while at + 3 <= len(objects):
            group, variation, qualifier = objects[at:at + 3]
            at += 3
            if group != 60 or qualifier != 0x06:
                self.send_fragment(self.response(0xC0 | seq, RESPONSE, iin2_extra=0x02))
                return
            classes.add(variation - 1)
        blocks = self.static_objects() if 0 in classes else []
        events = [e for e in self.events if e[0] in classes]
        blocks += self.event_objects(events)
        fragments = []
        current = b""
        for block in blocks:
            if current and len(current) + len(block) > self.args.fragment_size - 4:
                fragments.append(current)
                current = b""
            current += block
        fragments.append(current)
        out = []
        for i, body in enumerate(fragments):
            first, last = i == 0, i == len(fragments) - 1
            con = not last or bool(events)
            control = (0x80 if first else 0) | (0x40 if last else 0) | (0x20 if con else 0) | ((seq + i) % 16)
            out.append(self.response(control, RESPONSE, body))
        # Events leave the buffer only with the confirm of the fragment that carried them last.
        self.pending[False] = (seq, events) if len(out) == 1 and events else None
        self.send_fragment(out[0])
        if len(out) > 1:
            self.send_chain(seq, out, events)

    def send_chain(self, seq, out, events):
        # Each further fragment goes out once its predecessor is confirmed.
        for i in range(1, len(out)):
            if not self.await_confirm((seq + i - 1) % 16):
                print("CHAIN abandoned at fragment %d" % i, flush=True)
                return
            if i == len(out) - 1 and events:
                self.pending[False] = ((seq + i) % 16, events)
            self.send_fragment(out[i])

    def await_confirm(self, seq):
        # Reads frames until the confirm of seq arrives; other requests are dropped.
        deadline = time.time() + 2.0
        while time.time() < deadline and self.conn is not None:
            for fragment in self.receive_fragments(deadline):
                if len(fragment) >= 2 and fragment[1] == CONFIRM and fragment[0] & 0x0F == seq:
                    print("CONFIRM seq=%d uns=0" % seq, flush=True)
                    return True
                print("DROPPED during a multi-fragment response: %s" % fragment.hex(), flush=True)
        return False

    def on_write(self, seq, objects):
        # Only the clearing of the restart indication: group 80 var 1, range 7-7, value 0.
        if len(objects) >= 6 and objects[0] == 80 and objects[1] == 1 and objects[2] == 0x00 \
                and objects[3] == 7 and objects[4] == 7 and objects[5] & 0x01 == 0:
            self.restart = False
            print("CLEAR_RESTART", flush=True)
            self.send_fragment(self.response(0xC0 | seq, RESPONSE))
            return
        self.send_fragment(self.response(0xC0 | seq, RESPONSE, iin2_extra=0x02))

    def on_control(self, seq, function, objects):
        echo = b""
        at = 0
        while at < len(objects):
            if at + 4 > len(objects):
                break
            group, variation, qualifier = objects[at:at + 3]
            width = {0x17: 1, 0x28: 2}.get(qualifier)
            size = {(12, 1): 11, (41, 1): 5, (41, 2): 3}.get((group, variation))
            if width is None or size is None or at + 3 + width > len(objects):
                self.send_fragment(self.response(0xC0 | seq, RESPONSE, iin2_extra=0x02 | 0x04))
                return
            count = int.from_bytes(objects[at + 3:at + 3 + width], "little")
            head = objects[at:at + 3 + width]
            at += 3 + width
            body = b""
            for _ in range(count):
                if at + width + size > len(objects):
                    self.send_fragment(self.response(0xC0 | seq, RESPONSE, iin2_extra=0x04))
                    return
                index = int.from_bytes(objects[at:at + width], "little")
                obj = objects[at + width:at + width + size]
                status = self.control_status(function, seq, group, index, obj, objects)
                body += objects[at:at + width] + obj[:-1] + bytes([status])
                at += width + size
            echo += head + body
        self.forced_status = None
        if function != DIRECT_OPERATE_NR:
            self.send_fragment(self.response(0xC0 | seq, RESPONSE, echo))

    def control_status(self, function, seq, group, index, obj, objects):
        kind = "BO" if group == 12 else "AO"
        if self.forced_status is not None:
            return self.forced_status
        if index >= len(self.points[kind]):
            return STATUS_NOT_SUPPORTED
        if group == 12 and obj[0] & 0x0F not in (3, 4):
            return STATUS_NOT_SUPPORTED
        if function == SELECT:
            self.selected = (bytes(objects), seq, time.time())
            print("SELECTED %s %d" % (kind, index), flush=True)
            return STATUS_SUCCESS
        if function == OPERATE:
            armed = self.selected
            self.selected = None
            if armed is None or armed[0] != bytes(objects) or (armed[1] + 1) % 16 != seq \
                    or time.time() - armed[2] > self.args.select_timeout_ms / 1000.0:
                print("NO_SELECT %s %d" % (kind, index), flush=True)
                return STATUS_NO_SELECT
        if group == 12:
            value = 1 if obj[0] & 0x0F == 3 else 0
        else:
            value = int.from_bytes(obj[:4], "little", signed=True) if len(obj) == 5 \
                else int.from_bytes(obj[:2], "little", signed=True)
        self.points[kind][index].value = value
        print("OPERATED %s %d %d func=%d" % (kind, index, value, function), flush=True)
        return STATUS_SUCCESS

    # ------------------------------------------------------------ unsolicited

    def send_unsolicited(self):
        events = list(self.events)
        seq = self.unsol_seq
        self.unsol_seq = (self.unsol_seq + 1) % 16
        fragment = self.response(0xF0 | seq, UNSOLICITED_RESPONSE, b"".join(self.event_objects(events)))
        self.pending[True] = (seq, events)
        print("UNSOL seq=%d events=%d" % (seq, len(events)), flush=True)
        self.send_fragment(fragment)

    def inject(self, kind):
        seq = self.unsol_seq
        self.unsol_seq = (self.unsol_seq + 1) % 16
        if kind == "badcrc":
            frame = bytearray(link_frame(USER_DATA, self.master, self.address,
                                         bytes([0xC0, 0xF0 | seq, UNSOLICITED_RESPONSE, 0, 0])))
            frame[-1] ^= 0xFF
            self.send(bytes(frame))
        elif kind == "foreign":
            fragment = bytes([0xF0 | seq, UNSOLICITED_RESPONSE, 0, 0, 1, 2, 0x00, 0, 0, 0x81])
            self.send_fragment(fragment, source=(self.address + 1) & 0xFFFF)
        elif kind == "othermaster":
            # The same unsolicited values, addressed to another master on the line.
            fragment = bytes([0xF0 | seq, UNSOLICITED_RESPONSE, 0, 0, 1, 2, 0x00, 0, 0, 0x81])
            self.send(link_frame(USER_DATA, (self.master + 1) & 0xFFFF, self.address,
                                 bytes([0xC0]) + fragment))
        elif kind == "garbage":
            self.send(os.urandom(300).replace(b"\x05", b"\x06"))
        elif kind == "truncated":
            # Claims 255 binary input events and carries one; asks for a confirm.
            fragment = bytes([0xF0 | seq, UNSOLICITED_RESPONSE, 0, 0, 2, 2, 0x17, 255, 3, 0x81]) + le(1, 6)
            self.send_fragment(fragment)
        elif kind == "badqual":
            self.send_fragment(bytes([0xF0 | seq, UNSOLICITED_RESPONSE, 0, 0, 30, 1, 0x5B, 1, 0, 0]))
        elif kind == "nofin":
            for i in range(70):
                header = (0x40 if i == 0 else 0) | (i % 64)
                self.send(link_frame(USER_DATA, self.master, self.address, bytes([header]) + bytes(200)))

    # ------------------------------------------------------------ receiving

    def drop(self):
        if self.conn is not None:
            try:
                self.conn.close()
            except OSError:
                pass
        self.conn = None
        self.rx = b""
        self.segments = []
        self.pending = {False: None, True: None}
        self.selected = None

    def receive_fragments(self, deadline=None):
        """Reads what the socket has (waiting until deadline when given) and returns whole fragments."""
        if self.conn is None:
            return []
        wait = 0 if deadline is None else max(0.0, deadline - time.time())
        ready, _, _ = select.select([self.conn], [], [], wait)
        if not ready:
            return []
        try:
            data = self.conn.recv(4096)
        except OSError:
            data = b""
        if not data:
            print("DISCONNECTED", flush=True)
            self.drop()
            return []
        self.rx += data
        return self.take_frames()

    def take_frames(self):
        fragments = []
        while len(self.rx) >= 10:
            if self.rx[0] != 0x05 or self.rx[1] != 0x64:
                self.rx = self.rx[1:]
                continue
            header = self.rx[:10]
            if crc_dnp(header[:8]) != header[8] | header[9] << 8 or header[2] < 5:
                print("BADFRAME header", flush=True)
                self.rx = self.rx[1:]
                continue
            total = 10 + body_length(header[2])
            if len(self.rx) < total:
                break
            frame, self.rx = self.rx[:total], self.rx[total:]
            user = b""
            ok = True
            at, due = 10, header[2] - 5
            while due > 0:
                n = min(16, due)
                block = frame[at:at + n]
                if crc_dnp(block) != frame[at + n] | frame[at + n + 1] << 8:
                    ok = False
                    break
                user += block
                at, due = at + n + 2, due - n
            if not ok:
                print("BADFRAME block", flush=True)
                continue
            fragment = self.on_frame(header, user)
            if fragment is not None:
                fragments.append(fragment)
        return fragments

    def on_frame(self, header, user):
        control = header[3]
        destination = header[4] | header[5] << 8
        source = header[6] | header[7] << 8
        if destination != self.address:
            print("IGNORED destination=%d" % destination, flush=True)
            return None
        if not control & 0x40:
            return None
        function = control & 0x0F
        self.master = source
        if function == 0:
            print("LINK RESET from=%d" % source, flush=True)
            if self.args.data_on_reset:
                self.send_fragment(self.response(0xD0 | self.unsol_seq, UNSOLICITED_RESPONSE))
                return None
            responder = self.address if self.args.ack_from is None else self.args.ack_from
            self.send(link_frame(ACK, source if self.args.ack_to is None else self.args.ack_to, responder))
            return None
        if function == 9:
            self.send(link_frame(LINK_STATUS, source, self.address))
            return None
        if function == 2:
            self.send(link_frame(ACK, source, self.address))
            return None
        if function not in (3, 4) or not user:
            return None
        if function == 3:
            self.send(link_frame(ACK, source, self.address))
        segment = user
        head = segment[0]
        fir, fin, seq = bool(head & 0x40), bool(head & 0x80), head & 0x3F
        if fir:
            self.segments = []
        elif not self.segments or seq != self.next_seq:
            self.segments = []
            return None
        self.segments.append(segment[1:])
        self.next_seq = (seq + 1) % 64
        if sum(len(s) for s in self.segments) > 2048:
            self.segments = []
            return None
        if not fin:
            return None
        fragment = b"".join(self.segments)
        self.segments = []
        return fragment

    # ------------------------------------------------------------ commands

    def command(self, line):
        words = line.split()
        if not words:
            return
        verb = words[0]
        reply = "OK"
        try:
            if verb == "get":
                reply = "VALUE %d" % self.points[words[1].upper()][int(words[2])].value
            elif verb == "set":
                unsolicited = words[-1] == "unsol"
                if unsolicited:
                    words.pop()
                kind, index, value = words[1].upper(), int(words[2]), int(words[3])
                point = self.points[kind][index]
                point.value = value
                if len(words) > 4 and words[4] == "event":
                    time_ms = int(words[5]) if len(words) > 5 else None
                    cls = 1 if kind == "BI" else 2
                    self.events.append((cls, kind, index, value, point.online, time_ms))
                if unsolicited:
                    self.send_unsolicited()
            elif verb == "offline":
                self.points[words[1].upper()][int(words[2])].online = False
            elif verb == "unsol":
                self.send_unsolicited()
            elif verb == "restart":
                self.restart = True
            elif verb == "overflow":
                self.overflow = True
            elif verb == "status":
                self.forced_status = int(words[1])
            elif verb == "delay":
                self.delay_ms = int(words[1])
            elif verb == "mute":
                self.muted = int(words[1])
            elif verb == "inject":
                self.inject(words[1])
            elif verb == "events":
                reply = "EVENTS %d" % len(self.events)
            elif verb == "iin":
                iin1, iin2 = self.iin()
                reply = "IIN %02x %02x" % (iin1, iin2)
            else:
                reply = "ERROR unknown command"
        except (IndexError, KeyError, ValueError) as e:
            reply = "ERROR %s" % e
        print(reply, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--address", type=int, default=10)
    parser.add_argument("--ack-from", type=int, default=None)
    parser.add_argument("--ack-to", type=int, default=None)
    parser.add_argument("--data-on-reset", action="store_true")
    parser.add_argument("--fragment-size", type=int, default=2048)
    parser.add_argument("--event-qualifier", type=int, choices=(17, 28), default=17)
    parser.add_argument("--bi-event-variation", type=int, choices=(1, 2), default=2)
    parser.add_argument("--float-ai", action="store_true")
    parser.add_argument("--no-restart", action="store_true")
    parser.add_argument("--select-timeout-ms", type=int, default=5000)
    args = parser.parse_args()

    outstation = Outstation(args)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(4)
    print("READY %d" % listener.getsockname()[1], flush=True)

    stdin_open = True
    while True:
        watched = [listener] + ([sys.stdin] if stdin_open else [])
        if outstation.conn is not None:
            watched.append(outstation.conn)
        ready, _, _ = select.select(watched, [], [], 1.0)
        # What the master already sent is taken before a command, so that a
        # command never overtakes the confirm of the response before it.
        if outstation.conn is not None and outstation.conn in ready:
            for fragment in outstation.receive_fragments():
                outstation.on_fragment(fragment)
        if listener in ready:
            conn, _ = listener.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            outstation.drop()
            outstation.conn = conn
            print("CONNECTED", flush=True)
        if sys.stdin in ready:
            line = sys.stdin.readline()
            if not line:
                stdin_open = False
            else:
                outstation.command(line)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
