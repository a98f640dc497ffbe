// The secure channel's signing, padding and encryption with real keys, one
// codec per end, without a network: what one end frames the other must take,
// and a single changed byte must be refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "opcua/Client.h"
#include "opcua/SecureChannel.h"
#include "opcua/SessionSecurity.h"
#include "opcua/StatusCodes.h"
#include "opcua/crypto/CertificateFactory.h"
#include "opcua/crypto/Random.h"

namespace {

using namespace arvane::opcua;

// The certificate is DER, the key is PEM text held as bytes.
struct Party {
    Bytes certificate;
    Bytes key;
};

// The URI doubles as the common name. If the certificate cannot be made, the result is a Party
// with both fields empty.
Party makeParty(const std::string& uri, int bits) {
    crypto::SelfSignedRequest request;
    request.applicationUri = uri;
    request.commonName = uri;
    request.keyBits = bits;
    auto pair = crypto::createSelfSignedCertificate(request);
    if (!pair) return {};
    const auto pem = pair->privateKey.toPem();
    return {pair->certificate.der(), Bytes(pem.begin(), pem.end())};
}

// RSA key generation is slow, so each party is made once, on first use, and shared read-only by
// the tests in this process. Sharing also means that two makeEnds calls with the same server
// differ only in their nonces, which the tests below rely on.
const Party& client2048() {
    static const Party p = makeParty("urn:test:client", 2048);
    return p;
}
const Party& server2048() {
    static const Party p = makeParty("urn:test:server", 2048);
    return p;
}
const Party& server4096() {
    static const Party p = makeParty("urn:test:server4096", 4096);
    return p;
}

// The codecs are built on references to the security objects. Being declared after them, they are
// destroyed first, and moving an Ends leaves the objects on the heap where they are, so the
// references hold.
struct Ends {
    std::unique_ptr<IChannelSecurity> clientSecurity;
    std::unique_ptr<IChannelSecurity> serverSecurity;
    std::unique_ptr<ChannelCodec> client;
    std::unique_ptr<ChannelCodec> server;
};

// Builds a client and a server that already share a channel, with no open exchange: channel id 3
// and token 1 are set by hand on both sides. Each security object gets its own certificate and key
// plus the peer's certificate, so the two calls mirror each other.
Ends makeEnds(const char* policy, MessageSecurityMode mode, const Party& server) {
    Ends e;
    std::string error;
    e.clientSecurity = makeChannelSecurity(policy, mode, client2048().certificate, client2048().key, server.certificate, error);
    e.serverSecurity = makeChannelSecurity(policy, mode, server.certificate, server.key, client2048().certificate, error);
    // The codecs stay null here, so a caller has to check them before use.
    if (!e.clientSecurity || !e.serverSecurity) return e;
    ChannelLimits limits;
    // The same size in both directions, and the one pass() holds every chunk against.
    limits.sendChunkSize = limits.receiveChunkSize = 8192;
    e.client = std::make_unique<ChannelCodec>(*e.clientSecurity, true);
    e.server = std::make_unique<ChannelCodec>(*e.serverSecurity, false);
    e.client->setLimits(limits);
    e.server->setLimits(limits);
    e.client->setChannelId(3);
    e.server->setChannelId(3);
    const Bytes clientNonce = e.clientSecurity->createNonce();
    const Bytes serverNonce = e.serverSecurity->createNonce();
    // Each end passes its own nonce first and the peer's second, with the flag telling which role
    // it plays. Swapping the nonces on one side only would leave the ends with keys that do not
    // match.
    e.client->installToken(1, e.clientSecurity->deriveKeys(clientNonce, serverNonce, true));
    e.server->installToken(1, e.serverSecurity->deriveKeys(serverNonce, clientNonce, false));
    return e;
}

// The bytes run from 'A' (0x41) to 'W' (0x57) and repeat every 23. As 23 shares no factor with the
// 16-byte cipher block, neighbouring blocks differ, and a lost or swapped block shows up in the
// comparison.
Bytes patterned(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(0x41 + i % 23);
    return b;
}

// Frames the body at one end and feeds the chunks in order to the other until a message comes out.
// The result is empty if encoding fails, a chunk exceeds 8192 bytes, a chunk is refused, or the
// chunks run out before a message is complete. Comparing it with the body thus covers all of these
// at once.
std::optional<Bytes> pass(ChannelCodec& from, ChannelCodec& to, FrameType type, const Bytes& body, std::size_t* chunkCount = nullptr) {
    std::vector<Bytes> chunks;
    if (!from.encode(type, 77, body, chunks).isGood()) return std::nullopt;
    if (chunkCount) *chunkCount = chunks.size();
    for (const auto& c : chunks) {
        if (c.size() > 8192) return std::nullopt;
        auto out = to.decodeFrame(c);
        if (!out.status.isGood()) return std::nullopt;
        if (out.message) return out.message->body;
    }
    return std::nullopt;
}

bool contains(const Bytes& hay, const Bytes& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// The client key is 2048 bits in every case, so a big server key gives the two directions
// different RSA block sizes: 512 bytes towards the server, 256 towards the client.
struct PolicyCase {
    const char* policy;
    MessageSecurityMode mode;
    bool bigServerKey;
};

TEST(OpcUaSecureChannelCrypto, BothEndsUnderstandEachOtherForEveryPolicyAndMode) {
    const PolicyCase cases[] = {
        {policy_uri::Basic256Sha256, MessageSecurityMode::Sign, false},
        {policy_uri::Basic256Sha256, MessageSecurityMode::SignAndEncrypt, false},
        {policy_uri::Basic256Sha256, MessageSecurityMode::SignAndEncrypt, true},
        {policy_uri::Aes128Sha256RsaOaep, MessageSecurityMode::Sign, false},
        {policy_uri::Aes128Sha256RsaOaep, MessageSecurityMode::SignAndEncrypt, false},
        {policy_uri::Aes256Sha256RsaPss, MessageSecurityMode::Sign, false},
        {policy_uri::Aes256Sha256RsaPss, MessageSecurityMode::SignAndEncrypt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.policy) + " " + messageSecurityModeName(c.mode) + (c.bigServerKey ? " 4096" : ""));
        auto e = makeEnds(c.policy, c.mode, c.bigServerKey ? server4096() : server2048());
        ASSERT_TRUE(e.client && e.server);
        // Asymmetric open, both ways, big enough for several RSA blocks and chunks.
        for (std::size_t size : {1u, 700u, 12000u}) {
            // 700 bytes exceed one RSA block even with the 4096-bit key, and 12000 exceed one
            // 8192-byte chunk.
            const auto body = patterned(size);
            EXPECT_EQ(pass(*e.client, *e.server, FrameType::Open, body), body) << size;
            EXPECT_EQ(pass(*e.server, *e.client, FrameType::Open, body), body) << size;
        }
        // Symmetric messages across chunk and block boundaries.
        for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 8100u, 50000u}) {
            // 15, 16 and 17 surround the AES block size, where padding changes most; 8100 comes
            // close to the chunk limit; and an empty body must still arrive as a message.
            const auto body = patterned(size);
            std::size_t chunks = 0;
            EXPECT_EQ(pass(*e.client, *e.server, FrameType::Message, body, &chunks), body) << size;
            EXPECT_EQ(pass(*e.server, *e.client, FrameType::Message, body), body) << size;
            // Six chunks hold at most 6 * 8192 = 49152 bytes, headers included, so 50000 bytes
            // need seven or more.
            if (size == 50000) {
                EXPECT_GE(chunks, 7u);
            }
        }
        // Sign leaves the text readable; SignAndEncrypt does not.
        const Bytes marker = {'K', 'O', 'R', 'D', 'O', '-', 'M', 'A', 'R', 'K'};
        std::vector<Bytes> chunks;
        // The marker is ten bytes and fits in a single chunk, so looking at chunks[0] is enough.
        ASSERT_TRUE(e.client->encode(FrameType::Message, 1, marker, chunks).isGood());
        EXPECT_EQ(contains(chunks[0], marker), c.mode == MessageSecurityMode::Sign);
        ASSERT_TRUE(e.server->decodeFrame(chunks[0]).message);
    }
}

