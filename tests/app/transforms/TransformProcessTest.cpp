// Value transforms in the running gateway: the designer's preview endpoint
// over REST, and a saved screen binding's transform chain evaluated over the
// WebSocket channel, both on a project file whose screen uses transforms.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "security/auth/AuthManager.h"
#include "support/ProcessSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using kordo::testsupport::kKordo;
// Folder of the Node helper ws_probe.js. Tests that talk over the WebSocket skip themselves when
// the ws package is not installed under it.
const std::string kPeers = KORDO_SOURCE_DIR "/tests/peers";
// Signs the tokens in SetUp and is handed to the child as ARVANE_JWT_SECRET. Both sides must use
// the same value, or the gateway would reject every token issued here.
const std::string kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Turns seconds into a date text. 1700000000 passes the map unchanged, becomes 1700000000000
// milliseconds and is then formatted; -5 matches "value < 0", becomes 0 and so formats the epoch.
const json kDisplayChain = json::parse(R"([
    {"type": "map", "entries": [{"from": "value < 0", "to": "0"}]},
    {"type": "expression", "expression": "value * 1000"},
    {"type": "format", "pattern": "yyyy-MM-dd HH:mm"}])");

// A binding graph that returns twice its input.
const json kDoubling = {{"nodes",
                         {{{"id", "s"}, {"type", "start"}},
                          {{"id", "r"}, {"type", "return"}},
                          {{"id", "m"}, {"type", "multiply"}},
                          {{"id", "v"}, {"type", "value"}},
                          {{"id", "two"}, {"type", "constant"}, {"props", {{"value", 2}}}}}},
                        {"edges",
                         {{{"fromNode", "s"}, {"toNode", "r"}},
                          {{"fromNode", "m"}, {"toNode", "r"}, {"toPort", "value"}},
                          {{"fromNode", "v"}, {"toNode", "m"}, {"toPort", "a"}},
                          {{"fromNode", "two"}, {"toNode", "m"}, {"toPort", "b"}}}}};

// A startup script drawn as a graph: writes 7 * 3 to [DEFAULT]Seed.
const json kSeedGraph = json::parse(R"({
    "nodes": [{"id": "s", "type": "start"}, {"id": "w", "type": "write-tag", "props": {"path": "[DEFAULT]Seed"}},
              {"id": "m", "type": "multiply"}, {"id": "a", "type": "constant", "props": {"value": 7}},
              {"id": "b", "type": "constant", "props": {"value": "3"}}],
    "edges": [{"fromNode": "s", "toNode": "w"}, {"fromNode": "m", "toNode": "w", "toPort": "value"},
              {"fromNode": "a", "toNode": "m", "toPort": "a"}, {"fromNode": "b", "toNode": "m", "toPort": "b"}]})");

// Project functions: one adds, one sits in a long built-in call and
// swallows every interrupt.
const std::string kTools =
    "def add(a, b):\n    return a + b\n\n"
    "def spin():\n    while True:\n        try:\n            sum(range(10 ** 12))\n"
    "        except BaseException:\n            pass\n";

