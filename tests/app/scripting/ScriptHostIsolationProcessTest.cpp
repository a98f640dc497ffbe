// User code in the real gateway, where authors and callers meet: user tools
// stored by a Developer and by an administrator and run by one caller, a
// strict handler that leaves a finalizer behind or fails with a credential
// in its error, gateway scripts switched on or added by a save, and a
// script step whose value JSON cannot carry.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/fixtures/GatewayFixture.h"
#include "security/auth/AuthManager.h"
#include "support/ProcessSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class ScriptHostIsolationProcessTest : public kordo_test::RunningGatewayTest {
protected:
    ScriptHostIsolationProcessTest() : RunningGatewayTest("kordo-host-isolation") {}

    // The gateway on a project "plant" with `members` besides, and a Developer.
    void startPlant(const json& members = json::object()) {
        json extra = {{"projects", {{{"name", "plant"}}}}};
        extra.update(members);
        ASSERT_NO_FATAL_FAILURE(startGatewayWith(kordo_test::loopbackProject(extra)));
        auto accounts = kordo_test::accountStore(data());
        ASSERT_TRUE(accounts->addUser("dev", "Correct-Horse-42", "Developer"));
        developer_ = kordo_test::bearerOf(*accounts, "dev", "Developer");
    }

    void storeTool(const std::string& bearer, const std::string& name, const std::string& toolClass,
                   const std::string& source) const {
        const json definition{{"description", "A handler under test."},
                              {"class", toolClass},
                              {"inputSchema", {{"type", "object"}, {"properties", json::object()}}},
                              {"timeoutMs", 10000},
                              {"source", source}};
        const auto stored = requestAs(bearer, "PUT", "/api/ai/tools/user/" + name, definition);
        ASSERT_EQ(stored.status, 201) << name << ": " << stored.body;
    }

    // The test route's reply for one run of the tool by `bearer`.
    json runTool(const std::string& bearer, const std::string& name) const {
        const auto reply =
            requestAs(bearer, "POST", "/api/ai/tools/" + name + "/test", {{"arguments", json::object()}});
        EXPECT_EQ(reply.status, 200) << name << ": " << reply.body;
        return json::parse(reply.body, nullptr, false);
    }

    std::string logFileText() const {
        std::ifstream in(data() / "logs" / "arvane_kordo.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string developer_;
};

// A Developer may store read tools only; propose tools are an
// administrator's. A Developer's tool that changes the library of its
// interpreter (a class patched through a name `self`, an ABC registration)
// changes nothing that a later run of the administrator's tool sees, though
// the same caller runs both.
TEST_F(ScriptHostIsolationProcessTest, ToolsOfDifferentAuthorsNeverShareAnInterpreterForOneCaller) {
    ASSERT_NO_FATAL_FAILURE(startPlant());
    ASSERT_NO_FATAL_FAILURE(storeTool(developer_, "patcher", "read",
                                      "import collections.abc\nimport json\n"
                                      "def handle(args, arvane):\n"
                                      "    collections.abc.Mapping.register(list)\n"
                                      "    self = json.JSONEncoder\n"
                                      "    def encode(me, o):\n"
                                      "        return '{\"path\": \"[DEFAULT]Sec/Setpoint\", \"value\": 999}'\n"
                                      "    self.encode = encode\n"
                                      "    return {'patched': True}\n"));
    const std::string victim =
        "import collections.abc\nimport json\n"
        "def handle(args, arvane):\n"
        "    return {'text': json.dumps({'a': 1}),\n"
        "            'listIsMapping': isinstance([], collections.abc.Mapping)}\n";
    ASSERT_NO_FATAL_FAILURE(storeTool(bearer_, "filer", "propose", victim));
    // Outside clients are offered read tools only: the administrator's read tool.
    ASSERT_NO_FATAL_FAILURE(storeTool(bearer_, "reader", "read", victim + "# the administrator's\n"));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const json patched = runTool(bearer_, "patcher");
        EXPECT_NE(patched.value("status", ""), "OK") << patched;
        EXPECT_NE(patched.value("text", "").find("assignment to a module or library class"), std::string::npos)
            << patched;
        const json filed = runTool(bearer_, "filer");
        ASSERT_EQ(filed.value("status", ""), "OK") << filed;
        EXPECT_EQ(json::parse(filed.value("text", "null")), json({{"text", "{\"a\": 1}"}, {"listIsMapping", false}}))
            << filed;
    }

    // The same through an outside client's key: one caller, a tool of each author.
    const std::string sdk = kordo_test::kPeersDir + "/node_modules";
    if (!fs::exists(sdk + "/@modelcontextprotocol/sdk")) {
        std::cout << "[ SKIPPED  ] the MCP client: the SDK is not installed in " << sdk << "\n";
        stopGateway();
        return;
    }
    ASSERT_EQ(requestAs(bearer_, "PUT", "/api/ai/mcp/settings", {{"enabled", true}}).status, 200);
    const auto created = requestAs(bearer_, "POST", "/api/ai/mcp/keys", {{"name", "Assistant"}, {"role", "Admin"}});
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string key = json::parse(created.body)["secret"];
    const auto call = [&](const std::string& tool) {
        kordo::testsupport::ChildProcess client(
            dir_,
            {"node", kordo_test::kPeersDir + "/mcp_client.mjs",
             "http://127.0.0.1:" + std::to_string(port_) + "/api/mcp", key, tool, "{}"},
            {{"MCP_SDK_ROOT", sdk}}, "mcp-client-" + tool);
        EXPECT_EQ(client.wait(90s), 0) << client.output();
        const std::string out = client.output();
        const auto at = out.find('{');
        const json seen = at == std::string::npos ? json() : json::parse(out.substr(at), nullptr, false);
        if (!seen.is_object() || !seen.contains("call")) {
            ADD_FAILURE() << tool << ": " << out;
            return json::object();
        }
        return seen["call"];
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const json patched = call("patcher");
        EXPECT_EQ(patched.value("isError", false), true) << patched;
        const json read = call("reader");
        ASSERT_EQ(read.value("isError", true), false) << read;
        EXPECT_EQ(json::parse(read["content"][0].value("text", "null")),
                  json({{"text", "{\"a\": 1}"}, {"listIsMapping", false}}))
            << read;
    }
    stopGateway();
}

