#!/usr/bin/python3
"""Modbus TCP or RTU server for the driver tests, on pymodbus.

Values are placed from a JSON layout file so that the tests know what each
address holds, encoded here with Python's struct module. An entry
{"area": "hr", "offset": N, "unmapped": K} leaves the K addresses from N out
of the device's map, as real devices have gaps: any request that touches one
of them answers "Illegal data address". Every request the
server validates is appended to the request log as "<fc> <address> <count>",
and every write as "set <fc> <address> <v1,v2,...>".

  modbus_server.py --tcp PORT|0 --layout FILE --log FILE [--commands]
  modbus_server.py --rtu DEVICE --layout FILE --log FILE [--commands]
  modbus_server.py --tcp PORT|0 --layout FILE --log FILE --trickle SECONDS

Prints "READY <port>" (TCP) or "READY" (RTU) once it serves. With --commands it
also reads layout entries, one JSON object per line, from stdin while it
serves, stores each as the layout would (without logging a write), and prints
"SET <n>" once the n-th has been stored; so a test can change what the device
holds while a client polls it.

With --trickle the TCP server answers every request correctly but sends the
reply one byte at a time, SECONDS apart, the way a failing line or a hostile
peer might. When the client hangs up in the middle of a reply it logs
"hangup <fc> <seconds since the request>"; a reply sent whole logs
"sent <fc> <seconds>".
"""
import argparse
import asyncio
import json
import logging
import struct
import socket
import sys
import threading
import time

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server import StartAsyncSerialServer, StartAsyncTcpServer
from pymodbus.transaction import ModbusRtuFramer, ModbusSocketFramer

SIZE = 60000  # addresses from here on answer "Illegal data address"
FORMATS = {
    "int16": ">h", "uint16": ">H", "int32": ">i", "uint32": ">I", "float32": ">f",
    "int64": ">q", "uint64": ">Q", "float64": ">d",
}


def words_of(entry):
    raw = struct.pack(FORMATS[entry["type"]], entry["value"])
    words = [raw[i:i + 2] for i in range(0, len(raw), 2)]
    if entry.get("wordOrder", "big") == "little":
        words.reverse()
    if entry.get("byteOrder", "big") == "little":
        words = [w[::-1] for w in words]
    return [int.from_bytes(w, "big") for w in words]


AREA_OF_FUNCTION = {1: "co", 5: "co", 15: "co", 2: "di", 3: "hr", 6: "hr", 16: "hr", 23: "hr", 4: "ir"}


class LoggingContext(ModbusSlaveContext):
    def __init__(self, log_path, unmapped=None, **kwargs):
        super().__init__(**kwargs)
        self._log = open(log_path, "a", buffering=1)
        self._unmapped = unmapped or {}

    def validate(self, fc_as_hex, address, count=1):
        self._log.write(f"{fc_as_hex} {address} {count}\n")
        holes = self._unmapped.get(AREA_OF_FUNCTION.get(fc_as_hex), set())
        if any(a in holes for a in range(address, address + count)):
            return False
        return super().validate(fc_as_hex, address, count)

    def setValues(self, fc_as_hex, address, values):
        shown = ",".join(str(int(v)) for v in values)
        self._log.write(f"set {fc_as_hex} {address} {shown}\n")
        super().setValues(fc_as_hex, address, values)


def cells_of(entry):
    """The values an entry puts from its offset on."""
    if entry["area"] in ("co", "di"):
        return [bool(entry["value"])]
    return words_of(entry)


def build_context(layout_path, log_path):
    blocks = {area: [0] * SIZE for area in ("hr", "ir", "co", "di")}
    with open(layout_path) as f:
        layout = json.load(f)
    unmapped = {}
    for entry in layout:
        if "unmapped" in entry:
            unmapped.setdefault(entry["area"], set()).update(
                range(entry["offset"], entry["offset"] + entry["unmapped"]))
            continue
        for i, cell in enumerate(cells_of(entry)):
            blocks[entry["area"]][entry["offset"] + i] = cell
    slave = LoggingContext(
        log_path,
        unmapped,
        di=ModbusSequentialDataBlock(0, blocks["di"]),
        co=ModbusSequentialDataBlock(0, blocks["co"]),
        hr=ModbusSequentialDataBlock(0, blocks["hr"]),
        ir=ModbusSequentialDataBlock(0, blocks["ir"]),
        zero_mode=True,
    )
    return ModbusServerContext(slaves=slave, single=True), slave


STORE_KEYS = {"hr": "h", "ir": "i", "co": "c", "di": "d"}


def follow_commands(loop, slave):
    """Applies the entries read from stdin on the server's loop, in order."""
    count = 0

    def apply(entry, n):
        # The data block itself: its addresses are the zero-based offsets.
        slave.store[STORE_KEYS[entry["area"]]].setValues(entry["offset"], cells_of(entry))
        print(f"SET {n}", flush=True)

    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        count += 1
        loop.call_soon_threadsafe(apply, json.loads(line), count)


