// UA-TCP framing and the secure channel's chunking, checked with byte
// vectors and with two codecs talking to each other.

#include <gtest/gtest.h>

#include "opcua/ChannelSecurity.h"
#include "opcua/SecureChannel.h"
#include "opcua/StatusCodes.h"
#include "opcua/UaTcp.h"

namespace {

using namespace arvane::opcua;

// Builds UA-TCP frames with the encoders, compares them byte for byte with hand-written vectors
// and decodes them back. hex() turns the spaced text of those vectors into bytes. The fixture
// joins a client and a server codec on channel 5 with token 1, so chunks from client_.encode() go
// straight into server_.decodeFrame(), while msgChunk() makes chunks with freely chosen letters
// and numbers. Each codec keeps its tokens and sequence numbers between calls, so the order in
// which a test encodes and decodes matters.
Bytes hex(std::string_view text) {
    Bytes out;
    int nibble = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else continue;
        // -1 marks that no digit is pending, since 0 is a valid digit. For "4D", 4 is held and D
        // then gives 4 * 16 + 13 = 77. A lone last digit is dropped.
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
            nibble = -1;
        }
    }
    return out;
}

TEST(OpcUaTcp, HelloAcknowledgeAndErrorHaveTheirWireForm) {
    HelloMessage hello{0, 65536, 65536, 0, 0, "opc.tcp://h:1"};
    const auto bytes = encodeHello(hello);
    // The size 0x2D is 45: 8 header bytes, five 32-bit numbers, a 4-byte string length and the 13
    // characters of the URL. Numbers travel low byte first.
    EXPECT_EQ(bytes, hex("48 45 4C 46 2D 00 00 00  00000000 00000100 00000100 00000000 00000000"
                         "0D 00 00 00 6F 70 63 2E 74 63 70 3A 2F 2F 68 3A 31"));
    const auto back = decodeHello(bytes);
    EXPECT_EQ(back.endpointUrl, "opc.tcp://h:1");
    EXPECT_EQ(back.receiveBufferSize, 65536u);

    AcknowledgeMessage ack{0, 8192, 16384, 1000000, 10};
    const auto ackBytes = encodeAcknowledge(ack);
    EXPECT_EQ(ackBytes, hex("41 43 4B 46 1C 00 00 00 00000000 00200000 00400000 40420F00 0A000000"));
    EXPECT_EQ(decodeAcknowledge(ackBytes).maxChunkCount, 10u);

    const auto err = decodeError(encodeError({status::BadTcpMessageTooLarge, "too big"}));
    EXPECT_EQ(err.error, status::BadTcpMessageTooLarge);
    EXPECT_EQ(err.reason, "too big");

    // A frame whose size field disagrees, an unknown type, a bad chunk letter.
    auto wrongSize = ackBytes;
    wrongSize[4] = 0x30;
    EXPECT_THROW(decodeAcknowledge(wrongSize), DecodeError);
    EXPECT_FALSE(parseFrameHeader(hex("58 59 5A 46 08 00 00 00")));
    EXPECT_FALSE(parseFrameHeader(hex("4D 53 47 58 08 00 00 00")));
    EXPECT_FALSE(parseFrameHeader(hex("4D 53 47 46 07 00 00 00")));
    // An endpoint URL beyond 4096 bytes is refused.
    HelloMessage longUrl;
    longUrl.endpointUrl = std::string(5000, 'a');
    EXPECT_THROW(decodeHello(encodeHello(longUrl)), DecodeError);
}

