/*
 * Builds Modbus request PDUs, wraps them for TCP (MBAP header) or RTU (unit id and CRC), and turns
 * received bytes back into registers, bits or an error text. A reply passes two stages: the frame
 * check strips the transport's header or CRC, then a response parser checks the function code and
 * lengths of the PDU that remains. Failures are reported in the returned result or string, not
 * thrown by these checks. The functions keep no state between calls, so the caller must supply the
 * transaction id, function code and item count it used in the request.
 */
#include "drivers/modbus/ModbusFrames.h"

#include <fmt/format.h>

namespace arvane::drivers {

namespace {

// Does no bounds check: the caller must already know that at + 1 lies inside the buffer. The bytes
// 0x01 0x2C give 300.
std::uint16_t readUint16BigEndian(const ModbusBytes& bytes, std::size_t at) {
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// Shared by the three write replies. Success means that the function code matched and at least
// five bytes arrived; the echoed address and value are not compared with the request.
PduResult parseWriteEcho(std::uint8_t functionCode, const ModbusBytes& pdu, const char* shortText) {
    PduResult result;
    if (checkFunctionCode(functionCode, pdu, result)) return result;
    if (pdu.size() < 5) {
        result.error = shortText;
        return result;
    }
    result.ok = true;
    return result;
}

}  // namespace

void appendUint16BigEndian(ModbusBytes& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

ModbusBytes buildReadRequest(std::uint8_t functionCode, std::uint16_t start, std::uint16_t quantity) {
    ModbusBytes pdu;
    buildReadRequestInto(pdu, functionCode, start, quantity);
    return pdu;
}

void buildReadRequestInto(ModbusBytes& out, std::uint8_t functionCode, std::uint16_t start, std::uint16_t quantity) {
    // Clearing keeps the vector's capacity, so a buffer reused for every request soon stops
    // allocating.
    out.clear();
    out.push_back(functionCode);
    appendUint16BigEndian(out, start);
    appendUint16BigEndian(out, quantity);
}

ModbusBytes buildWriteSingleCoilRequest(std::uint16_t address, bool on) {
    ModbusBytes pdu{0x05};
    appendUint16BigEndian(pdu, address);
    // A coil value takes two bytes on the wire: 0xFF00 for on and 0x0000 for off.
    pdu.push_back(on ? 0xFF : 0x00);
    pdu.push_back(0x00);
    return pdu;
}

ModbusBytes buildWriteSingleRegisterRequest(std::uint16_t address, std::uint16_t value) {
    ModbusBytes pdu{0x06};
    appendUint16BigEndian(pdu, address);
    appendUint16BigEndian(pdu, value);
    return pdu;
}

ModbusBytes buildWriteMultipleRegistersRequest(std::uint16_t start, const std::vector<std::uint16_t>& registers) {
    ModbusBytes pdu{0x10};
    appendUint16BigEndian(pdu, start);
    appendUint16BigEndian(pdu, static_cast<std::uint16_t>(registers.size()));
    // The byte count has a single byte, so the caller must pass no more than 127 registers; three
    // registers give a count of 6.
    pdu.push_back(static_cast<std::uint8_t>(registers.size() * 2));
    for (auto r : registers) appendUint16BigEndian(pdu, r);
    return pdu;
}

ModbusBytes buildMbapFrame(std::uint16_t transactionId, std::uint8_t unitId, const ModbusBytes& pdu) {
    ModbusBytes frame;
    buildMbapFrameInto(frame, transactionId, unitId, pdu);
    return frame;
}

// The PDU must not be the same vector as the output, because the output is cleared before the PDU
// is copied.
void buildMbapFrameInto(ModbusBytes& out, std::uint16_t transactionId, std::uint8_t unitId, const ModbusBytes& pdu) {
    out.clear();
    out.reserve(7 + pdu.size());
    appendUint16BigEndian(out, transactionId);
    appendUint16BigEndian(out, 0);
    // The length field counts the unit id as well as the PDU. A five-byte read request gives
    // length 6 in a frame of 12 bytes.
    appendUint16BigEndian(out, static_cast<std::uint16_t>(pdu.size() + 1));
    out.push_back(unitId);
    out.insert(out.end(), pdu.begin(), pdu.end());
}

ModbusBytes buildRtuFrame(std::uint8_t unitId, const ModbusBytes& pdu) {
    ModbusBytes frame;
    frame.reserve(pdu.size() + 3);
    frame.push_back(unitId);
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    // The CRC covers the unit id and the PDU, so it has to be computed before its own two bytes
    // are appended.
    const auto crc = crc16Modbus(frame);
    // The CRC goes out low byte first, unlike the big-endian fields inside the PDU; parseRtuFrame
    // reads it back in the same order.
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

std::uint16_t crc16Modbus(const std::uint8_t* data, std::size_t size) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            // Works through each byte from its lowest bit, which is why the register shifts right
            // and uses the reflected polynomial 0xA001.
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
        }
    }
    return crc;
}

namespace {

// Returns an empty string when the header is consistent. The size test comes first because the
// field reads after it rely on seven bytes being there.
std::string mbapFrameError(const ModbusBytes& bytes) {
    if (bytes.size() < 7) return "MBAP frame too short (need at least 7 bytes for header)";
    const auto protocolId = readUint16BigEndian(bytes, 2);
    if (protocolId != 0) return fmt::format("Unexpected MBAP protocol id {} (expected 0)", protocolId);
    const auto length = readUint16BigEndian(bytes, 4);
    // The length includes the unit id, so this range admits a PDU of 1 to 253 bytes.
    if (length < 2 || length > 254) return fmt::format("MBAP length field {} is outside {}..{}", length, 2, 254);
    // The six bytes up to and including the length field are not counted by it. The sizes must
    // agree exactly, so trailing bytes are rejected just like missing ones.
    if (6u + length != bytes.size())
        return fmt::format("MBAP length field disagrees with frame size ({} bytes, length {})", bytes.size(), length);
    return {};
}

}  // namespace

MbapFrame parseMbapFrame(const ModbusBytes& bytes) {
    MbapFrame frame;
    frame.error = mbapFrameError(bytes);
    if (!frame.error.empty()) return frame;
    frame.ok = true;
    frame.transactionId = readUint16BigEndian(bytes, 0);
    frame.unitId = bytes[6];
    frame.pdu.assign(bytes.begin() + 7, bytes.end());
    return frame;
}

MbapFrame checkMbapTransaction(const ModbusBytes& bytes, std::uint16_t expectedTransactionId) {
    auto frame = parseMbapFrame(bytes);
    if (frame.ok && frame.transactionId != expectedTransactionId) {
        // Only ok and error change here; the unit id and PDU of the mismatched frame stay filled
        // in, so callers must test ok before using them.
        frame.ok = false;
        frame.error = fmt::format("MBAP transaction id mismatch: got {}, expected {}", frame.transactionId,
                                  expectedTransactionId);
    }
    return frame;
}

// Applies the same checks as checkMbapTransaction without copying the PDU out of the frame. An
// empty result means the frame was accepted.
std::string mbapTransactionError(const ModbusBytes& bytes, std::uint16_t expectedTransactionId) {
    auto error = mbapFrameError(bytes);
    if (!error.empty()) return error;
    const auto transactionId = readUint16BigEndian(bytes, 0);
    if (transactionId != expectedTransactionId)
        return fmt::format("MBAP transaction id mismatch: got {}, expected {}", transactionId, expectedTransactionId);
    return {};
}

RtuFrame parseRtuFrame(const ModbusBytes& bytes) {
    RtuFrame frame;
    // The shortest frame accepted has four bytes: unit id, function code and the two CRC bytes.
    if (bytes.size() <= 3) {
        frame.error = "RTU frame too short";
        return frame;
    }
    const auto n = bytes.size();
    const std::uint16_t received = static_cast<std::uint16_t>(bytes[n - 2] | (bytes[n - 1] << 8));
    const std::uint16_t computed = crc16Modbus(bytes.data(), n - 2);
    if (received != computed) {
        frame.error = fmt::format("RTU CRC mismatch (received 0x{:04X}, computed 0x{:04X})", received, computed);
        return frame;
    }
    frame.ok = true;
    frame.unitId = bytes[0];
    frame.pdu.assign(bytes.begin() + 1, bytes.end() - 2);
    return frame;
}

// Tells a reader how many bytes the whole reply will have, judged from those received so far. Zero
// means that too few have arrived to know.
std::size_t expectedRtuReplyLength(const ModbusBytes& bytesSoFar) {
    if (bytesSoFar.size() < 2) return 0;
    const std::uint8_t code = bytesSoFar[1];
    // Has to come before the switch, since an exception code such as 0x83 matches none of its
    // cases.
    if (code & 0x80) return 5;  // unit, code, exception code, CRC
    switch (code) {
        case 0x01:
        case 0x02:
        case 0x03:
        case 0x04:
            if (bytesSoFar.size() < 3) return 0;
            // Unit id, function code and byte count, then the data and the CRC. Two registers
            // carry a byte count of 4, so the reply is 9 bytes long.
            return 3u + bytesSoFar[2] + 2u;
        case 0x05:
        case 0x06:
        // Write replies have a fixed size: unit id, function code, two 16-bit fields and the CRC.
        case 0x10: return 8;
        // The length of an unknown function cannot be derived, so whatever has arrived counts as
        // the full reply.
        default: return bytesSoFar.size();
    }
}

std::string modbusExceptionText(std::uint8_t code) {
    switch (code) {
        case 1: return "Illegal function";
        case 2: return "Illegal data address";
        case 3: return "Illegal data value";
        case 4: return "Slave device failure";
        case 5: return "Acknowledge";
        case 6: return "Slave device busy";
        case 8: return "Memory parity error";
        case 10: return "Gateway path unavailable";
        case 11: return "Gateway target device failed to respond";
        default: return fmt::format("Unknown exception {}", code);
    }
}

// True means parsing must stop, with result.error saying why; false means the function code is the
// expected one and the caller may go on to the data.
bool checkFunctionCode(std::uint8_t expectedFunctionCode, const ModbusBytes& pdu, PduResult& result) {
    if (pdu.empty()) {
        result.error = "Empty PDU";
        return true;
    }
    // A device refuses a request by returning its function code with the high bit set, so 0x03
    // comes back as 0x83. An exception to some other function falls through to the unexpected-code
    // error below.
    if (pdu[0] == (expectedFunctionCode | 0x80)) {
        if (pdu.size() < 2) {
            result.error = "Exception frame missing exception code";
            return true;
        }
        result.isException = true;
        result.exceptionCode = pdu[1];
        result.error = modbusExceptionText(pdu[1]);
        return true;
    }
    if (pdu[0] == expectedFunctionCode) return false;
    result.error = fmt::format("Unexpected function code 0x{:02X} (expected 0x{:02X})", pdu[0], expectedFunctionCode);
    return true;
}

namespace {

// The function code and byte-count header every read response shares. True
// with result.error set when the frame cannot be used.
bool checkReadResponseHeader(std::uint8_t functionCode, const ModbusBytes& pdu, std::size_t expectedBytes,
                             std::size_t expectedCount, const char* unit, PduResult& result) {
    if (checkFunctionCode(functionCode, pdu, result)) return true;
    if (pdu.size() < 2) {
        result.error = "Short frame: missing byte count";
        return true;
    }
    const std::size_t byteCount = pdu[1];
    // An exact match is required, so a reply holding more or fewer items than requested is refused
    // rather than partly used.
    if (byteCount != expectedBytes) {
        result.error =
            fmt::format("Byte count {} does not match expected {} count {}", byteCount, unit, expectedCount);
        return true;
    }
    // The two extra bytes are the function code and the byte count. This check is what lets the
    // register parsers index the data without further bounds checks.
    if (pdu.size() < byteCount + 2) {
        result.error = "Short frame: byte count exceeds available data";
        return true;
    }
    return false;
}

}  // namespace

PduResult parseRegisterResponse(std::uint8_t functionCode, const ModbusBytes& pdu, std::size_t expectedCount) {
    PduResult result;
    if (checkReadResponseHeader(functionCode, pdu, 2 * expectedCount, expectedCount, "register", result)) return result;
    result.registers.reserve(expectedCount);
    for (std::size_t i = 0; i < expectedCount; ++i) result.registers.push_back(readUint16BigEndian(pdu, 2 + 2 * i));
    result.ok = true;
    return result;
}

// Adds the registers after those already in the output, so several replies can share one buffer.
// The header is checked before anything is appended, so a refused reply leaves the output as it
// was.
PduResult appendRegisterResponse(std::uint8_t functionCode, const ModbusBytes& pdu, std::size_t expectedCount,
                                 std::vector<std::uint16_t>& out) {
    PduResult result;
    if (checkReadResponseHeader(functionCode, pdu, 2 * expectedCount, expectedCount, "register", result)) return result;
    for (std::size_t i = 0; i < expectedCount; ++i) out.push_back(readUint16BigEndian(pdu, 2 + 2 * i));
    result.ok = true;
    return result;
}

PduResult parseBitResponse(std::uint8_t functionCode, const ModbusBytes& pdu, std::size_t expectedCount) {
    PduResult result;
    // Rounds up to whole bytes: 10 bits need 2 bytes.
    const std::size_t expectedBytes = (expectedCount + 7) / 8;
    if (checkReadResponseHeader(functionCode, pdu, expectedBytes, expectedCount, "bit", result)) return result;
    result.bits.reserve(expectedCount);
    for (std::size_t i = 0; i < expectedCount; ++i) {
        const std::size_t at = 2 + i / 8;
        if (at >= pdu.size()) {
            result.bits.clear();
            result.error = "Short frame: not enough bits for expected count";
            return result;
        }
        // Bits are packed from the lowest bit of each byte upwards. Item 9 is bit 1 of the second
        // data byte, which is pdu[3].
        result.bits.push_back(((pdu[at] >> (i % 8)) & 1) != 0);
    }
    result.ok = true;
    return result;
}

PduResult parseWriteSingleCoilEcho(const ModbusBytes& pdu) {
    return parseWriteEcho(0x05, pdu, "Short frame for write-single-coil echo");
}

PduResult parseWriteSingleRegisterEcho(const ModbusBytes& pdu) {
    return parseWriteEcho(0x06, pdu, "Short frame for write-single-register echo");
}

PduResult parseWriteMultipleRegistersEcho(const ModbusBytes& pdu) {
    return parseWriteEcho(0x10, pdu, "Short frame for write-multiple-registers echo");
}

}  // namespace arvane::drivers
