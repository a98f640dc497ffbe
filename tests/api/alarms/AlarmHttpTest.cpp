// The alarm endpoints against a real web server, alarm manager, journal and
// audit trail: who may read and act, what each refusal says and what lands
// in the audit trail.

#include <gtest/gtest.h>

#include <stdio.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "alarms/AlarmManager.h"
#include "alarms/actions/AlarmActionService.h"
#include "api/support/HttpClient.h"
#include "api/support/ServerFixture.h"
#include "api/support/TestControllers.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"
#include "services/IdempotencyStore.h"
#include "services/TagAccessPolicy.h"
#include "services/TagService.h"

namespace arvane::test {
namespace {

using nlohmann::json;

json project(std::optional<json> anonymousAck) {
    const json hi = {{"hi", {{"enabled", true}, {"setpoint", 80}, {"priority", "high"}}}};
    json doc = {{"providers",
                 json::array({{{"name", "DEFAULT"},
                               {"tags", json::array({{{"path", "Public/Level"}, {"publicRead", true}, {"alarms", hi}},
                                                     {{"path", "Private/Level"}, {"alarms", hi}}})}}})}};
    if (anonymousAck) doc["kordo"] = {{"allowAnonymousAlarmAck", *anonymousAck}};
    return doc;
}

std::vector<std::string> sqlite(const std::filesystem::path& file, const std::string& sql) {
    std::vector<std::string> rows;
    const std::string command = "sqlite3 -separator '|' '" + file.string() + "' \"" + sql + "\"";
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[1024];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
            std::string line = buffer;
            if (!line.empty() && line.back() == '\n') line.pop_back();
            rows.push_back(line);
        }
        ::pclose(pipe);
    }
    return rows;
}

class AlarmHttp : public ::testing::Test {
protected:
    explicit AlarmHttp(std::optional<json> anonymousAck = std::nullopt) : doc_(project(anonymousAck)), gw_(doc_) {}

    void SetUp() override {
        policy_.apply(doc_);
        alarms_.loadConfig(doc_);
        alarms_.onTagValue("[DEFAULT]Public/Level", 90);
        alarms_.onTagValue("[DEFAULT]Private/Level", 90);
        auth_.addRole("Blind", {});
        tagService_.attach(services::TagServiceDeps{nullptr, &auth_, &audit_, nullptr, {}});
        api::ControllerProviders providers;
        providers.add(api::kAlarmControllerRow, [this](const api::ControllerConfig& config) {
            return std::make_unique<api::AlarmController>(api::AlarmController::Deps{.alarms = &alarms_,
                                                                                     .auth = auth_,
                                                                                     .audit = audit_,
                                                                                     .configPath = config.configPath,
                                                                                     .config = config_,
                                                                                     .tags = tagService_,
                                                                                     .workspaceGate = workspaces_});
        });
        gw_.server().activate(std::move(providers), {.authManager = &auth_});
        gw_.gate().open();
    }

    std::string token(const std::string& user, const std::string& role) {
        return "Bearer " + auth_.issueTokenFor(user, role).value_or("");
    }
    HttpReply call(const std::string& method, const std::string& target, const std::string& authorization = {},
                   const std::string& body = {}) {
        std::map<std::string, std::string> headers;
        if (!authorization.empty()) headers["Authorization"] = authorization;
        if (!body.empty()) headers["Content-Type"] = "application/json";
        return request(gw_.port(), method, target, headers, body);
    }
    std::string idOf(const std::string& tag) {
        for (const auto& r : alarms_.getActiveAlarms(true))
            if (r.tagPath == tag) return r.id;
        return {};
    }
    std::vector<std::string> auditRows(const std::string& action) {
        return sqlite(
            gw_.dir() / "audit.db",
            "SELECT username, role, target, result FROM audit_events WHERE action = '" + action + "' ORDER BY id");
    }
    static std::string error(const HttpReply& reply) {
        const auto body = json::parse(reply.body, nullptr, false);
        return body.is_object() ? body.value("error", std::string()) : reply.body;
    }
    static std::vector<std::string> tagsOf(const HttpReply& reply) {
        std::vector<std::string> out;
        for (const auto& entry : json::parse(reply.body)) out.push_back(entry.value("tagPath", std::string()));
        return out;
    }

    json doc_;
    services::TagAccessPolicy policy_;  // outlives the server that reads it
    services::IdempotencyStore idempotency_;
    services::TagService tagService_{policy_, idempotency_};
    api::WorkspaceGate workspaces_;  // every workspace installed
    RunningServer gw_;
    core::ConfigStore store_;
    core::ConfigService config_{store_, gw_.configPath()};
    alarms::AlarmManager alarms_{(gw_.dir() / "arvane_alarms.db").string()};
    security::auth::AuthManager auth_{std::string(48, 'k'), 3600, (gw_.dir() / "users.json").string(), 86400,
                                      (gw_.dir() / "refresh.json").string()};
    security::AuditLogger audit_{(gw_.dir() / "audit.db").string()};
};

