#include <gtest/gtest.h>

#include <string>

#include "opcua/crypto/Asymmetric.h"
#include "opcua/crypto/CommandRunner.h"
#include "opcua/crypto/Random.h"
#include "opcua/crypto/RsaKey.h"
#include "support/TempDir.h"

using namespace arvane::opcua::crypto;
using kordo::opcuatest::readFile;
using kordo::opcuatest::runCommand;
using kordo::opcuatest::writeFile;

namespace {

// One key per key size for the whole program: RSA generation is slow.
const PrivateKey& keyOf(int bits) {
    static const PrivateKey k2048 = *PrivateKey::generateRsa(2048);
    static const PrivateKey k4096 = *PrivateKey::generateRsa(4096);
    return bits == 4096 ? k4096 : k2048;
}

class OpcUaAsymmetric : public ::testing::Test {
protected:
    kordo::testsupport::TempDir dir{"opcua-rsa"};
    std::string keyFile(int bits) {
        const auto path = dir / ("key" + std::to_string(bits) + ".pem");
        writeFile(path, keyOf(bits).toPem());
        return path.string();
    }
};

}  // namespace

TEST_F(OpcUaAsymmetric, SignaturesVerifyHereAndWithTheOpensslTool) {
    struct Case {
        AsymmetricSignatureAlgorithm algorithm;
        std::string toolOptions;
    };
    const Case cases[] = {
        {AsymmetricSignatureAlgorithm::RsaPkcs15Sha256, ""},
        {AsymmetricSignatureAlgorithm::RsaPssSha256,
         "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -sigopt rsa_mgf1_md:sha256"},
    };
    const Bytes data = randomBytes(700);
    writeFile(dir / "data.bin", data);
    for (const int bits : {2048, 4096}) {
        const std::string key = keyFile(bits);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(bits) + " " + c.toolOptions);
            const auto signature = rsaSign(c.algorithm, keyOf(bits), data);
            ASSERT_TRUE(signature);
            EXPECT_EQ(signature->size(), static_cast<std::size_t>(bits / 8));
            EXPECT_TRUE(rsaVerify(c.algorithm, keyOf(bits).publicKey(), data, *signature));

            writeFile(dir / "sig.bin", *signature);
            const auto verified = runCommand("openssl dgst -sha256 -prverify " + key + " " + c.toolOptions +
                                             " -signature " + (dir / "sig.bin").string() + " " +
                                             (dir / "data.bin").string());
            EXPECT_EQ(verified.exitCode, 0) << verified.output;

            // The tool's signature verifies here too.
            const auto signedByTool = runCommand("openssl dgst -sha256 -sign " + key + " " + c.toolOptions + " -out " +
                                                 (dir / "toolsig.bin").string() + " " + (dir / "data.bin").string());
            ASSERT_EQ(signedByTool.exitCode, 0) << signedByTool.output;
            EXPECT_TRUE(rsaVerify(c.algorithm, keyOf(bits).publicKey(), data, readFile(dir / "toolsig.bin")));

            Bytes tampered = data;
            tampered[10] ^= 1;
            EXPECT_FALSE(rsaVerify(c.algorithm, keyOf(bits).publicKey(), tampered, *signature));
        }
    }
    // A PKCS#1 v1.5 signature is not a PSS one, and a short signature is no signature.
    const auto pkcs = rsaSign(AsymmetricSignatureAlgorithm::RsaPkcs15Sha256, keyOf(2048), data);
    EXPECT_FALSE(rsaVerify(AsymmetricSignatureAlgorithm::RsaPssSha256, keyOf(2048).publicKey(), data, *pkcs));
    EXPECT_FALSE(rsaVerify(AsymmetricSignatureAlgorithm::RsaPkcs15Sha256, keyOf(2048).publicKey(), data,
                           ByteView(*pkcs).first(255)));
    EXPECT_FALSE(rsaSign(AsymmetricSignatureAlgorithm::None, keyOf(2048), data));
}