// Each test gets a fresh data folder with two users and one project, written before any gateway
// runs. The test then calls startKordo, which launches the real process on that folder and sets
// port_; every request helper depends on that port.
class TransformProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side out of each other's folders.
        // remove_all clears what an earlier run with the same id may have left.
        dir_ = fs::temp_directory_path() / ("kordo-transform-process-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "data");
        // The user and token files lie in the folder later passed as --data-dir, so the gateway
        // loads the accounts made here. They have to be on disk before it starts.
        arvane::security::auth::AuthManager auth(kSecret, 1800, (dir_ / "data" / "arvane_users.json").string(), 3600,
                                                 (dir_ / "data" / "arvane_refresh_tokens.json").string());
        ASSERT_TRUE(auth.addUser("designer", "Correct-Horse-42", "Admin"));
        ASSERT_TRUE(auth.addUser("viewer", "Correct-Horse-42", "Viewer"));
        ASSERT_TRUE(auth.saveUsers());
        // The header value is kept whole, with its "Bearer " prefix. WebSocket URLs need the bare
        // token and cut those seven characters off with substr(7).
        designer_ = "Bearer " + auth.issueTokenFor("designer", "Admin").value();
        viewer_ = "Bearer " + auth.issueTokenFor("viewer", "Viewer").value();

        json widget = {{"id", "clock"},
                       {"bindings",
                        {{"text", {{"type", "tag"}, {"transforms", kDisplayChain}}},
                         {"twice", {{"type", "tag"}, {"transforms", {{{"type", "node"}, {"graph", kDoubling}}}}}}}}};
        // Port 0 lets the system pick a free port, which startKordo reads back from the output.
        // Seed is saved as 0 while the startup graph writes 21, so reading 21 shows that the graph
        // ran.
        const json project = {
            {"schemaVersion", 5},
            {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}},
            {"providers",
             {{{"name", "DEFAULT"},
               {"tags", {{{"path", "Seed"}, {"type", "memory"}, {"dataType", "int"}, {"value", 0}}}}}}},
            {"scripts", {{{"name", "seed"}, {"type", "startup"}, {"kind", "node"}, {"graph", kSeedGraph}}}},
            {"projects",
             {{{"name", "plant"},
               {"screens", {{{"name", "Main"}, {"root", widget}}}},
               {"projectScripts", {{{"name", "tools"}, {"body", kTools}}}}}}}};
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a test can start the gateway on it.
        std::ofstream(dir_ / "data" / "arvane_project.json") << project.dump();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Posts one preview request and checks its status. A missing reply gives JSON null and an
    // unparsable body a discarded value instead of an exception, so the caller's own expectations
    // report the failure.
    json preview(const std::string& bearer, const std::string& body, int expectedStatus) {
        std::map<std::string, std::string> headers = {{"Content-Type", "application/json"}};
        // An empty bearer sends no Authorization header at all, which is how a test plays a caller
        // who is not logged in.
        if (!bearer.empty()) headers["Authorization"] = bearer;
        const auto reply = kordo::testsupport::httpRequest(port_, "POST", "/api/transforms/preview", headers, body);
        EXPECT_TRUE(reply);
        if (!reply) return nullptr;
        EXPECT_EQ(reply->status, expectedStatus) << body << " -> " << reply->body;
        return json::parse(reply->body, nullptr, false);
    }

    // Starts the gateway with the given options after the data folder and returns once it reports
    // startup. The checks are EXPECT because ASSERT cannot return from a function with a result;
    // callers therefore assert port_ themselves before sending anything.
    std::unique_ptr<kordo::testsupport::ChildProcess> startKordo(const std::vector<std::string>& options = {}) {
        std::vector<std::string> command{kKordo, "--data-dir", (dir_ / "data").string()};
        command.insert(command.end(), options.begin(), options.end());
        auto kordo = std::make_unique<kordo::testsupport::ChildProcess>(
            dir_, command, std::map<std::string, std::string>{{"ARVANE_JWT_SECRET", kSecret}}, "kordo");
        // This wait has to come before boundPort, which finds the port in the output collected so
        // far.
        EXPECT_TRUE(kordo->waitForOutput("[Kordo] Startup complete in")) << kordo->output();
        port_ = kordo::testsupport::boundPort(kordo->output());
        EXPECT_NE(port_, 0) << kordo->output();
        return kordo;
    }

    // The startup graph writes 21 to Seed on the script engine's own time,
    // which may come after the gate opens: a test that writes Seed itself
    // waits for it first, or the graph's write lands on top of the test's.
    json seedOnceTheStartupGraphRan() {
        // value() throws on anything but an object, so seed starts as an empty one and is reset to
        // one whenever a reply does not parse to an object.
        json seed = json::object();
        // Up to 100 tries with a pause of 100 ms, so about ten seconds plus the time of the
        // requests. After that the last reply is returned as it is, and a caller that depends on
        // 21 has to check for it.
        for (int i = 0; i < 100 && seed.value("value", json()) != 21; ++i) {
            const auto reply = kordo::testsupport::httpRequest(port_, "GET", "/api/tags/[DEFAULT]Seed",
                                                               {{"Authorization", designer_}});
            if (reply && reply->status == 200) seed = json::parse(reply->body, nullptr, false);
            if (!seed.is_object()) seed = json::object();
            if (seed.value("value", json()) != 21) std::this_thread::sleep_for(100ms);
        }
        return seed;
    }

    fs::path dir_;
    std::string designer_;
    std::string viewer_;
    // Stays 0 until startKordo has found the port in the output.
    std::uint16_t port_ = 0;
};

