/*
 * Checks the policy table, the RSA size arithmetic, key derivation, HMAC, AES-CBC and random bytes
 * one by one, below the level of a channel. Expected table values are written out as literals,
 * while derived keys, signatures and cipher text are compared with results from Python or the
 * openssl command on fresh random input. Both tools therefore have to be installed where the tests
 * run, Python at a fixed path.
 */
#include <gtest/gtest.h>

#include <string>

#include "opcua/crypto/CommandRunner.h"
#include "opcua/crypto/KeyDerivation.h"
#include "opcua/crypto/Random.h"
#include "opcua/crypto/SecurityPolicy.h"
#include "opcua/crypto/Symmetric.h"
#include "support/TempDir.h"

using namespace arvane::opcua::crypto;
using kordo::opcuatest::runCommand;
using kordo::opcuatest::trim;

namespace {

// P_SHA256 computed by Python's hmac module, independent of OpenSSL's HMAC() path we use.
std::string pythonPSha256(const Bytes& secret, const Bytes& seed, std::size_t length) {
    // Each round replaces a with HMAC(secret, a), starting from the seed, and appends HMAC(secret,
    // a + seed). For 80 bytes three rounds give 96, which are cut to 80. The script reaches the
    // shell inside single quotes, so it must not contain one itself; that is why the empty value
    // is written bytes().
    const std::string script =
        "import hmac,hashlib,sys\n"
        "s=bytes.fromhex(sys.argv[1]); d=bytes.fromhex(sys.argv[2]); n=int(sys.argv[3])\n"
        "a=d; out=bytes()\n"
        "while len(out)<n:\n"
        "    a=hmac.new(s,a,hashlib.sha256).digest()\n"
        "    out+=hmac.new(s,a+d,hashlib.sha256).digest()\n"
        "print(out[:n].hex())\n";
    // The quotes round the hex arguments matter for an empty secret: without them the shell would
    // drop it and the seed would move into its place.
    const auto result = runCommand("/usr/bin/python3 -c '" + script + "' '" + hexLower(secret) + "' '" +
                                   hexLower(seed) + "' " + std::to_string(length));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return trim(result.output);
}

}  // namespace

TEST(OpcUaPolicyTable, HoldsTheFourPoliciesWithTheirAlgorithmsAndLengths) {
    struct Row {
        PolicyId id;
        std::string_view uri;
        AsymmetricSignatureAlgorithm signature;
        AsymmetricEncryptionAlgorithm encryption;
        std::string_view encryptionUri;
        std::size_t encryptingKey;
    };
    const Row rows[] = {
        {PolicyId::Basic256Sha256, "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256",
         AsymmetricSignatureAlgorithm::RsaPkcs15Sha256, AsymmetricEncryptionAlgorithm::RsaOaepSha1,
         "http://www.w3.org/2001/04/xmlenc#rsa-oaep", 32},
        {PolicyId::Aes128Sha256RsaOaep, "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep",
         AsymmetricSignatureAlgorithm::RsaPkcs15Sha256, AsymmetricEncryptionAlgorithm::RsaOaepSha1,
         "http://www.w3.org/2001/04/xmlenc#rsa-oaep", 16},
        {PolicyId::Aes256Sha256RsaPss, "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss",
         AsymmetricSignatureAlgorithm::RsaPssSha256, AsymmetricEncryptionAlgorithm::RsaOaepSha256,
         "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256", 32},
    };
    for (const auto& row : rows) {
        const SecurityPolicy& p = securityPolicy(row.id);
        SCOPED_TRACE(std::string(p.name));
        EXPECT_EQ(p.uri, row.uri);
        // Compares addresses, not contents: lookup by URI and by name must both lead to the one
        // object that securityPolicy() returns.
        EXPECT_EQ(findSecurityPolicy(row.uri), &p);
        EXPECT_EQ(findSecurityPolicy(p.name), &p);
        EXPECT_EQ(p.asymmetricSignature, row.signature);
        EXPECT_EQ(p.asymmetricEncryption, row.encryption);
        EXPECT_EQ(p.asymmetricEncryptionUri, row.encryptionUri);
        EXPECT_EQ(p.symmetricEncryptionKeyLength, row.encryptingKey);
        // From here to the key size limits the expected values are the same for all three rows;
        // only the encrypting key length differs, 16 for the Aes128 policy and 32 for the others.
        EXPECT_EQ(p.symmetricSignatureKeyLength, 32u);
        EXPECT_EQ(p.symmetricSignatureSize, 32u);
        EXPECT_EQ(p.symmetricBlockSize, 16u);
        EXPECT_EQ(p.secureChannelNonceLength, 32u);
        EXPECT_EQ(p.minAsymmetricKeyBits, 2048u);
        EXPECT_EQ(p.maxAsymmetricKeyBits, 4096u);
        EXPECT_FALSE(p.acceptsKeyBits(1024));
        EXPECT_TRUE(p.acceptsKeyBits(2048));
        EXPECT_EQ(createNonce(p).size(), 32u);
    }
    const SecurityPolicy& none = securityPolicy(PolicyId::None);
    EXPECT_TRUE(none.isNone());
    EXPECT_EQ(none.uri, "http://opcfoundation.org/UA/SecurityPolicy#None");
    // A policy without security asks for no nonce, so callers get an empty one and not an error.
    EXPECT_TRUE(createNonce(none).empty());
    EXPECT_EQ(findSecurityPolicy("http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15"), nullptr);
    // Names are matched with their exact case, so this lowercase spelling finds nothing.
    EXPECT_EQ(findSecurityPolicy("basic256sha256"), nullptr);
    EXPECT_EQ(allSecurityPolicies().size(), 4u);
}

