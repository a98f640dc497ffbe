// Alarm notifications through the real gateway: a tag crossing its limit runs
// the project's alarm pipeline (log line, tag write, escalation, a script
// node whose error is logged redacted), the
// in-flight run survives kill -9 in the state file, and acknowledging over the
// alarm API ends it.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"
#include "security/auth/AuthManager.h"
#include "support/WaitFor.h"

namespace {

namespace fs = std::filesystem;
using kordo::testsupport::boundPort;
using kordo::testsupport::commandOutput;
using nlohmann::json;

using kordo::testsupport::kKordo;
using kordo::testsupport::kJwtSecret;

// Builds the project that both gateway runs load. The splitter fans out to four branches (log,
// flag, n and fails), so one alarm exercises all of them. The ids are part of what the test
// checks: pipeline "main" and node "flag" come back in the audit row as "pipeline:main/flag", so
// renaming either breaks the last comparison.
json projectDocument() {
    // Starts at 0, below the setpoint of 80, so the test's own write of 95 is what raises the
    // alarm. The key "hi" reappears as {alarm.limit} in the expected log line.
    const json level = {{"path", "Tank/Level"},
                        {"type", "memory"},
                        {"dataType", "double"},
                        {"value", 0.0},
                        {"persistent", true},
                        {"alarms",
                         {{"hi",
                           {{"enabled", true}, {"setpoint", 80}, {"priority", "high"}, {"message", "Tank level high"}}}}}};
    // The test only reads this tag over HTTP. Turning it true is left to the set-property node.
    const json flag = {{"path", "Tank/Flag"}, {"type", "memory"}, {"dataType", "bool"}, {"value", false}};
    // Port 0 lets the system pick a free port, which the test then reads from the gateway's
    // output. There is no smtp or sms section, so the test recognises each stage by its "FAILED."
    // delivery line. The timeouts shape the run: 5 s leaves time to kill the gateway during the
    // first stage, and 3600 s keeps it in the second while the test looks.
    return {
        {"schemaVersion", 5},
        {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}},
        {"providers", json::array({{{"name", "DEFAULT"}, {"tags", json::array({level, flag})}}})},
        {"notification", json::parse(R"({"enabled": true,
            "contacts": [{"id": "ann", "email": "ann@plant.example"}, {"id": "bob", "phone": "+15550100"}],
            "rosters": [{"id": "day", "entries": [{"contact": "ann", "channels": ["email"]}]},
                        {"id": "night", "entries": [{"contact": "bob", "channels": ["sms"]}]}],
            "policies": [{"id": "plant", "stages": [{"roster": "day", "ackTimeoutSec": 5},
                                                    {"roster": "night", "ackTimeoutSec": 3600}]}]})")},
        {"alarmPipelines", json::parse(R"({"enabled": true, "pipelines": [{"id": "main", "nodes": [
            {"id": "s", "type": "start"}, {"id": "x", "type": "splitter"},
            {"id": "log", "type": "log", "props": {"message": "level {alarm.tag} {alarm.limit}"}},
            {"id": "flag", "type": "set-property", "props": {"tag": "[DEFAULT]Tank/Flag", "value": true}},
            {"id": "n", "type": "notification", "props": {"policy": "plant"}}, {"id": "e", "type": "end"},
            {"id": "fails", "type": "script", "props": {"script": "raise ValueError('token=kx-9c2e51d04b867f3a')\n"}}],
          "edges": [{"fromNode": "s", "toNode": "x"}, {"fromNode": "x", "toNode": "log"}, {"fromNode": "x", "toNode": "flag"},
                    {"fromNode": "x", "toNode": "n"}, {"fromNode": "n", "toNode": "e"}, {"fromNode": "x", "toNode": "fails"}]}]})")},
    };
}

// Returns null when the file is missing, cut short or has no "runs". Null has size 0 but is not
// equal to json::array(), so a poll for "no runs left" cannot pass on a file that could not be
// read.
json stateRuns(const fs::path& file) {
    std::ifstream in(file);
    // With exceptions off, bad input gives a discarded value that is_object() rejects. A poll may
    // therefore hit the file in the middle of a write and simply try again.
    const json state = json::parse(in, nullptr, false);
    return state.is_object() && state.contains("runs") ? state["runs"] : json();
}

using kordo::testsupport::waitFor;