// Goes through the endpoint in one gateway run: working chains first, then steps that fail inside
// a 200 reply, then requests refused as a whole with 400, 401 or 403.
TEST_F(TransformProcessTest, PreviewReportsEveryStepThroughTheRealGateway) {
    const auto kordo = startKordo();
    ASSERT_NE(port_, 0);

    // Every step of a working chain, in the named zone.
    const json ok =
        preview(designer_,
                json{{"value", 1700000000}, {"timeZone", "Europe/Berlin"}, {"transforms", kDisplayChain}}.dump(), 200);
    // 1700000000 is 22:13:20 UTC, and Berlin is one hour ahead in November, hence 23:13. The map
    // step has no matching entry and hands its input on.
    EXPECT_EQ(ok, json::parse(R"({"raw": 1700000000, "final": "2023-11-14 23:13", "ok": true, "steps": [
        {"type": "map", "value": 1700000000, "ok": true, "error": ""},
        {"type": "expression", "value": 1700000000000, "ok": true, "error": ""},
        {"type": "format", "value": "2023-11-14 23:13", "ok": true, "error": ""}]})"));

    // Script and node steps run in the gateway's script engine.
    const json chain = {{{"type", "map"}, {"entries", {{{"from", "2"}, {"to", "21"}}}}},
                        {{"type", "script"}, {"source", "return {'n': value * 2}"}},
                        {{"type", "expression"}, {"expression", "toDouble(substring(value, 5, 2))"}},
                        {{"type", "node"}, {"graph", kDoubling}},
                        {{"type", "format"}, {"pattern", "0.0 'units'"}}};
    // Each step feeds the next: 2 maps to 21, the script returns {"n": 42}, and the substring
    // takes two characters from position 5 of the object's text {"n":42}, which is 42. The graph
    // doubles that to 84 and the pattern adds one decimal and the unit.
    const json scripted = preview(designer_, json{{"value", 2}, {"transforms", chain}}.dump(), 200);
    EXPECT_EQ(scripted, json::parse(R"({"raw": 2, "final": "84.0 units", "ok": true, "steps": [
        {"type": "map", "value": 21, "ok": true, "error": ""},
        {"type": "script", "value": {"n": 42}, "ok": true, "error": ""},
        {"type": "expression", "value": 42, "ok": true, "error": ""},
        {"type": "node", "value": 84, "ok": true, "error": ""},
        {"type": "format", "value": "84.0 units", "ok": true, "error": ""}]})"));

    const json silent =
        preview(designer_, R"({"value": 1, "transforms": [{"type": "script", "source": "x = value"}]})", 200);
    // The script assigns but never returns. That is no error: ok stays true, the final value is
    // null and only the warning tells the designer why.
    EXPECT_EQ(silent["final"], nullptr);
    EXPECT_EQ(silent["ok"], true);
    EXPECT_EQ(silent["warning"],
              "Binding transform produced no value \xE2\x80\x94 a script must return a value and a node "
              "graph must reach a Return node.");
    // The raw string needs its own delimiter j, because the script text contains a parenthesis
    // followed by a quote, which would end a plain R"( )" literal.
    const json raising = preview(
        designer_, R"j({"value": 1, "transforms": [{"type": "script", "source": "raise ValueError('no')"}]})j", 200);
    EXPECT_EQ(raising["steps"][0]["code"], "E_SCRIPT");
    EXPECT_EQ(raising["steps"][0]["error"], "ValueError: no");
    const json unstarted =
        preview(designer_, R"({"value": 1, "transforms": [{"type": "node", "graph": {"nodes": []}}]})", 200);
    // A graph without nodes fails as a step with its own code, while the request itself still
    // answers 200.
    EXPECT_EQ(unstarted["steps"][0]["error"], "Node graph compiled to empty program");
    EXPECT_EQ(unstarted["steps"][0]["code"], "E_GRAPH");

    // The project's startup script, drawn as a graph, ran in the engine.
    EXPECT_NE(kordo->output().find("[ConfigLoader] Compiled node script 'seed' to Python"), std::string::npos)
        << kordo->output();
    // One of the graph's two constants is the text "3", yet 7 times it has to arrive in the tag as
    // the number 21.
    const json seed = seedOnceTheStartupGraphRan();
    EXPECT_EQ(seed.value("value", json()), 21) << seed << kordo->output();

    // Type names are matched with their case, so "Map" is unknown although "map" works. The step
    // carries the error and the request still succeeds.
    const json broken = preview(designer_, R"({"value": 1, "transforms": [{"type": "Map"}]})", 200);
    EXPECT_EQ(broken["steps"][0]["error"], "Unknown transform type: Map");
    EXPECT_EQ(broken["steps"][0]["code"], "E_TRANSFORM");
    // A missing 'transforms' counts as an empty chain: no steps, and the final value is the raw
    // one.
    EXPECT_EQ(preview(designer_, R"({"value": 5})", 200),
              json({{"raw", 5}, {"steps", json::array()}, {"final", 5}, {"ok", true}}));
    // A body of the wrong shape is refused as a whole with 400, unlike a failing step, which is
    // reported inside a 200 reply.
    EXPECT_EQ(preview(designer_, R"({"transforms": {}})", 400)["error"], "'transforms' must be an array");
    EXPECT_EQ(preview(designer_, R"([1])", 400)["error"], "Body must be a JSON object");
    json tooLong = json::array();
    // 65 steps are one more than the limit of 64.
    for (int i = 0; i < 65; ++i) tooLong.push_back({{"type", "format"}});
    EXPECT_EQ(preview(designer_, json{{"transforms", tooLong}}.dump(), 400)["error"],
              "'transforms' may hold at most 64 steps");
    // The viewer is logged in but lacks the right, which gives 403; the request without a token
    // below gives 401.
    EXPECT_EQ(preview(viewer_, R"({"value": 5})", 403)["error"], "Insufficient capability");
    preview("", R"({"value": 5})", 401);
    // A browser sends its preflight OPTIONS request without credentials, so this one carries no
    // token and must still be answered with 200.
    const auto options = kordo::testsupport::httpRequest(port_, "OPTIONS", "/api/transforms/preview");
    ASSERT_TRUE(options);
    EXPECT_EQ(options->status, 200);

    // An exit status of 0 after SIGTERM shows that the gateway handled the signal and shut down in
    // order; a process ended by the signal itself would not report it.
    kordo->signal(SIGTERM);
    EXPECT_EQ(kordo->wait(), 0) << kordo->output();
}