TEST(OpcUaTcp, NegotiatedLimitsNeverExceedEitherSide) {
    TcpLimits ours;
    ours.receiveBufferSize = 65536;
    ours.sendBufferSize = 65536;
    ours.maxMessageSize = 1 << 20;
    ours.maxChunkCount = 64;
    // The reply's buffers are seen from the server: what it receives (16384) caps the chunks we
    // send, and what it sends (32768) sets the chunks we must take.
    const auto limits = negotiateClientLimits(ours, {0, 16384, 32768, 500000, 8});
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits->sendChunkSize, 16384u);
    EXPECT_EQ(limits->receiveChunkSize, 32768u);
    EXPECT_EQ(limits->sendMaxMessageSize, 500000u);
    EXPECT_EQ(limits->sendMaxChunkCount, 8u);
    EXPECT_EQ(limits->receiveMaxMessageSize, 1u << 20);
    EXPECT_EQ(limits->receiveMaxChunkCount, 64u);
    // Buffers below the minimum, or a server that would send bigger chunks than we take.
    EXPECT_FALSE(negotiateClientLimits(ours, {0, 4096, 65536, 0, 0}));
    EXPECT_FALSE(negotiateClientLimits(ours, {0, 65536, 131072, 0, 0}));
}

// A MSG chunk for channel 5, token 1, built by hand.
Bytes msgChunk(char chunkType, std::uint32_t sequence, std::uint32_t requestId, const Bytes& body) {
    Bytes out = {'M', 'S', 'G', static_cast<std::uint8_t>(chunkType)};
    auto put = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    // The size counts the whole chunk: 8 bytes of frame header, 4 each for channel, token,
    // sequence and request, then the body. A one-byte body gives 25.
    put(static_cast<std::uint32_t>(24 + body.size()));
    put(5);
    put(1);
    put(sequence);
    put(requestId);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

class OpcUaChannel : public ::testing::Test {
protected:
    // The flag tells a codec which side it is, and deriveKeys() gets the same flag for that side.
    // The two codecs need opposite flags but equal channel and token ids to understand each other.
    OpcUaChannel() : client_(*none_, true), server_(*none_, false) {
        ChannelLimits limits;
        limits.sendChunkSize = 8192;
        limits.receiveChunkSize = 8192;
        limits.receiveMaxChunkCount = 32;
        limits.receiveMaxMessageSize = 200000;
        client_.setLimits(limits);
        server_.setLimits(limits);
        client_.setChannelId(5);
        server_.setChannelId(5);
        client_.installToken(1, none_->deriveKeys({}, {}, true));
        server_.installToken(1, none_->deriveKeys({}, {}, false));
    }

    // Feeds chunks in order and returns the outcome of the last one decoded. It stops at the first
    // failure, which a later chunk's outcome would otherwise overwrite.
    FrameOutcome deliver(const std::vector<Bytes>& chunks) {
        FrameOutcome last;
        for (const auto& c : chunks) {
            last = server_.decodeFrame(c);
            if (!last.status.isGood()) break;
        }
        return last;
    }

    // Must stay declared before the codecs: members are built in declaration order, and both
    // codecs are given *none_ in the constructor's initializer list.
    std::unique_ptr<IChannelSecurity> none_ = makeNoneSecurity();
    ChannelCodec client_;
    ChannelCodec server_;
};

TEST_F(OpcUaChannel, SymmetricMessageFrameHasHeaderTokenAndSequence) {
    std::vector<Bytes> chunks;
    ASSERT_EQ(client_.encode(FrameType::Message, 9, hex("AA BB"), chunks), status::Good);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0], hex("4D 53 47 46 1A 00 00 00  05 00 00 00  01 00 00 00  01 00 00 00  09 00 00 00  AA BB"));
    const auto out = server_.decodeFrame(chunks[0]);
    ASSERT_TRUE(out.status.isGood());
    ASSERT_TRUE(out.message);
    EXPECT_EQ(out.message->requestId, 9u);
    EXPECT_EQ(out.message->body, hex("AA BB"));
}

