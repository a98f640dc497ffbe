// Script functions that reach the gateway's services, in the real kordo
// process: a start-up script mails an npm smtp-server, another calls a
// project script through arvane.custom and meets the AI refusal this gateway
// gives while scripts may not ask the model, and a timer script aggregates a tag's
// history and runs a project's named query.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/fixtures/GatewayFixture.h"
#include "support/PeerProcess.h"
#include "support/PortReservation.h"
#include "support/ProcessSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kordo::testsupport::ChildProcess;
using nlohmann::json;

// Binds the shared tag helpers to the port and administrator token of the one gateway this test
// starts, so the checks below name only a tag path.
class ScriptServicesProcessTest : public kordo_test::RunningGatewayTest {
protected:
    ScriptServicesProcessTest() : RunningGatewayTest("kordo-script-services") {}

    json tag(const std::string& path) const { return kordo_test::tagValue(port_, bearer_, path); }
    // Takes a predicate instead of a value because the checks differ in kind: an exact number, one
    // of two texts, or a lower bound on a count.
    bool waitForTag(const std::string& path, const std::function<bool(const json&)>& accept) const {
        return kordo_test::waitForTagValue(port_, bearer_, path, accept);
    }
    // A missing reply and a status other than 200 both come back as false; the reply is tested
    // first, so an empty one is not dereferenced.
    bool writeTag(const std::string& path, double value) const {
        const auto reply = kordo::testsupport::httpRequest(port_, "POST", "/api/tags/" + path,
                                                   {{"Authorization", bearer_}, {"Content-Type", "application/json"}},
                                                   json{{"value", value}}.dump());
        return reply && reply->status == 200;
    }
};

// Sum is written before the model is asked, so its check does not depend on the refusal. The
// raised error is caught and its code and message are joined into one tag, which lets the test
// compare both at once.
constexpr const char* kHelperScript = R"PY(arvane.write_tag('[DEFAULT]Sum', arvane.custom.tools.scaled(2, 3))
try:
    arvane.ai.ask('why is the level high?')
except arvane.ai.AiError as e:
    arvane.write_tag('[DEFAULT]Ai', e.code + ': ' + e.message)
)PY";

// The window reaches 60 s past now, so rows stamped slightly ahead still count. Until history has
// a value the guard leaves Peak at its initial -1. The count query yields one row even when
// nothing matches, which is why found[0] needs no guard.
constexpr const char* kPeakScript = R"PY(import time
now = int(time.time())
rows = arvane.query_history_aggregate('[DEFAULT]Level', now - 600, now + 60, 'max', 1, 'plant')
if rows and rows[0]['value'] is not None:
    arvane.write_tag('[DEFAULT]Peak', rows[0]['value'])
found = arvane.queries.execute('levelRows', {'tag': '%Level'})
arvane.write_tag('[DEFAULT]Rows', found[0]['n'])
)PY";