// A script step that ignores every interrupt inside one long built-in call:
// its script host is stopped at the deadline and replaced, and another
// caller's script step is answered meanwhile by another host.
TEST_F(TransformProcessTest, ARunawayScriptStepIsStoppedWhileOthersAreAnswered) {
    const auto kordo = startKordo();
    ASSERT_NE(port_, 0);
    const json runaway = {{"value", 1},
                          {"transforms",
                           {{{"type", "script"},
                             {"source",
                              "while True:\n    try:\n        sum(range(10 ** 12))\n"
                              "    except BaseException:\n        pass"}}}}};
    // launch::async forces a thread of its own. A deferred call would not send the request before
    // get(), and nothing would be running beside the quick steps. The lambda borrows locals by
    // reference, so get() below must come before they go away.
    auto stuck = std::async(std::launch::async, [&] { return preview(designer_, runaway.dump(), 200); });
    const json quick = {{"value", 1}, {"transforms", {{{"type", "script"}, {"source", "return 1 + 1"}}}}};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(preview(designer_, quick.dump(), 200)["final"], 2);
    // A wait of zero only asks for the state. Still pending here means that all three quick
    // answers came while the runaway step was running.
    EXPECT_EQ(stuck.wait_for(0s), std::future_status::timeout);
    // Blocks until the gateway gives up on the step at its deadline and answers.
    const json stopped = stuck.get();
    EXPECT_EQ(stopped["steps"][0]["code"], "E_SCRIPT") << stopped;
    EXPECT_NE(stopped["steps"][0]["error"].get<std::string>().find("Timeout"), std::string::npos) << stopped;
    // Signal 9 cannot be caught, so it ends even a script that swallows every exception.
    EXPECT_NE(kordo->output().find("killed by signal 9"), std::string::npos) << kordo->output();
    // The pool is whole again.
    EXPECT_EQ(preview(designer_, quick.dump(), 200)["final"], 2);

    kordo->signal(SIGTERM);
    EXPECT_EQ(kordo->wait(), 0) << kordo->output();
}

