/*
 * Sets up two PolicyCrypto ends in one process, a client with a 2048-bit key and a server with a
 * 4096-bit key, and checks that what one end signs, encrypts or derives is accepted by the other.
 * The key pairs are made once and shared by the tests. Encrypted passwords are also opened with
 * the openssl command, so their byte layout is not judged only by the code that wrote it. The last
 * test passes create() inputs it has to refuse and, for some of them, checks the reason given.
 */
#include <gtest/gtest.h>

#include <string>

#include "opcua/crypto/CertificateFactory.h"
#include "opcua/crypto/CommandRunner.h"
#include "opcua/crypto/PolicyCrypto.h"
#include "opcua/crypto/Random.h"
#include "support/TempDir.h"

using namespace arvane::opcua::crypto;
using kordo::opcuatest::readFile;
using kordo::opcuatest::runCommand;
using kordo::opcuatest::writeFile;

namespace {

// Holds the DER certificate and the PEM private key together. Each end gets its own Party whole,
// but only the certificate of its peer.
struct Party {
    Bytes certificate;
    std::string keyPem;
};

Party makeParty(const std::string& uri, int bits = 2048) {
    SelfSignedRequest request;
    request.applicationUri = uri;
    request.commonName = uri;
    request.keyBits = bits;
    const auto pair = createSelfSignedCertificate(request);
    return {pair->certificate.der(), pair->privateKey.toPem()};
}

// Built on the first call and kept for the whole run, so every test sees the same certificate and
// RSA key generation is paid for once.
const Party& client() {
    static const Party p = makeParty("urn:test:client");
    return p;
}
const Party& server() {
    // The larger key is deliberate in effect: with equal sizes, an end that mixed up its local and
    // remote key would still pass the size checks.
    static const Party p = makeParty("urn:test:server", 4096);
    return p;
}

// A failed create() gives an empty pointer and fills in the error text. EXPECT only records that
// and goes on, so the caller must test the result before using it.
std::unique_ptr<PolicyCrypto> side(const SecurityPolicy& policy, const Party& local, const Party& remote) {
    std::string error;
    auto crypto = PolicyCrypto::create(policy.uri, local.certificate, toBytes(local.keyPem), remote.certificate, error);
    EXPECT_TRUE(crypto) << error;
    return crypto;
}

}  // namespace

TEST(OpcUaPolicyCrypto, BothEndsOfAChannelUnderstandEachOther) {
    for (const auto id : {PolicyId::Basic256Sha256, PolicyId::Aes128Sha256RsaOaep, PolicyId::Aes256Sha256RsaPss}) {
        const SecurityPolicy& policy = securityPolicy(id);
        SCOPED_TRACE(std::string(policy.name));
        const auto c = side(policy, client(), server());
        const auto s = side(policy, server(), client());
        ASSERT_TRUE(c && s);

        // Sizes seen from both ends agree: a 2048-bit client and a 4096-bit server.
        EXPECT_EQ(c->localSignatureSize(), 256u);
        EXPECT_EQ(c->remoteSignatureSize(), 512u);
        // The client encrypts with the server's public key, so its encrypt sizes follow the
        // server's 4096-bit key and have to equal the sizes the server decrypts with.
        EXPECT_EQ(c->encryptCipherBlock(), s->decryptCipherBlock());
        EXPECT_EQ(c->encryptPlainBlock(), s->decryptPlainBlock());
        EXPECT_EQ(c->remoteThumbprint(), s->localThumbprint());

        // The open request: signed by the client, encrypted to the server, over several blocks.
        const Bytes message = randomBytes(c->encryptPlainBlock() * 2 + 5);
        const auto signature = c->sign(message);
        ASSERT_TRUE(signature);
        EXPECT_TRUE(s->verify(message, *signature));
        // The client verifies with the server's public key, so it must reject its own signature.
        EXPECT_FALSE(c->verify(message, *signature));
        const auto cipher = c->encrypt(message);
        ASSERT_TRUE(cipher);
        EXPECT_EQ(cipher->size(), 3 * c->encryptCipherBlock());
        EXPECT_EQ(s->decrypt(*cipher), message);
        // Only the server's private key opens this, so the sender cannot read back what it
        // encrypted.
        EXPECT_FALSE(c->decrypt(*cipher));

        // Symmetric keys: what one side sends, the other receives.
        const Bytes clientNonce = c->createNonce();
        const Bytes serverNonce = s->createNonce();
        ASSERT_EQ(clientNonce.size(), 32u);
        // Each end passes its own nonce first and the peer's second; the flag says whether the
        // caller is the client. Swapping either on one side would leave the two ends with keys
        // that don't match.
        const auto ck = c->deriveKeys(clientNonce, serverNonce, true);
        const auto sk = s->deriveKeys(serverNonce, clientNonce, false);
        for (const auto& [sender, receiver] : {std::pair{&ck.sending, &sk.receiving}, std::pair{&sk.sending, &ck.receiving}}) {
            // Encryption here is in place and adds no padding, so the chunk has to be a whole
            // number of blocks; the copy below keeps the plain text for comparison.
            Bytes chunk = randomBytes(sender->blockSize() * 4);
            const Bytes plain = chunk;
            // The signature covers the plain text, so signing and verifying both come before
            // encrypt() overwrites the chunk.
            const Bytes mac = sender->sign(chunk);
            EXPECT_TRUE(receiver->verify(chunk, mac));
            ASSERT_TRUE(sender->encrypt(chunk));
            EXPECT_NE(chunk, plain);
            ASSERT_TRUE(receiver->decrypt(chunk));
            EXPECT_EQ(chunk, plain);
        }
        EXPECT_FALSE(sk.sending.verify(randomBytes(16), ck.sending.sign(randomBytes(16))));
        // The same message under both sending keys must give different signatures, which shows
        // that each direction has its own signing key.
        EXPECT_NE(ck.sending.sign(message), sk.sending.sign(message));

        // Session proofs both ways.
        const auto serverProof = s->signSession(client().certificate, clientNonce);
        ASSERT_TRUE(serverProof);
        EXPECT_TRUE(c->verifySessionSignature(*serverProof, client().certificate, clientNonce));
        EXPECT_FALSE(c->verifySessionSignature(*serverProof, client().certificate, serverNonce));
        const auto clientProof = c->signSession(server().certificate, serverNonce);
        EXPECT_TRUE(s->verifySessionSignature(*clientProof, server().certificate, serverNonce));
    }
}

