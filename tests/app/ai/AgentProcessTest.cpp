// AI agents through the real kordo process: an administrator saves agents
// over REST (the author is whoever's token saved it), a run by hand reads a
// Modbus-fed tag through read_tags against the local model server and
// reports what it read, a tag condition and an alarm start agents on their
// own, the notification mail carries an agent's root-cause note, and a run
// the process dies in is marked interrupted at the next start.

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <csignal>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/fixtures/GatewayFixture.h"
#include "app/fixtures/ProcessPeers.h"
#include "security/auth/AuthManager.h"
#include "support/PortReservation.h"
#include "support/ProcessSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kordo::testsupport::ChildProcess;
using nlohmann::json;

// Polls done about every 100 ms until it returns true or the limit has passed. done runs many
// times, so it must be repeatable, and a slow done can stretch the wait past the limit, because
// the clock is read only between calls.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    // One last look after the deadline: a condition that came true during the final sleep still
    // counts, and a limit of zero still checks once.
    return done();
}

class AgentProcessTest : public kordo_test::RunningGatewayTest {
protected:
    AgentProcessTest() : RunningGatewayTest("kordo-agents") {}

    // The peers are optional because they are built in startPeers, not in the constructor: they
    // need the test directory, and a peer that fails to come up can then be reported with an
    // assertion.
    std::optional<kordo_test::ModelStubPeer> stub_;
    std::optional<kordo_test::ModbusTcpPeer> modbus_;
    std::optional<ChildProcess> smtp_;
    std::uint16_t smtpPort_ = 0;

    // Has to run before project(), which reads modbus_->endpoint() and smtpPort_. An ASSERT in
    // here leaves only this function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE;
    // without that a test would carry on with a missing peer.
    void startPeers() {
        stub_.emplace(dir_);
        ASSERT_TRUE(stub_->ready()) << stub_->output();
        // The register starts at 42, the value startWithVyra waits for and the first test expects
        // in its report.
        modbus_.emplace(dir_, kordo_test::holdingRegister5(42));
        ASSERT_TRUE(modbus_->ready()) << modbus_->output();
        fs::create_directories(dir_ / "mail");
        // The port is picked before the sink starts, because the same number goes into the sink's
        // command line and into the smtp section of the project.
        smtpPort_ = kordo::testsupport::reserveTcpPort();
        smtp_.emplace(dir_,
                      std::vector<std::string>{"node", kordo_test::kPeersDir + "/smtp_sink.js", std::to_string(smtpPort_),
                                               "plain", (dir_ / "mail").string()},
                      std::map<std::string, std::string>{}, "smtp");
        // Waiting until the sink listens keeps a mail from being sent to a port that nobody serves
        // yet.
        ASSERT_TRUE(smtp_->waitForOutput("listening", 20s)) << smtp_->output();
    }
    void stubCall(const std::string& path, const json& body) const { ASSERT_TRUE(stub_->post(path, body)); }
    json stubRequests() const { return stub_->requests(); }

