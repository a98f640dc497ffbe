// The running side of the security profile: settings applied from a whole
// document, live steps that fail after a save, and the OPC UA restart with
// its return to the previous settings (a fake server: the gateway has none).

#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings/SecurityLiveState.h"
#include "settings/HttpsListenerState.h"
#include "security/auth/AuthManager.h"
#include "support/TempDir.h"

namespace arvane::settings {
namespace {

using nlohmann::json;

// Drives SecurityLiveState with JSON documents and checks what is in force afterwards. googletest
// builds a new fixture for each test, so live_ and https_ start fresh there, but inside a test the
// calls build on one another. Hooks stand in for the historian and the OPC UA server; a live step
// that goes wrong adds an entry to a caller-owned failures list, which keeps growing until the
// test clears it. The restart test depends on its order, because a restart can leave behind a
// fallback that the next one must replace or drop.
class SecurityLiveStateTest : public ::testing::Test {
protected:
    HttpsListenerState https_;
    SecurityLiveState live_;
};

TEST_F(SecurityLiveStateTest, WholeDocumentsSwitchTwoStepLimitsAndHttpsOnly) {
    kordo::testsupport::TempDir dir;
    // dir is declared before auth and so destroyed after it; the two file paths given to auth lie
    // under that directory.
    security::auth::AuthManager auth(std::string(48, 'k'), 3600, (dir.path() / "users.json").string(), 86400,
                     (dir.path() / "refresh.json").string());
    struct Case {
        json document;
        std::uint16_t httpsPort;
        bool httpsOnly;
        bool mfa;
        ReportDeliveryLimits limits;
        std::size_t problems;
    };
    // httpsOnly needs both a real true and a bound port: port 0 gives false, 8443 gives true, and
    // the string "true" counts as off. A missing reportDelivery section means {0, 0}, while a
    // broken one means {10, 60}. The row with mfaPolicy "off" and reportDelivery 3 breaks two
    // sections, hence two problems, and two-step login ends up required.
    const Case cases[] = {
        {{{"kordo", {{"httpsOnly", true}}}}, 0, false, false, {0, 0}, 0},
        {{{"kordo", {{"httpsOnly", true}}}}, 8443, true, false, {0, 0}, 0},
        {{{"kordo", {{"httpsOnly", "true"}}}}, 8443, false, false, {0, 0}, 0},
        {{{"reportDelivery", {{"maxRecipientsPerReport", 25}, {"maxDeliveriesPerHour", 100}}}}, 0, false, false, {25, 100}, 0},
        // Broken sections keep the strict values and say so.
        {{{"reportDelivery", {{"maxRecipientsPerReport", 20000}}}}, 0, false, false, {10, 60}, 1},
        {{{"mfaPolicy", {{"requireForLocalAccounts", "off"}}}, {"reportDelivery", 3}}, 0, false, true, {10, 60}, 2},
        {{{"mfaPolicy", {{"requireForLocalAccounts", true}}}}, 0, false, true, {0, 0}, 0},
    };
    for (const auto& c : cases) {
        // The port goes in before the document, so the row is judged with its own listener state.
        // live_, auth and https_ carry over between rows: {25, 100} from one row must not survive
        // into the next.
        https_.setBoundPort(c.httpsPort);
        const auto problems = live_.applyLiveSecuritySettings(c.document, &auth, &https_);
        EXPECT_EQ(problems.size(), c.problems) << c.document.dump();
        EXPECT_EQ(https_.httpsOnly(), c.httpsOnly) << c.document.dump();
        EXPECT_EQ(auth.requireMfaForLocalAccounts(), c.mfa) << c.document.dump();
        EXPECT_EQ(live_.reportDeliveryLimitsInForce(), c.limits) << c.document.dump();
    }
    // Without an authentication manager the rest still applies.
    https_.setBoundPort(8443);
    live_.applyLiveSecuritySettings({{"kordo", {{"httpsOnly", true}}}, {"reportDelivery", {{"maxDeliveriesPerHour", 5}}}},
                                    nullptr, &https_);
    EXPECT_TRUE(https_.httpsOnly());
    // The field left out reads as 0, so naming only maxDeliveriesPerHour gives {0, 5}.
    EXPECT_EQ(live_.reportDeliveryLimitsInForce(), (ReportDeliveryLimits{0, 5}));
}

TEST_F(SecurityLiveStateTest, VerificationsReplaceEachOther) {
    EXPECT_FALSE(live_.lastChainVerification().present);
    EXPECT_EQ(live_.lastChainVerification().verifiedAtMs, 0);
    live_.recordChainVerification(false, 12);
    // A copy, so recording the second result cannot change the values compared below.
    const auto first = live_.lastChainVerification();
    live_.recordChainVerification(true, 40);
    const auto second = live_.lastChainVerification();
    EXPECT_TRUE(second.present);
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(second.recordsChecked, 40u);
    // Not strictly greater, since both records can fall within the same millisecond.
    EXPECT_GE(second.verifiedAtMs, first.verifiedAtMs);
    // With no verification recorded the result fields are null rather than false or 0, so "not
    // checked yet" cannot be read as a failed check.
    EXPECT_EQ(auditChainStatusJson(true, LastChainVerification{}, false),
              json({{"canVerify", false}, {"lastVerifiedAt", nullptr}, {"ok", nullptr}, {"recordsChecked", nullptr},
                    {"restartRequired", false}, {"verifyChainAtBoot", true}}));
}

TEST_F(SecurityLiveStateTest, AFailingStepIsReportedAndTheNextOneRuns) {
    std::vector<LiveStepFailure> failures;
    bool secondRan = false;
    // The exception must not leave runLiveStep: its what() text becomes the message, filed under
    // the step's name, and the caller goes on to the next step.
    runLiveStep(failures, "lockout", [] { throw std::runtime_error("no manager"); });
    runLiveStep(failures, "reportLimits", [&] { secondRan = true; });
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].item, "lockout");
    EXPECT_EQ(failures[0].message, "no manager");
    EXPECT_TRUE(secondRan);

