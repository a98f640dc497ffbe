// The engine's secured start: where the application certificate comes from,
// what a refused start leaves behind, and the quarantine-accept-restart path
// against node-opcua's client.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "opcua/server/OpcUaClientPeer.h"
#include "opcua_server/OpcUaCertificate.h"
#include "opcua_server/OpcUaServerEngine.h"
#include "LoopbackConfig.h"
#include "services/IdempotencyStore.h"
#include "services/TagAccessPolicy.h"
#include "services/TagService.h"
#include "support/TagManagerSupport.h"
#include "support/TempDir.h"

using namespace arvane::opcua_server;
using kordo::test::OpcUaClientPeer;
using nlohmann::json;

namespace {

// Returns an optional, so a test must first assert that a value is there: two unreadable files
// would otherwise compare as equal.
std::optional<std::vector<std::uint8_t>> fileBytes(const std::filesystem::path& p) {
    return OpcUaCert::readFileBytes(p.string());
}

// Fixture that prepares the engine but leaves the start to each test, since the start is what is
// being tested. There is no audit logger, hence the null pointers. No TearDown is needed: members
// are destroyed in reverse order, so the engine goes before the service it points to, and the
// folder goes last.
class OpcUaServerEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        tags_ = kordo::tagsupport::makeTagManager(dir_);
        tagService_ = std::make_unique<arvane::services::TagService>(
            arvane::services::TagServiceDeps{tags_.get(), nullptr, nullptr, nullptr, {}}, policy_, idempotency_);
        engine_ = std::make_unique<OpcUaServerEngine>(tagService_.get(), nullptr);
        engine_->setCertificateDirectory(certs());
    }
    std::filesystem::path certs() const { return dir_.path() / "certs"; }
    OpcUaServerConfig secured(SecurityMode mode) const { return arvane::opcua_server::test::loopbackConfig(mode); }
    std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(engine_->boundPort()); }

    kordo::testsupport::TempDir dir_;
    std::unique_ptr<arvane::core::TagManager> tags_;
    arvane::services::TagAccessPolicy policy_;
    arvane::services::IdempotencyStore idempotency_;
    std::unique_ptr<arvane::services::TagService> tagService_;
    std::unique_ptr<OpcUaServerEngine> engine_;
};

TEST_F(OpcUaServerEngineTest, ManagedPairIsMadeOnceAndReused) {
    auto config = secured(SecurityMode::Sign);
    config.certPath = (dir_.path() / "ignored.crt").string();  // without keyPath both are managed
    ASSERT_TRUE(engine_->start(config));
    const auto cert = fileBytes(certs() / "opcua-server.crt");
    // Makes sure there are bytes to compare with after the restart.
    ASSERT_TRUE(cert.has_value());
    EXPECT_TRUE(std::filesystem::exists(certs() / "opcua-server.key"));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "ignored.crt"));
    EXPECT_EQ(engine_->status().securityMode, "Sign");
    engine_->stop();
    // The mode changes between the two starts but the certificate must not: clients that already
    // trust the server would otherwise have to be set up again.
    ASSERT_TRUE(engine_->start(secured(SecurityMode::SignAndEncrypt)));
    EXPECT_EQ(fileBytes(certs() / "opcua-server.crt"), cert);
    EXPECT_EQ(engine_->status().securityMode, "SignAndEncrypt");
}

