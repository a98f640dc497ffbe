#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>

#include "opcua/crypto/Certificate.h"
#include "opcua/crypto/CommandRunner.h"
#include "opcua/crypto/OpcUaCert.h"
#include "opcua/crypto/Random.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using namespace arvane::opcua::crypto;
using kordo::opcuatest::readFile;
using kordo::opcuatest::runCommand;
using kordo::opcuatest::writeFile;
using PairSource = OpcUaCert::PairSource;

namespace {

constexpr const char* kUri = "urn:arvane:kordo:opcua-client";
constexpr const char* kName = "Arvane Kordo OPC-UA Client";

class OpcUaCertEnsure : public ::testing::Test {
protected:
    kordo::testsupport::TempDir dir{"opcua-ensure"};
    kordo::testsupport::LogCapture log;
    std::string cert = (dir / "certs" / "opcua-client.crt").string();
    std::string key = (dir / "certs" / "opcua-client.key").string();

    bool ensure(PairSource source) { return OpcUaCert::ensureApplicationCertificate(cert, key, kUri, kName, source); }
};

}  // namespace

TEST_F(OpcUaCertEnsure, GeneratesTheManagedPairOnceAndReusesIt) {
    ASSERT_TRUE(ensure(PairSource::Managed));
    EXPECT_EQ(log.count(spdlog::level::warn, "[OpcUaCert] generated self-signed OPC-UA application certificate → '" +
                                                 cert + "' (applicationUri='" + kUri + "', commonName='" + kName +
                                                 "')."),
              1u);
    const auto der = readFile(cert);
    // DER as written, no PEM armour; the key is PKCS#8 PEM, owner-only.
    const auto text = runCommand("openssl x509 -inform DER -noout -text -in " + cert);
    ASSERT_EQ(text.exitCode, 0) << text.output;
    EXPECT_NE(text.output.find("Subject: O = Arvane, CN = Arvane Kordo OPC-UA Client"), std::string::npos);
    EXPECT_NE(text.output.find("URI:urn:arvane:kordo:opcua-client\n"), std::string::npos);
    EXPECT_EQ(runCommand("openssl pkey -noout -in " + key).exitCode, 0);
    struct stat st{};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    // The certificate is public: the process's default mode.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ASSERT_EQ(::stat(cert.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

    log.clear();
    ASSERT_TRUE(ensure(PairSource::Managed));
    EXPECT_TRUE(log.has("[OpcUaCert] reusing existing application certificate '" + cert + "' / '" + key + "'."));
    EXPECT_EQ(readFile(cert), der);
    // A configured pair that is whole is used as it is.
    EXPECT_TRUE(ensure(PairSource::Configured));
    EXPECT_EQ(readFile(cert), der);
}

TEST_F(OpcUaCertEnsure, RegeneratesATornManagedPair) {
    ASSERT_TRUE(ensure(PairSource::Managed));
    const auto firstDer = readFile(cert);
    struct Tear {
        const char* name;
        void (*apply)(const std::string& cert, const std::string& key);
    };
    const Tear tears[] = {
        {"key removed", [](const std::string&, const std::string& k) { std::filesystem::remove(k); }},
        {"certificate removed", [](const std::string& c, const std::string&) { std::filesystem::remove(c); }},
        {"empty certificate", [](const std::string& c, const std::string&) { writeFile(c, std::string()); }},
        {"half a key", [](const std::string&, const std::string& k) {
             auto bytes = readFile(k);
             bytes.resize(bytes.size() / 2);
             writeFile(k, bytes);
         }},
        {"another pair's key", [](const std::string&, const std::string& k) {
             writeFile(k, OpcUaCert::generateSelfSigned(kUri, kName)->privateKeyPem);
         }},
    };
    for (const auto& tear : tears) {
        SCOPED_TRACE(tear.name);
        tear.apply(cert, key);
        log.clear();
        ASSERT_TRUE(ensure(PairSource::Managed));
        EXPECT_EQ(log.count("generated self-signed OPC-UA application certificate"), 1u);
        const auto certificate = Certificate::loadFile(cert);
        ASSERT_TRUE(certificate);
        EXPECT_TRUE(certificate->matchesPrivateKey(*PrivateKey::loadFile(key)));
        EXPECT_NE(certificate->der(), firstDer);
    }
}

TEST_F(OpcUaCertEnsure, NeverWritesAConfiguredPair) {
    // Missing configured files are refused, not generated.
    ASSERT_FALSE(ensure(PairSource::Configured));
    EXPECT_EQ(log.count(spdlog::level::err, "Configured files are never generated"), 1u);
    EXPECT_FALSE(std::filesystem::exists(cert));
    EXPECT_FALSE(std::filesystem::exists(dir / "certs"));

    // A configured certificate beside someone else's key is refused and left exactly as it was.
    ASSERT_TRUE(ensure(PairSource::Managed));
    const auto certBefore = readFile(cert);
    const std::string otherKey = OpcUaCert::generateSelfSigned(kUri, kName)->privateKeyPem;
    writeFile(key, otherKey);
    log.clear();
    EXPECT_FALSE(ensure(PairSource::Configured));
    EXPECT_EQ(log.count(spdlog::level::err, "the private key does not belong to the certificate"), 1u);
    EXPECT_EQ(readFile(cert), certBefore);
    const auto keyAfter = readFile(key);
    EXPECT_EQ(std::string(keyAfter.begin(), keyAfter.end()), otherKey);
}

