#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace arvane::drivers {

using ModbusBytes = std::vector<std::uint8_t>;

struct MbapFrame {
    bool ok = false;
    std::string error;
    std::uint16_t transactionId = 0;
    std::uint8_t unitId = 0;
    ModbusBytes pdu;
};

struct RtuFrame {
    bool ok = false;
    std::string error;
    std::uint8_t unitId = 0;
    ModbusBytes pdu;
};

struct PduResult {
    bool ok = false;
    bool isException = false;
    std::uint8_t exceptionCode = 0;
    std::string error;
    std::vector<std::uint16_t> registers;
    std::vector<bool> bits;
};

void appendUint16BigEndian(ModbusBytes& bytes, std::uint16_t value);
ModbusBytes buildReadRequest(std::uint8_t functionCode, std::uint16_t start, std::uint16_t quantity);
// The same PDU written over `out`, whose storage is reused.
void buildReadRequestInto(ModbusBytes& out, std::uint8_t functionCode, std::uint16_t start, std::uint16_t quantity);
ModbusBytes buildWriteSingleCoilRequest(std::uint16_t address, bool on);
ModbusBytes buildWriteSingleRegisterRequest(std::uint16_t address, std::uint16_t value);
ModbusBytes buildWriteMultipleRegistersRequest(std::uint16_t start, const std::vector<std::uint16_t>& registers);
ModbusBytes buildMbapFrame(std::uint16_t transactionId, std::uint8_t unitId, const ModbusBytes& pdu);
void buildMbapFrameInto(ModbusBytes& out, std::uint16_t transactionId, std::uint8_t unitId, const ModbusBytes& pdu);
ModbusBytes buildRtuFrame(std::uint8_t unitId, const ModbusBytes& pdu);
std::uint16_t crc16Modbus(const std::uint8_t* data, std::size_t size);
inline std::uint16_t crc16Modbus(const ModbusBytes& bytes) { return crc16Modbus(bytes.data(), bytes.size()); }

MbapFrame parseMbapFrame(const ModbusBytes& bytes);
MbapFrame checkMbapTransaction(const ModbusBytes& bytes, std::uint16_t expectedTransactionId);
// The same checks without copying the PDU out: the error text, empty when the
// frame is accepted (its PDU then starts at byte 7).
std::string mbapTransactionError(const ModbusBytes& bytes, std::uint16_t expectedTransactionId);
RtuFrame parseRtuFrame(const ModbusBytes& bytes);
// Length of the RTU reply that begins with these bytes, or 0 while too few
// bytes have arrived to tell. Unknown function codes answer with the bytes
// already there, so that the parser reports them.
std::size_t expectedRtuReplyLength(const ModbusBytes& bytesSoFar);

std::string modbusExceptionText(std::uint8_t code);
// True when the PDU is an error or exception (result filled in); false when its
// function code matches and the caller goes on.
bool checkFunctionCode(std::uint8_t expectedFunctionCode, const ModbusBytes& pdu, PduResult& result);
PduResult parseRegisterResponse(std::uint8_t functionCode, const ModbusBytes& pdu, std::size_t expectedCount);
// The same checks, appending the registers to `out` (result.registers stays
// empty), so that a batch keeps every block's registers in one buffer.
PduResult appendRegisterResponse(std::uint8_t functionCode, const ModbusBytes& pdu, std::size_t expectedCount,
                                 std::vector<std::uint16_t>& out);
PduResult parseBitResponse(std::uint8_t functionCode, const ModbusBytes& pdu, std::size_t expectedCount);
PduResult parseWriteSingleCoilEcho(const ModbusBytes& pdu);
PduResult parseWriteSingleRegisterEcho(const ModbusBytes& pdu);
PduResult parseWriteMultipleRegistersEcho(const ModbusBytes& pdu);

}  // namespace arvane::drivers
