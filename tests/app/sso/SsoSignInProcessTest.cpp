// Single sign-on through the real kordo process: headless Chromium signs in
// at an OpenID Connect provider on https://127.0.0.1 (trusted through a test
// CA given as idpCaCertPath), the hand-off code is redeemed only with its
// client's verifier, and the token opens a protected route.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/fixtures/GatewayFixture.h"
#include "support/PortReservation.h"
#include "support/ProcessSupport.h"

namespace {

namespace fs = std::filesystem;
using kordo::testsupport::ChildProcess;
using kordo::testsupport::commandOutput;
using kordo::testsupport::httpRequest;
using kordo_test::kPeersDir;
using nlohmann::json;


// Gateway and provider each need the other's address: the provider takes the callback URL on its
// command line, the gateway takes the issuer from its project. Reserving the gateway's port first
// breaks the circle; the provider then reports its own port, and only after that can a test write
// the project.
class SsoSignInProcessTest : public kordo_test::RunningGatewayTest {
protected:
    SsoSignInProcessTest() : RunningGatewayTest("kordo-sso") {}

    void SetUp() override {
        RunningGatewayTest::SetUp();
        // GoogleTest still calls TearDown after a skip here, so everything TearDown touches must
        // cope with a provider that was never started.
        if (!kordo::testsupport::chromiumAvailable() || !fs::exists(kPeersDir + "/node_modules/oidc-provider") ||
            !fs::exists(kPeersDir + "/node_modules/playwright-core"))
            GTEST_SKIP() << "needs Chromium and the npm test peers (npm ci in tests/peers)";
        makePki();
        // Fixed before either process runs, because the callback URL below and the project written
        // by startKordo must name the same port.
        port_ = kordo::testsupport::reserveTcpPort();
        provider_.emplace(dir_,
                          std::vector<std::string>{"node", kPeersDir + "/oidc_provider.mjs",
                                                   (dir_ / "idp.key").string(), (dir_ / "idp.pem").string(),
                                                   "http://127.0.0.1:" + std::to_string(port_) +
                                                       "/api/auth/oidc/callback"},
                          std::map<std::string, std::string>{}, "idp");
        // The issuer cannot be put together until the provider has printed its port.
        ASSERT_TRUE(provider_->waitForOutput("listening ")) << provider_->output();
        std::smatch m;
        const std::string out = provider_->output();
        ASSERT_TRUE(std::regex_search(out, m, std::regex("listening ([0-9]+)")));
        issuer_ = "https://127.0.0.1:" + m[1].str();
    }
    void TearDown() override {
        stopGateway();
        // The provider is absent when SetUp skipped or failed early, hence the test before the
        // signal.
        if (provider_) provider_->signal(SIGTERM);
        provider_.reset();
        RunningGatewayTest::TearDown();
    }

    // Creates a CA, then a provider certificate signed by it. The subjectAltName entry matters
    // because TLS clients match an IP address against that field. The steps are joined with &&, so
    // an earlier failure leaves no idp.pem for the check at the end.
    void makePki() {
        const std::string d = dir_.string();
        commandOutput("cd '" + d +
                      "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "
                      "'/CN=Kordo Test CA' 2>/dev/null && openssl req -newkey rsa:2048 -nodes -keyout idp.key -out "
                      "idp.csr -subj '/CN=127.0.0.1' 2>/dev/null && printf 'subjectAltName=IP:127.0.0.1\\n' > ext && "
                      "openssl x509 -req -in idp.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out idp.pem -days 2 "
                      "-extfile ext 2>/dev/null");
        ASSERT_TRUE(fs::exists(dir_ / "idp.pem"));
    }

    void startKordo(const json& sso) {
        kordo_test::writeProject(data(), kordo_test::loopbackProject({{"sso", sso}}, port_));
        launchGateway();
    }

    // Valid only after SetUp has filled issuer_ and port_. It returns a fresh object, so a test
    // can remove a key without affecting others.
    json ssoSection() const {
        return {{"enabled", true},
                {"displayName", "Plant login"},
                {"issuer", issuer_},
                {"clientId", "kordo"},
                {"publicBaseUrl", "http://127.0.0.1:" + std::to_string(port_)},
                {"idpCaCertPath", (dir_ / "ca.pem").string()},
                {"roleMappings", json::array({{{"group", "operators"}, {"role", "Operator"}}})}};
    }

    // Optional because its command line depends on the certificates and the port, which exist only
    // partway through SetUp.
    std::optional<ChildProcess> provider_;
    std::string issuer_;
};

TEST_F(SsoSignInProcessTest, ABrowserSignsInAndOnlyItsClientRedeemsTheCode) {
    startKordo(ssoSection());
    const auto status = httpRequest(port_, "GET", "/api/auth/oidc/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(json::parse(status->body),
              (json{{"enabled", true}, {"displayName", "Plant login"}, {"loginPresentation", "local"}}));

    // The script's last line must be its JSON result. Merging stderr into the output puts a crash
    // message into the assertion text, and the timeout keeps a stuck browser from blocking the
    // test run.
    const std::string out = commandOutput("cd '" + kPeersDir +
                                          "' && timeout 120 node sso_browser.mjs http://127.0.0.1:" +
                                          std::to_string(port_) + " jane 2>&1 | tail -1");
    json result;
    ASSERT_NO_THROW(result = json::parse(out)) << out << kordo_->output();
    ASSERT_FALSE(result.contains("error")) << out << kordo_->output();
    EXPECT_EQ(result["stolenStatus"], 401) << out;
    EXPECT_EQ(result["redeemStatus"], 200) << out;
    EXPECT_EQ(result["username"], "jane");
    // This is the role that ssoSection maps the provider's group "operators" to.
    EXPECT_EQ(result["role"], "Operator");
    EXPECT_EQ(result["protectedStatus"], 200) << out;
    EXPECT_EQ(result["replayStatus"], 401) << out;
    EXPECT_TRUE(kordo_->waitForOutput("[OidcController] SSO login succeeded for user 'jane' (role 'Operator')"));

    // A login without a way to prove the client later is refused up front.
    const auto bare = httpRequest(port_, "GET", "/api/auth/oidc/login?client=web");
    ASSERT_TRUE(bare);
    // The request lacks the handoffChallenge parameter that the next test does send.
    EXPECT_EQ(bare->status, 400);
}

// The provider is up and serves the same certificate as before. Only the path to the test CA is
// missing, so the 503 comes down to trust and not to an unreachable server.
TEST_F(SsoSignInProcessTest, AnIssuerWhoseCertificateIsNotTrustedIsNotUsed) {
    json sso = ssoSection();
    sso.erase("idpCaCertPath");
    startKordo(sso);
    // A challenge is included so that the request gets past the 400 for a bare login and reaches
    // the point where the gateway must contact the issuer.
    const auto login = httpRequest(port_, "GET", "/api/auth/oidc/login?client=web&handoffChallenge=" +
                                                     std::string(43, 'A'));
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 503) << login->body;
    EXPECT_TRUE(kordo_->waitForOutput("[OidcService] GET failed for '" + issuer_)) << kordo_->output();
}

}  // namespace