TEST(AlarmNotificationProcess, ARaisedAlarmRunsItsPipelineEscalatesAcrossARestartAndStopsWhenAcknowledged) {
    // The process id keeps test processes running at the same time apart, and the removal clears
    // what an earlier process with the same id may have left.
    const fs::path dir = fs::temp_directory_path() / ("kordo-notify-process-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    // The temporary stream closes at the end of the statement, so the document is on disk before
    // the gateway starts.
    std::ofstream(dir / "data" / "arvane_project.json") << projectDocument().dump();
    std::string bearer;
    {
        // The user and token are made in this process, with the secret and data directory the
        // gateway is later given, so the gateway can accept the token. The scope ends this manager
        // before the gateway opens the same files.
        arvane::security::auth::AuthManager auth(kJwtSecret, 1800, (dir / "data" / "arvane_users.json").string(), 3600,
                                      (dir / "data" / "arvane_refresh_tokens.json").string());
        ASSERT_TRUE(auth.addUser("olga", "Correct-Horse-42", "Operator"));
        ASSERT_TRUE(auth.saveUsers());
        bearer = "Bearer " + auth.issueTokenFor("olga", "Operator").value_or("");
    }
    const std::map<std::string, std::string> headers = {{"Authorization", bearer}, {"Content-Type", "application/json"}};
    const fs::path stateFile = dir / "data" / "arvane_notification_state.json";
    // Both runs share these arguments and the secret, so the second finds the state of the first
    // and the same bearer token still serves.
    const std::vector<std::string> argv = {kKordo, "--data-dir", (dir / "data").string()};
    const std::map<std::string, std::string> env = {{"ARVANE_JWT_SECRET", kJwtSecret}};

    std::string alarmId;
    {
        kordo::testsupport::ChildProcess kordo(dir, argv, env, "kordo");
        ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
        const std::uint16_t port = boundPort(kordo.output());
        ASSERT_NE(port, 0) << kordo.output();
        const auto write = kordo::testsupport::httpRequest(port, "POST", "/api/tags/[DEFAULT]Tank/Level", headers,
                                                   json{{"value", 95}}.dump());
        ASSERT_TRUE(write && write->status == 200);
        const auto active = kordo::testsupport::httpRequest(port, "GET", "/api/alarms/active", headers);
        ASSERT_TRUE(active && active->status == 200);
        // The list is read once, without polling, so the alarm must be active by the time the
        // write is answered. On an empty list at(0) throws and fails the test.
        alarmId = json::parse(active->body).at(0)["id"];

        ASSERT_TRUE(kordo.waitForOutput("Alarm '" + alarmId + "' pipeline log: level [DEFAULT]Tank/Level hi"))
            << kordo.output();
        ASSERT_TRUE(kordo.waitForOutput("Delivery to ann@plant.example over email FAILED.")) << kordo.output();
        // A script node's error is logged as every user code's is: redacted.
        EXPECT_TRUE(kordo.waitForOutput("Alarm '" + alarmId + "' script node failed: ValueError: token=[REDACTED]"))
            << kordo.output();
        // Means something only after the wait for the script's error line, since before it the
        // output could not contain the token yet.
        EXPECT_EQ(kordo.output().find("kx-9c2e51d04b867f3a"), std::string::npos) << kordo.output();
        // The flag is set on its own branch, so no order against the log lines is assumed and the
        // value is polled.
        ASSERT_TRUE(waitFor([&] {
            const auto flag = kordo::testsupport::httpRequest(port, "GET", "/api/tags/[DEFAULT]Tank/Flag", headers);
            return flag && flag->body.find("true") != std::string::npos;
        }));
        // The run must be in the file before the kill, as it is the only thing the next process
        // can restore it from.
        ASSERT_TRUE(waitFor([&] { return stateRuns(stateFile).size() == 1; }));
        // Stages count from 0, so this is the "day" stage. The check has to come before its 5 s
        // run out, after which the index would be 1.
        EXPECT_EQ(stateRuns(stateFile)[0]["escalation"]["stageIndex"], 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the alarm journal's writer
        // SIGKILL cannot be caught, so the gateway gets no chance to save anything on the way out.
        kordo.signal(SIGKILL);
        kordo.wait();
        EXPECT_EQ(kordo.output().find("message to +15550100"), std::string::npos);
    }
    {
        kordo::testsupport::ChildProcess kordo(dir, argv, env, "kordo-again");
        ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
        // Port 0 is resolved anew at each start, so the port of the first run must not be reused.
        const std::uint16_t port = boundPort(kordo.output());
        EXPECT_TRUE(kordo.waitForOutput("Restored 1 in-flight notification run(s)")) << kordo.output();
        // The first stage's acknowledgement time runs out: the second stage follows.
        ASSERT_TRUE(kordo.waitForOutput("Delivery to +15550100 over sms FAILED.")) << kordo.output();
        // A size of 1 together with index 1 shows that the restored run moved on, rather than a
        // second run starting beside it.
        EXPECT_TRUE(waitFor([&] {
            const json runs = stateRuns(stateFile);
            return runs.size() == 1 && runs[0]["escalation"]["stageIndex"] == 1;
        }));

        // The id was read from the first process, so this also needs the alarm to keep its id
        // across the restart.
        const auto ack = kordo::testsupport::httpRequest(port, "POST", "/api/alarms/" + alarmId + "/ack", headers);
        ASSERT_TRUE(ack && ack->status == 200) << (ack ? ack->body : "");
        // Compares with an empty array on purpose: the file must be readable and list no runs.
        EXPECT_TRUE(waitFor([&] { return stateRuns(stateFile) == json::array(); })) << kordo.output();
        kordo.signal(SIGTERM);
        EXPECT_EQ(kordo.wait(), 0) << kordo.output();
    }
    // The filter leaves out the test's own write to Tank/Level, which was made with olga's token.
    // Exactly one row is expected although the gateway ran twice, so a restart that repeated the
    // tag write would fail here.
    const std::string audit = commandOutput("sqlite3 '" + (dir / "data" / "arvane_audit.db").string() +
                                            "' \"SELECT username || ' ' || action || ' ' || target FROM audit_events "
                                            "WHERE action = 'TAG_WRITE' AND username LIKE 'pipeline:%'\"");
    EXPECT_EQ(audit, "pipeline:main/flag TAG_WRITE [DEFAULT]Tank/Flag\n");
    // Reached only if no ASSERT returned early, so such a failed run leaves its directory behind
    // for inspection.
    fs::remove_all(dir);
}

}  // namespace