// A project function runs in its caller's script host, not in the gateway:
// the runaway one ends with that host at the deadline, and the gateway's own
// interpreter stays free to answer every other script's calls.
TEST_F(TransformProcessTest, ARunawayProjectFunctionEndsWithItsCallersHost) {
    const auto kordo = startKordo();
    ASSERT_NE(port_, 0);
    // Wraps a script source into a request body with the input value 1.
    const auto step = [](const std::string& source) {
        return json{{"value", 1}, {"transforms", {{{"type", "script"}, {"source", source}}}}}.dump();
    };
    // Shows that the project function can be reached before anything goes wrong: 1 + 1 is 2.
    EXPECT_EQ(preview(designer_, step("return arvane.custom.tools.add(value, 1)"), 200)["final"], 2);
    const json stopped = preview(designer_, step("return arvane.custom.tools.spin()"), 200);
    EXPECT_EQ(stopped["steps"][0]["code"], "E_SCRIPT") << stopped;
    EXPECT_NE(stopped["steps"][0]["error"].get<std::string>().find("Timeout"), std::string::npos) << stopped;
    // Both kinds of call must work after the kill: a project function, and a tag read that the
    // gateway has to answer. Seed holds 21 from the startup graph, and adding the input 1 gives
    // 22.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(preview(designer_, step("return arvane.custom.tools.add(value, 1)"), 200)["final"], 2);
        EXPECT_EQ(preview(designer_, step("return arvane.read_tag('[DEFAULT]Seed') + value"), 200)["final"], 22);
    }

    kordo->signal(SIGTERM);
    EXPECT_EQ(kordo->wait(), 0) << kordo->output();
}