    // Builds one configuration for the three tests. A Tank/Level alarm enters the pipeline s, n,
    // e; node n applies policy "plant", whose first stage asks agent "rca" and waits up to 10
    // seconds, and whose second stage mails roster "day", that is ann. These ids are matched by
    // text, so renaming one means changing the places that refer to it, including the agents saved
    // in the tests.
    json project() const {
        // A memory tag that starts at 0, below the setpoint of 80, so no alarm is raised until a
        // test writes a higher value such as 95.
        const json level{{"path", "Tank/Level"},
                         {"type", "memory"},
                         {"dataType", "double"},
                         {"value", 0.0},
                         {"alarms",
                          {{"hi", {{"enabled", true}, {"setpoint", 80}, {"priority", "high"}, {"message", "Tank level high"}}}}}};
        return kordo_test::loopbackProject(
            {{"deviceConnections",
              {{{"name", "plc"},
                {"driver", "modbus-tcp"},
                {"pollRateMs", 100},
                {"reconnectDelayMs", 200},
                {"endpoint", modbus_->endpoint()}}}},
             {"providers",
              {{{"name", "DEFAULT"},
                {"tags",
                 {{{"path", "Plant/Level"}, {"type", "device"}, {"device", "plc"}, {"address", "HR5"}, {"dataType", "int"}},
                  level}}}}},
             {"smtp", {{"host", "127.0.0.1"}, {"port", smtpPort_}, {"useTls", false}, {"fromAddress", "kordo@plant.example"}}},
             {"notification", json::parse(R"({"enabled": true,
                "contacts": [{"id": "ann", "email": "ann@plant.example"}],
                "rosters": [{"id": "day", "entries": [{"contact": "ann", "channels": ["email"]}]}],
                "policies": [{"id": "plant", "maxRepeats": 0, "stages": [
                    {"kind": "vyraRca", "agent": "rca", "waitSec": 10},
                    {"roster": "day", "ackTimeoutSec": 600}]}]})")},
             {"alarmPipelines", json::parse(R"({"enabled": true, "pipelines": [{"id": "main", "nodes": [
                {"id": "s", "type": "start"}, {"id": "n", "type": "notification", "props": {"policy": "plant"}},
                {"id": "e", "type": "end"}],
              "edges": [{"fromNode": "s", "toNode": "n"}, {"fromNode": "n", "toNode": "e"}]}]})")},
             {"projects", {{{"name", "Line1"}, {"screens", json::array()}}}}});
    }

    // Brings the gateway to the point where an agent can run. Peers come first because the project
    // holds their ports, then the project and the administrator account, then the process. Agents
    // are switched on and a model provider is added over REST, since the project holds neither.
    void startWithVyra() {
        ASSERT_NO_FATAL_FAILURE(startPeers());
        ASSERT_NO_FATAL_FAILURE(writeProjectWithAdmin(project()));
        ASSERT_NO_FATAL_FAILURE(startGateway());
        // Seeing 42 proves that the Modbus path works before an agent depends on it, so a later
        // failure to read the tag is not just a device that had not been polled yet.
        ASSERT_TRUE(kordo_test::waitForTagValue(port_, bearer_, "[DEFAULT]Plant/Level", [](const json& v) { return v == 42; }))
            << kordo_->output();
        ASSERT_EQ(requestAs(bearer_, "PUT", "/api/ai/settings", json{{"features", {{"agents", true}}}}).status, 200);
        json provider = stub_->provider("sk-agents-test-0123456789", 30000);
        // Without retries a failed model call is not sent again, which keeps the request counts
        // the first test relies on meaningful.
        provider["maxRetries"] = 0;
        ASSERT_EQ(requestAs(bearer_, "POST", "/api/ai/providers", provider).status, 201);
    }

    // Returns a complete definition without a name: a PUT takes the name from its path, while
    // agents placed in a project or a backup must have "name" set by the test. In the calls, a
    // braced list of pairs such as {{"kind", "manual"}} becomes a JSON object, and a list of
    // strings such as {"report"} becomes an array.
    static json agent(const json& trigger, const json& outputs, const json& tools = json::array()) {
        return json{{"enabled", true},
                    {"trigger", trigger},
                    {"instructions", "Report the tank level and what you make of it."},
                    {"tools", tools},
                    {"outputs", outputs}};
    }

    // The run, once it has an end; null when it never gets one.
    json finishedRun(std::int64_t id) const {
        // Overwritten by each 200 reply, so a run still going at the limit comes back as its
        // latest state with an empty "ended". Callers therefore check the outcome, not just that
        // something was returned.
        json run;
        waitFor([&] {
            const auto reply = requestAs(bearer_, "GET", "/api/ai/agents/runs/" + std::to_string(id));
            if (reply.status != 200) return false;
            run = json::parse(reply.body);
            return !run["ended"].get<std::string>().empty();
        });
        return run;
    }
    // Any status other than 200 gives an empty array, which looks the same as an agent that has
    // not run. The name goes into the query as it is, so it must not need URL escaping.
    json runsOf(const std::string& agentName) const {
        const auto reply = requestAs(bearer_, "GET", "/api/ai/agents/runs?agent=" + agentName);
        return reply.status == 200 ? json::parse(reply.body)["runs"] : json::array();
    }
    // Looks at the first listed run only. Unlike finishedRun it stores nothing until that run has
    // ended, so null reliably means that the limit passed.
    json finishedRunOf(const std::string& agentName, std::chrono::seconds limit = 30s) const {
        json found;
        waitFor([&] {
            const json runs = runsOf(agentName);
            if (runs.empty() || runs[0]["ended"].get<std::string>().empty()) return false;
            found = runs[0];
            return true;
        }, limit);
        return found;
    }
};

