// The security profile routes over HTTP: a real server, authentication
// manager, audit database and project file, and a real e-signature chain.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/tags/TagApiFixture.h"
#include "security/SecretsManager.h"
#include "settings/SecurityLiveState.h"
#include "signatures/TamperEvidentAuditLog.h"

namespace arvane::test {
namespace {

using nlohmann::json;

// An open gateway: anonymous clients may read tags until the profile is applied.
json project(json extra = json::object()) {
    json doc{{"defaultTagAccess", "open"},
             {"providers", json::array({{{"name", "DEFAULT"}, {"tags", json::array()}}})}};
    // update() replaces whole top-level members instead of merging into them, so an extra with
    // "providers" would drop the DEFAULT provider above.
    doc.update(extra);
    return doc;
}

// Runs each test against its own server and project file, so a setting saved by one test is not
// seen by the next. The profile controller, the other server parts and the test body all work on
// the same live_, which lets a test install an audit chain or read the limits in force directly.
class SecurityProfileHttpTest : public ::testing::Test {
protected:
    // The default argument serves TEST_F, which builds fixtures without arguments; a derived
    // fixture passes extra project members that must be in place before the server starts.
    explicit SecurityProfileHttpTest(json extra = json::object())
        : api_(project(std::move(extra)),
               [this](TagApiServer&, TestParts& parts, api::ControllerProviders& providers) {
                   // One running security side for both, as on the gateway.
                   parts.securityLive = &live_;
                   // The parts are captured by copy because the reference is only good during the
                   // callback, while the provider may be run after it. For the same reason
                   // securityLive is set before this copy is made.
                   providers.add(api::kSecurityProfileControllerRow, [this, parts](const api::ControllerConfig&) {
                       return std::make_unique<api::SecurityProfileController>(api::SecurityProfileController::Deps{
                           .configService = *parts.config,
                           .authManager = *parts.auth,
                           .auditLogger = *parts.audit,
                           .securityLiveState = live_,
                           .httpsListener = parts.server->https(),
                           .tagAccessPolicy = *parts.policy,
                       });
                   });
               }) {
        // Holds every right the routes ask for, but is not named Admin.
        api_.auth().addRole("Engineer",
                            {security::auth::Capability::KordoConfig, security::auth::Capability::UserManagement});
    }
    // Parses the file text again on every call, so a test sees what was really saved and not what
    // a reply claimed.
    json saved() { return json::parse(api_.readConfigText()); }

