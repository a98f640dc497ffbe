// The security settings model, checklist and hardened plan as pure functions:
// tables of documents with the answer each must give.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings/HardenedProfilePlan.h"
#include "settings/SecurityChecklist.h"
#include "settings/SecuritySettings.h"
#include "services/TagAccessPolicy.h"

namespace arvane::settings {
namespace {

using nlohmann::json;

// Feeds literal JSON documents to the validator, the section readers, the checklist and the
// hardening plan, and compares the answers with expected values. The validator refuses a bad
// document, whereas the readers must still answer for one and fall back to strict values. The
// checklist combines a document with a SecurityRuntimeState, which carries what a document cannot
// tell: whether HTTPS is bound, the last chain verification and an OPC UA fallback. The plan
// returns a changed document, which one test passes back to the checklist. Rows are addressed by
// index, so moving a row means changing these tables.
TEST(SecuritySettings, ValidatorRefusesTheFirstBadKeyInItsFixedOrder) {
    struct Case {
        json document;
        // nullopt means the document is accepted.
        std::optional<std::string> refusal;
    };
    // The order is the validator's own, not the document's. nlohmann::json sorts object keys, so
    // allowAnonymousAlarmAck and mfaPolicy come first in their documents, yet anonymousRuntime and
    // reportDelivery are the ones refused. audit tolerates an unknown key while reportDelivery and
    // mfaPolicy do not, and there the unknown key is named before a bad value. The upper limit is
    // inclusive (10000 passes, 10001 does not), and 5.0 is refused because it is stored as a
    // float.
    const Case cases[] = {
        {json::array(), std::nullopt},
        {{{"kordo", 5}}, std::nullopt},
        {{{"kordo", {{"httpsOnly", "yes"}}}}, "kordo.httpsOnly must be true or false"},
        {{{"kordo", {{"allowAnonymousAlarmAck", 1}, {"anonymousRuntime", nullptr}}}},
         "kordo.anonymousRuntime must be true or false"},
        {{{"audit", json::array()}}, "audit must be an object"},
        {{{"audit", {{"verifyChainAtBoot", true}, {"other", 1}}}}, std::nullopt},
        {{{"audit", {{"verifyChainAtBoot", "on"}}}}, "audit.verifyChainAtBoot must be true or false"},
        {{{"reportDelivery", {{"maxRecipientsPerReport", 10001}}}},
         "reportDelivery: maxRecipientsPerReport must be between 0 and 10000 (0 = unlimited)"},
        {{{"reportDelivery", {{"maxRecipientsPerReport", 10000}}}}, std::nullopt},
        {{{"reportDelivery", {{"maxDeliveriesPerHour", -1}}}},
         "reportDelivery: maxDeliveriesPerHour must be between 0 and 1000000 (0 = unlimited)"},
        {{{"reportDelivery", {{"maxRecipientsPerReport", 5.0}}}},
         "reportDelivery: maxRecipientsPerReport must be a whole number (0 = unlimited)"},
        {{{"reportDelivery", {{"abc", 1}, {"maxRecipientsPerReport", "x"}}}},
         "reportDelivery: unknown field 'abc'"},
        {{{"reportDelivery", 7}}, "reportDelivery: reportDelivery must be an object"},
        {{{"mfaPolicy", json::object()}}, std::nullopt},
        {{{"mfaPolicy", {{"requireForLocalAccounts", "true"}}}},
         "mfaPolicy: requireForLocalAccounts must be true or false"},
        {{{"mfaPolicy", true}}, "mfaPolicy: mfaPolicy must be an object"},
        {{{"mfaPolicy", {{"enforce", true}}}}, "mfaPolicy: unknown field 'enforce'"},
        {{{"mfaPolicy", 1}, {"reportDelivery", 1}}, "reportDelivery: reportDelivery must be an object"},
    };
    for (const auto& c : cases) EXPECT_EQ(validateSecurityProfile(c.document), c.refusal) << c.document.dump();
}

TEST(SecuritySettings, BrokenLimitsAndTwoStepSectionsReadAsTheStrictValues) {
    struct Case {
        json document;
        // Recipients per report first, then deliveries per hour; 0 means unlimited.
        ReportDeliveryLimits limits;
        bool mfaRequired;
        bool problem;
    };
    // An absent section and a broken one must not read alike: no reportDelivery gives {0, 0}, the
    // value 7 gives {10, 60}. For mfaPolicy strict means required, so "no" turns it on, and so
    // does a stray key next to a valid false.
    const Case cases[] = {
        {json::object(), {0, 0}, false, false},
        {{{"reportDelivery", {{"maxDeliveriesPerHour", 60}}}}, {0, 60}, false, false},
        {{{"reportDelivery", {{"maxRecipientsPerReport", 25}, {"maxDeliveriesPerHour", 100}}}}, {25, 100}, false, false},
        // Out of range or mistyped: the strict limits hold, never "unlimited".
        {{{"reportDelivery", {{"maxRecipientsPerReport", 20000}, {"maxDeliveriesPerHour", 60}}}}, {10, 60}, false, true},
        {{{"reportDelivery", 7}}, {10, 60}, false, true},
        {{{"mfaPolicy", {{"requireForLocalAccounts", true}}}}, {0, 0}, true, false},
        {{{"mfaPolicy", {{"requireForLocalAccounts", "no"}}}}, {0, 0}, true, true},
        {{{"mfaPolicy", {{"requireForLocalAccounts", false}, {"stray", 1}}}}, {0, 0}, true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reportDeliveryLimits(c.document), c.limits) << c.document.dump();
        EXPECT_EQ(mfaRequiredForLocalAccounts(c.document), c.mfaRequired) << c.document.dump();
        // One flag covers both sections. No row breaks both, so a true here belongs to the section
        // that row spoils.
        EXPECT_EQ(reportDeliveryProblem(c.document).has_value() || mfaPolicyProblem(c.document).has_value(), c.problem)
            << c.document.dump();
    }
}

TEST(SecuritySettings, AnonymousSwitchesAreOffUnlessSetToTrue) {
    // Nothing is converted: "true" and 1 leave the switches off just as a missing key does. A
    // mistyped value therefore closes access, while a mistyped mfaPolicy turns its requirement on;
    // both lean to the strict side.
    for (const json& kordo : {json::object(), json{{"allowAnonymousAlarmAck", "true"}, {"allowAnonymousScriptRun", 1}},
                              json{{"allowAnonymousAlarmAck", false}, {"allowAnonymousScriptRun", false}}}) {
        const json document{{"kordo", kordo}};
        EXPECT_FALSE(anonymousAlarmAckEnabled(document)) << kordo.dump();
        EXPECT_FALSE(anonymousScriptRunEnabled(document)) << kordo.dump();
        EXPECT_FALSE(anonymousRuntimeEnabled(document)) << kordo.dump();
    }
    const json open{{"kordo", {{"allowAnonymousAlarmAck", true}, {"allowAnonymousScriptRun", true}}}};
    EXPECT_TRUE(anonymousAlarmAckEnabled(open));
    EXPECT_TRUE(anonymousScriptRunEnabled(open));
}

TEST(SecuritySettings, HistorianTlsSummaryAndLockoutTexts) {
    // One connection for each outcome: "a" is already verify-full, "b" has neither a CA file nor
    // TLS and is blocked, "c" is off but has a CA file and can be upgraded, "d" is not an SQL
    // server connection, and the bare 3 is skipped. That makes three counted connections: a, b and
    // c.
    const json document{{"historian",
                         {{"connections",
                           json::array({{{"name", "a"}, {"backend", "postgres"}, {"tls", "verify-full"}},
                                        {{"name", "b"}, {"backend", "mariadb"}},
                                        {{"name", "c"}, {"backend", "postgres"}, {"tls", "off"}, {"tlsCaPath", "/ca.pem"}},
                                        {{"name", "d"}, {"backend", "sqlite"}},
                                        3})}}}};
    const HistorianTlsSummary s = summarizeHistorianTls(document);
    EXPECT_EQ(s.sqlConnections, 3);
    EXPECT_EQ(s.verifyFullConnections, 1);
    EXPECT_EQ(s.upgradableConnections, std::vector<std::string>{"c"});
    EXPECT_EQ(s.blockedConnections, std::vector<std::string>{"b"});
    // An empty mode reads as "prefer", not as off.
    EXPECT_EQ(historianTlsMode(json{{"tls", ""}}), "prefer");
    EXPECT_FALSE(historianTlsUpgradable(json{{"tls", "VERIFY-FULL"}}));
    // A backend of the wrong type is not skipped like the bare 3 above: the json exception reaches
    // the caller.
    EXPECT_THROW(isSqlHistoryConnection(json{{"backend", 5}}), json::type_error);

    EXPECT_EQ(lockoutSummary(security::auth::LockoutPolicy{}), "pair: 10 failures / 5 min, address budget 30, delay cap 30 s");
    // In Off mode the numbers are left out altogether.
    EXPECT_EQ(lockoutSummary(security::auth::LockoutPolicy{security::auth::LockoutMode::Off, 1, 10, 1, 0, 0}), "off");
    // The window is given in seconds and shown in whole minutes, rounded down: 90 / 60 gives 1.
    // The last member does not appear in the text.
    EXPECT_EQ(lockoutSummary(security::auth::LockoutPolicy{security::auth::LockoutMode::Account, 3, 90, 5, 0, 1}),
              "account: 3 failures / 1 min, address budget 5, delay cap 0 s");
    EXPECT_EQ(countNoun(1, "project", "projects"), "1 project");
    EXPECT_EQ(countNoun(0, "project", "projects"), "0 projects");
    EXPECT_EQ(joinTexts({"a", "b", "c"}, ", "), "a, b, c");
    // An empty list gives an empty text, and separators go only between items.
    EXPECT_EQ(joinTexts({}, ", "), "");
}

// A document that meets every row on a gateway with HTTPS.
json hardenedDocument() {
    // Sections for the OPC UA server, the historian and backups are left out because their
    // defaults already meet the rows. Several values sit right on the limit: 12 characters pass
    // where 11 fail, and 10 recipients pass where 11 fail. The plan tests compare whole documents
    // with this one, so a value below the target would make them report changes.
    return {{"kordo", {{"httpsOnly", true}}},
            {"defaultTagAccess", "restricted"},
            {"passwordPolicy", {{"minLength", 12}}},
            {"lockoutPolicy",
             {{"mode", "pair"}, {"maxFailures", 5}, {"windowSeconds", 900}, {"addressBudget", 15},
              {"delayCapSeconds", 60}, {"knownAddressDays", 30}}},
            {"audit", {{"verifyChainAtBoot", true}}},
            {"reportDelivery", {{"maxRecipientsPerReport", 10}, {"maxDeliveriesPerHour", 60}}}};
}

// Keeps the row order, so a position here is the index used elsewhere: 0 HTTPS only, 1 anonymous
// access, 2 password length, 3 lockout, 4 OPC UA, 5 historian TLS, 6 backup secrets, 7 audit
// chain, 8 report limits.
std::vector<bool> meets(const SecurityChecklist& checklist) {
    std::vector<bool> out;
    for (const auto& row : checklist.rows) out.push_back(row.meets);
    return out;
}

TEST(SecurityChecklist, LabelsFollowTheRowsThatMeetAndAreNotNeutral) {
    SecurityRuntimeState https;
    https.httpsListenerBound = true;

    const auto fresh = buildSecurityChecklist(json::object(), SecurityRuntimeState{});
    // Rows 4, 5 and 6 pass on an empty document because the OPC UA server is disabled, there is no
    // SQL connection and the backup default is acceptable. Rows 0, 2, 3, 7 and 8 need a setting
    // that is not there.
    EXPECT_EQ(meets(fresh), (std::vector<bool>{false, true, false, false, true, true, true, false, false}));
    EXPECT_EQ(fresh.profile, "custom");
    EXPECT_EQ(fresh.rows[4].current, "Disabled: SignAndEncrypt, no anonymous");
    // No HTTPS listener is bound in this state, so the row cannot be switched on, and the reason
    // stands in both fields.
    EXPECT_EQ(fresh.rows[0].blocked, fresh.rows[0].note);
    // Deny defaults: a fresh gateway lets nobody read tags, acknowledge or run scripts anonymously.
    EXPECT_EQ(fresh.rows[1].current, "No anonymous access");
    EXPECT_EQ(fresh.rows[3].hardened, "pair: 5 failures / 15 min, address budget 15, delay cap 60 s");

    // The document alone is not enough: the label also needs the bound listener in the runtime
    // state.
    EXPECT_EQ(buildSecurityChecklist(hardenedDocument(), https).profile, "hardened");
    json custom = hardenedDocument();
    // One unmet row is enough to lose the "hardened" label.
    custom["kordo"]["httpsOnly"] = false;
    EXPECT_EQ(buildSecurityChecklist(custom, https).profile, "custom");

    SecurityRuntimeState failed = https;
    // In order: the result, the time in milliseconds, the records checked, and the flag that a
    // verification exists. The setting stays on, so it is the failed result that brings row 7
    // down.
    failed.lastVerification = {false, 1700000000000, 12, true};
    const auto broken = buildSecurityChecklist(hardenedDocument(), failed);
    EXPECT_EQ(broken.profile, "custom");
    // 1700000000 seconds leave 80000 after the last whole day, which is 22:13:20; the text drops
    // the seconds.
    EXPECT_EQ(broken.rows[7].current, "Verified at boot; last check 2023-11-14 22:13 UTC FAILED");
    EXPECT_EQ(securityChecklistJson(broken, failed.lastVerification)["auditChain"]["ok"], false);
}

TEST(SecurityChecklist, RowsReadTheirSettingsAsStated) {
    SecurityRuntimeState https;
    https.httpsListenerBound = true;
    struct Case {
        json document;
        std::size_t row;
        bool meets;
        std::string current;
    };
    // Values that cannot be used show what applies instead: 12.0 is no integer, so the default 8
    // appears, and -4 shows the strict 10 and 60. That last row still fails although its text
    // equals the passing one, because the section is invalid. Account mode passes with a delay cap
    // of 0. A single project that allows anonymous acknowledgement breaks row 1, even with
    // requireAuth set and tag access restricted.
    const Case cases[] = {
        {{{"passwordPolicy", {{"minLength", 11}}}}, 2, false, "11"},
        {{{"passwordPolicy", {{"minLength", 12.0}}}}, 2, false, "8"},
        {{{"lockoutPolicy", {{"mode", "off"}}}}, 3, false, "off"},
        {{{"lockoutPolicy",
           {{"mode", "account"}, {"maxFailures", 5}, {"windowSeconds", 900}, {"addressBudget", 15}, {"delayCapSeconds", 0}}}},
         3, true, "account: 5 failures / 15 min, address budget 15, delay cap 0 s"},
        {{{"opcuaServer", {{"securityMode", "Fast"}}}}, 4, false, "Settings are invalid: must be one of: None, Sign, SignAndEncrypt"},
        // A member the server refuses keeps it stopped: never a clean row.
        {{{"opcuaServer", {{"securityMode", "SignAndEncrypt"}, {"vendorExtra", 1}}}}, 4, false,
         "Settings are invalid: unknown field"},
        {{{"backupPolicy", {{"secrets", "plain"}}}}, 6, false, "plain"},
        {{{"reportDelivery", {{"maxRecipientsPerReport", 11}, {"maxDeliveriesPerHour", 60}}}}, 8, false,
         "11 recipients per report, 60 deliveries per hour"},
        {{{"reportDelivery", {{"maxRecipientsPerReport", 10}, {"maxDeliveriesPerHour", 60}}}}, 8, true,
         "10 recipients per report, 60 deliveries per hour"},
        {{{"reportDelivery", {{"maxRecipientsPerReport", -4}}}}, 8, false,
         "10 recipients per report, 60 deliveries per hour"},
        {{{"defaultTagAccess", "restricted"},
          {"kordo", {{"anonymousRuntime", false}}},
          {"projects", json::array({{{"name", "p"}, {"requireAuth", true}, {"sharedPageSettings", {{"allowAnonymousAlarmAck", true}}}}})}},
         1, false, "anonymous alarm acknowledge is allowed"},
        {{{"defaultTagAccess", "restricted"}, {"projects", json::array({{{"name", "p"}, {"requireAuth", true}}})}}, 1, true,
         "No anonymous access"},
    };
    for (const auto& c : cases) {
        // The row is copied because the checklist is a temporary; a reference into it would dangle
        // after this statement. at() throws on a bad index where [] would be undefined.
        const auto row = buildSecurityChecklist(c.document, https).rows.at(c.row);
        EXPECT_EQ(row.meets, c.meets) << c.document.dump();
        EXPECT_EQ(row.current, c.current) << c.document.dump();
    }
    // For a section that is no object the reason is looked for in the note.
    const auto invalidLimits = buildSecurityChecklist({{"reportDelivery", 7}}, https).rows[8];
    EXPECT_NE(invalidLimits.note.find("invalid (reportDelivery must be an object)"), std::string::npos);

    const json tls{{"historian",
                    {{"connections",
                      json::array({{{"name", "a"}, {"backend", "postgres"}, {"tls", "verify-full"}},
                                   {{"name", "b"}, {"backend", "postgres"}, {"tlsCaPath", "/ca"}},
                                   {{"name", "c"}, {"backend", "mariadb"}}})}}}};
    const auto row = buildSecurityChecklist(tls, https).rows[5];
    EXPECT_EQ(row.current, "1 of 3 SQL connections verify-full");
    // The row is not blocked as long as one connection can be upgraded: "b" has a CA file and
    // would be switched, while "c" is named in the note as needing work first.
    EXPECT_TRUE(row.blocked.empty());
    EXPECT_NE(row.note.find("switches 1 connection to verify-full"), std::string::npos) << row.note;
    EXPECT_NE(row.note.find("first): c."), std::string::npos) << row.note;
}

// The checklist must say what the runtime does: a document the tag policy
// keeps closed to anonymous readers is never reported open, and the reverse.
TEST(SecurityChecklist, AnonymousTagAccessRowAgreesWithTheRuntimePolicy) {
    SecurityRuntimeState https;
    https.httpsListenerBound = true;
    // No expected answers are listed, because the runtime policy supplies them. Misspelt,
    // differently cased and mistyped values are included since both sides have to read them alike.
    const json documents[] = {
        json::object(),
        {{"defaultTagAccess", "open"}},
        {{"defaultTagAccess", "restricted"}},
        {{"defaultTagAccess", "Open"}},
        {{"defaultTagAccess", "opne"}},
        {{"defaultTagAccess", true}},
        {{"defaultTagAccess", nullptr}},
    };
    for (const auto& document : documents) {
        services::TagAccessPolicy policy;
        policy.apply(document);
        const auto row = buildSecurityChecklist(document, https).rows.at(1);
        // The phrase is matched literally, so rewording it in the checklist means changing it
        // here; otherwise an open document would count as reported closed.
        const bool reportedOpen = row.current.find("tags are open to anonymous clients") != std::string::npos;
        EXPECT_EQ(reportedOpen, policy.defaultTagAccessOpen()) << document.dump();
        // These documents set no other anonymous switch, so tag access alone decides the row.
        EXPECT_EQ(row.meets, !policy.defaultTagAccessOpen()) << document.dump();
    }
}

TEST(SecurityChecklist, AnOpcUaServerRunningOnItsPreviousSettingsIsWhatTheRowJudges) {
    SecurityRuntimeState state;
    state.httpsListenerBound = true;
    // Saved: hardened. Running after a failed apply: anonymous and unencrypted.
    OpcUaServerSettings previous;
    previous.enabled = true;
    previous.allowAnonymous = true;
    previous.securityMode = OpcUaSecurityMode::None;
    // The document has no OPC UA section and would pass row 4 by its defaults. Setting the
    // fallback makes the row judge these running settings instead, which costs the whole profile
    // its label.
    state.opcuaServerFallback = previous;
    const auto checklist = buildSecurityChecklist(hardenedDocument(), state);
    const auto& row = checklist.rows[4];
    EXPECT_FALSE(row.meets);
    EXPECT_FALSE(row.neutral);
    EXPECT_NE(row.current.find("previous settings (Enabled: None, anonymous allowed)"), std::string::npos) << row.current;
    EXPECT_EQ(checklist.profile, "custom");
}

TEST(HardenedProfilePlan, ShapeErrorsStopThePlan) {
    // The plan is stricter about shape than the validator, which accepts an array as the whole
    // document. It edits inside these sections, so a wrong container type ends it with an error.
    const std::pair<json, std::string> cases[] = {
        {json::array(), "the configuration is not a JSON object"},
        {{{"audit", true}}, "audit must be an object"},
        {{{"projects", json::object()}}, "projects must be an array"},
        {{{"historian", {{"connections", 1}}}}, "historian.connections must be an array"},
    };
    for (const auto& [document, error] : cases)
        EXPECT_EQ(planHardenedProfile(document, SecurityRuntimeState{}).error, error) << document.dump();
}

TEST(HardenedProfilePlan, AMetDocumentChangesNothing) {
    SecurityRuntimeState https;
    https.httpsListenerBound = true;
    const auto plan = planHardenedProfile(hardenedDocument(), https);
    EXPECT_FALSE(plan.error);
    // Rows already met appear in neither list, so hardening a hardened document is a no-op.
    EXPECT_TRUE(plan.applied.empty());
    EXPECT_TRUE(plan.skipped.empty());
    // Comparing the whole document also catches defaults written into sections that were absent,
    // such as opcuaServer.
    EXPECT_EQ(plan.document, hardenedDocument());
}

TEST(HardenedProfilePlan, AFreshGatewayIsHardenedExceptWhatItCannotDo) {
    // Mixes looser, stricter and malformed values, so the checks below can tell what is
    // overwritten, what is kept and what is refused.
    const json input{{"lockoutPolicy", {{"mode", "address"}, {"maxFailures", 8}, {"knownAddressDays", 7}}},
                     {"projects", json::array({{{"name", "p"}, {"sharedPageSettings", "x"}}, {{"name", "q"}, {"anonymousRuntime", true}}})},
                     {"reportDelivery", {{"maxRecipientsPerReport", 5}, {"maxDeliveriesPerHour", 0}}},
                     {"opcuaServer", {{"enabled", false}, {"allowAnonymous", true}, {"port", 4841}}},
                     {"historian",
                      {{"connections",
                        json::array({{{"name", "a"}, {"backend", "postgres"}, {"tls", "require"}},
                                     {{"name", "b"}, {"backend", "mariadb"}, {"tlsCaPath", "/ca"}},
                                     {{"name", "c"}, {"backend", "postgres"}, {"tls", "off"}}})}}}};
    const auto plan = planHardenedProfile(input, SecurityRuntimeState{});
    ASSERT_FALSE(plan.error);
    // Backup secrets are missing because that row is already met. historianTls is listed although
    // "c" cannot be switched: a partly possible step counts as applied and also leaves a skipped
    // entry.
    EXPECT_EQ(plan.applied, (std::vector<std::string>{"noAnonymous", "passwordLength", "lockout", "opcuaServer",
                                                      "historianTls", "auditChain", "reportLimits"}));
    ASSERT_EQ(plan.skipped.size(), 2u);
    EXPECT_EQ(plan.skipped[0].id, "httpsOnly");
    EXPECT_EQ(plan.skipped[1].reason, "Set a CA file or enable TLS on this connection first: c.");
    // Holds only the connections that were switched. "a" qualifies because it already uses TLS
    // ("require"), "b" because it has a CA file.
    EXPECT_EQ(plan.historianConnections, (std::vector<std::string>{"a", "b"}));

    const json& out = plan.document;
    EXPECT_EQ(out["defaultTagAccess"], "restricted");
    // The section did not exist and is created with the three switches off. httpsOnly is not among
    // them, since that step was skipped for want of a listener.
    EXPECT_EQ(out["kordo"], json({{"anonymousRuntime", false}, {"allowAnonymousAlarmAck", false}, {"allowAnonymousScriptRun", false}}));
    // A project without the key does not gain one, while "q", which had it set to true, is closed
    // and made to require a login.
    EXPECT_FALSE(out["projects"][0].contains("anonymousRuntime"));
    // The malformed "x" is replaced by an object with both switches off.
    EXPECT_EQ(out["projects"][0]["sharedPageSettings"], json({{"allowAnonymousAlarmAck", false}, {"allowAnonymousScriptRun", false}}));
    EXPECT_EQ(out["projects"][1]["anonymousRuntime"], false);
    EXPECT_EQ(out["projects"][1]["requireAuth"], true);
    // Mode and maxFailures are overwritten (address to pair, 8 to 5) and the missing fields filled
    // in, but knownAddressDays keeps the configured 7.
    EXPECT_EQ(out["lockoutPolicy"], json({{"mode", "pair"}, {"maxFailures", 5}, {"windowSeconds", 900}, {"addressBudget", 15},
                                         {"delayCapSeconds", 60}, {"knownAddressDays", 7}}));
    EXPECT_EQ(out["opcuaServer"]["securityMode"], "SignAndEncrypt");
    // The server is disabled in the input, yet its anonymous access is still closed, so enabling
    // it later does not open it.
    EXPECT_EQ(out["opcuaServer"]["allowAnonymous"], false);
    EXPECT_EQ(out["opcuaServer"]["port"], 4841);
    // What the section left out is written with the server's own defaults,
    // never blanked: the endpoints keep the URI the certificate names.
    EXPECT_EQ(out["opcuaServer"]["applicationUri"], "urn:arvane:kordo:opcua-server");
    EXPECT_EQ(out["opcuaServer"]["applicationName"], "Arvane Kordo OPC-UA Server");
    EXPECT_TRUE(out["opcuaServer"]["trustList"].is_array());
    EXPECT_EQ(out["historian"]["connections"][0]["tls"], "verify-full");
    EXPECT_EQ(out["historian"]["connections"][1]["tls"], "verify-full");
    // "c" keeps its mode: with neither TLS nor a CA file it is reported instead of changed.
    EXPECT_EQ(out["historian"]["connections"][2]["tls"], "off");
    // The 5 stays because it is stricter than 10. The 0 means unlimited, so it becomes 60; simply
    // taking the smaller number would have kept it.
    EXPECT_EQ(out["reportDelivery"], json({{"maxRecipientsPerReport", 5}, {"maxDeliveriesPerHour", 60}}));
    EXPECT_EQ(out["audit"]["verifyChainAtBoot"], true);
    EXPECT_EQ(out["passwordPolicy"]["minLength"], 12);
    // The input has no passwordPolicy, so the 8 is the default in force. The entry comes second,
    // as passwordLength does in applied.
    EXPECT_EQ(plan.changes[1], "minLength 8 -> 12");
    // Still "custom" after the plan: HTTPS only and connection "c" remain open.
    EXPECT_EQ(buildSecurityChecklist(out, SecurityRuntimeState{}).profile, "custom");
}

TEST(HardenedProfilePlan, AFailedChainIsNotPapered) {
    SecurityRuntimeState state;
    // With HTTPS bound and the hardened document, the failed chain is the one row left unmet.
    state.httpsListenerBound = true;
    state.lastVerification = {false, 1, 3, true};
    const auto plan = planHardenedProfile(hardenedDocument(), state);
    EXPECT_TRUE(plan.applied.empty());
    // verifyChainAtBoot is already true, so the plan has nothing to write. The row must turn up as
    // skipped with its reason rather than as applied.
    ASSERT_EQ(plan.skipped.size(), 1u);
    EXPECT_EQ(plan.skipped[0].reason, "The audit chain failed verification; there is no setting that repairs it.");
    EXPECT_EQ(plan.document, hardenedDocument());
}

}  // namespace
}  // namespace arvane::settings
