/*
 * Checks the verdict on a client certificate against two sources of trust: files named in the
 * configuration and certificates accepted out of the quarantine. The verifier is built after the
 * acceptance and reports both sources as one count. A refused certificate goes into the
 * quarantine, where the tests look it up by fingerprint.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "opcua_server/ClientCertificateQuarantine.h"
#include "opcua_server/ClientCertificateVerifier.h"
#include "opcua_server/OpcUaCertificate.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using namespace arvane::opcua_server;
using Bytes = std::vector<std::uint8_t>;
namespace status = certificate_status;

namespace {

// Each call makes a new key, so two certificates with the same name are still different ones.
Bytes newCertificate(const std::string& name) {
    return OpcUaCert::generateSelfSigned("urn:test:" + name, name)->certificateDer;
}

// The stream closes on return, so the file is complete before a verifier reads it.
void writeBytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

TEST(OpcUaClientVerifier, TrustsConfiguredFilesAndAcceptedCertificatesAndQuarantinesTheRest) {
    kordo::testsupport::TempDir dir("opcua-verify");
    kordo::testsupport::LogCapture log;
    const Bytes configured = newCertificate("configured");
    const Bytes accepted = newCertificate("accepted");
    const Bytes stranger = newCertificate("stranger");
    writeBytes(dir / "configured.der", configured);
    writeBytes(dir / "junk.der", Bytes{1, 2, 3});

    ClientCertificateQuarantine quarantine(dir / "certs");
    // Acceptance works on a recorded entry, so the certificate has to be quarantined first.
    quarantine.quarantineRejectedCertificate(accepted);
    const auto acceptedFingerprint = *OpcUaCert::sha256FingerprintHex(accepted);
    ASSERT_TRUE(quarantine.acceptClientCertificate(acceptedFingerprint));
    const auto configuredBefore = std::filesystem::last_write_time(dir / "configured.der");

    // One good file, one that does not parse and one that is missing. The bad two cost a warning
    // each and do not stop the rest, so the count of 2 is the configured certificate plus the
    // accepted one.
    const ClientCertificateVerifier verifier(
        {(dir / "configured.der").string(), (dir / "junk.der").string(), (dir / "missing.der").string()},
        &quarantine);
    EXPECT_EQ(verifier.trustedCount(), 2u);
    EXPECT_EQ(log.count(spdlog::level::warn, "[OpcUaServer] trusted client cert '"), 2u);

    EXPECT_EQ(verifier.verify(configured), status::Good);
    EXPECT_EQ(verifier.verify(accepted), status::Good);
    EXPECT_EQ(verifier.verify(stranger), status::BadCertificateUntrusted);
    EXPECT_EQ(verifier.verify(stranger), status::BadCertificateUntrusted);
    EXPECT_EQ(verifier.verify(Bytes{0x30, 0x00}), status::BadCertificateInvalid);
    // A trusted certificate past its five years is refused for its time.
    const auto later = std::chrono::system_clock::now() + std::chrono::hours(24 * 1830);
    // 24 * 1830 hours are 1830 days, while five years have at most 1827. Being on the trust list
    // does not excuse an expired certificate.
    EXPECT_EQ(verifier.verify(configured, later), status::BadCertificateTimeInvalid);
    // No certificate at all is refused and not recorded.
    EXPECT_EQ(verifier.verify(Bytes{}), status::BadCertificateInvalid);

    const auto strangerEntry = quarantine.store().find(*OpcUaCert::sha256FingerprintHex(stranger));
    ASSERT_TRUE(strangerEntry);
    EXPECT_EQ(strangerEntry->attemptCount, 2u);
    EXPECT_EQ(strangerEntry->state, ClientCertificateState::Quarantined);
    // The configured certificate is here because of its refusal for time; its earlier success left
    // no entry.
    EXPECT_TRUE(quarantine.store().find(*OpcUaCert::sha256FingerprintHex(configured)));
    EXPECT_EQ(quarantine.listClientCertificates().size(), 4u);  // accepted, stranger, junk, expired configured
    // The configured trust list is only read.
    EXPECT_EQ(std::filesystem::last_write_time(dir / "configured.der"), configuredBefore);
}

TEST(OpcUaClientVerifier, AnEmptyTrustListTrustsNothing) {
    kordo::testsupport::TempDir dir("opcua-verify");
    ClientCertificateQuarantine quarantine(dir.path());
    const ClientCertificateVerifier verifier({}, &quarantine);
    EXPECT_EQ(verifier.trustedCount(), 0u);
    EXPECT_EQ(verifier.verify(newCertificate("anyone")), status::BadCertificateUntrusted);
    // The quarantine is optional: without one the verdict is the same, but nothing is recorded.
    const ClientCertificateVerifier withoutQuarantine({}, nullptr);
    EXPECT_EQ(withoutQuarantine.verify(newCertificate("anyone")), status::BadCertificateUntrusted);
}