// The saved screen's binding, evaluated on request over the WebSocket channel.
TEST_F(TransformProcessTest, ScreenBindingChainsRunOverTheWebSocketChannel) {
    if (!fs::exists(kPeers + "/node_modules/ws")) GTEST_SKIP() << "npm test peers are not installed (scripts/setup)";
    const auto kordo = startKordo();
    ASSERT_NE(port_, 0);
    {
        // A binding key is project, screen and widget.binding, joined by the byte 0x1F. The
        // literals are split because a hex escape takes in every hex digit that follows: "\x1F"
        // directly before "clock" would swallow the c.
        const std::string key = std::string("plant\x1F") + "Main\x1F" + "clock.text";
        const std::string twice = std::string("plant\x1F") + "Main\x1F" + "clock.twice";
        const json probe = {
            {"url", "ws://127.0.0.1:" + std::to_string(port_) + "/ws/tags?protocol=1&token=" + designer_.substr(7)},
            {"send",
             {{{"type", "evalTransform"}, {"reqId", "r1"}, {"key", key}, {"value", -5}},
              {{"type", "evalTransform"}, {"reqId", "r2"}, {"key", twice}, {"value", 21}}}},
            {"lifeMs", 5000}};
        kordo::testsupport::ChildProcess client(dir_, {"node", kPeers + "/ws_probe.js", probe.dump()}, {}, "probe");
        // The probe stays connected for lifeMs and then ends. Its output is read only after that,
        // so late answers are included.
        client.wait(60s);
        std::map<std::string, json> results;
        std::istringstream lines(client.output());
        for (std::string line; std::getline(lines, line);) {
            // Received messages are the output lines that start with "MSG "; every other line is
            // passed over.
            if (line.rfind("MSG ", 0) != 0) continue;
            const json message = json::parse(line.substr(4), nullptr, false);
            if (message.is_object() && message.value("type", "") == "transformResult")
                results[message["reqId"]] = message;
        }
        ASSERT_EQ(results.size(), 2u) << client.output();
        // A node step runs in the script engine and answers later.
        EXPECT_EQ(results["r2"]["value"], 42) << results["r2"];
        // -5 maps to 0, so the epoch is formatted. West of UTC that is still the last day of 1969,
        // so only the length of 16 characters is the same on every machine.
        const json result = results["r1"];
        // The WebSocket evaluator has no zone of its own: the machine's zone formats it.
        EXPECT_EQ(result["value"].get<std::string>().size(), std::string("1970-01-01 00:00").size()) << result;
        EXPECT_FALSE(result.contains("transformError")) << result;
    }
    kordo->signal(SIGTERM);
    EXPECT_EQ(kordo->wait(), 0) << kordo->output();
}

// Runs a WebSocket client that sends `send` and stays `lifeMs`; the tagUpdate
// messages it heard, by subscription id, the last of each.
std::map<std::string, json> lastUpdates(const fs::path& dir, std::uint16_t port, const std::string& bearer,
                                        const json& send, int lifeMs) {
    std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws/tags?protocol=1";
    // An empty bearer connects without a token; otherwise the "Bearer " prefix is cut off.
    if (!bearer.empty()) url += "&token=" + bearer.substr(7);
    const json probe = {{"url", url}, {"send", send}, {"lifeMs", lifeMs}};
    kordo::testsupport::ChildProcess client(dir, {"node", kPeers + "/ws_probe.js", probe.dump()}, {}, "probe");
    client.wait(60s);
    std::map<std::string, json> updates;
    std::istringstream lines(client.output());
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("MSG ", 0) != 0) continue;
        const json message = json::parse(line.substr(4), nullptr, false);
        // A later update overwrites an earlier one with the same id, so the value that stood when
        // the client left is the one kept.
        if (message.is_object() && message.value("type", "") == "tagUpdate") updates[message["id"]] = message;
    }
    return updates;
}