TEST_F(AlarmHttp, ReadersSeeWhatTheirSignInAllows) {
    const std::string op = token("olga", "Operator");
    const auto active = call("GET", "/api/alarms/active", op);
    ASSERT_EQ(active.status, 200) << active.body;
    EXPECT_EQ(tagsOf(active), (std::vector<std::string>{"[DEFAULT]Private/Level", "[DEFAULT]Public/Level"}));
    const json first = json::parse(active.body)[0];
    EXPECT_EQ(first.size(), 14u);
    EXPECT_EQ(first["priority"], "high");
    EXPECT_EQ(first["state"], "unacknowledged");
    EXPECT_EQ(first["shelvedUntil"], 0);

    // Without a token only publicly readable tags show, on every reading route.
    EXPECT_EQ(tagsOf(call("GET", "/api/alarms/active")), (std::vector<std::string>{"[DEFAULT]Public/Level"}));
    alarms_.flushJournal();
    EXPECT_EQ(tagsOf(call("GET", "/api/alarms/journal")), (std::vector<std::string>{"[DEFAULT]Public/Level"}));
    EXPECT_EQ(json::parse(call("GET", "/api/alarms/journal?limit=0", op).body).size(), 1u);
    EXPECT_EQ(json::parse(call("GET", "/api/alarms/journal?limit=abc&from=yesterday", op).body).size(), 2u);
    EXPECT_EQ(call("GET", "/api/alarms/journal?from=9999999999999", op).body, "[]");

    struct Refusal {
        const char* target;
        std::string authorization;
        int status;
        const char* error;
        const char* action;
        const char* auditRow;
    };
    const std::vector<Refusal> refusals = {
        {"/api/alarms/shelve-log", "", 401, "Missing or malformed Authorization header", "ALARM_SHELVE_LOG_READ",
         "anonymous|Anonymous|alarm|failure"},
        {"/api/alarms/active", "Basic b2xnYTp4", 401, "Missing or malformed Authorization header", "ALARM_READ",
         "anonymous|Anonymous|alarm|failure"},
        {"/api/alarms/journal", token("bob", "Blind"), 403, "Forbidden", "ALARM_JOURNAL_READ",
         "bob|Blind|alarm|failure"},
    };
    for (const auto& r : refusals) {
        const auto reply = call("GET", r.target, r.authorization);
        EXPECT_EQ(reply.status, r.status) << r.target;
        EXPECT_EQ(error(reply), r.error) << r.target;
        EXPECT_EQ(auditRows(r.action), (std::vector<std::string>{r.auditRow})) << r.target;
    }
    EXPECT_TRUE(auditRows("ALARM_READ").size() == 1u);  // successful reads are not audited
}