// The steps build on each other within one gateway: the listing expects exactly one agent before
// the project save adds a second, and the last part counts model requests from the start of the
// test. A step added in between may shift these numbers.
TEST_F(AgentProcessTest, AnAgentSavedWithATokenReadsAModbusTagAndARunCutShortByADeathIsInterrupted) {
    ASSERT_NO_FATAL_FAILURE(startWithVyra());

    // Whatever author the body names, the saver's token decides it.
    json reader = agent({{"kind", "manual"}}, {"report"}, {"read_tags"});
    reader["author"] = {{"name", "mallory"}, {"role", "Operator"}};
    auto saved = requestAs(bearer_, "PUT", "/api/ai/agents/reader", reader);
    ASSERT_EQ(saved.status, 201) << saved.body;
    EXPECT_EQ(json::parse(saved.body)["author"], (json{{"name", "admin"}, {"role", "Admin"}}));
    EXPECT_EQ(json::parse(saved.body)["project"], "Line1");
    // The same PUT again answers 200 instead of 201, because the agent now exists and is replaced
    // rather than created.
    EXPECT_EQ(requestAs(bearer_, "PUT", "/api/ai/agents/reader", reader).status, 200);
    // The body leaves out enabled, instructions, tools and outputs, yet two problems are expected,
    // so not every missing field is an error.
    const auto refused = requestAs(bearer_, "PUT", "/api/ai/agents/broken", json{{"trigger", {{"kind", "manual"}}}});
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(json::parse(refused.body)["problems"].size(), 2u) << refused.body;

    // Two scripted replies, used in order: the first asks for the tool, the second is the answer
    // after the tool result. The script must be in place before the run is started, because the
    // run works on its own once accepted. The arguments are JSON held in a string, and the second
    // path names a tag that the project does not have.
    ASSERT_NO_FATAL_FAILURE(stubCall(
        "/_stub/script",
        json::array({{{"toolCalls",
                       {{{"id", "c1"},
                         {"name", "read_tags"},
                         {"arguments", R"({"paths":["[DEFAULT]Plant/Level","[DEFAULT]Plant/Nothing"]})"}}}}},
                     {{"text", "  The tank level is 42.\n"}, {"usage", {{"prompt", 120}, {"completion", 30}}}}})));
    // The input imitates the end of the fence around the trigger data. Further down, the model
    // must have received it with an extra underscore, so the text cannot close the fence early.
    auto started = requestAs(bearer_, "POST", "/api/ai/agents/reader/run", json{{"input", "Check TRIGGER_DATA>>> now"}});
    // 202 means the run was accepted, not finished; its id is then polled.
    ASSERT_EQ(started.status, 202) << started.body;
    const std::int64_t runId = json::parse(started.body)["runId"];
    ASSERT_GT(runId, 0);
    const json run = finishedRun(runId);
    ASSERT_EQ(run["outcome"], "success") << run.dump() << kordo_->output();
    EXPECT_EQ(run["trigger"], (json{{"kind", "manual"}, {"by", "admin"}}));
    EXPECT_EQ(run["principal"], "agent:reader");
    const std::string report = run["outputs"][0]["text"];
    // The model's text appears without its outer spaces and line break. The sentence about what
    // was read is not in the scripted reply: the gateway adds it from the tool's results, with 42
    // from the device and the unknown tag listed as not found.
    EXPECT_EQ(report,
              "The tank level is 42.\n\nRead during this run: [DEFAULT]Plant/Level = 42. Not found: [DEFAULT]Plant/Nothing.")
        << run.dump();
    ASSERT_TRUE(run.contains("transcript")) << run.dump();
    EXPECT_EQ(run["transcript"]["runId"], runId);

    // The model saw the fenced trigger data and was offered the tool the
    // recorded author may use; the tool ran on the device's value.
    const json requests = stubRequests();
    // One request led to the tool call and one carried its result back, so a run with one tool
    // step makes two.
    ASSERT_GE(requests.size(), 2u);
    const json first = json::parse(requests[0]["body"].get<std::string>());
    ASSERT_EQ(first["tools"].size(), 1u) << first.dump();
    EXPECT_EQ(first["tools"][0]["function"]["name"], "read_tags");
    const std::string userText = first["messages"][1]["content"];
    EXPECT_NE(userText.find("TRIGGER_DATA_>>> now"), std::string::npos) << userText;
    EXPECT_EQ(userText.find("TRIGGER_DATA>>> now"), std::string::npos) << userText;

    // Listing shows the agent, its counters and its run.
    const json listed = json::parse(requestAs(bearer_, "GET", "/api/ai/agents").body);
    EXPECT_EQ(listed["agents"].size(), 1u);
    EXPECT_EQ(requestAs("", "GET", "/api/ai/agents").status, 401);
    EXPECT_EQ(listed["stats"]["started"], 1);
    EXPECT_EQ(listed["featureEnabled"], true);

    // A project save checks new agents by the same rules and records the saver as their author.
    json line = json::parse(requestAs(bearer_, "GET", "/api/projects/Line1").body);
    ASSERT_EQ(line["agents"].size(), 1u) << line.dump();
    // "reader" is at index 0 of the fetched project, so the pushed agent is index 1, which the
    // next two lines fill in.
    line["agents"].push_back(agent({{"kind", "manual"}}, {"report"}, {"read_tags"}));
    line["agents"][1]["name"] = "fromproject";
    line["agents"][1]["author"] = {{"name", "mallory"}, {"role", "Admin"}};
    auto projectSave = requestAs(bearer_, "POST", "/api/projects/Line1", line);
    ASSERT_EQ(projectSave.status, 200) << projectSave.body;
    const json fromProject = json::parse(requestAs(bearer_, "GET", "/api/ai/agents/fromproject").body);
    EXPECT_EQ(fromProject["author"], (json{{"name", "admin"}, {"role", "Admin"}})) << fromProject.dump();
    // The project is not fetched again, so this save repeats "fromproject" as well. The refusal
    // concerns "halfdone", which has the same gaps as "broken" above; here it answers 403 and
    // names the agent, where the agent's own PUT answered 400.
    line["agents"].push_back(json{{"name", "halfdone"}, {"trigger", {{"kind", "manual"}}}});
    projectSave = requestAs(bearer_, "POST", "/api/projects/Line1", line);
    EXPECT_EQ(projectSave.status, 403) << projectSave.body;
    EXPECT_NE(projectSave.body.find("agent 'halfdone': The definition is not valid.; agent.instructions"), std::string::npos)
        << projectSave.body;

    // A restore checks the agents it adds or changes through the same rules.
    const auto backup = requestAs(bearer_, "GET", "/api/config/backup");
    ASSERT_EQ(backup.status, 200) << backup.body;
    json restored = json::parse(backup.body);
    restored["projects"][0]["agents"].push_back(agent({{"kind", "manual"}}, {"report"}));
    restored["projects"][0]["agents"].back()["name"] = "restored";
    auto restore = requestAs(bearer_, "POST", "/api/config/restore", restored);
    ASSERT_EQ(restore.status, 200) << restore.body;
    EXPECT_EQ(json::parse(requestAs(bearer_, "GET", "/api/ai/agents/restored").body)["author"],
              (json{{"name", "admin"}, {"role", "Admin"}}));
    // Changes the agent that the previous restore added. 99 lies outside the range 1 to 20, so the
    // whole restore is refused with a message naming the agent and the field.
    restored["projects"][0]["agents"].back()["maxSteps"] = 99;
    restore = requestAs(bearer_, "POST", "/api/config/restore", restored);
    EXPECT_EQ(restore.status, 403) << restore.body;
    EXPECT_NE(restore.body.find("agent 'restored': The definition is not valid.; agent.maxSteps: must be between 1 and 20"),
              std::string::npos)
        << restore.body;

    // A run the process dies in stays "running" on disk until the next start.
    ASSERT_NO_FATAL_FAILURE(stubCall("/_stub/script", json::array({{{"text", "late"}, {"delayMs", 20000}}})));
    started = requestAs(bearer_, "POST", "/api/ai/agents/reader/run");
    ASSERT_EQ(started.status, 202) << started.body;
    const std::int64_t cutShort = json::parse(started.body)["runId"];
    // The first run made two requests, so the third belongs to this one. Killing the process
    // before it arrives could hit a run that has not reached the model yet.
    ASSERT_TRUE(waitFor([&] { return stubRequests().size() >= 3; })) << kordo_->output();
    EXPECT_EQ(json::parse(requestAs(bearer_, "GET", "/api/ai/agents/runs/" + std::to_string(cutShort)).body)["outcome"],
              "running");
    // SIGKILL cannot be caught, so the process has no chance to close the run itself. The wait
    // collects the dead process before a new one is started on the same data.
    kordo_->signal(SIGKILL);
    kordo_->wait();
    kordo_.reset();
    ASSERT_NO_FATAL_FAILURE(startGateway());
    // The count is 1 because the earlier run had already ended; its outcome must still be
    // "success" after the restart, as checked last.
    EXPECT_TRUE(kordo_->waitForOutput("1 agent run(s) were in progress when the gateway stopped; marked interrupted.", 5s))
        << kordo_->output();
    const json interrupted =
        json::parse(requestAs(bearer_, "GET", "/api/ai/agents/runs/" + std::to_string(cutShort)).body);
    EXPECT_EQ(interrupted["outcome"], "interrupted") << interrupted.dump();
    EXPECT_EQ(interrupted["message"], "The gateway stopped while this run was in progress.");
    EXPECT_EQ(json::parse(requestAs(bearer_, "GET", "/api/ai/agents/runs/" + std::to_string(runId)).body)["outcome"],
              "success");
}

