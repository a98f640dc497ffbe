#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/TagValue.h"
#include "drivers/s7/S7Address.h"

namespace arvane::drivers {

using S7Bytes = std::vector<std::uint8_t>;

struct CotpConnectionConfirm {
    bool ok = false;
    bool disconnectRequest = false;
    std::string error;
};

struct S7AckDataHeader {
    bool ok = false;
    std::string error;
    std::uint16_t pduReference = 0;
    std::uint16_t parameterLength = 0;
    std::uint16_t dataLength = 0;
    std::uint8_t errorClass = 0;
    std::uint8_t errorCode = 0;
};

struct S7ReadItem {
    S7Area area = S7Area::DB;
    std::int32_t dbNumber = 0;
    std::int32_t byteOffset = 0;
    std::int32_t bit = 0;
    bool isBit = false;
    std::uint32_t byteCount = 0;
};

struct S7WriteItem : S7ReadItem {
    S7Bytes data;
};

struct SetupCommunicationResponse {
    bool ok = false;
    std::string error;
    std::uint16_t pduSize = 0;
};

struct ReadVarItemResult {
    bool ok = false;
    std::uint8_t returnCode = 0;
    S7Bytes data;
};

struct ReadVarResponse {
    bool ok = false;
    std::string error;
    std::vector<ReadVarItemResult> items;
};

struct WriteVarResponse {
    bool ok = false;
    std::string error;
    S7Bytes returnCodes;
};

// The stateless S7 codec: TPKT/COTP framing, S7 job and Ack-Data PDUs, and the
// value bytes of S7 variables. Builders cannot fail; parsers never throw and
// report a refusal through their error text.
namespace S7Protocol {

void appendBigEndian16(S7Bytes& buffer, std::uint32_t value);

S7Bytes buildCotpConnectionRequest(std::int32_t rack, std::int32_t slot);
CotpConnectionConfirm parseCotpConnectionConfirm(const S7Bytes& frame);
S7Bytes wrapCotpData(const S7Bytes& pdu);
// The S7 PDU inside a Data TPDU; on failure error is replaced by the reason.
std::optional<S7Bytes> unwrapCotpData(const S7Bytes& frame, std::string& error);

std::uint8_t areaCode(S7Area area);
S7Bytes buildJobPdu(std::uint16_t pduReference, const S7Bytes& parameter, const S7Bytes& data);
S7Bytes buildSetupCommunication(std::uint16_t pduReference, std::uint16_t pduSize);
S7Bytes buildVarItemSpec(const S7ReadItem& item);
S7Bytes buildReadVarRequest(std::uint16_t pduReference, const std::vector<S7ReadItem>& items);
S7Bytes buildWriteVarRequest(std::uint16_t pduReference, const std::vector<S7WriteItem>& items);

S7AckDataHeader parseAckDataHeader(const S7Bytes& pdu);
SetupCommunicationResponse parseSetupCommunicationResponse(const S7Bytes& pdu);
ReadVarResponse parseReadVarResponse(const S7Bytes& pdu, std::size_t expectedCount);
WriteVarResponse parseWriteVarResponse(const S7Bytes& pdu, std::size_t expectedCount);
std::string s7ReturnCodeText(std::uint8_t code);

// Missing bytes give the boolean false.
core::TagValue decodeS7Value(S7DataType type, const S7Bytes& data);
// Logs and returns false for a value the type cannot hold exactly.
bool encodeS7Value(S7DataType type, const core::TagValue& value, S7Bytes& out);

}  // namespace S7Protocol

}  // namespace arvane::drivers