TEST(OpcUaPolicyCrypto, UserPasswordsAsTheServerReadsThem) {
    kordo::testsupport::TempDir dir("opcua-token");
    const Bytes nonce = randomBytes(32);
    const auto serverKey = PrivateKey::fromPem(server().keyPem);
    // These two policies cover both OAEP hashes, SHA-1 and SHA-256.
    for (const auto id : {PolicyId::Basic256Sha256, PolicyId::Aes256Sha256RsaPss}) {
        const SecurityPolicy& policy = securityPolicy(id);
        SCOPED_TRACE(std::string(policy.name));
        const auto secret = encryptUserTokenSecret(policy.uri, server().certificate, toBytes("pässword"), nonce);
        ASSERT_TRUE(secret);
        EXPECT_EQ(secret->algorithmUri, policy.asymmetricEncryptionUri);
        EXPECT_EQ(decryptUserTokenSecret(policy.uri, *serverKey, secret->cipherText, nonce), toBytes("pässword"));
        // The key is right here, so the RSA step can succeed; the refusal has to come from
        // comparing the nonce inside the secret with the expected one.
        EXPECT_FALSE(decryptUserTokenSecret(policy.uri, *serverKey, secret->cipherText, randomBytes(32)));

        // The layout, opened by the openssl tool: length (LE) of password + nonce, password, nonce.
        writeFile(dir / "key.pem", server().keyPem);
        writeFile(dir / "secret.bin", secret->cipherText);
        // openssl uses SHA-1 for OAEP unless told otherwise, so only the SHA-256 policy needs
        // extra options.
        const std::string oaep = id == PolicyId::Aes256Sha256RsaPss
                                     ? "-pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256"
                                     : "";
        const auto opened = runCommand("openssl pkeyutl -decrypt -inkey " + (dir / "key.pem").string() +
                                       " -pkeyopt rsa_padding_mode:oaep " + oaep + " -in " +
                                       (dir / "secret.bin").string() + " -out " + (dir / "plain.bin").string());
        ASSERT_EQ(opened.exitCode, 0) << opened.output;
        // The password is 9 bytes in UTF-8, as its second letter takes two. 9 + 32 = 41 fits in
        // the lowest byte, which comes first, so the other three are zero.
        Bytes expected{static_cast<std::uint8_t>(9 + 32), 0, 0, 0};
        const Bytes password = toBytes("pässword");
        expected.insert(expected.end(), password.begin(), password.end());
        expected.insert(expected.end(), nonce.begin(), nonce.end());
        EXPECT_EQ(readFile(dir / "plain.bin"), expected);
    }
    // Without an encryption algorithm there is no way to protect the password, so the None policy
    // yields no secret instead of plain text.
    EXPECT_FALSE(encryptUserTokenSecret(securityPolicy(PolicyId::None).uri, server().certificate, toBytes("pw"), nonce));
    EXPECT_FALSE(encryptUserTokenSecret(securityPolicy(PolicyId::Basic256Sha256).uri, toBytes("junk"), toBytes("pw"),
                                        nonce));
}

TEST(OpcUaPolicyCrypto, RefusesWhatThePolicyCannotUse) {
    kordo::testsupport::TempDir dir("opcua-policy");
    const std::string uri(securityPolicy(PolicyId::Basic256Sha256).uri);
    std::string error;
    EXPECT_FALSE(PolicyCrypto::create(securityPolicy(PolicyId::None).uri, client().certificate,
                                      toBytes(client().keyPem), server().certificate, error));
    EXPECT_FALSE(PolicyCrypto::create("http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15",
                                      client().certificate, toBytes(client().keyPem), server().certificate, error));
    // The client's certificate is paired with the server's key. The error text is checked too, so
    // a refusal for some other reason does not pass.
    EXPECT_FALSE(PolicyCrypto::create(uri, client().certificate, toBytes(server().keyPem), server().certificate, error));
    EXPECT_NE(error.find("does not belong"), std::string::npos);
    EXPECT_FALSE(PolicyCrypto::create(uri, client().certificate, toBytes(client().keyPem), toBytes("junk"), error));

    // A peer with a 1024-bit key is below every policy's minimum.
    const auto made = runCommand("openssl req -x509 -newkey rsa:1024 -nodes -subj /CN=weak -keyout " +
                                 (dir / "k.pem").string() + " -outform DER -out " + (dir / "c.der").string() +
                                 " -days 1");
    // Without this stop, a missing certificate file could make the refusal below pass for the
    // wrong reason.
    ASSERT_EQ(made.exitCode, 0) << made.output;
    EXPECT_FALSE(PolicyCrypto::create(uri, client().certificate, toBytes(client().keyPem), readFile(dir / "c.der"),
                                      error));
    EXPECT_NE(error.find("1024 bits"), std::string::npos) << error;
}