TEST_F(OpcUaChannel, OpenFrameCarriesTheAsymmetricHeader) {
    std::vector<Bytes> chunks;
    ASSERT_EQ(client_.encode(FrameType::Open, 1, hex("01"), chunks), status::Good);
    const std::string uri = "http://opcfoundation.org/UA/SecurityPolicy#None";
    Bytes expected = hex("4F 50 4E 46");
    // Frame header and channel id (12), URI length and URI (4 + 47), two null byte strings (4 +
    // 4), sequence header (8) and one body byte: 80 in all. An OPN frame has the policy URI where
    // a MSG frame has its token id.
    const std::uint32_t size = 12 + 4 + static_cast<std::uint32_t>(uri.size()) + 4 + 4 + 8 + 1;
    for (int i = 0; i < 4; ++i) expected.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    for (auto b : hex("05 00 00 00 2F 00 00 00")) expected.push_back(b);
    expected.insert(expected.end(), uri.begin(), uri.end());
    for (auto b : hex("FF FF FF FF FF FF FF FF 01 00 00 00 01 00 00 00 01")) expected.push_back(b);
    EXPECT_EQ(chunks[0], expected);
    EXPECT_TRUE(server_.decodeFrame(chunks[0]).message);
}

TEST_F(OpcUaChannel, LargeMessagesAreChunkedAndReassembled) {
    Bytes body(100000);
    // The pattern repeats after 256 bytes, and a chunk's 8168 body bytes are not a multiple of
    // that, so swapping neighbouring chunks would change the result.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<Bytes> chunks;
    ASSERT_EQ(client_.encode(FrameType::Message, 3, body, chunks), status::Good);
    // Rounds up: 100000 bytes at 8168 per chunk give 13 chunks, the last with 1984 bytes.
    EXPECT_EQ(chunks.size(), (body.size() + 8192 - 24 - 1) / (8192 - 24));
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_LE(chunks[i].size(), 8192u);
        EXPECT_EQ(chunks[i][3], i + 1 == chunks.size() ? 'F' : 'C');
    }
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
        const auto partial = server_.decodeFrame(chunks[i]);
        ASSERT_TRUE(partial.status.isGood());
        EXPECT_FALSE(partial.message);
    }
    const auto whole = server_.decodeFrame(chunks.back());
    ASSERT_TRUE(whole.message);
    EXPECT_EQ(whole.message->body, body);
}

TEST_F(OpcUaChannel, LimitsAreEnforcedOnBothSides) {
    std::vector<Bytes> chunks;
    // The receiver takes at most 32 chunks and 200000 bytes.
    ASSERT_EQ(client_.encode(FrameType::Message, 1, Bytes(300000), chunks), status::Good);
    // 300000 bytes make 37 chunks, over both limits. The byte limit is passed first, as 25 chunks
    // already carry 204200 bytes.
    EXPECT_EQ(deliver(chunks).status, status::BadTcpMessageTooLarge);

    // The sender refuses what the peer said it will not take.
    ChannelLimits small = client_.limits();
    small.sendMaxMessageSize = 1000;
    client_.setLimits(small);
    EXPECT_EQ(client_.encode(FrameType::Message, 2, Bytes(1001), chunks), status::BadRequestTooLarge);
    // The vector still held the chunks of the first call, so a refusal must also clear it, or a
    // caller could send stale frames.
    EXPECT_TRUE(chunks.empty());
    // In UA-TCP zero means no limit, which leaves the chunk count as the reason to refuse: 20000
    // bytes need 3 chunks.
    small.sendMaxMessageSize = 0;
    small.sendMaxChunkCount = 2;
    client_.setLimits(small);
    EXPECT_EQ(client_.encode(FrameType::Message, 2, Bytes(20000), chunks), status::BadRequestTooLarge);
}