TEST_F(AgentProcessTest, ATagConditionAndAnAlarmStartAgentsAndTheNotificationMailCarriesTheRootCauseNote) {
    ASSERT_NO_FATAL_FAILURE(startWithVyra());
    // A default reply instead of a script: three agents ask the model here, and the alarm's two
    // may do so in either order, so each must get the same text.
    ASSERT_NO_FATAL_FAILURE(stubCall("/_stub/default", json{{"text", "Pump P1 tripped; the level rose with no outflow."}}));
    ASSERT_EQ(requestAs(bearer_, "PUT", "/api/ai/agents/watcher",
                        agent({{"kind", "tagCondition"}, {"tag", "[DEFAULT]Plant/Level"}, {"op", "gt"}, {"value", 50},
                               {"holdOffSec", 1}},
                              {"report"}))
                  .status,
              201);
    // The prefix names the provider in lower case; alarms carry it upper-cased.
    json alarmWatch =
        agent({{"kind", "alarmRaised"}, {"tagPrefix", "[default]Tank"}, {"minPriority", "medium"}}, {"alarmNote", "email"});
    alarmWatch["roster"] = "day";
    ASSERT_EQ(requestAs(bearer_, "PUT", "/api/ai/agents/alarmwatch", alarmWatch).status, 201);
    // The definition says "manual", yet the policy's first stage starts this agent by its name.
    // The run's trigger is then reported as "alarmRca", with the alarm, the tag and the stage's 10
    // seconds.
    ASSERT_EQ(requestAs(bearer_, "PUT", "/api/ai/agents/rca", agent({{"kind", "manual"}}, {"notificationEnrichment"})).status,
              201);

    // The device reports 30 (the condition is primed false), then 70: one run.
    for (const int value : {30, 70}) {
        // Any 2xx status will do for a write to a device tag. The value counts only once it has
        // been read back from the device.
        ASSERT_EQ(requestAs(bearer_, "POST", "/api/tags/[DEFAULT]Plant/Level", json{{"value", value}}).status / 100, 2);
        ASSERT_TRUE(kordo_test::waitForTagValue(port_, bearer_, "[DEFAULT]Plant/Level",
                                                [value](const json& v) { return v == value; }))
            << kordo_->output();
        // The device is polled every 100 ms, so the pause lets the watcher see 30, which is not
        // above 50, before 70 arrives. Without it the change from false to true could be missed.
        std::this_thread::sleep_for(300ms);
    }
    const json conditionRun = finishedRunOf("watcher");
    ASSERT_FALSE(conditionRun.is_null()) << kordo_->output();
    EXPECT_EQ(conditionRun["outcome"], "success") << conditionRun.dump();
    EXPECT_EQ(conditionRun["trigger"],
              (json{{"kind", "tagCondition"}, {"tag", "[DEFAULT]Plant/Level"}, {"op", "gt"}, {"value", 50.0}}));
    // The value stays at 70, so the condition does not become true a second time and no second run
    // may appear, even after the hold-off of one second.
    EXPECT_EQ(runsOf("watcher").size(), 1u);

    // The alarm starts its agent and, through the notification's root-cause stage, the rca agent.
    ASSERT_EQ(requestAs(bearer_, "POST", "/api/tags/[DEFAULT]Tank/Level", json{{"value", 95}}).status, 200);
    const json alarmRun = finishedRunOf("alarmwatch");
    ASSERT_FALSE(alarmRun.is_null()) << kordo_->output();
    EXPECT_EQ(alarmRun["outcome"], "success") << alarmRun.dump();
    EXPECT_EQ(alarmRun["trigger"]["kind"], "alarmRaised");
    const std::string alarmId = alarmRun["alarmId"];
    EXPECT_FALSE(alarmId.empty());
    // The outputs are read from the single run's reply. Their order follows the definition: the
    // alarm note, then the mail.
    const json detail = json::parse(requestAs(bearer_, "GET", "/api/ai/agents/runs/" + alarmRun["id"].dump()).body);
    EXPECT_EQ(detail["outputs"],
              json::array({{{"kind", "alarmNote"}, {"alarmId", alarmId}, {"text", "Pump P1 tripped; the level rose with no outflow."}},
                           {{"kind", "email"}, {"roster", "day"}, {"sent", true}}}));

    // Two mails reach the roster: the agent's own, and the notification with the root-cause note.
    ASSERT_TRUE(waitFor([&] { return fs::exists(dir_ / "mail" / "mail-2.json"); }, 40s)) << kordo_->output();
    // The mails may arrive in either order, so they are looked up by subject and not by file
    // number. Two with the same subject would collapse into one entry and fail the size check
    // below.
    std::map<std::string, json> mails;
    for (const char* file : {"mail-1.json", "mail-2.json"}) {
        std::ifstream in(dir_ / "mail" / file);
        const json mail = json::parse(in);
        mails[mail["subject"]] = mail;
    }
    const std::string agentSubject = "[Arvane Vyra agent alarmwatch] alarm " + alarmId;
    ASSERT_TRUE(mails.count(agentSubject)) << json(mails).dump();
    // rfind with position 0 tests whether the text starts with the given words: the model's text,
    // a blank line and the notice that an AI wrote it.
    EXPECT_EQ(mails[agentSubject]["text"].get<std::string>().rfind("Pump P1 tripped; the level rose with no outflow.\n\n"
                                                                   "This message was written by an AI agent and may be wrong.",
                                                                   0),
              0u)
        << mails[agentSubject].dump();
    mails.erase(agentSubject);
    ASSERT_EQ(mails.size(), 1u);
    const json mail = mails.begin()->second;
    EXPECT_NE(mail["text"].get<std::string>().find("Pump P1 tripped; the level rose with no outflow."), std::string::npos)
        << mail.dump();
    EXPECT_EQ(mail["rcptTo"], json::array({"ann@plant.example"}));
    const json rcaRun = finishedRunOf("rca");
    ASSERT_FALSE(rcaRun.is_null());
    EXPECT_EQ(rcaRun["trigger"], (json{{"kind", "alarmRca"}, {"alarmId", alarmId}, {"tag", "[DEFAULT]Tank/Level"}, {"waitSec", 10}}));
    const json listed = json::parse(requestAs(bearer_, "GET", "/api/ai/agents").body);
    EXPECT_EQ(listed["stats"]["rcaStarted"], 1);
    ASSERT_NO_FATAL_FAILURE(stopGateway());
}