    settings::SecurityLiveState live_;  // outlives the server
    // Declared after live_ on purpose. Members are built in order and destroyed in reverse, so
    // live_ exists when the callback takes its address and is still there while the server shuts
    // down.
    TagApiServer api_;
};

// Pins the order of the checks: token first, then rights, then the role name, then the body. Every
// refusal must leave the project file as it was.
TEST_F(SecurityProfileHttpTest, CallersAreCheckedBeforeAnythingIsRead) {
    const char* routes[][2] = {
        {"GET", "/api/config/security-profile"},    {"POST", "/api/config/security-profile/apply"},
        {"PUT", "/api/config/https-only"},          {"PUT", "/api/config/anonymous-access"},
        {"POST", "/api/config/audit-chain/verify"}, {"PUT", "/api/config/mfa-policy"}};
    for (const auto& [method, path] : routes) {
        // OPTIONS is answered with 200 and an empty body even without a token, since browsers send
        // preflight requests without credentials.
        const auto options = api_.call("OPTIONS", path);
        EXPECT_EQ(options.status, 200) << path;
        EXPECT_TRUE(options.body.empty()) << path;
        EXPECT_EQ(api_.call(method, path).status, 401) << path;
        // The empty object is not a valid body for the apply route, where an Admin gets 400 for
        // it. A 403 for the Viewer therefore shows that the rights are checked first.
        EXPECT_EQ(api_.call(method, path, "Viewer", json::object()).status, 403) << path;
    }
    // The changing routes need the role named exactly Admin, before the body is read.
    const std::tuple<const char*, const char*, json, const char*> adminOnly[] = {
        {"POST",
         "/api/config/security-profile/apply",
         {{"profile", "hardened"}},
         "Only an Admin can apply the Hardened profile. Nothing was changed."},
        {"PUT",
         "/api/config/https-only",
         {{"httpsOnly", false}},
         "Only an Admin can change this setting. Nothing was changed."},
        {"PUT",
         "/api/config/anonymous-access",
         {{"anonymousRuntime", true}},
         "Only an Admin can change this setting. Nothing was changed."},
        {"PUT",
         "/api/config/audit-chain",
         {{"verifyChainAtBoot", true}},
         "Only an Admin can change this setting. Nothing was changed."},
        {"PUT",
         "/api/config/report-limits",
         {{"maxRecipientsPerReport", 1}},
         "Only an Admin can change this setting. Nothing was changed."},
    };
    // The raw text is compared, not the parsed JSON, so even a rewrite with equal values but other
    // formatting would be noticed.
    const std::string before = api_.readConfigText();
    for (const auto& [method, path, body, text] : adminOnly) {
        // Engineer has both capabilities, so a 403 here can come only from the rule on the role's
        // name.
        const auto r = api_.call(method, path, "Engineer", body);
        EXPECT_EQ(r.status, 403) << path;
        EXPECT_EQ(bodyOf(r)["error"], text) << path;
    }
    EXPECT_EQ(api_.readConfigText(), before);
    // The name rule covers changes only; reading the profile needs no more than the capabilities.
    EXPECT_EQ(api_.call("GET", "/api/config/security-profile", "Engineer").status, 200);
}

// Follows one apply from refused bodies through the reply, the saved file, the running services
// and the audit row, then applies again to show that a repeat changes nothing.
TEST_F(SecurityProfileHttpTest, ApplyingHardenedSavesAuditsAndSwitchesTheRunningServices) {
    // The bodies are a value in the wrong case, a value of the wrong type, a missing member, an
    // array in place of an object, and text that is not JSON. They go through request() as plain
    // strings because the last one could not be built as a json value.
    for (const std::string body : {R"({"profile":"Hardened"})", R"({"profile":["hardened"]})", "{}", "[]", "{nope"}) {
        const auto r = request(api_.server().port(), "POST", "/api/config/security-profile/apply",
                               {{"Authorization", api_.token("Admin")}, {"Content-Type", "application/json"}}, body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(bodyOf(r)["error"],
                  "Body must be {\"profile\": \"hardened\"}. Only Hardened can be applied; undo a change on the page "
                  "that owns the setting.");
    }

    auto r = api_.call("GET", "/api/config/security-profile", "Admin");
    ASSERT_EQ(r.status, 200) << r.body;
    // The starting point is "open", which gives the later "custom" something to differ from.
    EXPECT_EQ(bodyOf(r)["profile"], "open");
    EXPECT_EQ(bodyOf(r)["items"].size(), 9u);

    r = api_.call("POST", "/api/config/security-profile/apply", "Admin", {{"profile", "hardened"}});
    ASSERT_EQ(r.status, 200) << r.body;
    const json reply = bodyOf(r);
    // JSON arrays compare in order, so this fixes the sequence of the applied items as well as
    // their names.
    EXPECT_EQ(reply["applied"], json({"noAnonymous", "passwordLength", "lockout", "auditChain", "reportLimits"}));
    EXPECT_EQ(reply["skipped"][0]["id"], "httpsOnly");  // this server has no HTTPS listener
    // An item that cannot be applied here counts as skipped, not failed, and the request as a
    // whole still succeeds.
    EXPECT_EQ(reply["failed"], json::array());
    EXPECT_FALSE(reply.contains("warnings"));
    EXPECT_FALSE(reply.contains("httpsPort"));
    // With at least one item skipped the gateway is no longer "open", but it is not reported as
    // hardened either.
    EXPECT_EQ(reply["profile"], "custom");

    const json doc = saved();
    EXPECT_EQ(doc["defaultTagAccess"], "restricted");
    EXPECT_EQ(doc["passwordPolicy"]["minLength"], 12);
    EXPECT_EQ(doc["reportDelivery"], json({{"maxRecipientsPerReport", 10}, {"maxDeliveriesPerHour", 60}}));
    // The next three checks ask the running objects instead of the file: the new values must be in
    // force without a restart.
    EXPECT_EQ(api_.auth().minPasswordLength(), 12u);
    EXPECT_EQ(api_.auth().lockoutPolicy().maxFailures, 5);
    // The extra parentheses keep the comma inside the braces from being taken as a separator
    // between macro arguments.
    EXPECT_EQ(live_.reportDeliveryLimitsInForce(), (settings::ReportDeliveryLimits{10, 60}));
    // Matches only up to "anonymous access: ", so the wording of the individual changes that
    // follow is left open.
    EXPECT_NE(api_.auditRows().find("SECURITY_PROFILE_APPLY|user-Admin|hardened: anonymous access: "),
              std::string::npos)
        << api_.auditRows();

    // Nothing left to change: nothing written, the audit row says so.
    const std::string before = api_.readConfigText();
    // The second apply finds every item it could change already in place, so it answers 200 with
    // an empty list and not an error.
    r = api_.call("POST", "/api/config/security-profile/apply", "Admin", {{"profile", "hardened"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(bodyOf(r)["applied"], json::array());
    EXPECT_EQ(api_.readConfigText(), before);
    EXPECT_NE(api_.auditRows().find("hardened: nothing to change"), std::string::npos);
}

// Sends good and bad bodies to each settings route, then checks the file, the live limits and the
// audit rows once at the end. The cases share one server and run in order, so each successful one
// is the starting state for those after it.
TEST_F(SecurityProfileHttpTest, SwitchesSaveAuditAndRefuseBadBodies) {
    struct Case {
        const char* method;
        const char* path;
        json body;
        int status;
        std::string reply;  // the error text, or a member that must be in the reply ("key=value")
    };
    // Order matters for the report limits: the first good request saves 4 recipients, and the next
    // sends only maxDeliveriesPerHour 30 yet must answer with maxRecipientsPerReport 4, so a
    // member left out keeps its value. The value 10001 is one above the upper bound. The body with
    // both "zeta" and a numeric anonymousRuntime has two faults, and the reply must name the wrong
    // type.
    const Case cases[] = {
        {"PUT", "/api/config/https-only", {{"httpsOnly", "true"}}, 400, "Body must be {\"httpsOnly\": true | false}"},
        {"PUT",
         "/api/config/https-only",
         {{"httpsOnly", true}},
         400,
         "HTTPS is not configured on this gateway (TLS is disabled or has no certificate), so HTTPS only cannot be "
         "turned on. Nothing was changed."},
        {"PUT", "/api/config/https-only", {{"httpsOnly", false}}, 200, "httpsOnly=false"},
        {"PUT",
         "/api/config/anonymous-access",
         {{"zeta", true}, {"anonymousRuntime", 1}},
         400,
         "anonymousRuntime must be true or false"},
        {"PUT", "/api/config/anonymous-access", json::object(), 400,
         "Body must be a JSON object with at least one switch"},
        {"PUT", "/api/config/anonymous-access", {{"zeta", true}}, 400, "unknown field 'zeta'"},
        {"PUT", "/api/config/anonymous-access", {{"allowAnonymousAlarmAck", true}}, 200, "allowAnonymousAlarmAck=true"},
        {"PUT",
         "/api/config/audit-chain",
         {{"verifyChainAtBoot", 1}},
         400,
         "Body must be {\"verifyChainAtBoot\": true | false}"},
        {"PUT", "/api/config/audit-chain", {{"verifyChainAtBoot", true}}, 200, "verifyChainAtBoot=true"},
        {"PUT",
         "/api/config/report-limits",
         {{"maxRecipientsPerReport", 10001}},
         400,
         "maxRecipientsPerReport must be between 0 and 10000 (0 = unlimited)"},
        {"PUT",
         "/api/config/report-limits",
         {{"maxRecipientsPerReport", 1.5}},
         400,
         "maxRecipientsPerReport must be a whole number (0 = unlimited)"},
        {"PUT", "/api/config/report-limits", {{"maxRecipientsPerReport", 4}}, 200, "maxRecipientsPerReport=4"},
        {"PUT", "/api/config/report-limits", {{"maxDeliveriesPerHour", 30}}, 200, "maxRecipientsPerReport=4"},
        {"PUT", "/api/config/mfa-policy", json::object(), 400, "Required: requireForLocalAccounts"},
        {"PUT",
         "/api/config/mfa-policy",
         {{"requireForLocalAccounts", "yes"}},
         400,
         "requireForLocalAccounts must be true or false"},
        {"PUT",
         "/api/config/mfa-policy",
         {{"requireForLocalAccounts", true}},
         409,
         "Two-step sign-in cannot be required: this gateway has no secret store for two-step secrets. Nothing was "
         "changed."},
        {"PUT", "/api/config/mfa-policy", {{"requireForLocalAccounts", false}}, 200, "requireForLocalAccounts=false"},
    };
    for (const auto& c : cases) {
        const auto r = api_.call(c.method, c.path, "Admin", c.body);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.dump() << " " << r.body;
        const json body = bodyOf(r);
        // Refusals are compared as whole texts and skip the split below, which is meant only for
        // "key=value".
        if (c.status != 200) {
            EXPECT_EQ(body["error"], c.reply) << c.path;
            continue;
        }
        // "httpsOnly=false" splits at index 9 into the member httpsOnly and the text false.
        // Comparing with dump() checks the type too: a string "false" would be dumped with its
        // quotes and not match.
        const auto eq = c.reply.find('=');
        EXPECT_EQ(body[c.reply.substr(0, eq)].dump(), c.reply.substr(eq + 1)) << c.path << " " << r.body;
    }
    const json doc = saved();
    EXPECT_EQ(doc["kordo"]["allowAnonymousAlarmAck"], true);
    // Both limits are present although no single request sent both, and the refused 10001 and 1.5
    // left no trace.
    EXPECT_EQ(doc["reportDelivery"], json({{"maxRecipientsPerReport", 4}, {"maxDeliveriesPerHour", 30}}));
    EXPECT_EQ(doc["audit"]["verifyChainAtBoot"], true);
    EXPECT_EQ(live_.reportDeliveryLimitsInForce(), (settings::ReportDeliveryLimits{4, 30}));
    const std::string rows = api_.auditRows();
    // "off -> off" shows that a successful request is audited even when it changes nothing.
    EXPECT_NE(rows.find("HTTPS_ONLY_CHANGE|user-Admin|httpsOnly off -> off|success"), std::string::npos) << rows;
    // The row lists all three switches with old and new values, although the request named only
    // the alarm one.
    EXPECT_NE(rows.find("ANONYMOUS_ACCESS_CHANGE|user-Admin|runtime false -> false, script run false -> false, alarm "
                        "ack false -> true|success"),
              std::string::npos)
        << rows;
    // This is the row of the second limits request: recipients were already 4, and the hourly
    // limit goes from 0, which means unlimited, to 30.
    EXPECT_NE(rows.find("REPORT_LIMITS_CHANGE|user-Admin|recipients 4 -> 4, per hour 0 -> 30|success"),
              std::string::npos)
        << rows;
    EXPECT_NE(rows.find("AUDIT_CHAIN_SETTING_CHANGE|user-Admin|verifyChainAtBoot off -> on|success"),
              std::string::npos);
    EXPECT_NE(rows.find("MFA_POLICY_CHANGE|user-Admin|requireForLocalAccounts false -> false|success"),
              std::string::npos);
}

// Starts the gateway from a project file that already requires two-step sign-in, a state the other
// fixture cannot reach through the route because it has no secret store.
class RequiredTwoStepHttpTest : public SecurityProfileHttpTest {
protected:
    RequiredTwoStepHttpTest() : SecurityProfileHttpTest({{"mfaPolicy", {{"requireForLocalAccounts", true}}}}) {}
};

// The two directions have different rules: loosening the policy takes the Admin role, while
// tightening it takes only the capabilities and a secret store.
TEST_F(RequiredTwoStepHttpTest, OnlyAnAdminMakesTwoStepSignInOptional) {
    // The saved policy is in force from the start.
    EXPECT_TRUE(api_.auth().requireMfaForLocalAccounts());
    auto r = api_.call("GET", "/api/config/mfa-policy", "Engineer");
    EXPECT_EQ(bodyOf(r)["requireForLocalAccounts"], true);

    r = api_.call("PUT", "/api/config/mfa-policy", "Engineer", {{"requireForLocalAccounts", false}});
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(bodyOf(r)["error"], "Only an Admin can make two-step sign-in optional. Nothing was changed.");
    // Both the running manager and the saved file are checked after the refusal, as either could
    // have changed without the other.
    EXPECT_TRUE(api_.auth().requireMfaForLocalAccounts());
    EXPECT_EQ(saved()["mfaPolicy"]["requireForLocalAccounts"], true);

    r = api_.call("PUT", "/api/config/mfa-policy", "Admin", {{"requireForLocalAccounts", false}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(api_.auth().requireMfaForLocalAccounts());

    // Requiring it again needs no Admin, only a store for the two-step secrets.
    security::SecretsManager store((api_.server().dir() / "secrets.json").string());
    // Without a store the same request is answered with 409, as the switches test shows, so the
    // store must be set before the request is sent.
    api_.auth().setSecretStore(&store);
    r = api_.call("PUT", "/api/config/mfa-policy", "Engineer", {{"requireForLocalAccounts", true}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(api_.auth().requireMfaForLocalAccounts());
    // The store is a local and is destroyed before the fixture's server, so the pointer has to be
    // cleared here. The checks above are EXPECTs, which do not return early, so a failed one does
    // not skip this line.
    api_.auth().setSecretStore(nullptr);
}

// Takes the verify route through its three outcomes: 503 with no chain, ok for an untouched chain,
// and a reported failure after a row is changed behind the chain's back.
TEST_F(SecurityProfileHttpTest, TheVerifyRouteFindsAHandEditedRow) {
    // The fixture never installs a chain, so this first call meets the gateway without one.
    auto r = api_.call("POST", "/api/config/audit-chain/verify", "Engineer");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(bodyOf(r)["error"], "The e-signature chain is not available on this gateway");

    const auto chainPath = api_.server().dir() / "chain.db";
    auto chain = std::make_shared<signatures::TamperEvidentAuditLog>(chainPath.string(), std::string(32, 'c'));
    // Two records are appended so that recordsChecked has a known value, 2, and the edit below has
    // entry 2 to work on.
    for (const char* value : {"double:1", "double:2"}) {
        signatures::ChainRecord record;
        record.signerUsername = "op";
        record.action = "tagWrite";
        record.targetPath = "[DEFAULT]Dose";
        record.newValue = value;
        record.result = "success";
        // ASSERT, because the count and the later edit mean nothing if a record is not there.
        ASSERT_TRUE(chain->append(record));
    }
    live_.setAuditChain(chain);

    r = api_.call("GET", "/api/config/audit-chain", "Engineer");
    // Before the first check the three result members are present as null, not left out. The whole
    // body is compared, so an added member fails the test as well.
    EXPECT_EQ(bodyOf(r), json({{"canVerify", true},
                               {"lastVerifiedAt", nullptr},
                               {"ok", nullptr},
                               {"recordsChecked", nullptr},
                               {"restartRequired", false},
                               {"verifyChainAtBoot", false}}));
    r = api_.call("POST", "/api/config/audit-chain/verify", "Engineer");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(bodyOf(r)["ok"], true);
    EXPECT_EQ(bodyOf(r)["recordsChecked"], 2);
    // A check that passes writes no audit row; only the failing one below does.
    EXPECT_TRUE(api_.auditRows("action = 'AUDIT_CHAIN_VERIFY'").empty());

    // The edit goes through the sqlite3 command, which must be installed, and not through the
    // chain class. The stored value turns from double:2 into double:9 while the rest of the row
    // stays as it was, which is what the verification has to notice.
    runCommand("sqlite3 " + shellQuote(chainPath.string()) +
               " \"UPDATE signature_audit_chain SET new_value = 'double:9' WHERE entry_id = 2\"");
    r = api_.call("POST", "/api/config/audit-chain/verify", "Engineer");
    // A broken chain is a finding, not a failed request, so the status stays 200 and the result is
    // in "ok".
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(bodyOf(r)["ok"], false);
    // The expected text ends after a single line, so exactly one row may match. The filter on ip =
    // 'manual' ties it to the check asked for through this route.
    EXPECT_EQ(api_.auditRows("action = 'AUDIT_CHAIN_VERIFY' AND ip = 'manual'"),
              "AUDIT_CHAIN_VERIFY|user-Engineer|esignature-chain|failure|\n");
    // The checklist reports the failed check.
    r = api_.call("GET", "/api/config/security-profile", "Admin");
    EXPECT_EQ(bodyOf(r)["auditChain"]["ok"], false);
    live_.setAuditChain(nullptr);
}

}  // namespace
}  // namespace arvane::test