TEST_F(OpcUaCertEnsure, RefusesEmptyPathsAndUnmakeableFolders) {
    EXPECT_FALSE(OpcUaCert::ensureApplicationCertificate("", key, kUri, kName, PairSource::Managed));
    EXPECT_TRUE(log.has("[OpcUaCert] cannot ensure an application certificate — certPath/keyPath must both be "
                        "non-empty."));
    EXPECT_FALSE(std::filesystem::exists(key));

    writeFile(dir / "plainfile", std::string("x"));
    cert = (dir / "plainfile" / "c.crt").string();
    key = (dir / "plainfile" / "c.key").string();
    EXPECT_FALSE(ensure(PairSource::Managed));
    EXPECT_EQ(log.count(spdlog::level::err, "[OpcUaCert] cannot create directory '" + (dir / "plainfile").string()),
              1u);
}

TEST(OpcUaCertHelpers, ReadFingerprintSubjectAndUri) {
    kordo::testsupport::TempDir dir("opcua-helpers");
    const auto generated = OpcUaCert::generateSelfSigned("urn:example:device", "Device");
    ASSERT_TRUE(generated);
    const Bytes& der = generated->certificateDer;

    EXPECT_EQ(OpcUaCert::sha256FingerprintHex(der), Certificate::fromDer(der)->sha256FingerprintHex());
    const auto fingerprint = OpcUaCert::sha256FingerprintHex(toBytes("not a certificate"));
    ASSERT_TRUE(fingerprint);
    EXPECT_EQ(fingerprint->size(), 64u);
    EXPECT_EQ(fingerprint->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_FALSE(OpcUaCert::sha256FingerprintHex(Bytes{}));

    EXPECT_EQ(OpcUaCert::certificateSubject(der), "/O=Arvane/CN=Device");
    EXPECT_EQ(OpcUaCert::certificateApplicationUri(der), "urn:example:device");
    // A certificate followed by more bytes (a chain) still names its subject.
    Bytes chain = der;
    chain.push_back(0);
    EXPECT_EQ(OpcUaCert::certificateSubject(chain), "/O=Arvane/CN=Device");

    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    for (const Bytes& bad : {Bytes{}, toBytes(pem), randomBytes(500)}) {
        EXPECT_FALSE(OpcUaCert::certificateSubject(bad));
        EXPECT_FALSE(OpcUaCert::certificateApplicationUri(bad));
    }

    EXPECT_FALSE(OpcUaCert::readFileBytes(""));
    EXPECT_FALSE(OpcUaCert::readFileBytes((dir / "missing").string()));
    EXPECT_FALSE(OpcUaCert::readFileBytes(dir.path().string()));
    EXPECT_FALSE(OpcUaCert::readFileBytes("/dev/zero"));
    writeFile(dir / "empty", std::string());
    ASSERT_TRUE(OpcUaCert::readFileBytes((dir / "empty").string()));
    EXPECT_TRUE(OpcUaCert::readFileBytes((dir / "empty").string())->empty());
    writeFile(dir / "c.der", der);
    EXPECT_EQ(OpcUaCert::readFileBytes((dir / "c.der").string()), der);
}

TEST(OpcUaCertHelpers, PeerTextIsPrintableAndCapped) {
    // A client chooses its own subject and URI; what we log and list must stay one short printable line.
    kordo::testsupport::TempDir dir("opcua-helpers");
    std::string conf = "[req]\ndistinguished_name=dn\nprompt=no\nstring_mask=utf8only\n[dn]\nCN=\xc3\xa9vil\x01\n";
    for (int i = 0; i < 12; ++i) conf += std::to_string(i) + ".OU=" + std::string(60, 'o') + "\n";
    conf += "[ext]\nsubjectAltName=URI:urn:\xc3\xa9" + std::string(700, 'u') + "\n";
    writeFile(dir / "req.conf", conf);
    const auto made = runCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + (dir / "k.pem").string() +
                                 " -outform DER -out " + (dir / "c.der").string() + " -days 1 -utf8 -config " +
                                 (dir / "req.conf").string() + " -extensions ext");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const Bytes der = readFile(dir / "c.der");
    const auto subject = OpcUaCert::certificateSubject(der);
    const auto uri = OpcUaCert::certificateApplicationUri(der);
    ASSERT_TRUE(subject && uri);
    EXPECT_LE(subject->size(), 511u);
    EXPECT_LE(uri->size(), 511u);
    for (const std::string* text : {&*subject, &*uri})
        for (const char c : *text) EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << static_cast<int>(c);
    EXPECT_EQ(subject->rfind("/CN=\\xC3\\xA9vil\\x01/OU=ooo", 0), 0u) << *subject;
    EXPECT_EQ(uri->rfind("urn:\\xc3\\xa9uuu", 0), 0u) << *uri;
}

TEST_F(OpcUaCertEnsure, ConnectionsStartingTogetherEndWithOneWholePair) {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] { ok += ensure(PairSource::Managed) ? 1 : 0; });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(ok, 6);
    EXPECT_EQ(log.count("generated self-signed OPC-UA application certificate"), 1u);
    EXPECT_TRUE(Certificate::loadFile(cert)->matchesPrivateKey(*PrivateKey::loadFile(key)));
}

TEST(OpcUaCertHelpers, RefusedInputLeavesNoOpenSslErrorBehind) {
    ERR_clear_error();
    EXPECT_FALSE(Certificate::fromDer(randomBytes(300)));
    EXPECT_FALSE(PrivateKey::fromPem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
    EXPECT_FALSE(OpcUaCert::certificateSubject(toBytes("junk")));
    EXPECT_EQ(ERR_peek_error(), 0u);
}
