// The notification settings endpoint against a real web server, project file,
// audit trail and notification service: what a save checks before it touches
// the file, what it stores and what reaches the running service.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

#include "api/notifications/NotificationController.h"
#include "api/server/StartupGate.h"
#include "api/support/HttpClient.h"
#include "api/support/ServerFixture.h"
#include "api/support/TestControllers.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "notifications/AlarmNotificationService.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"
#include "support/LogCapture.h"

namespace arvane::test {
namespace {

using nlohmann::json;

// This section sits in the project file beside the notification section. The save test compares it
// with the file afterwards, so a save that rewrote or dropped its neighbours would show.
const json kPipelines = json::parse(R"({"enabled": true, "pipelines": [{"id": "main", "nodes": [
    {"id": "s", "type": "start"}, {"id": "e", "type": "end"}], "edges": [{"fromNode": "s", "toNode": "e"}]}]})");

// The lead has no phone, so the sms channel is only a warning.
const json kSection = json::parse(R"({"enabled": true,
    "contacts": [{"id": "lead", "email": "lead@plant.example"}],
    "rosters": [{"id": "day", "entries": [{"contact": "lead", "channels": ["email", "sms"]}]}],
    "policies": [{"id": "plant", "stages": [{"roster": "day", "ackTimeoutSec": 600}]}]})");

// Runs the real controller behind a real server. A PUT goes through the controller to the project
// file by way of config_, and to service_ by way of live_. gw_ has to be declared before auth_ and
// audit_, because their initialisers build paths from gw_.dir().
class NotificationSettings : public ::testing::Test {
protected:
    // The file starts with notifications disabled and no contacts, so anything found there later
    // came from a save. The body runs once all members are built, which lets the provider use
    // audit_ although it is declared after gw_.
    explicit NotificationSettings(bool wired = true)
        : gw_(json{{"alarmPipelines", kPipelines},
                   {"notification", {{"enabled", false}, {"contacts", json::array()}}}}) {
        // Created here and not in an initialiser: config_ is declared ahead of gw_, yet its path
        // is known only once gw_ exists. It must also be filled before activate() receives the
        // providers, because the provider dereferences it.
        config_ = std::make_unique<core::ConfigService>(store_, gw_.configPath());
        api::ControllerProviders providers;
        providers.add(api::kNotificationControllerRow, [this](const api::ControllerConfig&) {
            return std::make_unique<api::NotificationController>(
                api::NotificationController::Deps{.audit = audit_, .live = &live_, .config = *config_});
        });
        gw_.server().activate(std::move(providers), {.authManager = &auth_});
        gw_.gate().open();
        // With wired false, live_ keeps no service, which is the state the unwired tests need.
        if (wired) live_.set(&service_);
    }
    // service_ is declared after live_ and so is destroyed before it. Clearing the pointer first
    // keeps live_ from holding the address of a destroyed service.
    ~NotificationSettings() override { live_.set(nullptr); }

    // The role decides which rights the request carries. If no token can be issued, the request
    // still goes out with an empty one, so the problem shows up in the reply and not as an
    // exception here.
    HttpReply call(const std::string& method, const std::string& body = {}, const std::string& role = "Admin") {
        std::map<std::string, std::string> headers{
            {"Authorization", "Bearer " + auth_.issueTokenFor("designer", role).value_or("")},
            {"Content-Type", "application/json"}};
        return request(gw_.port(), method, "/api/config/notifications", headers, body);
    }
    // Reads the file from disk on each call instead of asking config_, so a change held only in
    // memory would not pass for a saved one. A file that is not valid JSON makes the parse throw.
    json stored() const {
        std::ifstream in(gw_.configPath());
        return json::parse(in);
    }
    // Picks out the rows for this endpoint's saves. Each list the tests expect repeats a single
    // value, so the comparison depends on how many rows there are and not on the order query()
    // returns them in.
    std::vector<std::string> auditResults() const {
        std::vector<std::string> results;
        for (const auto& row : audit_.query("", "", "", 0))
            if (row.action == "NOTIFICATION_CONFIG_SAVE" && row.target == "notification") results.push_back(row.result);
        return results;
    }