def start_commands(slave):
    loop = asyncio.get_running_loop()
    threading.Thread(target=follow_commands, args=(loop, slave), daemon=True).start()


async def serve_tcp(context, port, on_start):
    # A port another socket holds would leave the server waiting for ever
    # without a word; say so and end, so the caller can try again.
    if port:
        probe = socket.socket()
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", port))
        except OSError as e:
            print(f"BUSY {port} {e}", flush=True)
            sys.exit(2)
        finally:
            probe.close()
    server = await StartAsyncTcpServer(context=context, address=("127.0.0.1", port),
                                       framer=ModbusSocketFramer, allow_reuse_address=True,
                                       defer_start=True)
    task = asyncio.create_task(server.serve_forever())
    await server.serving
    on_start()
    bound = server.server.sockets[0].getsockname()[1]
    print(f"READY {bound}", flush=True)
    await task


async def serve_rtu(context, device, on_start):
    server = await StartAsyncSerialServer(context=context, port=device, framer=ModbusRtuFramer,
                                          baudrate=19200, timeout=0.005, defer_start=True)
    await server.start()
    on_start()
    print("READY", flush=True)
    await server.serve_forever()


def answer(slave, pdu):
    """The reply PDU to one request PDU, from and into the data blocks."""
    fc = pdu[0]
    if fc in (1, 2, 3, 4) and len(pdu) == 5:
        address, count = struct.unpack(">HH", pdu[1:5])
        if not slave.validate(fc, address, count):
            return bytes([fc | 0x80, 2])
        values = slave.getValues(fc, address, count)
        if fc in (3, 4):
            return bytes([fc, 2 * count]) + b"".join(struct.pack(">H", v) for v in values)
        packed = bytearray((count + 7) // 8)
        for i, bit in enumerate(values):
            if bit:
                packed[i // 8] |= 1 << (i % 8)
        return bytes([fc, len(packed)]) + bytes(packed)
    if fc in (5, 6) and len(pdu) == 5:
        address, value = struct.unpack(">HH", pdu[1:5])
        if not slave.validate(fc, address, 1):
            return bytes([fc | 0x80, 2])
        slave.setValues(fc, address, [value == 0xFF00] if fc == 5 else [value])
        return pdu
    if fc == 16 and len(pdu) >= 6:
        address, count = struct.unpack(">HH", pdu[1:5])
        words = [struct.unpack(">H", pdu[6 + 2 * i:8 + 2 * i])[0] for i in range(count)]
        if len(words) != count or not slave.validate(fc, address, count):
            return bytes([fc | 0x80, 2])
        slave.setValues(fc, address, words)
        return pdu[:5]
    return bytes([fc | 0x80, 1])


async def trickle(reader, writer, frame, interval):
    """Sends frame a byte at a time; True when the client hung up first."""
    try:
        for i, byte in enumerate(frame):
            writer.write(bytes([byte]))
            await writer.drain()
            if i + 1 == len(frame):
                break
            try:
                data = await asyncio.wait_for(reader.read(1), interval)
            except asyncio.TimeoutError:
                continue
            if not data:
                return True
    except ConnectionError:
        return True
    return False


async def serve_trickle(slave, port, interval, log_path):
    log = open(log_path, "a", buffering=1)

    async def handle(reader, writer):
        try:
            while True:
                tid, _, length, unit = struct.unpack(">HHHB", await reader.readexactly(7))
                pdu = await reader.readexactly(length - 1)
                started = time.monotonic()
                reply = answer(slave, pdu)
                frame = struct.pack(">HHHB", tid, 0, len(reply) + 1, unit) + reply
                hung_up = await trickle(reader, writer, frame, interval)
                log.write(f"{'hangup' if hung_up else 'sent'} {pdu[0]} {time.monotonic() - started:.3f}\n")
                if hung_up:
                    break
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", port, reuse_address=True)
    print(f"READY {server.sockets[0].getsockname()[1]}", flush=True)
    async with server:
        await server.serve_forever()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tcp", type=int)
    parser.add_argument("--rtu")
    parser.add_argument("--layout", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--commands", action="store_true")
    parser.add_argument("--trickle", type=float)
    args = parser.parse_args()
    logging.basicConfig(level=logging.CRITICAL, stream=sys.stderr)
    context, slave = build_context(args.layout, args.log)
    on_start = (lambda: start_commands(slave)) if args.commands else (lambda: None)
    if args.trickle:
        asyncio.run(serve_trickle(slave, args.tcp or 0, args.trickle, args.log))
    elif args.rtu:
        asyncio.run(serve_rtu(context, args.rtu, on_start))
    else:
        asyncio.run(serve_tcp(context, args.tcp or 0, on_start))


if __name__ == "__main__":
    main()
