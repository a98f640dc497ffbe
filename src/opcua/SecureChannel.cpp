/*
 * Turns message bodies into secured OPC UA chunks and received frames back into whole messages. On
 * the way out, encode sizes the pieces with maxBodyPerChunk, and encodeChunk adds headers,
 * sequence number, padding, signature and encryption. On the way in, decodeFrame undoes those
 * steps in reverse and joins chunks until the final one arrives. OPN frames use the asymmetric
 * operations, while MSG and CLO frames need keys from installToken first. The token pointers,
 * channel id, sequence counters and the single partial message persist between calls without
 * locking, so calls on one codec must not overlap.
 */
#include "opcua/SecureChannel.h"

#include <algorithm>

#include "opcua/Binary.h"
#include "opcua/StatusCodes.h"

namespace arvane::opcua {

namespace {

constexpr std::size_t kChannelHeaderSize = 12;  // frame header + channel id
// Sequence number and request id, four bytes each; both lie inside the encrypted region.
constexpr std::size_t kSequenceHeaderSize = 8;
// This cap and the next bound what an OPN header may claim, because decodeFrame parses that header
// before it can check a signature.
constexpr std::size_t kMaxPolicyUriLength = 256;
constexpr std::size_t kMaxCertificateLength = 32 * 1024;
// Sequence numbers wrap below this after 4294966271.
constexpr std::uint32_t kSequenceWrapLimit = 4294966271u;

// Little-endian and without a bounds check, so the caller must first make sure four bytes exist at
// that offset. Bytes 01 02 00 00 give 513.
std::uint32_t readU32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

void putU32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// Owned by current_ or previous_. sending_ merely points at one of them, so it must be reassigned
// whenever they are replaced.
struct ChannelCodec::Token {
    std::uint32_t id = 0;
    IChannelSecurity::KeyPair keys;
};

// Keeps only the address of the security object, which must outlive the codec or be replaced
// through rebindSecurity first.
ChannelCodec::ChannelCodec(const IChannelSecurity& security, bool isClient)
    : security_(&security), isClient_(isClient) {}

// Defined here because the header only forward-declares Token, and unique_ptr needs the complete
// type to delete it.
ChannelCodec::~ChannelCodec() = default;

void ChannelCodec::installToken(std::uint32_t tokenId, IChannelSecurity::KeyPair keys) {
    // This destroys the token previous_ held, so frames that still name that older id are refused
    // from now on.
    previous_ = std::move(current_);
    current_ = std::make_unique<Token>();
    current_->id = tokenId;
    current_->keys = std::move(keys);
    tokenId_ = tokenId;
    // A server's first token has no predecessor to keep sending with, so it is used at once. Both
    // branches must set sending_, since its old target may just have been destroyed.
    if (isClient_ || !previous_) sending_ = current_.get();
    else sending_ = previous_.get();
}

Bytes ChannelCodec::securityHeader(FrameType type) const {
    Bytes out;
    BinaryWriter w(out);
    if (type == FrameType::Open) {
        w.write(security_->policyUri());
        w.writeBytes(security_->localCertificate());
        w.writeBytes(security_->remoteCertificateThumbprint());
    } else {
        // Must name the token whose keys encodeChunk uses; on a renewing server that can be older
        // than tokenId_.
        w.write(sending_ ? sending_->id : tokenId_);
    }
    return out;
}

// Works back from the chunk limit to the body bytes that fit. With a limit of 8192, a 4-byte token
// header, 16-byte blocks and a 32-byte signature, the room is 8176, or 511 full blocks, which
// leaves 8176 - 8 - 32 - 1 = 8135.
std::size_t ChannelCodec::maxBodyPerChunk(FrameType type, std::size_t securityHeaderSize) const {
    const bool asym = type == FrameType::Open;
    // An OPN is signed and encrypted under any policy but None, whatever the message mode; the
    // mode matters only for MSG and CLO.
    const bool signing = asym ? !security_->isNone() : security_->signs();
    const bool encrypting = asym ? !security_->isNone() : security_->encrypts();
    const std::size_t sigSize =
        signing ? (asym ? security_->asymmetricSignatureSize() : (sending_ ? sending_->keys.sending->signatureSize() : 0))
                : 0;
    const std::size_t room = limits_.sendChunkSize - kChannelHeaderSize - securityHeaderSize;
    if (!encrypting) return room - kSequenceHeaderSize - sigSize;
    const std::size_t plainBlock =
        asym ? security_->asymmetricEncryptPlainBlock() : sending_->keys.sending->blockSize();
    const std::size_t cipherBlock =
        asym ? security_->asymmetricEncryptCipherBlock() : sending_->keys.sending->blockSize();
    const std::size_t paddingOverhead = (asym && cipherBlock > 256) ? 2 : 1;
    // Cipher text comes in whole blocks, so a remainder of the room smaller than one block cannot
    // be used.
    const std::size_t maxPlain = (room / cipherBlock) * plainBlock;
    return maxPlain - kSequenceHeaderSize - sigSize - paddingOverhead;
}

StatusCode ChannelCodec::encode(FrameType type, std::uint32_t requestId, std::span<const std::uint8_t> body,
                                std::vector<Bytes>& chunks) {
    chunks.clear();
    // Without an installed token there are no symmetric keys, and the code below would dereference
    // a null sending_.
    if (type != FrameType::Open && !sending_) return status::BadSecureChannelTokenUnknown;
    if (limits_.sendMaxMessageSize != 0 && body.size() > limits_.sendMaxMessageSize)
        return status::BadRequestTooLarge;
    const std::size_t perChunk = maxBodyPerChunk(type, securityHeader(type).size());
    // If the overhead exceeds the chunk size, the unsigned subtractions wrap to a huge number,
    // which the second test catches.
    if (perChunk == 0 || perChunk > limits_.sendChunkSize) return status::BadInternalError;
    // Rounds up, so 20 bytes at 8 per chunk make 3 chunks. An empty body still makes one final
    // chunk, because the peer needs an 'F' to complete the message.
    const std::size_t count = std::max<std::size_t>(1, (body.size() + perChunk - 1) / perChunk);
    if (limits_.sendMaxChunkCount != 0 && count > limits_.sendMaxChunkCount) return status::BadRequestTooLarge;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = i * perChunk;
        const auto piece = body.subspan(at, std::min(perChunk, body.size() - at));
        Bytes chunk;
        // Sequence numbers are assigned here, so the chunks must go out in the order they are
        // returned.
        const auto st = encodeChunk(type, i + 1 == count ? 'F' : 'C', requestId, piece, chunk);
        if (!st.isGood()) {
            chunks.clear();
            return st;
        }
        chunks.push_back(std::move(chunk));
    }
    return status::Good;
}

StatusCode ChannelCodec::encodeChunk(FrameType type, char chunkType, std::uint32_t requestId,
                                     std::span<const std::uint8_t> piece, Bytes& out) {
    const bool asym = type == FrameType::Open;
    const bool signing = asym ? !security_->isNone() : security_->signs();
    const bool encrypting = asym ? !security_->isNone() : security_->encrypts();
    const ISymmetricKeys* keys = asym ? nullptr : sending_->keys.sending.get();
    const std::size_t sigSize = signing ? (asym ? security_->asymmetricSignatureSize() : keys->signatureSize()) : 0;

    out.clear();
    // The size is written as 0 and patched once padding and signature lengths are known.
    writeFrameHeader(out, type, chunkType, 0);
    BinaryWriter w(out);
    w.write(channelId_);
    const Bytes secHeader = securityHeader(type);
    w.writeRaw(secHeader);
    const std::size_t encryptedStart = out.size();

    // The first number sent is 1. After the limit the count restarts at 1, which decodeFrame
    // accepts as a wrap.
    sendSequence_ = (sendSequence_ >= kSequenceWrapLimit) ? 1 : sendSequence_ + 1;
    w.write(sendSequence_);
    w.write(requestId);
    w.writeRaw(piece);

    std::size_t plainBlock = 1;
    std::size_t cipherBlock = 1;
    if (encrypting) {
        plainBlock = asym ? security_->asymmetricEncryptPlainBlock() : keys->blockSize();
        cipherBlock = asym ? security_->asymmetricEncryptCipherBlock() : keys->blockSize();
        const bool extra = asym && cipherBlock > 256;
        const std::size_t overhead = extra ? 2 : 1;
        const std::size_t used = out.size() - encryptedStart + sigSize + overhead;
        // Fills the last plain block. With 16-byte blocks, a 5-byte piece and a 32-byte signature,
        // used is 8 + 5 + 32 + 1 = 46 and padSize is 2. Three bytes of value 2 follow, the size
        // byte and two of padding, for a total of 48.
        const std::size_t padSize = (plainBlock - used % plainBlock) % plainBlock;
        out.insert(out.end(), padSize + 1, static_cast<std::uint8_t>(padSize & 0xFF));
        if (extra) out.push_back(static_cast<std::uint8_t>(padSize >> 8));
    }
    const std::size_t plainLength = out.size() - encryptedStart + sigSize;
    // Encryption may enlarge blocks: 428 plain bytes in 214-byte blocks become 512 in 256-byte
    // blocks.
    const std::size_t wireLength = encrypting ? plainLength / plainBlock * cipherBlock : plainLength;
    const std::size_t total = encryptedStart + wireLength;
    if (total > limits_.sendChunkSize) return status::BadEncodingLimitsExceeded;
    // Has to precede signing, because the signature covers the frame header and its size field.
    putU32(out, 4, static_cast<std::uint32_t>(total));

    if (signing) {
        Bytes sig = asym ? security_->asymmetricSign(out) : keys->sign(out);
        // The size field already counts sigSize bytes, so a signature of another length would make
        // the frame disagree with its header.
        if (sig.size() != sigSize) return status::BadSecurityChecksFailed;
        out.insert(out.end(), sig.begin(), sig.end());
    }
    if (encrypting) {
        if (asym) {
            auto cipher = security_->asymmetricEncrypt(std::span(out).subspan(encryptedStart));
            if (!cipher || cipher->size() != wireLength) return status::BadSecurityChecksFailed;
            out.resize(encryptedStart);
            out.insert(out.end(), cipher->begin(), cipher->end());
        } else if (!keys->encrypt(std::span(out).subspan(encryptedStart))) {
            return status::BadSecurityChecksFailed;
        }
    }
    return status::Good;
}

// Drops the message being reassembled, so no later chunk can be joined to one that came before the
// failure.
FrameOutcome ChannelCodec::fail(StatusCode status, std::string reason) {
    partialRequestId_.reset();
    partialBody_.clear();
    partialChunks_ = 0;
    FrameOutcome o;
    o.status = status;
    o.reason = std::move(reason);
    return o;
}

FrameOutcome ChannelCodec::decodeFrame(std::span<const std::uint8_t> frame) {
    const auto header = parseFrameHeader(frame);
    // The minimum length also makes the read of the channel id at offset 8 stay within the frame.
    if (!header || header->size != frame.size() || frame.size() < kChannelHeaderSize)
        return fail(status::BadTcpMessageTypeInvalid, "malformed secure channel frame");
    if (header->type != FrameType::Open && header->type != FrameType::Message && header->type != FrameType::Close)
        return fail(status::BadTcpMessageTypeInvalid, "unexpected frame type");
    const bool asym = header->type == FrameType::Open;
    const std::uint32_t channelId = readU32(frame, 8);
    if (!asym && channelId != channelId_) return fail(status::BadTcpSecureChannelUnknown, "foreign channel id");

    std::size_t pos = kChannelHeaderSize;
    const ISymmetricKeys* keys = nullptr;
    if (asym) {
        DecodeLimits limits;
        limits.maxStringLength = kMaxPolicyUriLength;
        limits.maxByteStringLength = kMaxCertificateLength;
        try {
            BinaryReader r(frame.subspan(pos), limits);
            std::string policy;
            Bytes senderCert;
            Bytes thumbprint;
            r(policy, senderCert, thumbprint);
            pos += r.position();
            if (policy != security_->policyUri())
                return fail(status::BadSecurityPolicyRejected, "security policy differs from the one requested");
            // The thumbprint names the certificate whose private key must decrypt the rest; under
            // None there is nothing to decrypt, so it is not compared.
            if (!security_->isNone() && thumbprint != security_->localCertificateThumbprint())
                return fail(status::BadCertificateInvalid, "OPN addressed to another certificate");
            remotePolicyUri_ = std::move(policy);
            remoteCertificate_ = std::move(senderCert);
        } catch (const DecodeError& e) {
            return fail(status::BadDecodingError, e.what());
        }
    } else {
        if (frame.size() < pos + 4) return fail(status::BadDecodingError, "truncated token id");
        const std::uint32_t tokenId = readU32(frame, pos);
        pos += 4;
        if (current_ && current_->id == tokenId) {
            keys = current_->keys.receiving.get();
            sending_ = current_.get();  // the peer has the new token: use it too
        } else if (previous_ && previous_->id == tokenId) {
            keys = previous_->keys.receiving.get();
        } else {
            return fail(status::BadSecureChannelTokenUnknown, "unknown security token");
        }
    }

    const bool signing = asym ? !security_->isNone() : security_->signs();
    const bool encrypting = asym ? !security_->isNone() : security_->encrypts();
    // The whole frame is copied because the signature covers the headers together with the
    // decrypted bytes.
    Bytes plain(frame.begin(), frame.end());  // header + decrypted region
    if (encrypting) {
        const auto region = frame.subspan(pos);
        if (asym) {
            const std::size_t block = security_->asymmetricDecryptCipherBlock();
            if (region.empty() || region.size() % block != 0) return fail(status::BadSecurityChecksFailed, "ragged cipher text");
            auto decrypted = security_->asymmetricDecrypt(region);
            if (!decrypted) return fail(status::BadSecurityChecksFailed, "cannot decrypt OPN");
            plain.resize(pos);
            plain.insert(plain.end(), decrypted->begin(), decrypted->end());
        } else {
            const std::size_t block = keys->blockSize();
            if (region.empty() || region.size() % block != 0) return fail(status::BadSecurityChecksFailed, "ragged cipher text");
            if (!keys->decrypt(std::span(plain).subspan(pos))) return fail(status::BadSecurityChecksFailed, "cannot decrypt");
        }
    }
    std::size_t end = plain.size();
    if (signing) {
        const std::size_t sigSize = asym ? security_->asymmetricRemoteSignatureSize() : keys->signatureSize();
        // Keeps end - sigSize from wrapping below zero and leaves room for the sequence header.
        if (end < pos + kSequenceHeaderSize + sigSize) return fail(status::BadSecurityChecksFailed, "too short for a signature");
        const auto data = std::span<const std::uint8_t>(plain).first(end - sigSize);
        const auto sig = std::span<const std::uint8_t>(plain).subspan(end - sigSize);
        const bool ok = asym ? security_->asymmetricVerify(data, sig) : keys->verify(data, sig);
        if (!ok) return fail(status::BadSecurityChecksFailed, "signature does not verify");
        end -= sigSize;
    }
    if (encrypting) {
        const bool extra = asym && security_->asymmetricDecryptCipherBlock() > 256;
        if (end < pos + kSequenceHeaderSize + (extra ? 2 : 1)) return fail(status::BadSecurityChecksFailed, "no padding");
        // The byte before the signature tells the padding length. In the 16-byte block example of
        // encodeChunk it is 2, so 3 bytes go and 13 remain: the 8-byte sequence header and the
        // 5-byte piece.
        std::size_t padSize = plain[end - 1];
        std::size_t overhead = 1;
        if (extra) {
            // The high byte comes last and the low byte just before it. A padding of 300 is sent
            // as 301 bytes of 0x2C and then 0x01, which gives 256 + 44 here.
            padSize = (padSize << 8) | plain[end - 2];
            overhead = 2;
        }
        if (end < pos + kSequenceHeaderSize + padSize + overhead)
            return fail(status::BadSecurityChecksFailed, "padding longer than the chunk");
        end -= padSize + overhead;
    }
    // Still needed when the mode neither signs nor encrypts, as the earlier length checks are
    // skipped then.
    if (end < pos + kSequenceHeaderSize) return fail(status::BadDecodingError, "truncated sequence header");
    const std::uint32_t sequence = readU32(plain, pos);
    const std::uint32_t requestId = readU32(plain, pos + 4);
    pos += kSequenceHeaderSize;

    // The first frame may carry any number; later ones must follow on by one or restart below 1024
    // after the limit.
    if (receiveSequence_) {
        const std::uint32_t expected = *receiveSequence_ + 1;
        const bool wrapped = *receiveSequence_ >= kSequenceWrapLimit && sequence < 1024;
        if (sequence != expected && !wrapped) return fail(status::BadSequenceNumberInvalid, "sequence number out of order");
    }
    receiveSequence_ = sequence;
    // An OPN's id replaces one set earlier with setChannelId, and later MSG and CLO frames must
    // carry it.
    if (asym) channelId_ = channelId;

    const auto piece = std::span<const std::uint8_t>(plain).subspan(pos, end - pos);
    // An abort has already used up its sequence number. Its status is the code the peer sent, so
    // callers should look at aborted rather than at status alone.
    if (header->chunkType == 'A') {
        FrameOutcome o;
        o.status = status::Good;
        o.aborted = true;
        o.abortedRequestId = requestId;
        try {
            BinaryReader r(piece);
            StatusCode code;
            r(code, o.reason);
            o.status = code;
        } catch (const DecodeError&) {
            o.status = status::BadRequestInterrupted;
        }
        // An empty optional compares unequal, and an abort for another request leaves the partial
        // message in place.
        if (partialRequestId_ == requestId) {
            partialRequestId_.reset();
            partialBody_.clear();
            partialChunks_ = 0;
        }
        return o;
    }
    // There is one reassembly buffer, so a message must finish or be aborted before the next
    // begins.
    if (partialRequestId_ && (*partialRequestId_ != requestId || partialType_ != header->type))
        return fail(status::BadTcpMessageTypeInvalid, "chunks of two messages interleaved");
    if (!partialRequestId_) {
        partialRequestId_ = requestId;
        partialType_ = header->type;
        partialBody_.clear();
        partialChunks_ = 0;
    }
    ++partialChunks_;
    if (limits_.receiveMaxChunkCount != 0 && partialChunks_ > limits_.receiveMaxChunkCount)
        return fail(status::BadTcpMessageTooLarge, "too many chunks");
    // Tested before the append, so the buffer never grows past the limit; a limit of 0 turns the
    // test off.
    if (limits_.receiveMaxMessageSize != 0 && partialBody_.size() + piece.size() > limits_.receiveMaxMessageSize)
        return fail(status::BadTcpMessageTooLarge, "message too large");
    partialBody_.insert(partialBody_.end(), piece.begin(), piece.end());
    FrameOutcome o;
    o.status = status::Good;
    if (header->chunkType == 'F') {
        SecureMessage m;
        m.type = header->type;
        m.requestId = requestId;
        m.body = std::move(partialBody_);
        o.message = std::move(m);
        partialRequestId_.reset();
        // A moved-from vector has unspecified contents, so it is cleared explicitly for the next
        // message.
        partialBody_.clear();
        partialChunks_ = 0;
    }
    return o;
}

}  // namespace arvane::opcua
