#pragma once

// UA-TCP framing: the 8-byte message header, Hello, Acknowledge and Error,
// and the buffer limits the two ends agree on.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "opcua/Types.h"

namespace arvane::opcua {

enum class FrameType : std::uint8_t { Hello, Acknowledge, Error, ReverseHello, Open, Message, Close };

struct FrameHeader {
    FrameType type = FrameType::Message;
    char chunkType = 'F';  // 'F' final, 'C' intermediate, 'A' abort
    std::uint32_t size = 0;  // whole frame, header included
};

inline constexpr std::size_t kFrameHeaderSize = 8;
inline constexpr std::uint32_t kMinBufferSize = 8192;
inline constexpr std::size_t kMaxEndpointUrlLength = 4096;

// Limits of one end: what it accepts (receive) and what it will send.
struct TcpLimits {
    std::uint32_t receiveBufferSize = 65536;
    std::uint32_t sendBufferSize = 65536;
    std::uint32_t maxMessageSize = 16 * 1024 * 1024;  // 0 = no limit (peer's view only)
    std::uint32_t maxChunkCount = 512;                // 0 = no limit (peer's view only)
};

struct HelloMessage {
    std::uint32_t protocolVersion = 0;
    std::uint32_t receiveBufferSize = 0;
    std::uint32_t sendBufferSize = 0;
    std::uint32_t maxMessageSize = 0;
    std::uint32_t maxChunkCount = 0;
    std::string endpointUrl;
};

struct AcknowledgeMessage {
    std::uint32_t protocolVersion = 0;
    std::uint32_t receiveBufferSize = 0;
    std::uint32_t sendBufferSize = 0;
    std::uint32_t maxMessageSize = 0;
    std::uint32_t maxChunkCount = 0;
};

struct ErrorMessage {
    StatusCode error;
    std::string reason;
};

// Parses the first 8 bytes; nullopt for an unknown type or chunk letter or
// a size below the header.
std::optional<FrameHeader> parseFrameHeader(std::span<const std::uint8_t> bytes);
void writeFrameHeader(Bytes& out, FrameType type, char chunkType, std::uint32_t size);
const char* frameTypeTag(FrameType type);  // "HEL", "MSG", ...

Bytes encodeHello(const HelloMessage& m);
Bytes encodeAcknowledge(const AcknowledgeMessage& m);
Bytes encodeError(const ErrorMessage& m);
// Decoders take the whole frame, header included; they throw DecodeError.
HelloMessage decodeHello(std::span<const std::uint8_t> frame);
AcknowledgeMessage decodeAcknowledge(std::span<const std::uint8_t> frame);
ErrorMessage decodeError(std::span<const std::uint8_t> frame);

// The limits in force on one connection, each direction apart. 0 in a
// max field means no limit.
struct ChannelLimits {
    std::uint32_t sendChunkSize = kMinBufferSize;
    std::uint32_t sendMaxMessageSize = 0;
    std::uint32_t sendMaxChunkCount = 0;
    std::uint32_t receiveChunkSize = kMinBufferSize;
    std::uint32_t receiveMaxMessageSize = 0;
    std::uint32_t receiveMaxChunkCount = 0;
};

// What a client may send and accept after the server's Acknowledge: sizes
// never above what either side stated. Nullopt when the Acknowledge breaks
// the rules (buffers below 8192 bytes, or larger than we offered).
std::optional<ChannelLimits> negotiateClientLimits(const TcpLimits& ours, const AcknowledgeMessage& ack);

}  // namespace arvane::opcua