// Resident memory of a process from its VmRSS line, which Linux gives in kB. stol skips the blanks
// before the number and stops at the unit. The result is 0 when there is no such line, for
// instance because the process is gone.
long residentKiB(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Who may bring code along on a subscription: every step type that runs code
// is held to a live designer session, and the others run for anyone.
TEST_F(TransformProcessTest, OnlyADesignerRunsCodeStepsItBringsOnASubscription) {
    if (!fs::exists(kPeers + "/node_modules/ws")) GTEST_SKIP() << "npm test peers are not installed (scripts/setup)";
    const auto kordo = startKordo();
    ASSERT_NE(port_, 0);
    ASSERT_TRUE(kordo->waitForOutput("[ConfigLoader] Compiled node script 'seed' to Python")) << kordo->output();
    // The startup graph leaves 21 in Seed.
    seedOnceTheStartupGraphRan();
    // One step type per row, with what a designer sees for the input 21: 21 + 1000 is 1021,
    // doubled it is 42, times 3 it is 63. runsCode marks the steps that a viewer does not get.
    struct Row {
        const char* id;
        json step;
        bool runsCode;
        json designerSees;
    };
    const Row rows[] = {
        {"script", {{"type", "script"}, {"source", "return value + 1000"}}, true, 1021},
        {"node", {{"type", "node"}, {"graph", kDoubling}}, true, 42},
        {"expression", {{"type", "expression"}, {"expression", "value * 3"}}, false, 63},
        {"map", {{"type", "map"}, {"entries", {{{"from", "21"}, {"to", "mapped"}}}}}, false, "mapped"},
        {"format", {{"type", "format"}, {"pattern", "0.0"}}, false, "21.0"},
    };
    // Every row is a subscription of its own on the same tag, with the row's id, so each result
    // can be looked up by itself.
    json send = json::array();
    for (const auto& row : rows)
        send.push_back({{"type", "subscribe"},
                        {"id", row.id},
                        {"path", "[DEFAULT]Seed"},
                        {"transforms", json::array({row.step})}});
    // Both sessions send the very same subscriptions, one after the other, so any difference in
    // the values comes from the role.
    const auto designer = lastUpdates(dir_, port_, designer_, send, 4000);
    const auto viewer = lastUpdates(dir_, port_, viewer_, send, 4000);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        // at() throws on a missing id, so both entries are asserted first.
        ASSERT_TRUE(designer.count(row.id) && viewer.count(row.id)) << kordo->output();
        EXPECT_EQ(designer.at(row.id)["value"], row.designerSees) << designer.at(row.id);
        // A Viewer's code step is dropped: the value comes as it is.
        EXPECT_EQ(viewer.at(row.id)["value"], row.runsCode ? json(21) : row.designerSees) << viewer.at(row.id);
        // The dropped step is not reported as an error to the viewer.
        EXPECT_FALSE(viewer.at(row.id).contains("transformError")) << viewer.at(row.id);
    }
    kordo->signal(SIGTERM);
    EXPECT_EQ(kordo->wait(), 0) << kordo->output();
}

// A short expression that would multiply its text on every update is refused
// with its reason; the gateway does not build the text.
TEST_F(TransformProcessTest, AnExpressionCannotBuildAHugeTextOnASubscription) {
    if (!fs::exists(kPeers + "/node_modules/ws")) GTEST_SKIP() << "npm test peers are not installed (scripts/setup)";
    const auto kordo = startKordo();
    ASSERT_NE(port_, 0);
    // Taken after startup, so the comparison at the end covers only what the subscriptions cost.
    const long before = residentKiB(kordo->pid());
    // 10,000 x 100 x 100 x 2 characters: two gigabytes if it were built.
    const std::string growing =
        "replace(replace(replace(repeat('a', 10000), 'a', repeat('a', 100)), 'a', repeat('a', 100)), 'a', 'aa')";
    // Each half is 1,000,000 characters and is accepted; only joining them to 2,000,000 is
    // refused. That len would return a mere number does not help, since the limit holds for the
    // text in between.
    const std::string joined = "len(repeat('ab', 500000) + repeat('ab', 500000))";
    const json send = {{{"type", "subscribe"},
                        {"id", "grow"},
                        {"path", "[DEFAULT]Seed"},
                        {"transforms", {{{"type", "expression"}, {"expression", growing}}}}},
                       {{"type", "subscribe"},
                        {"id", "join"},
                        {"path", "[DEFAULT]Seed"},
                        {"transforms", {{{"type", "expression"}, {"expression", joined}}}}}};
    // A viewer is enough here, because expression steps run for anyone who subscribes.
    const auto updates = lastUpdates(dir_, port_, viewer_, send, 4000);
    ASSERT_TRUE(updates.count("grow") && updates.count("join")) << kordo->output();
    EXPECT_EQ(updates.at("grow")["transformError"]["code"], "E_ARGS") << updates.at("grow");
    EXPECT_EQ(updates.at("grow")["transformError"]["message"], "replace result is too long") << updates.at("grow");
    EXPECT_EQ(updates.at("join")["transformError"]["message"], "+ result is too long") << updates.at("join");
    // The figures are in KiB, so the growth allowed is 64 MiB, far below the size of the full
    // text.
    EXPECT_LT(residentKiB(kordo->pid()) - before, 64 * 1024);
    kordo->signal(SIGTERM);
    EXPECT_EQ(kordo->wait(), 0) << kordo->output();
}