TEST(OpcUaSecureChannelCrypto, ChangedBytesAndForeignKeysAreRefused) {
    for (const auto mode : {MessageSecurityMode::Sign, MessageSecurityMode::SignAndEncrypt}) {
        SCOPED_TRACE(messageSecurityModeName(mode));
        auto e = makeEnds(policy_uri::Basic256Sha256, mode, server2048());
        ASSERT_TRUE(e.client);
        std::vector<Bytes> chunks;
        ASSERT_TRUE(e.client->encode(FrameType::Message, 5, patterned(300), chunks).isGood());
        auto tampered = chunks[0];
        // A symmetric chunk has 16 bytes of headers and 8 of sequence header, so the body starts
        // at 24 and byte 40 lies well inside it. With Sign this changes readable text, with
        // SignAndEncrypt ciphertext; both must end in the same status.
        tampered[40] ^= 0x01;
        EXPECT_EQ(e.server->decodeFrame(tampered).status, status::BadSecurityChecksFailed);

        // A new pair, so that the refused chunk above cannot influence the outcome for the open
        // message.
        auto fresh = makeEnds(policy_uri::Basic256Sha256, mode, server2048());
        ASSERT_TRUE(fresh.client->encode(FrameType::Open, 6, patterned(100), chunks).isGood());
        auto badOpen = chunks[0];
        // Close to the end of the chunk, so the damage falls in its last RSA block.
        badOpen[badOpen.size() - 3] ^= 0x80;
        EXPECT_EQ(fresh.server->decodeFrame(badOpen).status, status::BadSecurityChecksFailed);

        // Keys from other nonces: the receiver cannot check the sender.
        auto other = makeEnds(policy_uri::Basic256Sha256, mode, server2048());
        ASSERT_TRUE(other.client->encode(FrameType::Message, 7, patterned(300), chunks).isGood());
        // Certificates, channel id and token id are equal to those of the other pair; only the
        // nonces differ. The refusal therefore has to come from the derived keys.
        auto stranger = makeEnds(policy_uri::Basic256Sha256, mode, server2048());
        EXPECT_EQ(stranger.server->decodeFrame(chunks[0]).status, status::BadSecurityChecksFailed);
    }
    // An OPN addressed to another certificate's thumbprint.
    auto toBig = makeEnds(policy_uri::Basic256Sha256, MessageSecurityMode::SignAndEncrypt, server4096());
    // Both clients are the same party, and only the server certificate differs. The status names
    // the certificate, not a failed security check as in the cases above.
    auto at2048 = makeEnds(policy_uri::Basic256Sha256, MessageSecurityMode::SignAndEncrypt, server2048());
    std::vector<Bytes> chunks;
    ASSERT_TRUE(toBig.client->encode(FrameType::Open, 1, patterned(10), chunks).isGood());
    EXPECT_EQ(at2048.server->decodeFrame(chunks[0]).status, status::BadCertificateInvalid);
}

