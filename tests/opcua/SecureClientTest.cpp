// Signed and encrypted channels against node-opcua, for every policy and
// mode we speak, anonymous and with a user name.

#include <gtest/gtest.h>

#include <optional>

#include "opcua/Client.h"
#include "opcua/OpcUaTestServer.h"
#include "opcua/crypto/CertificateFactory.h"

namespace {

using namespace arvane::opcua;
using kordo::test::OpcUaServerOptions;
using kordo::test::OpcUaTestServer;

// Given to the server as "name:password" and to the client as two fields, so both must come from
// here.
constexpr const char* kUser = "operator";
constexpr const char* kPassword = "s3cret-Pass";

// One server and one client certificate serve the whole suite, as launching the peer and
// generating a key are slow. Values written by one test therefore remain on the server for the
// next.
class OpcUaSecureClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        OpcUaServerOptions options;
        options.policies = "None,Basic256Sha256,Aes128_Sha256_RsaOaep,Aes256_Sha256_RsaPss";
        options.modes = "None,Sign,SignAndEncrypt";
        options.user = std::string(kUser) + ":" + kPassword;
        server_ = new OpcUaTestServer(options);
        crypto::SelfSignedRequest request;
        // Taken from the default ClientConfig, so the URI in the certificate equals the one the
        // client gives for itself; OPC UA expects the two to agree.
        request.applicationUri = ClientConfig{}.applicationUri;
        request.commonName = "Kordo test client";
        request.dnsNames = {"localhost"};
        pair_ = crypto::createSelfSignedCertificate(request);
    }
    static void TearDownTestSuite() {
        // Deleting the server object also ends its child process.
        delete server_;
        server_ = nullptr;
        pair_.reset();
    }
    // A failed assertion here skips the test body, which keeps the tests from dereferencing an
    // empty pair_ or connecting to a server that never came up.
    void SetUp() override {
        ASSERT_TRUE(server_->ready());
        ASSERT_TRUE(pair_);
    }

    // A config that should connect: own certificate as DER, key as PEM bytes, and a trust list
    // holding just the certificate the server printed at launch. Tests for refusals start from it
    // and spoil one thing, so the status can be put down to that change.
    static ClientConfig secured(MessageSecurityMode mode, const std::string& policy) {
        ClientConfig cfg;
        cfg.securityMode = mode;
        cfg.securityPolicyUri = policy;
        cfg.certificate = pair_->certificate.der();
        const auto pem = pair_->privateKey.toPem();
        cfg.privateKey.assign(pem.begin(), pem.end());
        cfg.trustedCertificates = {server_->certificate()};
        return cfg;
    }

    static OpcUaTestServer* server_;
    static std::optional<crypto::CertificatePair> pair_;
};
OpcUaTestServer* OpcUaSecureClientTest::server_ = nullptr;
std::optional<crypto::CertificatePair> OpcUaSecureClientTest::pair_;

TEST_F(OpcUaSecureClientTest, EveryPolicyAndModeWorksAnonymousAndWithAUserName) {
    const char* policies[] = {policy_uri::Basic256Sha256, policy_uri::Aes128Sha256RsaOaep,
                              policy_uri::Aes256Sha256RsaPss};
    const MessageSecurityMode modes[] = {MessageSecurityMode::Sign, MessageSecurityMode::SignAndEncrypt};
    for (const char* policy : policies) {
        for (const auto mode : modes) {
            for (const bool withUser : {false, true}) {
                SCOPED_TRACE(std::string(policy) + " " + messageSecurityModeName(mode) + (withUser ? " user" : " anonymous"));
                // Three policies, two modes and two kinds of user make twelve connections, each
                // with a new client.
                auto cfg = secured(mode, policy);
                if (withUser) {
                    cfg.userName = kUser;
                    cfg.password = kPassword;
                }
                // Small chunks, so messages span several signed and encrypted chunks.
                cfg.tcpLimits.receiveBufferSize = 8192;
                cfg.tcpLimits.sendBufferSize = 8192;
                Client client(cfg);
                const auto st = client.connect(server_->url());
                ASSERT_EQ(st, status::Good) << statusCodeName(st);
                // A successful connect is not enough: the endpoint chosen must be the one asked
                // for, not a weaker one the server also offers.
                EXPECT_EQ(client.connectedEndpoint().securityPolicyUri, policy);
                EXPECT_EQ(client.connectedEndpoint().securityMode, mode);
                const auto node = server_->node("Scalars.Double");
                // Anonymous and named runs alternate, so each run writes a value different from
                // the one before it. A write that did nothing would leave the old value and fail
                // the comparison; the letters in the big string work the same way.
                const double value = withUser ? 4.5 : -4.5;
                EXPECT_EQ(client.writeValue(node, Variant(value)), status::Good);
                auto back = client.readAttribute(node);
                ASSERT_TRUE(back.ok());
                ASSERT_TRUE(back.value.value);
                EXPECT_EQ(*back.value.value->get<double>(), value);
                // With 8192-byte buffers three chunks hold at most 24576 bytes, so 30000
                // characters take at least four in each direction.
                const std::string big(30000, withUser ? 'u' : 'a');
                EXPECT_EQ(client.writeValue(server_->node("Scalars.String"), Variant(big)), status::Good);
                auto bigBack = client.readAttribute(server_->node("Scalars.String"));
                ASSERT_TRUE(bigBack.ok());
                EXPECT_EQ(*bigBack.value.value->get<std::string>(), big);
                BrowseDescription many;
                many.nodeId = server_->node("Many");
                auto browsed = client.browse(many);
                ASSERT_TRUE(browsed.ok()) << statusCodeName(browsed.status);
                EXPECT_EQ(browsed.value.references.size(), 60u);
                client.disconnect();
            }
        }
    }
}