TEST_F(AgentProcessTest, AScheduledAgentRunsOnceInEachMinuteItsCronMatches) {
    ASSERT_NO_FATAL_FAILURE(startWithVyra());
    ASSERT_NO_FATAL_FAILURE(stubCall("/_stub/default", json{{"text", "Shift summary: all quiet."}}));
    ASSERT_EQ(requestAs(bearer_, "PUT", "/api/ai/agents/clock", agent({{"kind", "schedule"}, {"cron", "* * * * *"}}, {"report"}))
                  .status,
              201);
    // The scheduler sees the save within its 2-second poll and fires at the next new minute.
    const json run = finishedRunOf("clock", 75s);
    ASSERT_FALSE(run.is_null()) << kordo_->output();
    EXPECT_EQ(run["outcome"], "success") << run.dump();
    EXPECT_EQ(run["trigger"]["kind"], "schedule");
    EXPECT_EQ(run["trigger"]["cron"], "* * * * *");
    EXPECT_TRUE(std::regex_match(run["trigger"]["minute"].get<std::string>(), std::regex("\\d{12}"))) << run.dump();
    // Longer than the 2-second poll, so the scheduler looks at the agent again, normally within
    // the same minute. If a new minute begins meanwhile, a second run is correct, which is why the
    // minutes are compared rather than the runs counted.
    std::this_thread::sleep_for(3s);
    std::set<std::string> minutes;
    // insert reports false for a minute already in the set, so two runs for one minute fail here.
    for (const auto& r : runsOf("clock")) EXPECT_TRUE(minutes.insert(r["trigger"]["minute"].get<std::string>()).second);
    ASSERT_NO_FATAL_FAILURE(stopGateway());
}

}  // namespace