    // Two connections switched, the second cannot open with verify-full.
    SecurityLiveHooks hooks;
    std::vector<std::string> applied;
    // The hook returns nullopt for success and a text for failure. The return type is spelled out
    // because the two return statements have different types, which a lambda cannot deduce.
    hooks.applyHistorianConnection = [&](const std::string& name, const json&) -> std::optional<std::string> {
        applied.push_back(name);
        if (name == "b") return "the new connection could not be opened";
        return std::nullopt;
    };
    live_.setHooks(hooks);
    // The 7 sits between the two connections on purpose: an entry that is no object must be passed
    // over without hiding "b" behind it.
    const json saved{{"historian", {{"connections", json::array({{{"name", "a"}}, 7, {{"name", "b"}}})}}}};
    failures.clear();
    live_.applyHistorianTlsLive(saved, "a", failures);
    live_.applyHistorianTlsLive(saved, "b", failures);
    EXPECT_EQ(applied, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].item, "historianTls");
    EXPECT_EQ(failures[0].message, "connection 'b': the new connection could not be opened");

    // Only a JSON true opens anything: "yes" reads as false, and of the two projects just "kiosk"
    // is listed as an override.
    const json document{{"kordo", {{"allowAnonymousAlarmAck", "yes"}}},
                        {"projects", json::array({{{"name", "kiosk"}, {"anonymousRuntime", true}},
                                                  {{"name", "text"}, {"anonymousRuntime", "true"}}})}};
    EXPECT_EQ(anonymousAccessJson(document),
              json({{"allowAnonymousAlarmAck", false}, {"allowAnonymousScriptRun", false}, {"anonymousRuntime", false},
                    {"projectOverrides", {"kiosk"}}, {"restartRequired", false}}));
}

// Starts only with the settings it is told to accept.
class FakeOpcUaServer final : public IOpcUaServerControl {
public:
    void stop() override {
        ++stops;
        running.reset();
    }
    // A refusal leaves running untouched, so after a stop() it stays empty. With acceptAnonymous
    // true, settings with allowAnonymous false are refused and those with true are taken.
    bool start(const OpcUaServerSettings& settings) override {
        if (settings.allowAnonymous != acceptAnonymous) return false;
        running = settings;
        return true;
    }
    bool acceptAnonymous = true;
    int stops = 0;
    // Empty means stopped; otherwise a copy of the settings last accepted.
    std::optional<OpcUaServerSettings> running;
};