    core::ConfigStore store_;
    std::unique_ptr<core::ConfigService> config_;  // outlives the server
    api::LiveNotifications live_;                  // outlives the server
    RunningServer gw_;
    security::auth::AuthManager auth_{std::string(48, 'k'), 3600, (gw_.dir() / "users.json").string(), 86400,
                                      (gw_.dir() / "refresh.json").string()};
    security::AuditLogger audit_{(gw_.dir() / "audit.db").string()};
    notifications::AlarmNotificationService service_;
};

TEST_F(NotificationSettings, SavesTheNormalisedSectionAndAppliesItLive) {
    // The capture has to exist before the PUT, because the log lines checked below are written
    // while the save is handled.
    kordo::testsupport::LogCapture log;
    const HttpReply bare = call("PUT", kSection.dump());
    ASSERT_EQ(bare.status, 200) << bare.body;
    const json reply = json::parse(bare.body);
    const json saved = stored();
    // The reply must carry the section as it was written, so a client can go on from the reply
    // without a second GET.
    EXPECT_EQ(reply["notification"], saved["notification"]);
    EXPECT_EQ(saved["notification"]["contacts"][0]["id"], "lead");
    EXPECT_EQ(saved["alarmPipelines"], kPipelines);
    ASSERT_EQ(reply["warnings"].size(), 1u);
    // Indexes count from zero: the lead's channels are email at 0 and sms at 1, and only sms needs
    // the missing phone number.
    EXPECT_EQ(reply["warnings"][0]["path"], "notification.rosters[0].entries[0].channels[1]");
    EXPECT_EQ(reply["warnings"][0]["severity"], "warning");
    // Members in key order: message, path, severity.
    EXPECT_EQ(bare.body.find(R"({"message":)"), bare.body.find(R"("warnings":[)") + 12);
    EXPECT_TRUE(log.has("[NotificationController] Live config re-applied after save."));
    // The warning goes to the log as well as the reply, and exactly once for this one save.
    EXPECT_EQ(log.count(spdlog::level::warn,
                        "[NotificationController] Saved with a warning at "
                        "notification.rosters[0].entries[0].channels[1]: contact 'lead'"),
              1u);
    // These values can only match the request if the save reached the running service, since the
    // test itself never hands it a configuration.
    EXPECT_EQ(service_.notificationConfig().contacts.size(), 1u);
    EXPECT_TRUE(service_.notificationConfig().enabled);

    // The same section wrapped, beside pipelines the endpoint must ignore.
    const HttpReply wrapped =
        call("PUT", json{{"notification", kSection}, {"alarmPipelines", {{"enabled", false}}}}.dump());
    ASSERT_EQ(wrapped.status, 200) << wrapped.body;
    // Compares the whole file, not just the section. That proves two things at once: the wrapped
    // form is stored like the bare one, and the request's disabled pipelines did not replace
    // kPipelines.
    EXPECT_EQ(stored(), saved);

    // A GET shows the section exactly as stored; a Developer may read it but not save.
    const HttpReply got = call("GET", {}, "Developer");
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(json::parse(got.body), json({{"notification", saved["notification"]}}));
    // A known user without the right to save gets 403, while the next request carries no token at
    // all and gets 401.
    EXPECT_EQ(call("PUT", kSection.dump(), "Developer").status, 403);
    EXPECT_EQ(request(gw_.port(), "PUT", "/api/config/notifications", {}, kSection.dump()).status, 401);
    // OPTIONS is answered without a token, unlike the PUT before it.
    const HttpReply options = request(gw_.port(), "OPTIONS", "/api/config/notifications", {}, "");
    EXPECT_EQ(options.status, 200);
    EXPECT_TRUE(options.body.empty());
    // The two rows belong to the two accepted PUTs. The 403, the 401, the GET and the OPTIONS
    // request add none.
    EXPECT_EQ(auditResults(), (std::vector<std::string>{"success", "success"}));
}