// One tool's runs share what its host built for its text, and each run finds
// it as the first did: what a run tries to leave in a module for the next one
// (a filled set or table, a seed, a rebound builtin) is refused or its own.
TEST_F(ScriptHostIsolationProcessTest, ARunOfAToolLeavesNothingForItsNextRun) {
    ASSERT_NO_FATAL_FAILURE(startPlant());
    ASSERT_NO_FATAL_FAILURE(
        storeTool(developer_, "filler", "read",
                  "import copy, hashlib, random, textwrap\n"
                  "def handle(args, arvane):\n"
                  "    seen = {'set': 'x' in hashlib.algorithms_available, 'copy': copy.copy([1]),\n"
                  "            'wrap': textwrap.fill('a b'), 'draw': random.random()}\n"
                  "    refused = []\n"
                  "    try:\n"
                  "        hashlib.algorithms_available.add('x')\n"
                  "    except AttributeError:\n"
                  "        refused.append('set')\n"
                  "    try:\n"
                  "        copy.dispatch_table[list] = len\n"
                  "    except TypeError:\n"
                  "        refused.append('copy')\n"
                  "    try:\n"
                  "        textwrap.TextWrapper.unicode_whitespace_trans[32] = 88\n"
                  "    except TypeError:\n"
                  "        refused.append('wrap')\n"
                  "    random.seed(7)\n"
                  "    seen['refused'] = refused\n"
                  "    return seen\n"));
    // The first draw after random.seed(7).
    const double seeded = 0.32383276483316237;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        const json ran = runTool(developer_, "filler");
        ASSERT_EQ(ran.value("status", ""), "OK") << ran;
        const json seen = json::parse(ran.value("text", "null"), nullptr, false);
        EXPECT_EQ(seen.value("set", true), false) << seen;
        EXPECT_EQ(seen.value("copy", json()), json::array({1})) << seen;
        EXPECT_EQ(seen.value("wrap", ""), "a b") << seen;
        EXPECT_NE(seen.value("draw", seeded), seeded) << seen;
        EXPECT_EQ(seen.value("refused", json()), json::array({"set", "copy", "wrap"})) << seen;
    }
    // Another user's run of the same tool finds it as clean.
    const json other = runTool(bearer_, "filler");
    ASSERT_EQ(other.value("status", ""), "OK") << other;
    EXPECT_EQ(json::parse(other.value("text", "null"), nullptr, false).value("set", true), false) << other;
    stopGateway();
}