TEST_F(SecurityLiveStateTest, TheOpcUaServerFallsBackAndTheProfileSaysSo) {
    const json previous{{"opcuaServer", {{"enabled", true}, {"allowAnonymous", true}}}};
    const json saved{{"opcuaServer", {{"enabled", true}, {"allowAnonymous", false}}}};
    std::vector<LiveStepFailure> failures;

    // No server: nothing to restart, nothing to report.
    live_.restartOpcUaServerLive(saved, previous, failures, "opcuaServer");
    EXPECT_TRUE(failures.empty());

    auto fake = std::make_shared<FakeOpcUaServer>();
    FakeOpcUaServer& server = *fake;
    SecurityLiveHooks hooks;
    hooks.opcuaServer = fake;
    live_.setHooks(hooks);

    live_.restartOpcUaServerLive(saved, previous, failures, "opcuaServer");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].message,
              "the server could not start with the new settings; it is running on the previous ones. See the "
              "[OpcUaServer] log");
    ASSERT_TRUE(server.running);
    EXPECT_TRUE(server.running->allowAnonymous);
    // The label reflects what runs, not what is saved.
    SecurityRuntimeState state = live_.runtimeState(&https_);
    ASSERT_TRUE(state.opcuaServerFallback);
    // Row 4 is the OPC UA row. The saved document by itself would meet it, as the check after the
    // successful restart shows, so the miss comes from the fallback.
    EXPECT_FALSE(buildSecurityChecklist(saved, state).rows[4].meets);

    failures.clear();
    // An empty previous document does not ask for anonymous access, which the fake still insists
    // on, so neither attempt starts. The fallback noted by the earlier restart must go too,
    // because nothing is running now.
    live_.restartOpcUaServerLive(saved, json::object(), failures, "opcuaServer");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].message,
              "the server could not start with the new settings, and the previous ones could not be restored either. "
              "See the [OpcUaServer] log");
    EXPECT_FALSE(server.running);
    EXPECT_FALSE(live_.runtimeState(&https_).opcuaServerFallback);

    failures.clear();
    // From here the fake takes the saved settings, so the restart succeeds at the first attempt.
    server.acceptAnonymous = false;
    live_.restartOpcUaServerLive(saved, previous, failures, "opcuaServer");
    EXPECT_TRUE(failures.empty());
    ASSERT_TRUE(server.running);
    EXPECT_TRUE(buildSecurityChecklist(saved, live_.runtimeState(&https_)).rows[4].meets);

    // Disabled by the new settings: stopped, and it stays stopped.
    live_.restartOpcUaServerLive({{"opcuaServer", {{"enabled", false}}}}, saved, failures, "opcuaServer");
    EXPECT_TRUE(failures.empty());
    // The fake would accept the previous settings here, so an empty running shows that a disabled
    // server is not treated as a failed start.
    EXPECT_FALSE(server.running);
    // Four restarts reached the fake and it was stopped four times in all; going back to the
    // previous settings adds no stop.
    EXPECT_EQ(server.stops, 4);
}

TEST_F(SecurityLiveStateTest, TwoGatewaysInOneProcessKeepTheirOwnState) {
    auto fake = std::make_shared<FakeOpcUaServer>();
    SecurityLiveHooks hooks;
    hooks.opcuaServer = fake;
    live_.setHooks(hooks);
    live_.recordChainVerification(false, 3);
    live_.applyReportDeliveryLimits({{"reportDelivery", {{"maxRecipientsPerReport", 7}}}});
    std::vector<LiveStepFailure> failures;
    live_.restartOpcUaServerLive({{"opcuaServer", {{"enabled", true}, {"allowAnonymous", false}}}},
                                 {{"opcuaServer", {{"enabled", true}, {"allowAnonymous", true}}}}, failures, "opcuaServer");
    ASSERT_TRUE(live_.runtimeState(&https_).opcuaServerFallback);

    // Created after live_ has been given hooks, a verification, limits and a fallback, so a value
    // kept in static storage would show up here.
    SecurityLiveState other;
    EXPECT_FALSE(other.lastChainVerification().present);
    EXPECT_EQ(other.reportDeliveryLimitsInForce(), ReportDeliveryLimits{});
    EXPECT_FALSE(other.runtimeState(&https_).opcuaServerFallback);
    EXPECT_FALSE(other.hooks().opcuaServer);
    // Its restart reaches no server but its own (none): the first one's fake is untouched.
    const int stops = fake->stops;
    // Disabling is a request that stops a server, so a shared hook would raise the fake's count.
    other.restartOpcUaServerLive({{"opcuaServer", {{"enabled", false}}}}, json::object(), failures, "opcuaServer");
    EXPECT_EQ(fake->stops, stops);
    EXPECT_EQ(live_.reportDeliveryLimitsInForce().maxRecipientsPerReport, 7);
}

}  // namespace
}  // namespace arvane::settings