TEST_F(ScriptServicesProcessTest, ScriptsReachTheGatewaysServices) {
    // Reserved up front because the mail peer and the project's smtp section must name the same
    // port.
    const std::uint16_t smtpPort = kordo::testsupport::reserveTcpPort();
    fs::create_directories(dir_ / "mail");
    ChildProcess smtp(dir_, {"node", kordo_test::kPeersDir + "/smtp_sink.js", std::to_string(smtpPort), "plain",
                             (dir_ / "mail").string()},
                      {}, "smtp");
    // The mailer script runs once at start-up, so the peer has to be listening before the gateway
    // is launched.
    ASSERT_TRUE(smtp.waitForOutput("listening")) << smtp.output();

    // The data type follows from the initial value: "no" gives a string tag, -1.0 a double.
    const auto memory = [](const std::string& path, const json& initial) {
        return json{{"path", path}, {"type", "memory"}, {"dataType", initial.is_string() ? "string" : "double"},
                    {"initialValue", initial}};
    };
    // Level is the tag whose history is recorded. Its connection name must match the historian
    // connection declared below, which the aggregate call and the named query also refer to as
    // plant.
    json level = memory("Level", 0.0);
    level["historyEnabled"] = true;
    level["historyConnection"] = "plant";
    const json project = kordo_test::loopbackProject({
        {"smtp", {{"host", "127.0.0.1"}, {"port", smtpPort}, {"useTls", false}, {"fromAddress", "gateway@plant.test"}}},
        {"historian",
         {{"flushIntervalMs", 200}, {"connections", json::array({{{"name", "plant"}, {"backend", "sqlite"}}})}}},
        {"providers",
         {{{"name", "DEFAULT"},
           {"tags", {level, memory("Peak", -1.0), memory("Rows", 0.0), memory("Mailed", "no"), memory("Sum", 0.0),
                    memory("Ai", "")}}}}},
        {"scripts",
         {{{"name", "mailer"},
           {"type", "startup"},
           {"body", "arvane.mail.send(['ops@plant.test', ' lead@plant.test '], 'Gateway started', 'All scripts "
                    "loaded.')\narvane.write_tag('[DEFAULT]Mailed', 'yes')\n"}},
          {{"name", "helpers"}, {"type", "startup"}, {"body", kHelperScript}},
          {{"name", "peak"}, {"type", "timer"}, {"intervalSeconds", 0.3}, {"body", kPeakScript}}}},
        {"projects",
         {{{"name", "plant"},
           {"projectScripts",
            {{{"name", "tools"}, {"body", "FACTOR = 10\n\ndef scaled(a, b):\n    return (a + b) * FACTOR\n"}}}},
           {"namedQueries",
            {{{"name", "levelRows"},
              {"database", "plant"},
              {"sql", "SELECT count(*) AS n FROM tag_history WHERE tag_path LIKE :tag"},
              {"parameters", {{{"name", "tag"}}}}}}}}}}});
    // A fatal assertion inside a helper leaves only that helper; this wrapper ends the test as
    // well, before kordo_ is dereferenced.
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(project));
    auto& kordo = *kordo_;

    // The script sets this tag after mail.send, so "yes" means the send returned without raising.
    EXPECT_TRUE(waitForTag("[DEFAULT]Mailed", [](const json& v) { return v == "yes"; })) << kordo.output();
    const fs::path mailFile = dir_ / "mail" / "mail-1.json";
    // The peer writes its file in its own process, so the file is polled for up to 10 s instead of
    // being expected at once.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         !fs::exists(mailFile) && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(fs::exists(mailFile)) << smtp.output() << kordo.output();
    const json mail = json::parse(kordo::testsupport::readFile(mailFile));
    // The second address was given with surrounding spaces, and the envelope must carry it
    // trimmed.
    EXPECT_EQ(mail["rcptTo"], json::array({"ops@plant.test", "lead@plant.test"}));
    EXPECT_EQ(mail["subject"], "Gateway started");
    EXPECT_EQ(mail["mailFrom"], "gateway@plant.test");
    EXPECT_TRUE(kordo.waitForOutput("[ScriptMail] script 'mailer' sent mail to 2 recipient(s).", 5s));

    // scaled(2, 3) is (2 + 3) * 10 = 50.
    EXPECT_TRUE(waitForTag("[DEFAULT]Sum", [](const json& v) { return v == 50.0; })) << kordo.output();
    // The start-up script may ask before the AI service is wired or after,
    // while its feature is still switched off: either way it is refused.
    EXPECT_TRUE(waitForTag("[DEFAULT]Ai", [](const json& v) {
        return v == "DISABLED: Vyra is not running on this gateway." ||
               v == "DISABLED: Vyra Scripts is switched off. An administrator turns it on in Wendloria > Vyra AI.";
    })) << kordo.output();
    EXPECT_NE(kordo.output().find("[ScriptEngine] Project script 'tools' loaded"), std::string::npos);

    // The largest value comes in the middle, so a peak of 9 cannot be mistaken for the first or
    // last sample. Each pause is longer than the 200 ms flush interval.
    for (const double value : {3.0, 9.0, 4.0}) {
        ASSERT_TRUE(writeTag("[DEFAULT]Level", value));
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_TRUE(waitForTag("[DEFAULT]Peak", [](const json& v) { return v == 9.0; })) << kordo.output();
    // A lower bound, since further rows recorded for Level would also be counted.
    EXPECT_TRUE(waitForTag("[DEFAULT]Rows", [](const json& v) { return v.is_number() && v.get<double>() >= 3; }))
        << kordo.output();
    // Checked after Peak and Rows have settled, so it also covers the timer runs made before the
    // three values were written.
    EXPECT_EQ(kordo.output().find("[ScriptEngine] Script 'peak' raised an error"), std::string::npos)
        << kordo.output();

    kordo.signal(SIGTERM);
    EXPECT_EQ(kordo.wait(), 0) << kordo.output();
}

}  // namespace
