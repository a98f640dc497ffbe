#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>

#include "opcua/crypto/CertificateFactory.h"
#include "opcua/crypto/CommandRunner.h"
#include "opcua/crypto/Random.h"
#include "opcua/crypto/TrustList.h"
#include "support/TempDir.h"

using namespace arvane::opcua::crypto;
using kordo::opcuatest::readFile;
using kordo::opcuatest::runCommand;
using kordo::opcuatest::trim;
using kordo::opcuatest::writeFile;

namespace {

SelfSignedRequest clientRequest() {
    SelfSignedRequest request;
    request.applicationUri = "urn:arvane:kordo:opcua-client";
    request.commonName = "Arvane Kordo OPC-UA Client";
    request.dnsNames = {"gateway.local", "localhost"};
    request.ipAddresses = {"127.0.0.1", "::1"};
    return request;
}

// One generated pair shared by the tests that only read it.
const CertificatePair& sharedPair() {
    static const CertificatePair pair = *createSelfSignedCertificate(clientRequest());
    return pair;
}

std::string toolText(const std::filesystem::path& derFile) {
    const auto result = runCommand("openssl x509 -inform DER -noout -text -in " + derFile.string());
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output;
}

}  // namespace

TEST(OpcUaCertificate, SelfSignedApplicationCertificateAsTheToolReadsIt) {
    kordo::testsupport::TempDir dir("opcua-cert");
    const auto certPath = dir / "pki" / "own" / "client.der";
    const auto keyPath = dir / "pki" / "private" / "client.pem";
    std::string error;
    ASSERT_TRUE(writeCertificatePair(sharedPair(), certPath, keyPath, &error)) << error;

    const std::string text = toolText(certPath);
    EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos);
    EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
    EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos);
    EXPECT_NE(text.find("Subject: O = Arvane, CN = Arvane Kordo OPC-UA Client"), std::string::npos);
    EXPECT_NE(text.find("Issuer: O = Arvane, CN = Arvane Kordo OPC-UA Client"), std::string::npos);
    EXPECT_NE(text.find("X509v3 Basic Constraints: critical\n                CA:FALSE"), std::string::npos) << text;
    EXPECT_NE(text.find("Digital Signature, Non Repudiation, Key Encipherment, Data Encipherment, Certificate Sign"),
              std::string::npos);
    EXPECT_NE(text.find("TLS Web Server Authentication, TLS Web Client Authentication"), std::string::npos);
    EXPECT_NE(text.find("URI:urn:arvane:kordo:opcua-client, DNS:gateway.local, DNS:localhost, "
                        "IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("X509v3 Subject Key Identifier"), std::string::npos);

    // The certificate verifies against itself, and the key file is the certificate's key, owner-only.
    const auto verify = runCommand("openssl x509 -inform DER -in " + certPath.string() + " -out " +
                                   (dir / "c.pem").string() + " && openssl verify -CAfile " +
                                   (dir / "c.pem").string() + " " + (dir / "c.pem").string());
    EXPECT_EQ(verify.exitCode, 0) << verify.output;
    const auto keyModulus = runCommand("openssl rsa -noout -modulus -in " + keyPath.string());
    const auto certModulus = runCommand("openssl x509 -inform DER -noout -modulus -in " + certPath.string());
    EXPECT_EQ(keyModulus.output, certModulus.output);
    const auto keyBytes = readFile(keyPath);
    EXPECT_EQ(std::string(keyBytes.begin(), keyBytes.end()).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    struct stat st{};
    ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(readFile(certPath), sharedPair().certificate.der());
}

TEST(OpcUaCertificate, ReadsWhatTheToolReports) {
    kordo::testsupport::TempDir dir("opcua-cert");
    const Certificate& cert = sharedPair().certificate;
    writeFile(dir / "c.der", cert.der());

    const auto sha1 = runCommand("openssl x509 -inform DER -noout -fingerprint -sha1 -in " + (dir / "c.der").string());
    std::string expected = trim(sha1.output.substr(sha1.output.find('=') + 1));
    std::erase(expected, ':');
    std::string actual = hexLower(cert.thumbprintSha1());
    for (auto& c : actual) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(actual, expected);
    const auto sha256 = runCommand("sha256sum " + (dir / "c.der").string());
    EXPECT_EQ(cert.sha256FingerprintHex(), sha256.output.substr(0, 64));

    EXPECT_EQ(cert.applicationUri(), "urn:arvane:kordo:opcua-client");
    EXPECT_EQ(cert.dnsNames(), (std::vector<std::string>{"gateway.local", "localhost"}));
    EXPECT_EQ(cert.ipAddresses(), (std::vector<std::string>{"127.0.0.1", "::1"}));
    EXPECT_EQ(cert.subjectText(), "/O=Arvane/CN=Arvane Kordo OPC-UA Client");
    EXPECT_EQ(cert.keyBits(), 2048);
    EXPECT_TRUE(cert.isSelfSigned());
    EXPECT_TRUE(cert.matchesPrivateKey(sharedPair().privateKey));

    const auto now = std::chrono::system_clock::now();
    EXPECT_LE(cert.notBefore(), now);
    EXPECT_GT(cert.notBefore(), now - std::chrono::minutes(10));
    EXPECT_EQ(cert.notAfter() - cert.notBefore(), std::chrono::seconds(157680000));
    EXPECT_TRUE(cert.isValidAt(now));
    EXPECT_FALSE(cert.isValidAt(now + std::chrono::hours(24 * 1826)));
    EXPECT_FALSE(cert.isValidAt(now - std::chrono::hours(1)));

    // PEM, DER and a DER chain (our certificate followed by another) all give the same certificate.
    ASSERT_EQ(runCommand("openssl x509 -inform DER -in " + (dir / "c.der").string() + " -out " +
                         (dir / "c.pem").string()).exitCode, 0);
    EXPECT_EQ(Certificate::loadFile(dir / "c.pem")->der(), cert.der());
    EXPECT_EQ(Certificate::loadFile(dir / "c.der")->der(), cert.der());
    Bytes chain = cert.der();
    const auto other = createSelfSignedCertificate(clientRequest());
    ASSERT_TRUE(other);
    chain.insert(chain.end(), other->certificate.der().begin(), other->certificate.der().end());
    EXPECT_EQ(Certificate::fromDerChain(chain)->der(), cert.der());
    EXPECT_FALSE(Certificate::fromDer(chain));
    EXPECT_FALSE(cert.matchesPrivateKey(other->privateKey));
    EXPECT_NE(other->certificate.der(), cert.der());
}

TEST(OpcUaCertificate, RefusesWhatIsNotACertificate) {
    kordo::testsupport::TempDir dir("opcua-cert");
    const Bytes& der = sharedPair().certificate.der();
    EXPECT_FALSE(Certificate::fromDer(Bytes{}));
    EXPECT_FALSE(Certificate::fromDer(randomBytes(600)));
    EXPECT_FALSE(Certificate::fromDer(ByteView(der).first(der.size() - 1)));
    EXPECT_FALSE(Certificate::fromPem("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
    EXPECT_FALSE(Certificate::loadFile(dir / "absent.der"));
    EXPECT_FALSE(Certificate::loadFile(dir.path()));
    // A file far larger than any certificate is refused unread.
    Bytes big = der;
    big.resize(kMaxKeyOrCertificateFileBytes + 1);
    writeFile(dir / "big.der", big);
    EXPECT_FALSE(Certificate::loadFile(dir / "big.der"));
}

TEST(OpcUaCertificate, MinimalProfileCarriesOnlyTheFourExtensions) {
    kordo::testsupport::TempDir dir("opcua-cert");
    SelfSignedRequest request = clientRequest();
    request.profile = CertificateProfile::Minimal;
    const auto pair = createSelfSignedCertificate(request);
    ASSERT_TRUE(pair);
    writeFile(dir / "m.der", pair->certificate.der());
    const std::string text = toolText(dir / "m.der");
    EXPECT_NE(text.find("Digital Signature, Key Encipherment, Data Encipherment\n"), std::string::npos) << text;
    EXPECT_NE(text.find("X509v3 Subject Alternative Name: \n                URI:urn:arvane:kordo:opcua-client\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Key Identifier"), std::string::npos);
    EXPECT_EQ(text.find("DNS:"), std::string::npos);
    EXPECT_TRUE(pair->certificate.dnsNames().empty());
}

TEST(OpcUaCertificate, RefusesAltNameTextThatWouldAddEntries) {
    std::string error;
    SelfSignedRequest request = clientRequest();
    request.applicationUri = "urn:a,DNS:evil.example";
    EXPECT_FALSE(createSelfSignedCertificate(request, &error));
    EXPECT_NE(error.find("application URI"), std::string::npos);
    request = clientRequest();
    request.dnsNames = {"ok.example", "bad name"};
    EXPECT_FALSE(createSelfSignedCertificate(request, &error));
    request = clientRequest();
    request.applicationUri.clear();
    EXPECT_FALSE(createSelfSignedCertificate(request, &error));
}

TEST(OpcUaCertificate, PrintableTextEscapesAndCaps) {
    EXPECT_EQ(printableText("plain /CN=x"), "plain /CN=x");
    EXPECT_EQ(printableText(std::string("a\nb\x7f\xc3\xa9", 6)), "a\\x0ab\\x7f\\xc3\\xa9");
    EXPECT_EQ(printableText(std::string(600, 'x')).size(), kMaxCertificateTextLength);
    // An escape that does not fit is left out whole.
    EXPECT_EQ(printableText("abc\n", 5), "abc");
}

TEST(OpcUaTrustList, TrustsExactlyTheCertificatesInItsFolder) {
    kordo::testsupport::TempDir dir("opcua-trust");
    const auto a = createSelfSignedCertificate(clientRequest());
    const auto b = createSelfSignedCertificate(clientRequest());
    const auto stranger = createSelfSignedCertificate(clientRequest());
    ASSERT_TRUE(a && b && stranger);
    writeFile(dir / "a.der", a->certificate.der());
    writeFile(dir / "b.der", b->certificate.der());
    ASSERT_EQ(runCommand("openssl x509 -inform DER -in " + (dir / "b.der").string() + " -out " +
                         (dir / "b.PEM").string() + " && rm " + (dir / "b.der").string()).exitCode, 0);
    writeFile(dir / "broken.crt", std::string("not a certificate"));
    writeFile(dir / "notes.txt", std::string("ignored"));

    const TrustList list = TrustList::loadFolder(dir.path());
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(list.unreadableCount(), 1u);
    EXPECT_TRUE(list.trusts(a->certificate));
    EXPECT_TRUE(list.trusts(b->certificate));
    EXPECT_TRUE(list.trustsThumbprint(a->certificate.thumbprintSha1()));
    // Same subject and URI, other key: not trusted.
    EXPECT_FALSE(list.trusts(stranger->certificate));
    EXPECT_FALSE(list.trustsThumbprint(stranger->certificate.thumbprintSha1()));
}

TEST(OpcUaTrustList, EmptyOrUnreadableListsTrustNothing) {
    kordo::testsupport::TempDir dir("opcua-trust");
    const Certificate& cert = sharedPair().certificate;
    std::filesystem::create_directories(dir / "empty");
    EXPECT_FALSE(TrustList::loadFolder(dir / "empty").trusts(cert));
    EXPECT_FALSE(TrustList::loadFolder(dir / "missing").trusts(cert));
    writeFile(dir / "junk.der", std::string("junk"));
    const TrustList files = TrustList::loadFiles({dir / "junk.der", dir / "absent.der"});
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(files.unreadableCount(), 2u);
    EXPECT_FALSE(files.trusts(cert));
    EXPECT_FALSE(TrustList().trusts(cert));

    TrustList added;
    added.add(cert);
    EXPECT_TRUE(added.trusts(cert));
}