TEST(OpcUaPolicyTable, RsaBlockArithmetic) {
    // RSA-2048: OAEP-SHA1 carries 214 bytes per 256-byte block, OAEP-SHA256 190.
    EXPECT_EQ(asymmetricPlainTextBlockSize(AsymmetricEncryptionAlgorithm::RsaOaepSha1, 256), 214u);
    // OAEP takes two hash lengths and 2 bytes from each block: 2 * 20 + 2 = 42 for SHA-1, so 256 -
    // 42 = 214, and 2 * 32 + 2 = 66 for SHA-256, so 256 - 66 = 190 and 512 - 66 = 446.
    EXPECT_EQ(asymmetricPlainTextBlockSize(AsymmetricEncryptionAlgorithm::RsaOaepSha256, 256), 190u);
    EXPECT_EQ(asymmetricPlainTextBlockSize(AsymmetricEncryptionAlgorithm::RsaOaepSha256, 512), 446u);
    EXPECT_EQ(asymmetricPlainTextBlockSize(AsymmetricEncryptionAlgorithm::None, 256), 0u);
    EXPECT_EQ(asymmetricCipherTextBlockSize(256), 256u);
    EXPECT_EQ(asymmetricSignatureSize(512), 512u);
    // The encrypted size is counted in whole blocks. 214 bytes just fill one, and one byte more
    // costs a second; likewise 380 = 2 * 190 needs two blocks and 381 needs three.
    EXPECT_EQ(asymmetricEncryptedSize(AsymmetricEncryptionAlgorithm::RsaOaepSha1, 256, 214), 256u);
    EXPECT_EQ(asymmetricEncryptedSize(AsymmetricEncryptionAlgorithm::RsaOaepSha1, 256, 215), 512u);
    EXPECT_EQ(asymmetricEncryptedSize(AsymmetricEncryptionAlgorithm::RsaOaepSha256, 256, 380), 512u);
    EXPECT_EQ(asymmetricEncryptedSize(AsymmetricEncryptionAlgorithm::RsaOaepSha256, 256, 381), 768u);
}

TEST(OpcUaKeyDerivation, PSha256MatchesAnIndependentComputation) {
    const Bytes secret = randomBytes(32);
    const Bytes seed = randomBytes(32);
    // Lengths below, at and across the 32-byte HMAC block, and the policies' 80 and 64.
    for (const std::size_t length : {1u, 31u, 32u, 33u, 64u, 80u, 100u}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(hexLower(pSha256(secret, seed, length)), pythonPSha256(secret, seed, length));
    }
    // An empty secret is a valid HMAC key and has to be accepted; 40 bytes take two rounds, the
    // second cut to 8.
    EXPECT_EQ(hexLower(pSha256(Bytes{}, toBytes("seed"), 40)), pythonPSha256(Bytes{}, toBytes("seed"), 40));
}

TEST(OpcUaKeyDerivation, ChannelKeysUseTheOtherSidesNonceAsSecret) {
    const Bytes clientNonce = randomBytes(32);
    const Bytes serverNonce = randomBytes(32);
    for (const auto id : {PolicyId::Basic256Sha256, PolicyId::Aes128Sha256RsaOaep, PolicyId::Aes256Sha256RsaPss}) {
        const SecurityPolicy& p = securityPolicy(id);
        SCOPED_TRACE(std::string(p.name));
        const ChannelKeys keys = deriveChannelKeys(p, clientNonce, serverNonce);
        // Signing key, encrypting key and IV are cut from one run of output: 32 + 32 + 16 = 80
        // bytes, or 32 + 16 + 16 = 64 with the 16-byte key.
        const std::size_t total = 32 + p.symmetricEncryptionKeyLength + 16;
        // The client's keys take the server's nonce as secret and its own as seed; the server's
        // keys use them the other way round.
        const std::string clientMaterial = pythonPSha256(serverNonce, clientNonce, total);
        const std::string serverMaterial = pythonPSha256(clientNonce, serverNonce, total);
        // Joining the parts in this order checks how the output is shared out, but a boundary in
        // the wrong place would give the same string. The size checks below cover that.
        auto joined = [](const SymmetricKeys& k) {
            return hexLower(k.signingKey) + hexLower(k.encryptingKey) + hexLower(k.initializationVector);
        };
        EXPECT_EQ(joined(keys.client), clientMaterial);
        EXPECT_EQ(joined(keys.server), serverMaterial);
        EXPECT_EQ(keys.client.signingKey.size(), 32u);
        EXPECT_EQ(keys.client.encryptingKey.size(), p.symmetricEncryptionKeyLength);
        EXPECT_EQ(keys.server.initializationVector.size(), 16u);
    }
    const ChannelKeys none = deriveChannelKeys(securityPolicy(PolicyId::None), clientNonce, serverNonce);
    EXPECT_TRUE(none.client.signingKey.empty());
    EXPECT_TRUE(none.server.encryptingKey.empty());
}

