#!/usr/bin/python3
"""A Modbus TCP server on one loopback address, for the device searches.

  modbus_ident_server.py --host 127.0.0.2 --port PORT|0 [--vendor V --product P --revision R]

Holding registers answer reads. With --vendor (and optionally --product and
--revision) it also answers Read Device Identification (function 43, MEI 14)
with those objects; without, those objects are empty. Prints "READY <port>"
once it serves.
"""
import argparse
import asyncio
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.device import ModbusDeviceIdentification
from pymodbus.server.async_io import ModbusTcpServer
from pymodbus.transaction import ModbusSocketFramer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--vendor")
    parser.add_argument("--product")
    parser.add_argument("--revision")
    args = parser.parse_args()
    logging.disable(logging.CRITICAL)
    asyncio.run(run(args))


async def run(args):
    identity = None
    if args.vendor:
        identity = ModbusDeviceIdentification(info_name={
            "VendorName": args.vendor,
            "ProductCode": args.product or "",
            "MajorMinorRevision": args.revision or "",
        })
    block = ModbusSequentialDataBlock(0, [7] * 100)
    slave = ModbusSlaveContext(hr=block, ir=block, co=block, di=block, zero_mode=True)
    context = ModbusServerContext(slaves=slave, single=True)
    server = ModbusTcpServer(context, framer=ModbusSocketFramer, identity=identity, address=(args.host, args.port),
                             allow_reuse_address=True)
    serving = asyncio.ensure_future(server.serve_forever())
    while server.server is None:
        await asyncio.sleep(0.01)
    port = server.server.sockets[0].getsockname()[1]
    sys.stdout.write(f"READY {port}\n")
    sys.stdout.flush()
    await serving


if __name__ == "__main__":
    main()