TEST_F(OpcUaAsymmetric, MultiBlockEncryptionRoundTripsAndInteroperatesWithTheTool) {
    struct Case {
        AsymmetricEncryptionAlgorithm algorithm;
        std::string toolOptions;
    };
    const Case cases[] = {
        {AsymmetricEncryptionAlgorithm::RsaOaepSha1, "-pkeyopt rsa_padding_mode:oaep"},
        {AsymmetricEncryptionAlgorithm::RsaOaepSha256,
         "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256"},
    };
    const std::string key = keyFile(2048);
    for (const auto& c : cases) {
        const std::size_t block = asymmetricPlainTextBlockSize(c.algorithm, 256);
        // One byte, exactly one block, one past it (two blocks), and several.
        for (const std::size_t length : {std::size_t{1}, block, block + 1, block * 3 + 7}) {
            SCOPED_TRACE(std::to_string(block) + "/" + std::to_string(length));
            const Bytes plain = randomBytes(length);
            const auto cipher = rsaEncrypt(c.algorithm, keyOf(2048).publicKey(), plain);
            ASSERT_TRUE(cipher);
            EXPECT_EQ(cipher->size(), asymmetricEncryptedSize(c.algorithm, 256, length));
            const auto back = rsaDecrypt(c.algorithm, keyOf(2048), *cipher);
            ASSERT_TRUE(back);
            EXPECT_EQ(*back, plain);
        }
        // Each block is a standard OAEP block: the tool decrypts our first block and we decrypt its.
        const Bytes plain = randomBytes(block);
        writeFile(dir / "cipher.bin", *rsaEncrypt(c.algorithm, keyOf(2048).publicKey(), plain));
        const auto decrypted = runCommand("openssl pkeyutl -decrypt -inkey " + key + " " + c.toolOptions + " -in " +
                                          (dir / "cipher.bin").string() + " -out " + (dir / "plain.bin").string());
        ASSERT_EQ(decrypted.exitCode, 0) << decrypted.output;
        EXPECT_EQ(readFile(dir / "plain.bin"), plain);

        writeFile(dir / "plain2.bin", plain);
        const auto encrypted = runCommand("openssl pkeyutl -encrypt -inkey " + key + " " + c.toolOptions + " -in " +
                                          (dir / "plain2.bin").string() + " -out " + (dir / "cipher2.bin").string());
        ASSERT_EQ(encrypted.exitCode, 0) << encrypted.output;
        EXPECT_EQ(rsaDecrypt(c.algorithm, keyOf(2048), readFile(dir / "cipher2.bin")), plain);
    }
    // SHA-1 blocks do not open as SHA-256 ones; a partial block is refused.
    const auto sha1Cipher = rsaEncrypt(AsymmetricEncryptionAlgorithm::RsaOaepSha1, keyOf(2048).publicKey(), randomBytes(20));
    EXPECT_FALSE(rsaDecrypt(AsymmetricEncryptionAlgorithm::RsaOaepSha256, keyOf(2048), *sha1Cipher));
    EXPECT_FALSE(rsaDecrypt(AsymmetricEncryptionAlgorithm::RsaOaepSha1, keyOf(2048), ByteView(*sha1Cipher).first(255)));
    EXPECT_FALSE(rsaEncrypt(AsymmetricEncryptionAlgorithm::None, keyOf(2048).publicKey(), randomBytes(20)));
}

TEST_F(OpcUaAsymmetric, KeysLoadFromPemAndDerAndRefuseOtherInput) {
    const auto fromPem = PrivateKey::fromPem(keyOf(2048).toPem());
    ASSERT_TRUE(fromPem);
    EXPECT_EQ(fromPem->keyBits(), 2048);
    EXPECT_EQ(fromPem->publicKey().toDer(), keyOf(2048).publicKey().toDer());

    // The traditional RSA form written by the tool, in PEM and in DER.
    const std::string key = keyFile(2048);
    ASSERT_EQ(runCommand("openssl rsa -in " + key + " -traditional -out " + (dir / "trad.pem").string()).exitCode, 0);
    ASSERT_EQ(runCommand("openssl pkey -in " + key + " -outform DER -out " + (dir / "key.der").string()).exitCode, 0);
    for (const char* name : {"trad.pem", "key.der"}) {
        const auto loaded = PrivateKey::loadFile(dir / name);
        ASSERT_TRUE(loaded) << name;
        EXPECT_EQ(loaded->publicKey().toDer(), keyOf(2048).publicKey().toDer());
    }

    // Encrypted keys are refused rather than prompting; so are EC keys, junk and missing files.
    ASSERT_EQ(runCommand("openssl pkey -in " + key + " -aes256 -passout pass:secret -out " +
                         (dir / "enc.pem").string()).exitCode, 0);
    ASSERT_EQ(runCommand("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
                         (dir / "ec.pem").string()).exitCode, 0);
    writeFile(dir / "junk.pem", std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
    for (const char* name : {"enc.pem", "ec.pem", "junk.pem", "missing.pem"})
        EXPECT_FALSE(PrivateKey::loadFile(dir / name)) << name;
    EXPECT_FALSE(PrivateKey::fromDer(randomBytes(300)));
}