TEST(OpcUaSymmetric, HmacSignsAndRefusesAnyChange) {
    const Bytes key = randomBytes(32);
    Bytes data = toBytes("message body of a chunk");
    const Bytes signature = hmacSha256(key, data);
    const auto python = runCommand("/usr/bin/python3 -c 'import hmac,hashlib,sys; print(hmac.new(bytes.fromhex(sys.argv[1]),"
                                   "bytes.fromhex(sys.argv[2]),hashlib.sha256).hexdigest())' " +
                                   hexLower(key) + " " + hexLower(data));
    EXPECT_EQ(hexLower(signature), trim(python.output));
    EXPECT_TRUE(verifyHmacSha256(key, data, signature));

    Bytes flipped = signature;
    // Changes one bit in the last of the 32 bytes, which a comparison that stops early would miss.
    flipped[31] ^= 0x01;
    EXPECT_FALSE(verifyHmacSha256(key, data, flipped));
    // All 31 bytes match, so the refusal has to come from the length.
    EXPECT_FALSE(verifyHmacSha256(key, data, ByteView(signature).first(31)));
    EXPECT_FALSE(verifyHmacSha256(randomBytes(32), data, signature));
    // Kept for last because it changes the data that the checks above rely on.
    data[0] ^= 0x80;
    EXPECT_FALSE(verifyHmacSha256(key, data, signature));
}

TEST(OpcUaSymmetric, AesCbcWithoutPaddingMatchesTheOpensslTool) {
    kordo::testsupport::TempDir dir("opcua-aes");
    for (const std::size_t keyLength : {16u, 32u}) {
        SCOPED_TRACE(keyLength);
        const Bytes key = randomBytes(keyLength);
        const Bytes iv = randomBytes(16);
        // Five whole blocks, 80 bytes, as this mode adds no padding; the cipher text must have the
        // same length.
        const Bytes plain = randomBytes(16 * 5);
        const auto cipher = aesCbcEncrypt(key, iv, plain);
        ASSERT_TRUE(cipher);
        EXPECT_EQ(cipher->size(), plain.size());

        const auto in = dir / "plain.bin";
        kordo::opcuatest::writeFile(in, plain);
        // The tool names the cipher by key bits, so 16 bytes become aes-128-cbc. Without -nopad it
        // would add a sixth block and the outputs would differ in length.
        const auto tool = runCommand("openssl enc -aes-" + std::to_string(keyLength * 8) + "-cbc -nopad -K " +
                                     hexLower(key) + " -iv " + hexLower(iv) + " -in " + in.string() + " -out " +
                                     (dir / "cipher.bin").string());
        ASSERT_EQ(tool.exitCode, 0) << tool.output;
        EXPECT_EQ(*cipher, kordo::opcuatest::readFile(dir / "cipher.bin"));

        // Decryption overwrites its input, so it works on a copy.
        Bytes roundTrip = *cipher;
        ASSERT_TRUE(aesCbcDecryptInPlace(key, iv, roundTrip));
        EXPECT_EQ(roundTrip, plain);
    }
    // The channel pads; anything not a whole number of blocks, or a wrong key or IV size, is refused untouched.
    Bytes odd = randomBytes(17);
    const Bytes before = odd;
    EXPECT_FALSE(aesCbcEncryptInPlace(randomBytes(32), randomBytes(16), odd));
    EXPECT_EQ(odd, before);
    // 24 bytes is a valid AES key length, but no policy in the table uses it, and it is refused
    // like any other wrong size.
    EXPECT_FALSE(aesCbcEncrypt(randomBytes(24), randomBytes(16), randomBytes(16)));
    EXPECT_FALSE(aesCbcEncrypt(randomBytes(32), randomBytes(8), randomBytes(16)));
    // Empty input is zero whole blocks, so it succeeds; callers must tell this empty result from a
    // failure.
    EXPECT_TRUE(aesCbcEncrypt(randomBytes(32), randomBytes(16), Bytes{}));
}

TEST(OpcUaSymmetric, RandomBytesDiffer) {
    // Two honest draws of 32 bytes are equal with a chance of 1 in 2^256, so a match means the
    // generator repeats itself.
    EXPECT_NE(randomBytes(32), randomBytes(32));
    EXPECT_TRUE(randomBytes(0).empty());
}