TEST_F(OpcUaChannel, OutOfOrderForeignOrInterleavedChunksCloseTheChannel) {
    std::vector<Bytes> a, b;
    ASSERT_EQ(client_.encode(FrameType::Message, 1, hex("01"), a), status::Good);
    ASSERT_EQ(client_.encode(FrameType::Message, 2, hex("02"), b), status::Good);
    ASSERT_TRUE(server_.decodeFrame(b[0]).message);  // the first one seen sets the sequence
    EXPECT_EQ(server_.decodeFrame(a[0]).status, status::BadSequenceNumberInvalid);  // a step back

    // Gives each case a fresh codec, because server_ has already moved its sequence past a[0].
    auto receiver = [&](std::uint32_t channel, std::uint32_t token) {
        auto codec = std::make_unique<ChannelCodec>(*none_, false);
        codec->setLimits(client_.limits());
        codec->setChannelId(channel);
        codec->installToken(token, none_->deriveKeys({}, {}, false));
        return codec;
    };
    EXPECT_EQ(receiver(6, 1)->decodeFrame(a[0]).status, status::BadTcpSecureChannelUnknown);
    EXPECT_EQ(receiver(5, 2)->decodeFrame(a[0]).status, status::BadSecureChannelTokenUnknown);

    // The second chunk of request 7 belongs to request 8.
    auto mixed = receiver(5, 1);
    // The sequence numbers 1 and 2 follow on, so the changed request id is the one thing wrong.
    ASSERT_TRUE(mixed->decodeFrame(msgChunk('C', 1, 7, hex("01"))).status.isGood());
    EXPECT_EQ(mixed->decodeFrame(msgChunk('F', 2, 8, hex("02"))).status, status::BadTcpMessageTypeInvalid);
}

TEST_F(OpcUaChannel, AbortChunkDropsOnlyThatMessage) {
    ASSERT_TRUE(server_.decodeFrame(msgChunk('C', 1, 4, Bytes(100, 1))).status.isGood());
    // Abort of request 4: its body is the status and the reason.
    const auto out = server_.decodeFrame(msgChunk('A', 2, 4, hex("00 00 86 80 04 00 00 00 73 74 6F 70")));
    // The body reads 0x80860000 low byte first, then the length 4 and the text "stop".
    EXPECT_TRUE(out.aborted);
    EXPECT_EQ(out.abortedRequestId, 4u);
    EXPECT_EQ(out.status, status::BadSecureChannelClosed);
    EXPECT_EQ(out.reason, "stop");
    // The sequence runs on over the abort: 1, 2, 3. A body of just 05 shows that the 100 bytes
    // gathered for request 4 are gone.
    const auto after = server_.decodeFrame(msgChunk('F', 3, 5, hex("05")));
    ASSERT_TRUE(after.message);
    EXPECT_EQ(after.message->requestId, 5u);
    EXPECT_EQ(after.message->body, hex("05"));
}

TEST_F(OpcUaChannel, RenewedTokenIsUsedAndThePreviousOneStillAccepted) {
    std::vector<Bytes> old;
    // Encoded before the renewal, so this frame carries token 1 but reaches the server after token
    // 2 is in place, as happens to a message in flight.
    ASSERT_EQ(client_.encode(FrameType::Message, 1, hex("01"), old), status::Good);
    client_.installToken(2, none_->deriveKeys({}, {}, true));
    server_.installToken(2, none_->deriveKeys({}, {}, false));
    std::vector<Bytes> renewed;
    ASSERT_EQ(client_.encode(FrameType::Message, 2, hex("02"), renewed), status::Good);
    EXPECT_EQ(renewed[0][12], 2);  // token id
    EXPECT_TRUE(server_.decodeFrame(old[0]).message);
    EXPECT_TRUE(server_.decodeFrame(renewed[0]).message);
}

TEST_F(OpcUaChannel, HostileFramesAreRefused) {
    // The size field says 10 and the frame has 10 bytes, but they end halfway through the 4-byte
    // channel id.
    EXPECT_FALSE(server_.decodeFrame(hex("4D 53 47 46 0A 00 00 00 05 00")).status.isGood());   // size lies
    EXPECT_FALSE(server_.decodeFrame(hex("48 45 4C 46 0C 00 00 00 05 00 00 00")).status.isGood());  // HEL here
    // OPN whose policy URI claims 2 GB.
    EXPECT_EQ(server_.decodeFrame(hex("4F 50 4E 46 14 00 00 00 05 00 00 00 FF FF FF 7F 41 41 41 41")).status,
              status::BadDecodingError);
    // MSG too short for its sequence header.
    EXPECT_FALSE(server_.decodeFrame(hex("4D 53 47 46 14 00 00 00 05 00 00 00 01 00 00 00 01 00 00 00")).status.isGood());
}

}  // namespace
