#include "drivers/s7/S7Protocol.h"

#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace arvane::drivers::S7Protocol {

namespace {

constexpr std::uint8_t kTpktVersion = 0x03;
constexpr std::uint8_t kCotpData = 0xF0;
constexpr std::uint8_t kCotpConnectionConfirm = 0xD0;
constexpr std::uint8_t kCotpDisconnectRequest = 0x80;
constexpr std::uint8_t kProtocolId = 0x32;
constexpr std::uint8_t kFunctionSetup = 0xF0;
constexpr std::uint8_t kFunctionRead = 0x04;
constexpr std::uint8_t kFunctionWrite = 0x05;

std::uint16_t be16(const S7Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// The checks both COTP parsers share; empty when the TPKT envelope holds.
std::string checkTpkt(const S7Bytes& frame) {
    if (frame[0] != kTpktVersion) return "Invalid TPKT version";
    const std::size_t length = be16(frame, 2);
    if (length != frame.size()) return "TPKT length field does not match frame size";
    return {};
}

// The checks of an Ack-Data reply that every service parser runs first.
std::string serviceHeaderError(const S7AckDataHeader& header, const S7Bytes& pdu, const char* service,
                               std::uint16_t minParameterLength, std::uint8_t function) {
    if (!header.ok) return header.error;
    if (header.errorClass != 0 || header.errorCode != 0)
        return fmt::format("{} failed{} (errorClass={}, errorCode={})", service,
                           function == kFunctionSetup ? "" : " at PDU level", header.errorClass, header.errorCode);
    if (header.parameterLength < minParameterLength) return fmt::format("{} parameter section too short", service);
    if (pdu[12] != function) return fmt::format("Unexpected function code in {} response", service);
    return {};
}

}  // namespace

void appendBigEndian16(S7Bytes& buffer, std::uint32_t value) {
    buffer.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
    buffer.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

S7Bytes buildCotpConnectionRequest(std::int32_t rack, std::int32_t slot) {
    const S7Bytes cotp{0xE0, 0x00, 0x00, 0x00, 0x01, 0x00, 0xC0, 0x01, 0x0A, 0xC1, 0x02, 0x01, 0x00, 0xC2, 0x02, 0x01,
                       static_cast<std::uint8_t>((rack * 32 + slot) & 0xFF)};
    const auto indicator = static_cast<std::uint8_t>(cotp.size());
    S7Bytes frame{kTpktVersion, 0x00};
    appendBigEndian16(frame, indicator + 5u);
    frame.push_back(indicator);
    frame.insert(frame.end(), cotp.begin(), cotp.end());
    return frame;
}

CotpConnectionConfirm parseCotpConnectionConfirm(const S7Bytes& frame) {
    CotpConnectionConfirm result;
    if (frame.size() < 6) {
        result.error = "Frame too short for a COTP connection response";
        return result;
    }
    result.error = checkTpkt(frame);
    if (!result.error.empty()) return result;
    if (be16(frame, 2) < frame[4] + 5u) {
        result.error = "COTP length indicator exceeds frame size";
    } else if (frame[5] == kCotpDisconnectRequest) {
        result.disconnectRequest = true;
        result.error = "Connection rejected by peer (Disconnect Request)";
    } else if (frame[5] == kCotpConnectionConfirm) {
        result.ok = true;
    } else {
        result.error = "Expected COTP Connection Confirm (0xD0)";
    }
    return result;
}

S7Bytes wrapCotpData(const S7Bytes& pdu) {
    S7Bytes frame{kTpktVersion, 0x00};
    frame.reserve(pdu.size() + 7);
    appendBigEndian16(frame, static_cast<std::uint32_t>(pdu.size() + 7));
    frame.push_back(0x02);
    frame.push_back(kCotpData);
    frame.push_back(0x80);
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    return frame;
}

std::optional<S7Bytes> unwrapCotpData(const S7Bytes& frame, std::string& error) {
    if (frame.size() < 7) {
        error = "Frame too short for TPKT+COTP DT header";
        return std::nullopt;
    }
    if (auto text = checkTpkt(frame); !text.empty()) {
        error = std::move(text);
        return std::nullopt;
    }
    const std::size_t indicator = frame[4];
    if (indicator < 2) {
        error = "COTP DT header too short";
        return std::nullopt;
    }
    if (be16(frame, 2) < indicator + 5) {
        error = "COTP length indicator exceeds frame size";
        return std::nullopt;
    }
    if (frame[5] != kCotpData) {
        error = "Expected COTP Data TPDU (0xF0)";
        return std::nullopt;
    }
    return S7Bytes(frame.begin() + static_cast<std::ptrdiff_t>(5 + indicator), frame.end());
}

std::uint8_t areaCode(S7Area area) {
    switch (area) {
        case S7Area::DB: return 0x84;
        case S7Area::M: return 0x83;
        case S7Area::I: return 0x81;
        case S7Area::Q: return 0x82;
    }
    return 0x00;
}

S7Bytes buildJobPdu(std::uint16_t pduReference, const S7Bytes& parameter, const S7Bytes& data) {
    S7Bytes pdu{kProtocolId, 0x01, 0x00, 0x00};
    pdu.reserve(10 + parameter.size() + data.size());
    appendBigEndian16(pdu, pduReference);
    appendBigEndian16(pdu, static_cast<std::uint32_t>(parameter.size()));
    appendBigEndian16(pdu, static_cast<std::uint32_t>(data.size()));
    pdu.insert(pdu.end(), parameter.begin(), parameter.end());
    pdu.insert(pdu.end(), data.begin(), data.end());
    return pdu;
}

S7Bytes buildSetupCommunication(std::uint16_t pduReference, std::uint16_t pduSize) {
    S7Bytes parameter{kFunctionSetup, 0x00, 0x00, 0x01, 0x00, 0x01};
    appendBigEndian16(parameter, pduSize);
    return buildJobPdu(pduReference, parameter, {});
}

S7Bytes buildVarItemSpec(const S7ReadItem& item) {
    S7Bytes bytes{0x12, 0x0A, 0x10, static_cast<std::uint8_t>(item.isBit ? 0x01 : 0x02)};
    appendBigEndian16(bytes, item.byteCount);
    appendBigEndian16(bytes, static_cast<std::uint32_t>(item.dbNumber));
    bytes.push_back(areaCode(item.area));
    const auto bits = static_cast<std::uint32_t>(item.byteOffset) * 8u + static_cast<std::uint32_t>(item.bit);
    bytes.push_back(static_cast<std::uint8_t>((bits >> 16) & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>((bits >> 8) & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(bits & 0xFF));
    return bytes;
}

namespace {

template <typename Item>
S7Bytes varParameter(std::uint8_t function, const std::vector<Item>& items) {
    S7Bytes parameter{function, static_cast<std::uint8_t>(items.size() & 0xFF)};
    parameter.reserve(2 + 12 * items.size());
    for (const auto& item : items) {
        const auto itemBytes = buildVarItemSpec(item);
        parameter.insert(parameter.end(), itemBytes.begin(), itemBytes.end());
    }
    return parameter;
}

}  // namespace

S7Bytes buildReadVarRequest(std::uint16_t pduReference, const std::vector<S7ReadItem>& items) {
    return buildJobPdu(pduReference, varParameter(kFunctionRead, items), {});
}

S7Bytes buildWriteVarRequest(std::uint16_t pduReference, const std::vector<S7WriteItem>& items) {
    S7Bytes data;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        data.push_back(0x00);
        data.push_back(item.isBit ? 0x03 : 0x04);
        appendBigEndian16(data, item.isBit ? 1u : static_cast<std::uint32_t>(item.data.size() * 8));
        data.insert(data.end(), item.data.begin(), item.data.end());
        if (item.data.size() % 2 == 1 && i + 1 < items.size()) data.push_back(0x00);
    }
    return buildJobPdu(pduReference, varParameter(kFunctionWrite, items), data);
}

S7AckDataHeader parseAckDataHeader(const S7Bytes& pdu) {
    S7AckDataHeader header;
    if (pdu.size() < 12) {
        header.error = "S7 PDU too short for an Ack-Data header (need 12 bytes)";
        return header;
    }
    if (pdu[0] != kProtocolId) {
        header.error = "Unexpected S7 protocol id";
        return header;
    }
    if (pdu[1] != 0x03) {
        header.error = "Expected Ack-Data ROSCTR (0x03)";
        return header;
    }
    header.pduReference = be16(pdu, 4);
    header.parameterLength = be16(pdu, 6);
    header.dataLength = be16(pdu, 8);
    header.errorClass = pdu[10];
    header.errorCode = pdu[11];
    if (pdu.size() < 12u + header.parameterLength + header.dataLength) {
        header.error = "S7 PDU shorter than its declared parameter+data length";
        return header;
    }
    header.ok = true;
    return header;
}

SetupCommunicationResponse parseSetupCommunicationResponse(const S7Bytes& pdu) {
    SetupCommunicationResponse response;
    const auto header = parseAckDataHeader(pdu);
    response.error = serviceHeaderError(header, pdu, "Setup Communication", 8, kFunctionSetup);
    if (!response.error.empty()) return response;
    response.ok = true;
    response.pduSize = be16(pdu, 18);
    return response;
}

WriteVarResponse parseWriteVarResponse(const S7Bytes& pdu, std::size_t expectedCount) {
    WriteVarResponse response;
    const auto header = parseAckDataHeader(pdu);
    response.error = serviceHeaderError(header, pdu, "Write Var", 2, kFunctionWrite);
    if (!response.error.empty()) return response;
    const std::size_t count = pdu[13];
    if (count != expectedCount) {
        response.error = fmt::format("Write Var response item count ({}) does not match the request ({})", count,
                                     expectedCount);
        return response;
    }
    if (header.dataLength < count) {
        response.error = "Write Var data section shorter than the item count";
        return response;
    }
    const auto first = pdu.begin() + 12 + header.parameterLength;
    response.returnCodes.assign(first, first + static_cast<std::ptrdiff_t>(count));
    response.ok = true;
    return response;
}

ReadVarResponse parseReadVarResponse(const S7Bytes& pdu, std::size_t expectedCount) {
    ReadVarResponse response;
    const auto header = parseAckDataHeader(pdu);
    response.error = serviceHeaderError(header, pdu, "Read Var", 2, kFunctionRead);
    if (!response.error.empty()) return response;
    const std::size_t count = pdu[13];
    if (count != expectedCount) {
        response.error = fmt::format("Read Var response item count ({}) does not match the request ({})", count,
                                     expectedCount);
        return response;
    }
    std::size_t cursor = 12u + header.parameterLength;
    const std::size_t end = cursor + header.dataLength;
    response.items.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (cursor >= end) {
            response.error = fmt::format("Read Var data section truncated (item {})", i);
            return response;
        }
        ReadVarItemResult item;
        item.returnCode = pdu[cursor];
        if (item.returnCode != 0xFF) {
            // A refused item still carries its transport size and a zero length.
            cursor = std::min(cursor + 4, end);
            response.items.push_back(std::move(item));
            continue;
        }
        if (end - cursor < 5) {
            response.error = fmt::format("Read Var item {} header truncated", i);
            return response;
        }
        const std::uint8_t transportSize = pdu[cursor + 1];
        const std::size_t lengthField = be16(pdu, cursor + 2);
        cursor += 4;
        std::size_t byteCount = lengthField / 8;
        if (transportSize == 0x03) byteCount = 1;
        // Octet strings and reals give their length in bytes, not bits.
        else if (transportSize == 0x07 || transportSize == 0x09) byteCount = lengthField;
        if (byteCount > end - cursor) {
            response.error = fmt::format("Read Var item {} data truncated", i);
            return response;
        }
        item.ok = true;
        item.data.assign(pdu.begin() + static_cast<std::ptrdiff_t>(cursor),
                         pdu.begin() + static_cast<std::ptrdiff_t>(cursor + byteCount));
        cursor += byteCount;
        if (byteCount % 2 == 1 && i + 1 < count) ++cursor;
        response.items.push_back(std::move(item));
    }
    response.ok = true;
    return response;
}

std::string s7ReturnCodeText(std::uint8_t code) {
    switch (code) {
        case 0x01: return "Hardware error";
        case 0x03: return "Access denied";
        case 0x05: return "Invalid address / out of range";
        case 0x06: return "Data type not supported";
        case 0x0A: return "Data type inconsistent";
        case 0xFF: return "Success";
        default: return fmt::format("Return code 0x{:02X}", code);
    }
}

core::TagValue decodeS7Value(S7DataType type, const S7Bytes& data) {
    const auto size = s7TypeSize(type);
    if (size == 0 || data.size() < size) return false;
    const std::uint32_t u16 = size >= 2 ? (static_cast<std::uint32_t>(data[0]) << 8) | data[1] : 0;
    const std::uint32_t u32 =
        size >= 4 ? (u16 << 16) | (static_cast<std::uint32_t>(data[2]) << 8) | data[3] : 0;
    switch (type) {
        case S7DataType::Bit: return (data[0] & 0x01) != 0;
        case S7DataType::Byte: return static_cast<std::int32_t>(data[0]);
        case S7DataType::Int: return static_cast<std::int32_t>(static_cast<std::int16_t>(u16));
        case S7DataType::Word: return static_cast<std::int32_t>(u16);
        case S7DataType::DInt: return static_cast<std::int64_t>(static_cast<std::int32_t>(u32));
        case S7DataType::Real: return std::bit_cast<float>(u32);
    }
    return false;
}

namespace {

const char* typeNameInRefusal(S7DataType type) {
    switch (type) {
        case S7DataType::Bit: return "bit";
        case S7DataType::Byte: return "BYTE";
        case S7DataType::Int: return "INT/WORD";
        case S7DataType::Real: return "REAL";
        case S7DataType::DInt: return "DINT";
        case S7DataType::Word: return "WORD (unsigned 16-bit)";
    }
    return "";
}

struct Range {
    double low;
    double high;  // excluded for floating-point values, included for integers
};

std::optional<Range> integerRange(S7DataType type) {
    switch (type) {
        case S7DataType::Byte: return Range{0, 255};
        case S7DataType::Int: return Range{-32768, 32767};
        case S7DataType::Word: return Range{0, 65535};
        case S7DataType::DInt: return Range{-2147483648.0, 2147483647.0};
        default: return std::nullopt;
    }
}

// The whole number to send for an integer type, or nothing when it does not fit.
std::optional<std::int64_t> integerToSend(S7DataType type, const core::TagValue& value) {
    const Range range = *integerRange(type);
    if (const auto* b = std::get_if<bool>(&value)) return *b ? 1 : 0;
    if (std::holds_alternative<std::int32_t>(value) || std::holds_alternative<std::int64_t>(value)) {
        const std::int64_t n = std::holds_alternative<std::int32_t>(value) ? std::get<std::int32_t>(value)
                                                                           : std::get<std::int64_t>(value);
        if (n < static_cast<std::int64_t>(range.low) || n > static_cast<std::int64_t>(range.high)) return std::nullopt;
        return n;
    }
    const double x = std::holds_alternative<float>(value) ? std::get<float>(value) : std::get<double>(value);
    if (!std::isfinite(x) || x != std::trunc(x) || x < range.low || x >= range.high + 1) return std::nullopt;
    return static_cast<std::int64_t>(x);
}

std::optional<float> realToSend(const core::TagValue& value) {
    if (const auto* b = std::get_if<bool>(&value)) return *b ? 1.0f : 0.0f;
    if (const auto* i = std::get_if<std::int32_t>(&value)) return static_cast<float>(static_cast<double>(*i));
    if (const auto* l = std::get_if<std::int64_t>(&value)) return static_cast<float>(static_cast<double>(*l));
    const double x = std::holds_alternative<float>(value) ? std::get<float>(value) : std::get<double>(value);
    if (!std::isfinite(x) || std::fabs(x) > static_cast<double>(std::numeric_limits<float>::max())) return std::nullopt;
    return static_cast<float>(x);
}

std::optional<std::uint8_t> bitToSend(const core::TagValue& value) {
    if (const auto* b = std::get_if<bool>(&value)) return *b ? 1 : 0;
    if (const auto* i = std::get_if<std::int32_t>(&value)) return *i != 0 ? 1 : 0;
    if (const auto* l = std::get_if<std::int64_t>(&value)) return *l != 0 ? 1 : 0;
    const double x = std::holds_alternative<float>(value) ? std::get<float>(value) : std::get<double>(value);
    if (!std::isfinite(x)) return std::nullopt;
    return x != 0.0 ? 1 : 0;
}

void appendBigEndian(S7Bytes& out, std::uint32_t value, std::size_t bytes) {
    for (std::size_t i = bytes; i-- > 0;) out.push_back(static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF));
}

}  // namespace

bool encodeS7Value(S7DataType type, const core::TagValue& value, S7Bytes& out) {
    if (std::holds_alternative<std::string>(value)) {
        spdlog::error("[S7Protocol] Cannot write a string value to an S7 address");
        return false;
    }
    out.clear();
    const auto size = s7TypeSize(type);
    if (size == 0) return false;
    bool fits = false;
    if (type == S7DataType::Bit) {
        if (const auto bit = bitToSend(value)) {
            out.push_back(*bit);
            fits = true;
        }
    } else if (type == S7DataType::Real) {
        if (const auto real = realToSend(value)) {
            appendBigEndian(out, std::bit_cast<std::uint32_t>(*real), 4);
            fits = true;
        }
    } else if (const auto n = integerToSend(type, value)) {
        appendBigEndian(out, static_cast<std::uint32_t>(*n), size);
        fits = true;
    }
    if (!fits)
        spdlog::error(
            "[S7Protocol] Refusing to write a value that does not fit an S7 {} (out of range, fractional, or not finite)",
            typeNameInRefusal(type));
    return fits;
}

}  // namespace arvane::drivers::S7Protocol