// Sends a series of bad bodies to one server and checks the file, the service and the audit trail
// after the last, so a trace left by any of them would be found.
TEST_F(NotificationSettings, RefusesBadSavesWithoutTouchingTheFileOrTheService) {
    const json before = stored();
    json dangling = kSection;
    // Becomes entries[1] behind the lead's entry, and names a contact that is not in the list.
    dangling["rosters"][0]["entries"].push_back({{"contact", "ghost"}, {"channels", {"email"}}});
    struct Case {
        std::string body;
        std::string error;
        json errors;  // null: no member `errors`
        // False for bodies that do not parse as JSON: they are refused without an audit row.
        // Bodies that parse but fail validation leave a failure row.
        bool audited;
    };
    const json notObject =
        json::array({{{"path", "notification"}, {"message", "must be an object"}, {"severity", "error"}}});
    // Text after a complete object still counts as invalid JSON, whereas a plain null parses and
    // is refused for not being an object. In the last case `errors` also lists the sms warning.
    // That warning alone does not block a save, as the test above shows; the unknown contact does.
    const std::vector<Case> cases = {
        {"", "Body must be valid JSON", nullptr, false},
        {R"({"enabled": true} x)", "Body must be valid JSON", nullptr, false},
        {"[1]", "Invalid notification configuration", notObject, true},
        {R"("text")", "Invalid notification configuration", notObject, true},
        {"null", "Invalid notification configuration", notObject, true},
        {R"({"notification": {"contacts": 3}})", "Invalid notification configuration",
         json::array({{{"path", "notification.contacts"}, {"message", "must be an array"}, {"severity", "error"}}}),
         true},
        {dangling.dump(), "Notification configuration has dangling references",
         json::array({{{"path", "notification.rosters[0].entries[0].channels[1]"},
                       {"message", "contact 'lead' has no phone number, so the 'sms' channel can never reach them"},
                       {"severity", "warning"}},
                      {{"path", "notification.rosters[0].entries[1].contact"},
                       {"message", "no contact with id 'ghost'"},
                       {"severity", "error"}}}),
         true},
    };
    std::vector<std::string> expectedAudit;
    for (const Case& c : cases) {
        const HttpReply reply = call("PUT", c.body);
        EXPECT_EQ(reply.status, 400) << c.body;
        const json answer = json::parse(reply.body, nullptr, false);
        EXPECT_EQ(answer.value("error", std::string()), c.error) << c.body;
        if (c.errors.is_null())
            EXPECT_FALSE(answer.contains("errors")) << c.body;
        else
            EXPECT_EQ(answer["errors"], c.errors) << c.body;
        // Two of the seven cases are not audited, so five failure rows are expected.
        if (c.audited) expectedAudit.push_back("failure");
    }
    EXPECT_EQ(stored(), before);
    // The dangling body contained a valid contact, so an empty list shows that not even the good
    // part of a refused section was applied.
    EXPECT_TRUE(service_.notificationConfig().contacts.empty());
    EXPECT_EQ(auditResults(), expectedAudit);
}

// Passes false to the base fixture, so the controller gets a live_ that has no service behind it.
class UnwiredNotificationSettings : public NotificationSettings {
protected:
    UnwiredNotificationSettings() : NotificationSettings(false) {}
};

// Storing and applying are separate steps: without a service the save still answers 200 and writes
// the file, and a log line tells that the change waits for a restart.
TEST_F(UnwiredNotificationSettings, SavesEvenWithoutARunningServiceAndSaysSo) {
    kordo::testsupport::LogCapture log;
    const HttpReply reply = call("PUT", json{{"notification", {{"enabled", true}}}}.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["warnings"], json::array());
    EXPECT_TRUE(stored()["notification"]["enabled"].get<bool>());
    // The dash is written as its UTF-8 bytes. The space after \x94 matters: without it the c of
    // "change" would be read as another hex digit of the escape.
    EXPECT_TRUE(
        log.has("[NotificationController] Saved, but no AlarmNotificationService wired \xE2\x80\x94 change will "
                "not take effect until restart."));
    // Confirms the precondition of this test: apply() reports false when no service is set.
    EXPECT_FALSE(live_.apply(stored()));
    // The audit result records the save itself, so it reads success although nothing was applied
    // live.
    EXPECT_EQ(auditResults(), (std::vector<std::string>{"success"}));
}

}  // namespace
}  // namespace arvane::test
