// Alarms through the real gateway: a memory tag written over REST raises its
// limit alarm, which the alarm endpoints list and acknowledge, the journal
// file records, and a restart re-attaches.
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"
#include "security/auth/AuthManager.h"

namespace {

namespace fs = std::filesystem;
using kordo::testsupport::boundPort;
using kordo::testsupport::commandOutput;
using nlohmann::json;

using kordo::testsupport::kKordo;
using kordo::testsupport::kJwtSecret;

// Two gateway runs share one data directory. The first raises, acknowledges and clears one alarm,
// then raises a second and stops with it open; the second run writes no tag, so the alarm it lists
// can only come from what the first left on disk. The journal and audit databases are read between
// the runs, once the first process has ended.
TEST(AlarmProcess, ATagWrittenOverRestRaisesAnAlarmThatIsAcknowledgedJournaledAndSurvivesARestart) {
    // The process id keeps test processes running at the same time apart. An assertion that ends
    // the test early skips the removal at the end, so a leftover directory is cleared before use.
    const fs::path dir = fs::temp_directory_path() / ("kordo-alarm-process-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    // Port 0 lets the system pick a free port, which is later read from the gateway's output. The
    // tag starts at 0, well under its setpoint of 80.
    const json project = {
        {"schemaVersion", 5},
        {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}},
        {"providers",
         json::array({{{"name", "DEFAULT"},
                       {"tags", json::array({{{"path", "Tank/Level"},
                                              {"type", "memory"},
                                              {"dataType", "double"},
                                              {"value", 0.0},
                                              {"persistent", true},
                                              {"alarms",
                                               {{"hi", {{"enabled", true}, {"setpoint", 80}, {"deadband", 2},
                                                        {"priority", "high"}, {"message", "Tank level high"}}}}}}})}}})},
    };
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any gateway reads it.
    std::ofstream(dir / "data" / "arvane_project.json") << project.dump();
    std::string bearer;
    {
        // The gateway gets the same secret through its environment, which lets it accept a token
        // issued here. The inner block destroys this manager before the gateway starts on the same
        // directory.
        arvane::security::auth::AuthManager auth(kJwtSecret, 1800, (dir / "data" / "arvane_users.json").string(), 3600,
                                      (dir / "data" / "arvane_refresh_tokens.json").string());
        ASSERT_TRUE(auth.addUser("olga", "Correct-Horse-42", "Operator"));
        ASSERT_TRUE(auth.saveUsers());
        bearer = "Bearer " + auth.issueTokenFor("olga", "Operator").value_or("");
    }
    const std::map<std::string, std::string> headers = {{"Authorization", bearer}, {"Content-Type", "application/json"}};
    const std::string journal = (dir / "data" / "arvane_alarms.db").string();
    // An empty acked_by prints as nothing, so the row of an unacknowledged alarm ends in a bare
    // separator. Ordering by active_time puts the first occurrence ahead of the second.
    const auto journalRows = [&] {
        return commandOutput("sqlite3 -separator '|' '" + journal +
                             "' 'SELECT id,tag_path,limit_key,message,priority,state,active,acked_by FROM alarm_journal "
                             "ORDER BY active_time'");
    };
    // Uses EXPECT because a fatal assertion cannot stand in a function that returns a value.
    // Without a reply the result is a null JSON value.
    const auto activeAlarms = [&](std::uint16_t port) {
        const auto reply = kordo::testsupport::httpRequest(port, "GET", "/api/alarms/active", headers);
        EXPECT_TRUE(reply && reply->status == 200);
        return reply ? json::parse(reply->body, nullptr, false) : json();
    };
    // Returns nothing, so ASSERT is allowed here, but it only leaves the lambda and the test
    // itself goes on.
    const auto write = [&](std::uint16_t port, double value) {
        const auto reply =
            kordo::testsupport::httpRequest(port, "POST", "/api/tags/[DEFAULT]Tank/Level", headers, json{{"value", value}}.dump());
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 200) << reply->body;
    };

    // Declared outside both blocks to carry the open alarm's id from the first run into the
    // second.
    std::string secondId;
    {
        kordo::testsupport::ChildProcess kordo(dir, {kKordo, "--data-dir", (dir / "data").string()},
                                       {{"ARVANE_JWT_SECRET", kJwtSecret}}, "kordo");
        ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
        const std::uint16_t port = boundPort(kordo.output());
        ASSERT_NE(port, 0) << kordo.output();
        // Nothing is in alarm before the first write, so the alarm found next was raised by the
        // 95.
        EXPECT_EQ(activeAlarms(port), json::array());

        write(port, 95);
        json active = activeAlarms(port);
        ASSERT_EQ(active.size(), 1u) << active.dump();
        const std::string id = active[0]["id"];
        EXPECT_EQ(active[0]["message"], "Tank level high");
        EXPECT_EQ(active[0]["state"], "unacknowledged");

        const auto ack = kordo::testsupport::httpRequest(port, "POST", "/api/alarms/" + id + "/ack", headers);
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->status, 200) << ack->body;
        // The alarm rises at 80 and the deadband of 2 holds it down to 78, so 79 is below the
        // setpoint and still listed.
        write(port, 79);  // inside the deadband: still in alarm
        EXPECT_EQ(activeAlarms(port)[0]["state"], "acknowledged");
        write(port, 10);  // acknowledged and cleared: gone
        EXPECT_EQ(activeAlarms(port), json::array());

        write(port, 90);  // a new occurrence, left open at shutdown
        secondId = activeAlarms(port)[0]["id"];
        // The exit has to come before the database queries, so that they see what the gateway left
        // behind when it finished.
        kordo.signal(SIGTERM);
        EXPECT_EQ(kordo.wait(), 0) << kordo.output();
        EXPECT_EQ(journalRows(), id + "|[DEFAULT]Tank/Level|hi|Tank level high|high|acknowledged|0|olga\n" + secondId +
                                     "|[DEFAULT]Tank/Level|hi|Tank level high|high|unacknowledged|1|\n");
        // The query is in double quotes for the shell because its SQL uses single ones. One row is
        // expected although two alarms were raised: only the acknowledgement is audited under an
        // ALARM_ action.
        const std::string audit = commandOutput("sqlite3 '" + (dir / "data" / "arvane_audit.db").string() +
                                                "' \"SELECT username || ' ' || action || ' ' || target || ' ' || result "
                                                "FROM audit_events WHERE action LIKE 'ALARM_%'\"");
        EXPECT_EQ(audit, "olga ALARM_ACK alarm:" + id + " success\n");
    }
    {
        kordo::testsupport::ChildProcess kordo(dir, {kKordo, "--data-dir", (dir / "data").string()},
                                       {{"ARVANE_JWT_SECRET", kJwtSecret}}, "kordo-again");
        ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
        const std::uint16_t port = boundPort(kordo.output());
        EXPECT_NE(kordo.output().find("Re-attached open journal row after restart: [DEFAULT]Tank/Level (hi)"),
                  std::string::npos)
            << kordo.output();
        const json active = activeAlarms(port);
        ASSERT_EQ(active.size(), 1u) << active.dump();
        // The same id shows that the open occurrence was continued and not raised again as a new
        // one.
        EXPECT_EQ(active[0]["id"], secondId);
        EXPECT_TRUE(active[0]["active"].get<bool>());
        kordo.signal(SIGTERM);
        EXPECT_EQ(kordo.wait(), 0) << kordo.output();
    }
    fs::remove_all(dir);
}

}  // namespace