TEST(OpcUaSecureChannelCrypto, SessionProofsAndPasswordsUseTheServersKey) {
    std::string error;
    auto clientSide = makeChannelSecurity(policy_uri::Aes256Sha256RsaPss, MessageSecurityMode::Sign,
                                          client2048().certificate, client2048().key, server2048().certificate, error);
    auto serverSide = makeChannelSecurity(policy_uri::Aes256Sha256RsaPss, MessageSecurityMode::Sign,
                                          server2048().certificate, server2048().key, client2048().certificate, error);
    ASSERT_TRUE(clientSide && serverSide);
    const Bytes serverNonce = crypto::randomBytes(32);
    const auto proof = signSession(*clientSide, server2048().certificate, serverNonce);
    EXPECT_EQ(proof.algorithm, "http://opcfoundation.org/UA/security/rsa-pss-sha2-256");
    // The server checks it as a signature over its certificate and nonce.
    EXPECT_TRUE(verifySessionSignature(*serverSide, proof, server2048().certificate, serverNonce));
    // Same proof and certificate with another nonce: a signature made for one session must not
    // pass for the next.
    EXPECT_FALSE(verifySessionSignature(*serverSide, proof, server2048().certificate, crypto::randomBytes(32)));

    // The policy is an argument of its own and may differ from the channel's: the channel here
    // uses Aes256Sha256RsaPss, the password Basic256Sha256.
    const auto secret = encryptUserPassword(policy_uri::Basic256Sha256, server2048().certificate, "pw", serverNonce);
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->algorithmUri, "http://www.w3.org/2001/04/xmlenc#rsa-oaep");
    // The password and the 32-byte nonce fit in one RSA block, and a block under a 2048-bit key is
    // 256 bytes.
    EXPECT_EQ(secret->cipherText.size(), 256u);
    // Policy None yields no secret at all, not an unencrypted one.
    EXPECT_FALSE(encryptUserPassword(policy_uri::None, server2048().certificate, "pw", serverNonce));

    // Refusals: a key that is not the certificate's, an unknown policy, None asked to sign.
    EXPECT_FALSE(makeChannelSecurity(policy_uri::Basic256Sha256, MessageSecurityMode::Sign, client2048().certificate,
                                     server2048().key, server2048().certificate, error));
    EXPECT_EQ(error, "client certificate and private key do not match");
    EXPECT_FALSE(makeChannelSecurity("http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15",
                                     MessageSecurityMode::Sign, client2048().certificate, client2048().key,
                                     server2048().certificate, error));
    EXPECT_FALSE(makeChannelSecurity(policy_uri::None, MessageSecurityMode::Sign, {}, {}, {}, error));
    EXPECT_FALSE(isTrusted(server2048().certificate, {}));
    EXPECT_TRUE(isTrusted(server2048().certificate, {client2048().certificate, server2048().certificate}));
    // Ranks grow with the strength of the policy, and -1 stands for one that is not supported,
    // below the others compared here.
    EXPECT_LT(policyRank(policy_uri::Basic256Sha256), policyRank(policy_uri::Aes256Sha256RsaPss));
    EXPECT_EQ(policyRank("http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15"), -1);
}

}  // namespace