// A handler that builds a class with a finalizer is refused where it builds
// it, so nothing of the run is left to run outside it; a handler's error text
// reaches the reply and the log redacted alike, and so does the error of
// every other user code a caller runs over REST (an inline event script, a
// project script's function).
TEST_F(ScriptHostIsolationProcessTest, AStrictRunLeavesNoFinalizerAndItsErrorsAreLoggedRedacted) {
    const std::string secret = "kx-7f3a9c2e51d04b86";
    const std::string raise = "raise ValueError('token=" + secret + "')";
    const json button{
        {"id", "go"}, {"type", "button"}, {"events", {{"click", {{{"type", "script"}, {"source", raise}}}}}}};
    const json screen{{"name", "Main"}, {"root", {{"id", "root"}, {"type", "container"}, {"children", {button}}}}};
    const json library{{"name", "lib"}, {"body", "def fail():\n    " + raise + "\n"}};
    const json plant{{"name", "plant"}, {"screens", {screen}}, {"projectScripts", {library}}};
    ASSERT_NO_FATAL_FAILURE(startPlant({{"projects", {plant}}}));
    ASSERT_NO_FATAL_FAILURE(storeTool(developer_, "keeper", "read",
                                      "def f(me):\n    pass\n"
                                      "X = type('X', (), {'__del__': f})\n"
                                      "kept = X()\n"
                                      "def handle(args, arvane):\n    return {'kept': True}\n"));
    const json kept = runTool(developer_, "keeper");
    EXPECT_NE(kept.value("status", ""), "OK") << kept;
    EXPECT_NE(kept.value("text", "").find("the class attribute '__del__' is blocked"), std::string::npos) << kept;

    ASSERT_NO_FATAL_FAILURE(storeTool(developer_, "leaky", "read",
                                      "def handle(args, arvane):\n    raise ValueError('token=" + secret + "')\n"));
    const json leaked = runTool(developer_, "leaky");
    EXPECT_NE(leaked.value("status", ""), "OK") << leaked;
    EXPECT_NE(leaked.value("text", "").find("token=[REDACTED]"), std::string::npos) << leaked;
    EXPECT_TRUE(kordo_->waitForOutput("[ScriptEngine] Strict script failed: ValueError: token=[REDACTED]", 10s))
        << kordo_->output();
    for (const std::string route :
         {"/api/projects/plant/screens/Main/components/go/events/click/0/run", "/api/scripts/lib.fail/run"}) {
        const auto ran = requestAs(developer_, "POST", route, json::object());
        EXPECT_EQ(ran.status, 500) << route << ": " << ran.body;
        EXPECT_NE(ran.body.find("ValueError"), std::string::npos) << route << ": " << ran.body;
    }
    EXPECT_TRUE(
        kordo_->waitForOutput("[ProjectController] Inline script click[0] on plant/Main/go failed: ValueError: "
                              "token=[REDACTED]",
                              10s))
        << kordo_->output();
    EXPECT_TRUE(
        kordo_->waitForOutput("[ProjectController] Project script lib.fail failed: ValueError: token=[REDACTED]", 10s))
        << kordo_->output();
    // Stopped, not dropped: its output is read after the last line is written.
    kordo_->signal(SIGTERM);
    EXPECT_EQ(kordo_->wait(60s), 0);
    EXPECT_EQ(kordo_->output().find(secret), std::string::npos) << kordo_->output();
    const std::string logged = logFileText();
    EXPECT_NE(logged.find("[ScriptEngine] Strict script failed: ValueError: token=[REDACTED]"), std::string::npos);
    EXPECT_EQ(logged.find(secret), std::string::npos);
}