TEST_F(AlarmHttp, AcknowledgeShelveAndUnshelveAreCheckedAndAudited) {
    const std::string op = token("olga", "Operator");
    const std::string publicId = idOf("[DEFAULT]Public/Level");
    const std::string privateId = idOf("[DEFAULT]Private/Level");

    // Anonymous acknowledgement is off unless the project says so.
    auto reply = call("POST", "/api/alarms/" + publicId + "/ack");
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(error(reply), "Alarm acknowledge from anonymous sessions is disabled - sign in");
    EXPECT_EQ(call("POST", "/api/alarms/" + publicId + "/ack", token("bob", "Blind")).status, 403);
    ASSERT_EQ(call("POST", "/api/alarms/" + publicId + "/ack", op).body, R"({"ok":true})");
    reply = call("POST", "/api/alarms/nope/ack", op);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(error(reply), "Alarm not found or not active");
    EXPECT_EQ(
        auditRows("ALARM_ACK"),
        (std::vector<std::string>{"anonymous|Anonymous|alarm:" + publicId + "|denied", "bob|Blind|alarm|failure",
                                  "olga|Operator|alarm:" + publicId + "|success", "olga|Operator|alarm:nope|failure"}));

    struct BadShelve {
        std::string body;
        int status;
        const char* error;
    };
    const std::vector<BadShelve> bad = {
        {"[]", 400, "Body must be a JSON object with minutes and reason"},
        {R"({"minutes":"10","reason":"x"})", 400, "minutes is required and must be a number"},
        {R"({"minutes":1440.5,"reason":"x"})", 400, "minutes must be more than 0 and at most 1440"},
        {R"({"minutes":-3,"reason":"x"})", 400, "minutes must be more than 0 and at most 1440"},
        {R"({"minutes":10,"reason":42})", 400, "reason is required"},
        {R"({"minutes":10,"reason":"   "})", 400, "reason is required and at most 500 characters"},
        {R"({"minutes":0.00001,"reason":"x"})", 400, "Invalid shelve duration"},
    };
    for (const auto& b : bad) {
        reply = call("POST", "/api/alarms/" + privateId + "/shelve", op, b.body);
        EXPECT_EQ(reply.status, b.status) << b.body;
        EXPECT_EQ(error(reply), b.error) << b.body;
    }
    // Only refusals that reached the alarm manager are audited.
    EXPECT_EQ(auditRows("ALARM_SHELVE").size(), 2u);

    reply = call("POST", "/api/alarms/" + privateId + "/shelve");
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(error(reply), "Sign in to shelve an alarm");
    ASSERT_EQ(
        call("POST", "/api/alarms/" + privateId + "/shelve", op, R"({"minutes":0.5,"reason":"pump swap"})").status,
        200);
    reply = call("POST", "/api/alarms/" + privateId + "/shelve", op, R"({"minutes":5,"reason":"again"})");
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(error(reply), "Alarm is already shelved");

    EXPECT_EQ(tagsOf(call("GET", "/api/alarms/active", op)), (std::vector<std::string>{"[DEFAULT]Public/Level"}));
    const json shelved = json::parse(call("GET", "/api/alarms/active?includeShelved=true", op).body)[0];
    EXPECT_TRUE(shelved["shelved"].get<bool>());
    EXPECT_EQ(shelved["shelvedBy"], "olga");
    EXPECT_EQ(shelved["shelvedUntil"].get<std::int64_t>() -
                  json::parse(call("GET", "/api/alarms/shelved", op).body)[0]["shelvedAt"].get<std::int64_t>(),
              30000);
    EXPECT_EQ(call("GET", "/api/alarms/shelved").body, "[]");  // a private tag's shelf stays hidden

    ASSERT_EQ(call("POST", "/api/alarms/" + privateId + "/unshelve", op).status, 200);
    reply = call("POST", "/api/alarms/" + privateId + "/unshelve", op);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(error(reply), "Alarm is not shelved");
    alarms_.flushJournal();  // the shelve log is written by the journal thread
    const auto log = json::parse(call("GET", "/api/alarms/shelve-log?limit=10", op).body);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["event"], "unshelve");
    EXPECT_EQ(log[1]["durationMs"], 30000);
    EXPECT_EQ(auditRows("ALARM_UNSHELVE"), (std::vector<std::string>{"olga|Operator|alarm:" + privateId + "|success",
                                                                     "olga|Operator|alarm:" + privateId + "|failure"}));
}

class AlarmHttpAnonymousAck : public AlarmHttp {
protected:
    AlarmHttpAnonymousAck() : AlarmHttp(json(true)) {}
};

TEST_F(AlarmHttpAnonymousAck, AnonymousMayAcknowledgeOnlyPubliclyReadableAlarms) {
    const std::string publicId = idOf("[DEFAULT]Public/Level");
    const std::string privateId = idOf("[DEFAULT]Private/Level");
    EXPECT_EQ(call("POST", "/api/alarms/" + privateId + "/ack").status, 401);
    ASSERT_EQ(call("POST", "/api/alarms/" + publicId + "/ack").status, 200);
    alarms_.flushJournal();
    EXPECT_EQ(sqlite(gw_.dir() / "arvane_alarms.db",
                     "SELECT state, acked_by FROM alarm_journal WHERE id = '" + publicId + "'"),
              (std::vector<std::string>{"acknowledged|anonymous"}));
    EXPECT_EQ(auditRows("ALARM_ACK"), (std::vector<std::string>{"anonymous|Anonymous|alarm:" + privateId + "|denied",
                                                                "anonymous|Anonymous|alarm:" + publicId + "|success"}));
    // A change of the setting applies to the next request.
    config_.update([](json& doc) {
        doc = project(json("yes"));
        return true;
    });
    EXPECT_EQ(call("POST", "/api/alarms/" + publicId + "/ack").status, 401);
}

TEST(AlarmAckSetting, OnlyAnExplicitTrueWithNoFalseAnywhereAllows) {
    const auto shared = [](json value) { return json{{"sharedPageSettings", {{"allowAnonymousAlarmAck", value}}}}; };
    const std::vector<std::pair<json, bool>> cases = {
        {json::object(), false},
        {json{{"kordo", {{"allowAnonymousAlarmAck", true}}}}, true},
        {json{{"kordo", {{"allowAnonymousAlarmAck", "yes"}}}}, false},
        {json{{"kordo", {{"allowAnonymousAlarmAck", true}}}, {"projects", json::array({shared(false)})}}, false},
        {json{{"projects", json::array({shared(true), 5})}}, true},
        {json{{"projects", json::array({shared(true), shared("true")})}}, false},
        {json::array(), false},
    };
    for (const auto& [doc, allowed] : cases) EXPECT_EQ(alarms::anonymousAlarmAckSetting(doc), allowed) << doc.dump();
}

}  // namespace
}  // namespace arvane::test