TEST_F(OpcUaSecureClientTest, UserNameWorksOverAnUnsecuredChannel) {
    // The token policy of the endpoint, not the channel, decides whether the
    // password is encrypted with the server's key.
    ClientConfig cfg;
    // No mode, policy or certificate is set; the check on the connected endpoint below confirms
    // that the channel really is unsecured.
    cfg.userName = kUser;
    cfg.password = kPassword;
    Client client(cfg);
    ASSERT_EQ(client.connect(server_->url()), status::Good);
    EXPECT_EQ(client.connectedEndpoint().securityMode, MessageSecurityMode::None);
    EXPECT_EQ(client.readAttribute(NodeId::numeric(ids::Server_ServerStatus_State)).status, status::Good);
}

TEST_F(OpcUaSecureClientTest, WrongPasswordIsRefusedOverAnEncryptedChannel) {
    auto cfg = secured(MessageSecurityMode::SignAndEncrypt, policy_uri::Basic256Sha256);
    cfg.userName = kUser;
    cfg.password = "wrong";
    Client client(cfg);
    const auto st = client.connect(server_->url());
    EXPECT_TRUE(st.isBad());
    // isBad() would accept a timeout as well, so this line makes sure that the connect was refused
    // and did not merely run out of time.
    EXPECT_NE(st, status::BadTimeout);
    EXPECT_FALSE(client.isSessionActive());
}

TEST_F(OpcUaSecureClientTest, ServerCertificateOutsideTheTrustListIsRefused) {
    auto cfg = secured(MessageSecurityMode::SignAndEncrypt, policy_uri::Basic256Sha256);
    // The client's own certificate is valid but is not the server's, so a list that is merely
    // filled must not be enough.
    cfg.trustedCertificates = {pair_->certificate.der()};  // some other certificate
    Client other(cfg);
    EXPECT_EQ(other.connect(server_->url()), status::BadCertificateUntrusted);
    EXPECT_FALSE(other.isConnected());

    cfg.trustedCertificates.clear();  // an empty list trusts nothing
    Client none(cfg);
    EXPECT_EQ(none.connect(server_->url()), status::BadCertificateUntrusted);

    // Without our own certificate there is no secured channel, and no fallback to None.
    auto noCert = secured(MessageSecurityMode::Sign, policy_uri::Basic256Sha256);
    // Key, policy and trust list stay in place; only the certificate is missing.
    noCert.certificate.clear();
    Client bare(noCert);
    EXPECT_EQ(bare.connect(server_->url()), status::BadSecurityChecksFailed);
    EXPECT_FALSE(bare.isConnected());
}

TEST_F(OpcUaSecureClientTest, SubscriptionAndChannelRenewalWorkWhileEncrypted) {
    auto cfg = secured(MessageSecurityMode::SignAndEncrypt, policy_uri::Aes256Sha256RsaPss);
    cfg.secureChannelLifetimeMs = 10000;  // renewed after 7.5 s
    Client client(cfg);
    ASSERT_EQ(client.connect(server_->url()), status::Good);
    int changes = 0;
    SubscriptionParameters params;
    // Far shorter than the channel lifetime, so many notifications are due on either side of a
    // renewal.
    params.publishingIntervalMs = 100;
    auto sub = client.createSubscription(params, {[&](std::uint32_t, std::uint32_t, const DataValue&) { ++changes; }, {}});
    ASSERT_TRUE(sub.ok());
    MonitoredItemCreateRequest item;
    item.itemToMonitor.nodeId = server_->node("Dynamic.Counter");
    item.requestedParameters.clientHandle = 1;
    ASSERT_TRUE(client.createMonitoredItems(sub.value.subscriptionId, {item}).ok());
    // The loop ends at the first renewal; 25 seconds leave ample room beyond the expected 7.5.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    while (std::chrono::steady_clock::now() < deadline && client.stats().channelRenewals == 0) client.runIterate(50);
    EXPECT_GE(client.stats().channelRenewals, 1u);
    // Counting from here shows that notifications still arrive after the keys have changed. The
    // total alone would not, since changes from before the renewal would satisfy it.
    const int before = changes;
    for (int i = 0; i < 20; ++i) client.runIterate(50);
    EXPECT_GT(changes, before);
    EXPECT_TRUE(client.isSessionActive());
    // A plain request must work on the renewed channel too, next to the subscription's traffic.
    EXPECT_EQ(client.readAttribute(NodeId::numeric(ids::Server_ServerStatus_State)).status, status::Good);
}

}  // namespace
