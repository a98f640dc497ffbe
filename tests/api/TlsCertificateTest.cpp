/*
 * Checks how the REST server makes, keeps, renews and refuses its TLS certificate and key, with
 * the openssl command line as an independent reader of the files. Each test works in its own
 * temporary directory and calls ensureTlsFiles on a pair in a known state: absent, complete, half
 * missing, mismatched or close to expiry. Whether a file was rewritten is decided by comparing its
 * bytes before and after. Passing false as the third argument selects the mode for a configured
 * pair, in which nothing is generated.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/server/RestServer.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace arvane::api {
namespace {

namespace fs = std::filesystem;
using arvane::test::runCommand;
using arvane::test::shellQuote;

// Reads in binary mode so that a comparison sees the exact bytes. A file that cannot be opened
// gives an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Error output is merged into the text, so a failed openssl call explains itself in the test's
// failure message.
std::string x509Text(const fs::path& cert) {
  return runCommand("openssl x509 -noout -text -in " + shellQuote(cert.string()) + " 2>&1").output;
}

TEST(TlsCertificate, GeneratesALeafWithTheGatewayNamesAndAnOwnerOnlyKey) {
  kordo::testsupport::TempDir dir;
  // Neither "certs" nor "sub" exists yet, so ensureTlsFiles has to create the directories as well.
  const auto cert = dir.path() / "certs" / "sub" / "kordo.crt";
  const auto key = dir.path() / "certs" / "sub" / "kordo.key";
  ASSERT_TRUE(RestServer::ensureTlsFiles(cert.string(), key.string()));

  const auto text = x509Text(cert);
  EXPECT_NE(text.find("Subject: CN = Arvane Kordo"), std::string::npos) << text;
  EXPECT_NE(text.find("Issuer: CN = Arvane Kordo"), std::string::npos);
  // This is openssl's rendering: the IPv6 loopback ::1 is printed as eight groups.
  EXPECT_NE(text.find("DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("CA:FALSE"), std::string::npos);
  EXPECT_EQ(text.find("CA:TRUE"), std::string::npos);
  // A server leaf must not be able to sign other certificates, so neither the CA flag nor the
  // signing key usage may appear.
  EXPECT_EQ(text.find("Certificate Sign"), std::string::npos);
  EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos);
  EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The mask drops the file type bits that stat returns in the same field. 0600 lets the owner
  // read and write and gives nobody else access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The key and certificate belong together.
  const auto modCert = runCommand("openssl x509 -noout -modulus -in " + shellQuote(cert.string()));
  const auto modKey = runCommand("openssl rsa -noout -modulus -in " + shellQuote(key.string()));
  // Both halves of an RSA pair carry the same modulus, so equal output means that the key fits the
  // certificate.
  EXPECT_EQ(modCert.output, modKey.output);

  const auto fp = RestServer::certificateFingerprint(cert.string());
  ASSERT_TRUE(fp);
  // SHA-256 gives 32 bytes: 64 hex digits and 31 colons between them make 95 characters.
  EXPECT_EQ(fp->size(), 95u);
  const auto expected =
      runCommand("openssl x509 -noout -fingerprint -sha256 -in " + shellQuote(cert.string()));
  EXPECT_NE(expected.output.find(*fp), std::string::npos) << expected.output;
  EXPECT_FALSE(RestServer::certificateFingerprint((dir.path() / "none.crt").string()));
}

TEST(TlsCertificate, EachGeneratedCertificateHasASixteenByteRandomSerial) {
  kordo::testsupport::TempDir dir;
  std::vector<std::string> serials;
  for (int i = 0; i < 3; ++i) {
    const auto cert = (dir.path() / ("kordo" + std::to_string(i) + ".crt")).string();
    const auto key = (dir.path() / ("kordo" + std::to_string(i) + ".key")).string();
    ASSERT_TRUE(RestServer::ensureTlsFiles(cert, key));
    auto out = runCommand("openssl x509 -noout -serial -in " + shellQuote(cert)).output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    ASSERT_EQ(out.rfind("serial=", 0), 0u) << out;
    const std::string hex = out.substr(7);
    EXPECT_EQ(hex.size(), 32u) << hex;  // 16 bytes, a positive integer without a leading zero byte
    // A first digit of 4 to 7 means the top bits are 01. The clear top bit keeps the DER integer
    // positive, and the set bit after it keeps the first byte from being zero, so openssl prints
    // all 32 digits.
    EXPECT_TRUE(hex.front() >= '4' && hex.front() <= '7') << hex;
    for (const auto& earlier : serials) EXPECT_NE(hex, earlier);
    serials.push_back(hex);
  }
}

TEST(TlsCertificate, AConfiguredPairIsOnlyEverRead) {
  kordo::testsupport::TempDir dir;
  const auto cert = (dir.path() / "site.crt").string();
  const auto key = (dir.path() / "site.key").string();
  // Missing files are not made.
  EXPECT_FALSE(RestServer::ensureTlsFiles(cert, key, false));
  EXPECT_FALSE(fs::exists(cert));
  EXPECT_FALSE(fs::exists(key));
  ASSERT_EQ(runCommand("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=site.example -days 2 -keyout " +
                       shellQuote(key) + " -out " + shellQuote(cert) + " 2>/dev/null")
                .status,
            0);
  // With both files present the configured mode succeeds, and configuredTlsPairProblem reports
  // nothing.
  EXPECT_TRUE(RestServer::ensureTlsFiles(cert, key, false));
  EXPECT_FALSE(RestServer::configuredTlsPairProblem(cert, key));
  const auto certBytes = readFile(cert);
  fs::remove(key);
  EXPECT_FALSE(RestServer::ensureTlsFiles(cert, key, false));
  // With the key gone the certificate must stay byte for byte as it was, and no new key may
  // appear.
  EXPECT_EQ(readFile(cert), certBytes);
  EXPECT_FALSE(fs::exists(key));
  const auto why = RestServer::configuredTlsPairProblem(cert, key);
  ASSERT_TRUE(why);
  // The problem text has to name the missing file, so that an operator knows which one to look at.
  EXPECT_NE(why->find(key), std::string::npos) << *why;
}

TEST(TlsCertificate, KeepsAGoodPairAndReplacesHalfPairsAndMismatches) {
  kordo::testsupport::TempDir dir;
  const auto cert = (dir.path() / "kordo.crt").string();
  const auto key = (dir.path() / "kordo.key").string();
  EXPECT_FALSE(RestServer::ensureTlsFiles("", key));
  EXPECT_FALSE(RestServer::ensureTlsFiles(cert, ""));
  ASSERT_TRUE(RestServer::ensureTlsFiles(cert, key));
  const auto first = readFile(cert);
  ASSERT_TRUE(RestServer::ensureTlsFiles(cert, key));
  // Equal bytes mean nothing was generated, since a new certificate would carry a new random
  // serial.
  EXPECT_EQ(readFile(cert), first);

  fs::remove(key);
  ASSERT_TRUE(RestServer::ensureTlsFiles(cert, key));
  // A certificate without its key is of no use, so both files are made again.
  EXPECT_NE(readFile(cert), first);

  // A key from another pair (an interrupted write) makes ours unusable: renewed.
  const auto other = (dir.path() / "other.key").string();
  ASSERT_EQ(runCommand("openssl genrsa -out " + shellQuote(other) + " 2048 2>/dev/null").status, 0);
  fs::copy_file(other, key, fs::copy_options::overwrite_existing);
  const auto beforeRenew = readFile(cert);
  ASSERT_TRUE(RestServer::ensureTlsFiles(cert, key));
  EXPECT_NE(readFile(cert), beforeRenew);
  EXPECT_EQ(runCommand("openssl x509 -noout -modulus -in " + shellQuote(cert)).output,
            runCommand("openssl rsa -noout -modulus -in " + shellQuote(key)).output);
}

TEST(TlsCertificate, RenewsItsOwnCertificateNearExpiryButNeverAnOperatorsOne) {
  kordo::testsupport::TempDir dir;
  // Makes a self-signed pair with the given name and lifetime. It checks with EXPECT because
  // ASSERT returns without a value, which a function returning a pair cannot do.
  const auto make = [&](const std::string& cn, int days, const std::string& stem) {
    const auto cert = (dir.path() / (stem + ".crt")).string();
    const auto key = (dir.path() / (stem + ".key")).string();
    const auto rc = runCommand("openssl req -x509 -newkey rsa:2048 -nodes -subj " +
                               shellQuote("/CN=" + cn) + " -days " + std::to_string(days) +
                               " -keyout " + shellQuote(key) + " -out " + shellQuote(cert) +
                               " 2>/dev/null");
    EXPECT_EQ(rc.status, 0);
    return std::pair{cert, key};
  };
  const auto [ownCert, ownKey] = make("Arvane Kordo", 10, "own");
  const auto ownBefore = readFile(ownCert);
  // Ten days of lifetime left is close enough to expiry for a renewal. The name "Arvane Kordo" is
  // what sets this pair apart from the operator's, which has the same lifetime and is kept.
  ASSERT_TRUE(RestServer::ensureTlsFiles(ownCert, ownKey));
  EXPECT_NE(readFile(ownCert), ownBefore);
  EXPECT_NE(x509Text(ownCert).find("CA:FALSE"), std::string::npos);

  const auto [opCert, opKey] = make("plant.example", 10, "operator");
  const auto opBefore = readFile(opCert);
  EXPECT_TRUE(RestServer::ensureTlsFiles(opCert, opKey));
  EXPECT_EQ(readFile(opCert), opBefore);

  // An operator's pair that does not match is unusable, and left alone.
  const auto [otherCert, otherKey] = make("plant.example", 365, "other");
  // Both pairs have the same subject name, so it is the keys that do not match here.
  EXPECT_FALSE(RestServer::ensureTlsFiles(opCert, otherKey));
  EXPECT_EQ(readFile(opCert), opBefore);
}

}  // namespace
}  // namespace arvane::api