// A saved binding's node graph is compiled when the project is read, not on
// every value the channel sends.
TEST_F(TransformProcessTest, ASavedNodeChainIsCompiledOnceNotPerUpdate) {
    if (!fs::exists(kPeers + "/node_modules/ws")) GTEST_SKIP() << "npm test peers are not installed (scripts/setup)";
    // The compile messages counted below are looked for in the log, so it runs at debug level.
    const auto kordo = startKordo({"--log-level", "debug"});
    ASSERT_NE(port_, 0);
    // Counts the compile messages logged so far. Searching on from at + 1 steps past the match
    // just found; without it the loop would never end.
    const auto compiles = [&] {
        const std::string out = kordo->output();
        std::size_t n = 0;
        for (auto at = out.find("[TransformEvaluator] Compiled node graph"); at != std::string::npos;
             at = out.find("[TransformEvaluator] Compiled node graph", at + 1))
            ++n;
        return n;
    };
    // Waits for the startup write, which could otherwise land between the writes below and replace
    // one of their values.
    ASSERT_EQ(seedOnceTheStartupGraphRan().value("value", json()), 21) << kordo->output();
    const std::size_t atStart = compiles();
    // At least one graph, the saved binding's, must have been compiled by now. Otherwise an
    // unchanged count at the end would prove nothing.
    EXPECT_GE(atStart, 1u) << kordo->output();
    const std::string twice = std::string("plant\x1F") + "Main\x1F" + "clock.twice";
    std::string url = "ws://127.0.0.1:" + std::to_string(port_) + "/ws/tags?protocol=1&token=" + designer_.substr(7);
    // The subscription names the saved binding by its key and brings no transforms of its own. The
    // client stays for 30 seconds so that it is still connected during the writes.
    const json probe = {
        {"url", url},
        {"send", {{{"type", "subscribe"}, {"id", "t"}, {"path", "[DEFAULT]Seed"}, {"bindingKey", twice}}}},
        {"lifeMs", 30000}};
    kordo::testsupport::ChildProcess client(dir_, {"node", kPeers + "/ws_probe.js", probe.dump()}, {}, "probe");
    // A first message for id "t" shows that the subscription is active, so the writes that follow
    // reach it.
    ASSERT_TRUE(client.waitForOutput("\"id\":\"t\"", 30s)) << client.output();
    // Writes 101 to 105, each different from the one before, so every write changes the tag.
    for (int v = 1; v <= 5; ++v) {
        const auto reply = kordo::testsupport::httpRequest(
            port_, "POST", "/api/tags/[DEFAULT]Seed",
            {{"Authorization", designer_}, {"Content-Type", "application/json"}}, json{{"value", 100 + v}}.dump());
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 200) << reply->body;
    }
    // Each value reaches the client doubled by the compiled graph.
    EXPECT_TRUE(client.waitForOutput("\"value\":210", 30s)) << client.output();
    EXPECT_EQ(compiles(), atStart) << kordo->output();
    kordo->signal(SIGTERM);
    EXPECT_EQ(kordo->wait(), 0) << kordo->output();
}

}  // namespace