TEST_F(OpcUaServerEngineTest, ConfiguredPairIsOnlyReadAndAMissingOneRefusesTheStart) {
    auto config = secured(SecurityMode::SignAndEncrypt);
    config.certPath = (dir_.path() / "operator.crt").string();
    config.keyPath = (dir_.path() / "operator.key").string();
    // Both paths are set but neither file exists. The engine must refuse to start, create nothing
    // at those paths and not fall back to a managed pair in its own folder.
    EXPECT_FALSE(engine_->start(config));
    EXPECT_FALSE(engine_->isRunning());
    EXPECT_FALSE(std::filesystem::exists(config.certPath));
    EXPECT_FALSE(std::filesystem::exists(config.keyPath));
    EXPECT_FALSE(std::filesystem::exists(certs() / "opcua-server.crt"));

    // A readable operator pair is used as it is.
    const auto made = OpcUaCert::generateSelfSigned("urn:test:operator", "Operator");
    ASSERT_TRUE(made.has_value());
    // The unnamed stream is destroyed at the end of the statement, which closes the file, so it is
    // complete before the engine reads it. The certificate is written as DER bytes, the key below
    // as PEM text.
    std::ofstream(config.certPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(made->certificateDer.data()),
               static_cast<std::streamsize>(made->certificateDer.size()));
    std::ofstream(config.keyPath) << made->privateKeyPem;
    ASSERT_TRUE(engine_->start(config));
    // The start must leave the operator's certificate file byte for byte as it was.
    EXPECT_EQ(fileBytes(config.certPath), made->certificateDer);
    OpcUaClientPeer client;
    const auto eps = client.run({{"op", "endpoints"}, {"url", url()}});
    ASSERT_EQ(eps["endpoints"].size(), 3u) << eps.dump();
    EXPECT_EQ(eps["endpoints"][0]["hasCertificate"], true);
}

// Follows one client through its states: unknown and refused, rejected and still refused, accepted
// and admitted. It presents the same certificate and key each time, so only the operator's verdict
// changes.
TEST_F(OpcUaServerEngineTest, UnknownClientIsQuarantinedAndAdmittedOnceAccepted) {
    const auto stranger = OpcUaCert::generateSelfSigned("urn:test:stranger", "Stranger");
    ASSERT_TRUE(stranger.has_value());
    const auto certFile = dir_.path() / "stranger.der";
    const auto keyFile = dir_.path() / "stranger.pem";
    std::ofstream(certFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(stranger->certificateDer.data()),
               static_cast<std::streamsize>(stranger->certificateDer.size()));
    std::ofstream(keyFile) << stranger->privateKeyPem;
    ASSERT_TRUE(engine_->start(secured(SecurityMode::SignAndEncrypt)));
    // Each start picks a new port.
    const auto connect = [&] {
        // Built anew on each call so that url() asks for the current port. A request stored once
        // would still carry the old port after the restart that acceptance brings.
        return json{{"op", "connect"},
                    {"url", url()},
                    {"mode", "SignAndEncrypt"},
                    {"policy", "Basic256Sha256"},
                    {"certificateFile", certFile.string()},
                    {"privateKeyFile", keyFile.string()}};
    };
    {
        // The block ends this client before the next step.
        OpcUaClientPeer client;
        // node-opcua only says the server refused; the status code itself is checked in the stack's tests.
        EXPECT_NE(client.run(connect(), std::chrono::seconds(60)).value("ok", false), true);
    }
    const auto waiting = engine_->listClientCertificates(ClientCertificateState::Quarantined);
    // The refused attempt must have left exactly one entry, and its fingerprint is the handle for
    // the verdicts below.
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].applicationUri, "urn:test:stranger");
    EXPECT_EQ(waiting[0].fingerprintSha256, OpcUaCert::sha256FingerprintHex(stranger->certificateDer));
    // Rejecting keeps it out; accepting restarts the server with it trusted.
    EXPECT_TRUE(engine_->rejectClientCertificate(waiting[0].fingerprintSha256));
    {
        OpcUaClientPeer client;
        // A missing "ok" counts as false, so no answer also passes as a refusal here. The last
        // connection, in contrast, needs an explicit true.
        EXPECT_NE(client.run(connect(), std::chrono::seconds(60)).value("ok", false), true);
    }
    // Works on a certificate that was rejected a moment ago: a rejection is not final.
    EXPECT_TRUE(engine_->acceptClientCertificate(waiting[0].fingerprintSha256));
    // Has the full length of a fingerprint but belongs to no recorded certificate. The call must
    // fail and leave the server running.
    EXPECT_FALSE(engine_->acceptClientCertificate(std::string(64, '0')));
    ASSERT_TRUE(engine_->isRunning());
    // Not in a block of its own like the earlier clients: it has to stay alive until the session
    // count is read, or its session could be gone by then.
    OpcUaClientPeer client;
    EXPECT_EQ(client.run(connect(), std::chrono::seconds(60)).value("ok", false), true);
    EXPECT_EQ(engine_->status().sessionCount, 1u);
}

}  // namespace
