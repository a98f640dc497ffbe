#pragma once

// Secure conversation framing, the same for both ends: OPN, MSG and CLO
// chunks with their security headers, sequence numbers, padding, signatures
// and encryption (through IChannelSecurity), split by the negotiated chunk
// size and reassembled within the negotiated message limits. No sockets here:
// frames in, frames out, so every rule is testable with byte vectors.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "opcua/ChannelSecurity.h"
#include "opcua/UaTcp.h"

namespace arvane::opcua {

struct SecureMessage {
    FrameType type = FrameType::Message;
    std::uint32_t requestId = 0;
    Bytes body;
};

struct FrameOutcome {
    // Good with a message: a whole message arrived. Good without: an
    // intermediate chunk was taken. Bad: the channel must close (or, for an
    // aborted message, only that message is dropped: `aborted`).
    StatusCode status;
    std::optional<SecureMessage> message;
    bool aborted = false;
    std::uint32_t abortedRequestId = 0;
    std::string reason;
};

class ChannelCodec final {
public:
    ChannelCodec(const IChannelSecurity& security, bool isClient);
    ~ChannelCodec();
    ChannelCodec(const ChannelCodec&) = delete;
    ChannelCodec& operator=(const ChannelCodec&) = delete;

    void setLimits(const ChannelLimits& limits) { limits_ = limits; }
    const ChannelLimits& limits() const { return limits_; }
    void setChannelId(std::uint32_t id) { channelId_ = id; }
    std::uint32_t channelId() const { return channelId_; }
    void setDecodeLimits(const DecodeLimits& limits) { decodeLimits_ = limits; }

    // Installs the keys of a new token; receiving accepts it and the one
    // before it. A client sends with it at once. A server that renews keeps
    // sending with the old token until the client has used the new one, so
    // replies already on their way stay readable.
    void installToken(std::uint32_t tokenId, IChannelSecurity::KeyPair keys);
    std::uint32_t currentTokenId() const { return tokenId_; }

    // Swaps the policy object for one of the same policy and certificates
    // (a server learns the requested mode only from the decoded OPN body).
    void rebindSecurity(const IChannelSecurity& security) { security_ = &security; }

    // Splits `body` into chunks of `type`. BadRequestTooLarge (and no
    // chunks) when it breaks the peer's message or chunk-count limit.
    StatusCode encode(FrameType type, std::uint32_t requestId, std::span<const std::uint8_t> body,
                      std::vector<Bytes>& chunks);

    // Takes one whole OPN, MSG or CLO frame, header included.
    FrameOutcome decodeFrame(std::span<const std::uint8_t> frame);

    // The sender certificate of the last OPN received.
    const Bytes& remoteCertificate() const { return remoteCertificate_; }
    const std::string& remotePolicyUri() const { return remotePolicyUri_; }

    // A message whose first chunks arrived and whose final chunk has not;
    // its body bytes held so far.
    bool hasPartialMessage() const { return partialRequestId_.has_value(); }
    std::size_t partialMessageBytes() const { return partialBody_.size(); }

private:
    struct Token;
    StatusCode encodeChunk(FrameType type, char chunkType, std::uint32_t requestId,
                           std::span<const std::uint8_t> piece, Bytes& out);
    std::size_t maxBodyPerChunk(FrameType type, std::size_t securityHeaderSize) const;
    Bytes securityHeader(FrameType type) const;
    FrameOutcome fail(StatusCode status, std::string reason);

    const IChannelSecurity* security_;
    bool isClient_;
    ChannelLimits limits_;
    DecodeLimits decodeLimits_;
    std::uint32_t channelId_ = 0;
    std::uint32_t tokenId_ = 0;
    std::unique_ptr<Token> current_;
    std::unique_ptr<Token> previous_;
    const Token* sending_ = nullptr;
    std::uint32_t sendSequence_ = 0;
    std::optional<std::uint32_t> receiveSequence_;
    // One message being reassembled.
    std::optional<std::uint32_t> partialRequestId_;
    FrameType partialType_ = FrameType::Message;
    Bytes partialBody_;
    std::uint32_t partialChunks_ = 0;
    Bytes remoteCertificate_;
    std::string remotePolicyUri_;
};

}  // namespace arvane::opcua
