/*
 * Builds and parses the handshake frames of a UA-TCP connection and works out the limits both ends
 * then keep. An encoder writes the body into a buffer of its own first, because the header in
 * front of it carries the total size. A decoder has the header checked against the whole frame,
 * then reads the fields in the order the matching encoder wrote them. One tag table serves both
 * directions.
 */
#include "opcua/UaTcp.h"

#include <algorithm>
#include <cstring>

#include "opcua/Binary.h"

namespace arvane::opcua {

namespace {

struct TypeTag {
    FrameType type;
    const char* tag;
};
// Each tag is exactly three characters: the parser compares three bytes and the writer copies
// three.
constexpr TypeTag kTags[] = {{FrameType::Hello, "HEL"},        {FrameType::Acknowledge, "ACK"},
                             {FrameType::Error, "ERR"},        {FrameType::ReverseHello, "RHE"},
                             {FrameType::Open, "OPN"},         {FrameType::Message, "MSG"},
                             {FrameType::Close, "CLO"}};

Bytes frame(FrameType type, const Bytes& body) {
    Bytes out;
    // The size counts the header too: an Acknowledge body of five 32-bit fields is 20 bytes, so
    // the field says 28.
    writeFrameHeader(out, type, 'F', static_cast<std::uint32_t>(kFrameHeaderSize + body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

BinaryReader bodyReader(std::span<const std::uint8_t> frame, FrameType expected,
                        const DecodeLimits& limits = DecodeLimits{}) {
    auto header = parseFrameHeader(frame);
    // The span has to hold exactly one frame. Input that is cut short and input with bytes after
    // the frame both end in the throw.
    if (!header || header->type != expected || header->size != frame.size())
        throw DecodeError("malformed UA-TCP frame");
    return BinaryReader(frame.subspan(kFrameHeaderSize), limits);
}

}  // namespace

const char* frameTypeTag(FrameType type) {
    for (const auto& t : kTags)
        if (t.type == type) return t.tag;
    // Three characters long like the real tags, so writeFrameHeader stays in bounds when it copies
    // tag + 3.
    return "???";
}

std::optional<FrameHeader> parseFrameHeader(std::span<const std::uint8_t> bytes) {
    // Has to come first, since the code below reads up to bytes[7].
    if (bytes.size() < kFrameHeaderSize) return std::nullopt;
    FrameHeader h;
    bool known = false;
    for (const auto& t : kTags) {
        if (std::memcmp(bytes.data(), t.tag, 3) == 0) {
            h.type = t.type;
            known = true;
        }
    }
    if (!known) return std::nullopt;
    h.chunkType = static_cast<char>(bytes[3]);
    if (h.chunkType != 'F' && h.chunkType != 'C' && h.chunkType != 'A') return std::nullopt;
    // Little-endian: 1c 00 00 00 gives 28. The casts come before the shifts so that a high top
    // byte is not shifted into the sign bit of an int.
    h.size = static_cast<std::uint32_t>(bytes[4]) | (static_cast<std::uint32_t>(bytes[5]) << 8) |
             (static_cast<std::uint32_t>(bytes[6]) << 16) | (static_cast<std::uint32_t>(bytes[7]) << 24);
    if (h.size < kFrameHeaderSize) return std::nullopt;
    return h;
}

void writeFrameHeader(Bytes& out, FrameType type, char chunkType, std::uint32_t size) {
    const char* tag = frameTypeTag(type);
    out.insert(out.end(), tag, tag + 3);
    out.push_back(static_cast<std::uint8_t>(chunkType));
    BinaryWriter(out).write(size);
}

Bytes encodeHello(const HelloMessage& m) {
    Bytes body;
    BinaryWriter w(body);
    w.write(m.protocolVersion);
    w.write(m.receiveBufferSize);
    w.write(m.sendBufferSize);
    w.write(m.maxMessageSize);
    w.write(m.maxChunkCount);
    w.write(m.endpointUrl);
    return frame(FrameType::Hello, body);
}

Bytes encodeAcknowledge(const AcknowledgeMessage& m) {
    Bytes body;
    BinaryWriter w(body);
    w.write(m.protocolVersion);
    w.write(m.receiveBufferSize);
    w.write(m.sendBufferSize);
    w.write(m.maxMessageSize);
    w.write(m.maxChunkCount);
    return frame(FrameType::Acknowledge, body);
}

Bytes encodeError(const ErrorMessage& m) {
    Bytes body;
    BinaryWriter w(body);
    w.write(m.error);
    w.write(m.reason);
    return frame(FrameType::Error, body);
}

HelloMessage decodeHello(std::span<const std::uint8_t> f) {
    DecodeLimits limits;
    // Set before bodyReader runs, because the limits go in when the reader is made.
    limits.maxStringLength = kMaxEndpointUrlLength;
    auto r = bodyReader(f, FrameType::Hello, limits);
    HelloMessage m;
    r(m.protocolVersion, m.receiveBufferSize, m.sendBufferSize, m.maxMessageSize, m.maxChunkCount, m.endpointUrl);
    return m;
}

AcknowledgeMessage decodeAcknowledge(std::span<const std::uint8_t> f) {
    auto r = bodyReader(f, FrameType::Acknowledge);
    AcknowledgeMessage m;
    r(m.protocolVersion, m.receiveBufferSize, m.sendBufferSize, m.maxMessageSize, m.maxChunkCount);
    return m;
}

ErrorMessage decodeError(std::span<const std::uint8_t> f) {
    DecodeLimits limits;
    limits.maxStringLength = 4096;
    auto r = bodyReader(f, FrameType::Error, limits);
    ErrorMessage m;
    r(m.error, m.reason);
    return m;
}

std::optional<ChannelLimits> negotiateClientLimits(const TcpLimits& ours, const AcknowledgeMessage& ack) {
    if (ack.receiveBufferSize < kMinBufferSize || ack.sendBufferSize < kMinBufferSize) return std::nullopt;
    // What the server sends is what arrives here, so its send size must fit the receive buffer we
    // offered.
    if (ack.sendBufferSize > ours.receiveBufferSize) return std::nullopt;
    ChannelLimits out;
    // The two views cross over: the server's send size is our receive size. Our own message and
    // chunk limits bound what we accept, the server's bound what we send.
    out.receiveChunkSize = ack.sendBufferSize;
    out.receiveMaxMessageSize = ours.maxMessageSize;
    out.receiveMaxChunkCount = ours.maxChunkCount;
    // With 65536 on our side and 8192 acknowledged, chunks go out at 8192 bytes or less.
    out.sendChunkSize = std::min(ours.sendBufferSize, ack.receiveBufferSize);
    out.sendMaxMessageSize = ack.maxMessageSize;
    out.sendMaxChunkCount = ack.maxChunkCount;
    return out;
}

}  // namespace arvane::opcua
