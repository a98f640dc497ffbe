#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/TagValue.h"
#include "drivers/fins/OmronAddress.h"

namespace arvane::drivers {

using FinsBytes = std::vector<std::uint8_t>;

struct FinsHeaderFields {
    std::uint8_t destinationNode = 0;
    std::uint8_t sourceNode = 0;
    std::uint8_t sid = 0;
};

struct FinsWriteResponse {
    bool ok = false;
    std::string error;
    std::uint8_t mainCode = 0;
    std::uint8_t subCode = 0;
};

struct FinsReadResponse {
    bool ok = false;
    std::string error;
    std::uint8_t mainCode = 0;
    std::uint8_t subCode = 0;
    FinsBytes data;
};

struct FinsHandshakeResult {
    bool ok = false;
    std::string error;
    std::uint8_t clientNode = 0;
    std::uint8_t serverNode = 0;
};

// The stateless FINS codec: FINS/TCP framing and its node-address handshake,
// Memory Area Read and Write, end codes and the value bytes of each type.
namespace FinsProtocol {

inline constexpr std::uint32_t kMaxTcpLength = 2020;

FinsBytes buildHeader(const FinsHeaderFields& header);
// (word code, bit code)
std::pair<std::uint8_t, std::uint8_t> areaCodes(OmronArea area);
FinsBytes buildMemoryAreaRead(const FinsHeaderFields& header, OmronArea area, std::int32_t word, std::int32_t bit,
                              bool isBit, std::uint32_t count);
FinsBytes buildMemoryAreaWrite(const FinsHeaderFields& header, OmronArea area, std::int32_t word, std::int32_t bit,
                               bool isBit, std::uint32_t count, const FinsBytes& data);
FinsBytes buildNodeAddressRequest(std::uint8_t clientNode);
FinsBytes wrapTcpFrame(const FinsBytes& finsFrame);
// The length field of a FINS/TCP header (its first 8 bytes), or nothing with the reason in error.
std::optional<std::uint32_t> checkTcpHeader(const FinsBytes& header, std::string& error);
std::optional<FinsBytes> unwrapTcpFrame(const FinsBytes& frame, std::string& error);
FinsHandshakeResult parseNodeAddressResponse(const FinsBytes& frame);
// Whether a response frame answers the command frame sent: the same service
// id, from the node the command went to, back to the node that sent it.
bool answersCommand(const FinsBytes& response, const FinsBytes& command);
FinsWriteResponse parseMemoryAreaWriteResponse(const FinsBytes& response);
FinsReadResponse parseMemoryAreaReadResponse(const FinsBytes& response, std::uint16_t count, bool isBit);
std::string describeEndCode(std::uint8_t mainCode, std::uint8_t subCode);
std::optional<std::uint8_t> nodeFromIpv4(std::string_view text);

void appendWordBigEndian(FinsBytes& out, std::uint16_t word);
// Logs and returns false for a value the type cannot hold exactly.
bool encodeValue(OmronDataType type, const core::TagValue& value, FinsBytes& out);
// Missing bytes give the boolean false.
core::TagValue decodeValue(OmronDataType type, const FinsBytes& data);

}  // namespace FinsProtocol

}  // namespace arvane::drivers