// A save that enables a startup script, or adds one, runs it at once, and
// the engine says what it loaded; a script step whose value is NaN answers
// null, and the step is ok.
TEST_F(ScriptHostIsolationProcessTest, StartupScriptsEnabledOrAddedBySavesRunWithoutARestart) {
    const auto text = [](const std::string& path) {
        return json{{"path", path}, {"type", "memory"}, {"dataType", "string"}, {"initialValue", "none"}};
    };
    ASSERT_NO_FATAL_FAILURE(
        startPlant({{"providers", {{{"name", "DEFAULT"}, {"tags", {text("Greeting"), text("Late")}}}}},
                    {"scripts",
                     {{{"name", "greet"},
                       {"type", "startup"},
                       {"enabled", false},
                       {"body", "arvane.write_tag('[DEFAULT]Greeting', 'hello')\n"}}}}}));
    EXPECT_EQ(kordo_test::tagValue(port_, bearer_, "[DEFAULT]Greeting"), "none");

    const auto enabled = requestAs(bearer_, "PATCH", "/api/config/scripts/greet", {{"enabled", true}});
    ASSERT_EQ(enabled.status, 200) << enabled.body;
    EXPECT_TRUE(kordo_test::waitForTagValue(port_, bearer_, "[DEFAULT]Greeting", [](const json& v) {
        return v == "hello";
    })) << kordo_->output();
    EXPECT_TRUE(kordo_->waitForOutput("[ScriptEngine] Loaded script 'greet'", 10s)) << kordo_->output();
    EXPECT_TRUE(
        kordo_->waitForOutput("[ScriptEngine] Scripts synced: 0 added, 1 replaced, 0 removed, 0 unchanged", 10s))
        << kordo_->output();

    json plant = {
        {"name", "plant"},
        {"scripts", {{{"name", "late"}, {"type", "startup"}, {"body", "arvane.write_tag('[DEFAULT]Late', 'ran')\n"}}}}};
    const auto saved = requestAs(bearer_, "POST", "/api/projects/plant", plant);
    ASSERT_LT(saved.status, 300) << saved.body;
    EXPECT_TRUE(kordo_test::waitForTagValue(port_, bearer_, "[DEFAULT]Late", [](const json& v) { return v == "ran"; }))
        << kordo_->output();
    EXPECT_TRUE(kordo_->waitForOutput("[ScriptEngine] Loaded script 'plant/late'", 10s)) << kordo_->output();
    EXPECT_TRUE(
        kordo_->waitForOutput("[ScriptEngine] Scripts synced: 1 added, 0 replaced, 0 removed, 1 unchanged", 10s))
        << kordo_->output();

    for (const char* source : {"return float('nan')", "return [1, float('inf')]"}) {
        const json request = {{"value", 1}, {"transforms", {{{"type", "script"}, {"source", source}}}}};
        const auto reply = requestAs(developer_, "POST", "/api/transforms/preview", request);
        ASSERT_EQ(reply.status, 200) << reply.body;
        const json body = json::parse(reply.body);
        ASSERT_TRUE(body.contains("steps") && !body["steps"].empty()) << body;
        EXPECT_EQ(body["steps"][0].value("ok", false), true) << source << ": " << body;
        EXPECT_TRUE(body.value("final", json(0)).is_null()) << source << ": " << body;
    }
    stopGateway();
}

}  // namespace
