// User tools over the real parts: the project document through a real
// configuration service and store on disk, handlers checked and run by the
// real script engine in script host processes, and calls through the real
// tool registry. The built-in tools that handlers reach through their facade
// stand in for the gateway's read tools.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ai/AiWorkPool.h"
#include "ai/ToolRegistry.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "core/tags/TagManager.h"
#include "mcp/UserToolRun.h"
#include "mcp/UserToolService.h"
#include "mcp/UserToolsCheck.h"
#include "scripting/ScriptEngine.h"
#include "support/TagManagerSupport.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace arvane::mcp {
namespace {

using nlohmann::json;
using security::auth::Capability;
using namespace std::chrono_literals;

// The extra members are copied last, so they win over the fixed ones. That lets a test replace the
// class or even the name, as the refusal with the numeric name 5 does.
json userTool(const std::string& name, const std::string& source, json extra = json::object()) {
    json t{{"name", name}, {"description", "A test tool."}, {"class", "read"}, {"source", source}};
    for (const auto& [k, v] : extra.items()) t[k] = v;
    return t;
}

// A handler that compiles and defines handle, for the tests in which it does not matter what the
// handler does.
const std::string kEcho = "def handle(args, arvane):\n    return {'echo': args}\n";

json documentWith(json projects) {
    return json{{"schemaVersion", 5}, {"kordo", {{"port", 8080}}}, {"projects", std::move(projects)}};
}

ai::Principal designer() {
    ai::Principal p;
    p.name = "dana";
    p.role = "Designer";
    return p;
}

// Holds the parts in the order in which they depend on each other. Members are destroyed in
// reverse, so the service goes before the engine, the engine before the tag manager it points to,
// and the directory with the files on disk last. The gates and the service's callbacks capture
// this fixture, which therefore has to outlive the registry and the service.
class UserToolServiceTest : public ::testing::Test {
protected:
    kordo::testsupport::TempDir dir{"usertools"};
    std::filesystem::path projectPath = dir / "arvane_project.json";
    core::ConfigStore store;
    std::unique_ptr<core::ConfigService> config;
    std::atomic<bool> restricted{true};
    ai::ToolRegistry registry{
        ai::ToolGates{[](const ai::Principal& p, Capability c) {
                          // Grants a Designer two capabilities and refuses everything else, so a
                          // principal with another role, or none, cannot call the tools registered
                          // below.
                          return p.role == "Designer" && (c == Capability::RuntimeAccess || c == Capability::AiUse);
                      },
                      [this] { return restricted.load(); }},
        {},
        std::make_shared<ai::AiWorkPool>(ai::AiWorkPool::Options{})};
    std::unique_ptr<core::TagManager> tags;
    std::unique_ptr<scripting::ScriptEngine> engine;
    std::unique_ptr<UserToolService> service;
    std::atomic<int> readTagsCalls{0};

    // Builds the parts but leaves the engine stopped and the service without it, because one test
    // needs to see what happens before the engine runs. The other tests call startEngine first.
    void SetUp() override {
        ai::ToolEntry readTags;
        readTags.name = "read_tags";
        readTags.capabilities = {Capability::RuntimeAccess};
        readTags.inputSchema = json::parse(R"({"type":"object","properties":{"paths":{"type":"array"}}})");
        // Answers with its own input and the caller's name instead of real tag values, so a test
        // can check both what a handler passed through the facade and whose rights it ran with.
        readTags.handler = [this](const json& args, ai::ToolContext& context) {
            ++readTagsCalls;
            return ai::ToolResult{true, json{{"paths", args.value("paths", json::array())}, {"as", context.principal.name}},
                                  {}, {}};
        };
        registry.add(readTags);
        // Copies the entry for its capabilities, then replaces the name, schema and handler. For
        // the tests on this fixture it is the name that counts: a user tool called list_tags
        // collides with a built-in one.
        ai::ToolEntry listTags = readTags;
        listTags.name = "list_tags";
        listTags.inputSchema = json::parse(R"({"type":"object","properties":{"size":{"type":"integer"}}})");
        listTags.handler = [](const json& args, ai::ToolContext&) {
            return ai::ToolResult{true, json{{"blob", std::string(args.value("size", 0), 'x')}}, {}, {}};
        };
        registry.add(listTags);

        // The file has to be on disk before the configuration service is created on its path.
        store.save(projectPath, documentWith(json::array({{{"name", "plant"}}})));
        config = std::make_unique<core::ConfigService>(store, projectPath);

        tags = kordo::tagsupport::makeTagManager(dir);
        engine = std::make_unique<scripting::ScriptEngine>(tags.get(), dir.path());
        scripting::ScriptHostOptions hosts;
        // The path of the host program comes from the build. The hosts are set before the engine
        // is started.
        hosts.executable = KORDO_SCRIPT_HOST;
        hosts.size = 2;
        engine->setScriptHosts(hosts);
        service = makeService();
    }
    // The service holds a plain pointer to the engine and may have a worker running, so it goes
    // first; stopping the engine comes after. One test has already reset the service by itself,
    // which is harmless here, and the engine is tested because a setup that failed early may not
    // have created it.
    void TearDown() override {
        service.reset();
        if (engine) engine->stop();
    }

    // Connects a service to the project through three functions: one that reads the current
    // document, one that edits and saves it, and one that returns the store's write generation.
    // The service itself gets neither the configuration service nor the store.
    std::unique_ptr<UserToolService> makeService() {
        auto s = std::make_unique<UserToolService>(registry);
        s->setProjectAccess(
            [this] { return config->document(); },
            [this](const std::function<bool(json&)>& edit, std::string* error) {
                // A save that fails leaves config->update as an exception, while the edit function
                // reports failure as false plus a text. This turns one into the other, and the
                // text is what a user sees as the message of a SAVE_FAILED outcome. The error
                // pointer may be null.
                try {
                    return config->update(edit);
                } catch (const std::exception& e) {
                    if (error != nullptr) *error = e.what();
                    return false;
                }
            },
            [this] { return static_cast<std::int64_t>(store.writeGeneration()); });
        return s;
    }

    // The engine is running before the service sees it, so the first load can check handlers at
    // once. A failed ASSERT leaves just this helper, not the test that called it; the service then
    // stays without an engine.
    void startEngine() {
        ASSERT_TRUE(engine->start());
        service->setScriptEngine(engine.get());
    }

    // Writes to the document behind the service's back, like a save made elsewhere. The service is
    // not told; it picks the change up at the next list() or through its worker.
    void saveProjects(json projects) {
        config->update([&](json& doc) {
            doc["projects"] = projects;
            return true;
        });
    }

    std::map<std::string, UserToolDefinition> byName() {
        std::map<std::string, UserToolDefinition> out;
        for (auto& d : service->list()) out.emplace(d.name, d);
        return out;
    }

    // The names that callers can actually reach, as opposed to list(), which also returns refused
    // and switched-off definitions. Built-in tools are left out.
    std::set<std::string> registeredUserTools() const {
        std::set<std::string> names;
        for (const auto& t : registry.list())
            if (t->isUserTool) names.insert(t->name);
        return names;
    }

    // Goes through the registry like a real caller, so the gates and the tool's input schema apply
    // before a handler runs.
    ai::ToolCallOutcome call(const std::string& name, const json& args = json::object(),
                             const ai::Principal& who = designer()) {
        return registry.call(who, name, args);
    }
};

// Eight definitions spread over two projects, plus a third project without tools, come back in
// document order, so the indices 0 to 7 below follow the order in which they are written. A bad
// definition is kept in the list with its reason instead of being dropped, so it can still be
// found and repaired.
TEST_F(UserToolServiceTest, LoadsEveryStoredDefinitionWithItsVerdictAndOffersTheUsableOnes) {
    startEngine();
    saveProjects(
        json::array({{{"name", "plant"},
                      {"mcpTools",
                       {userTool("echo", kEcho),
                        userTool("quiet", kEcho, {{"enabled", false}}),
                        {{"description", "no name"}},
                        userTool("broken", "def handle(args, arvane):\n    return (\n"),
                        userTool("nohandler", "def run(args, arvane):\n    return 1\n"),
                        userTool("handlers", "def handlers(args, arvane):\n    return 1\n")}}},
                     {{"name", "other"}, {"mcpTools", {userTool("echo", kEcho), userTool("list_tags", kEcho)}}},
                     {{"name", "plain"}}}));
    // The worker is not started in this test, so it is this call that reads the document, checks
    // the handlers and updates the registry.
    const auto tools = service->list();
    ASSERT_EQ(tools.size(), 8u);
    const auto verdict = [&](std::size_t i) { return tools[i].valid ? std::string("ok") : tools[i].problem; };
    EXPECT_EQ(verdict(0), "ok");
    EXPECT_EQ(tools[0].project, "plant");
    // Valid but switched off: listed without a problem, not offered.
    EXPECT_EQ(verdict(1), "ok");
    EXPECT_FALSE(tools[1].enabled);
    // A definition without a usable name still needs one to be listed under, so it is named after
    // its position, 2 counted from zero.
    EXPECT_EQ(tools[2].name, "tool-2");
    EXPECT_EQ(verdict(2), "mcpTool: name: a string is required; mcpTool: class: \"read\" or \"propose\" is required; "
                          "mcpTool: source: the Python handler (def handle(args, arvane):) is required");
    // The parser does not compile Python, so a syntax error comes from the engine's check. Its
    // text begins with "handler:" instead of the parser's "mcpTool:".
    EXPECT_TRUE(verdict(3).starts_with("handler: SyntaxError")) << verdict(3);
    EXPECT_EQ(verdict(4), "handler: it must define def handle(args, arvane):");
    // Only the text is looked for.
    EXPECT_EQ(verdict(5), "ok");
    // Names must be unique across projects, not just within one. The first definition in document
    // order keeps the name, so the echo in plant works and this one is refused.
    EXPECT_EQ(tools[6].project, "other");
    EXPECT_EQ(verdict(6), "another tool already has the name 'echo'; this one is ignored");
    EXPECT_EQ(verdict(7), "mcpTool: name: 'list_tags' is a built-in tool; choose another name");
    // What is offered is what is valid and also enabled: quiet passed its checks but is missing
    // here, and the echo is the one from plant.
    EXPECT_EQ(registeredUserTools(), (std::set<std::string>{"echo", "handlers"}));

    const json described = service->describe(tools[0]);
    // A propose tool sees two facade methods more than a read tool, 9 against 7. The copy below
    // changes nothing but the class, so the difference comes from that.
    EXPECT_EQ(described["facadeMethods"].size(), 7u);
    EXPECT_EQ(described["project"], "plant");
    EXPECT_EQ(described["valid"], true);
    UserToolDefinition propose = tools[0];
    propose.toolClass = ai::ToolClass::propose;
    EXPECT_EQ(service->describe(propose)["facadeMethods"].size(), 9u);

    // A document without tools takes them all out of the registry.
    saveProjects(json::array({{{"name", "plant"}}}));
    // list() has to come first, because it is the call that notices the new document and empties
    // the registry.
    EXPECT_TRUE(service->list().empty());
    EXPECT_TRUE(registeredUserTools().empty());
}

// Follows definitions through put and remove: refusals that must leave the document alone, a new
// tool, a replacement, a removal, and finally a document with no project to write to.
TEST_F(UserToolServiceTest, StoresAndRemovesDefinitionsInTheProjectDocument) {
    startEngine();
    saveProjects(json::array({{{"name", "plant"}}, {{"name", "other"}, {"mcpTools", {userTool("kept", kEcho)}}}}));

    struct Refusal {
        const char* what;
        std::string name;
        json body;
        services::Outcome outcome;
        std::string message;
    };
    // The cases also fix the order of the checks. The hyphenated name comes with an empty body
    // that would fail as a definition too, yet the answer is about the name in the path. After
    // that the body must be an object, its name must match the path, and then the definition
    // itself is judged.
    const std::vector<Refusal> refusals = {
        {"an upper-case path name", "Echo", userTool("Echo", kEcho), services::Outcome::Invalid,
         "The tool name must be 1-48 characters of a-z, 0-9 and '_', starting with a letter."},
        {"a hyphen", "e-cho", json::object(), services::Outcome::Invalid,
         "The tool name must be 1-48 characters of a-z, 0-9 and '_', starting with a letter."},
        {"a body that is not an object", "echo", json::array(), services::Outcome::Invalid,
         "Body must be a JSON object."},
        {"a numeric name", "echo", userTool("echo", kEcho, {{"name", 5}}), services::Outcome::Invalid,
         "The name in the body must match the name in the URL."},
        {"another name", "echo", userTool("kept", kEcho), services::Outcome::Invalid,
         "The name in the body must match the name in the URL."},
        {"an invalid definition", "echo", userTool("echo", kEcho, {{"class", "act"}}), services::Outcome::Invalid,
         "The definition is not valid."},
    };
    // A copy of the document, not the shared pointer, taken before the refusals and compared after
    // the last of them, including the handler that does not compile.
    const auto before = *config->document();
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.what);
        const UserToolOutcome outcome = service->put(r.name, r.body);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.outcome, r.outcome);
        EXPECT_EQ(outcome.error, "BAD_REQUEST");
        EXPECT_EQ(outcome.message, r.message);
    }
    // The message stays general, while the list of problems carries the parser's exact texts for
    // the person editing.
    EXPECT_EQ(service->put("echo", userTool("echo", kEcho, {{"class", "act"}})).problems,
              std::vector<std::string>{
                  "mcpTool: class: \"act\" is not allowed; a user tool may read or propose, never act (D7)"});
    // A handler that does not compile: one problem, the engine's text.
    const auto broken = service->put("echo", userTool("echo", "def handle(args, arvane):\n    return (\n"));
    ASSERT_EQ(broken.problems.size(), 1u);
    EXPECT_TRUE(broken.problems[0].starts_with("handler: SyntaxError")) << broken.problems[0];
    EXPECT_EQ(*config->document(), before);

    // A new tool goes into the first project, with every member written out.
    json minimal{{"description", "Echoes."}, {"class", "read"}, {"source", kEcho}};
    // The body has no name of its own, which is allowed: the name from the path is used and
    // stored.
    const UserToolOutcome stored = service->put("echo", minimal);
    ASSERT_TRUE(stored.ok) << stored.message;
    EXPECT_EQ(stored.tool.name, "echo");
    EXPECT_TRUE(stored.tool.valid);
    const json& first = (*config->document())["projects"][0]["mcpTools"];
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], json({{"name", "echo"},
                              {"description", "Echoes."},
                              {"class", "read"},
                              {"enabled", true},
                              {"inputSchema", {{"type", "object"}, {"properties", json::object()}}},
                              {"timeoutMs", 5000},
                              {"maxResultBytes", 65536},
                              {"source", kEcho}}));
    // put updates the registry before it returns, so no list() is needed in between.
    EXPECT_TRUE(registeredUserTools().contains("echo"));

    // A stored tool is replaced where it lives.
    ASSERT_TRUE(service->put("kept", userTool("kept", kEcho, {{"description", "Changed."}})).ok);
    const json doc = *config->document();
    // kept lives in the second project and must stay there. Had the replacement been treated as a
    // new tool, it would have landed in the first project next to echo, and the count below would
    // be 2.
    EXPECT_EQ(doc["projects"][1]["mcpTools"][0]["description"], "Changed.");
    EXPECT_EQ(doc["projects"][0]["mcpTools"].size(), 1u);

    // Removing an unknown name is an error and not a silent success, so a mistyped name is
    // noticed.
    const UserToolOutcome missing = service->remove("nothing");
    EXPECT_EQ(missing.outcome, services::Outcome::NotFound);
    EXPECT_EQ(missing.error, "NOT_FOUND");
    EXPECT_EQ(missing.message, "No tool with that name.");
    const UserToolOutcome removed = service->remove("kept");
    EXPECT_TRUE(removed.ok);
    EXPECT_TRUE((*config->document())["projects"][1]["mcpTools"].empty());
    EXPECT_FALSE(service->find("kept").has_value());
    EXPECT_FALSE(registeredUserTools().contains("kept"));

    // No project to keep a tool in.
    saveProjects(json::array());
    const UserToolOutcome noProject = service->put("echo2", userTool("echo2", kEcho));
    // The definition itself is fine; the state of the document stands in the way. That is why the
    // answer is Conflict and not Invalid.
    EXPECT_EQ(noProject.outcome, services::Outcome::Conflict);
    EXPECT_EQ(noProject.error, "NO_PROJECT");
    EXPECT_EQ(noProject.message, "There is no project to keep the tool in. Create a project first.");
}

// Covers both directions of trouble with the project: a write that is refused, after which the
// loaded tools must still match what is stored, and a read that fails, after which the tools
// loaded earlier stay in use.
TEST_F(UserToolServiceTest, AFailedSaveIsReportedAndTheToolStaysListed) {
    startEngine();
    saveProjects(json::array({{{"name", "plant"}, {"mcpTools", {userTool("echo", kEcho)}}}}));
    // Loads the tools into the registry, so that the checks after the failed removal have
    // something to lose.
    service->list();
    ASSERT_TRUE(registeredUserTools().contains("echo"));
    // A save check that returns a text makes the store refuse the save with that text. It travels
    // as an exception through the configuration service and the edit function in makeService into
    // the outcome's message. The returned handle is what removes the check again.
    const auto refuse = store.addSaveCheck([](const std::filesystem::path&, const json&) -> std::optional<std::string> {
        return "the disk is full";
    });
    const UserToolOutcome removed = service->remove("echo");
    EXPECT_FALSE(removed.ok);
    EXPECT_EQ(removed.outcome, services::Outcome::Failed);
    EXPECT_EQ(removed.error, "SAVE_FAILED");
    EXPECT_EQ(removed.message, "the disk is full");
    const UserToolOutcome put = service->put("other", userTool("other", kEcho));
    EXPECT_EQ(put.outcome, services::Outcome::Failed);
    EXPECT_EQ(put.message, "the disk is full");
    store.removeSaveCheck(refuse);
    // The removal was not saved, so echo must be found and offered as before. Taking it out of the
    // registry before the save succeeded would break this.
    EXPECT_TRUE(service->find("echo").has_value());
    EXPECT_TRUE(registeredUserTools().contains("echo"));

    // A project that cannot be read keeps what was loaded and says why.
    service->setProjectAccess([]() -> std::shared_ptr<const json> { throw std::runtime_error("Cannot open config file: gone"); },
                              {}, [] { return std::int64_t{99}; });
    // The reader now throws. reload keeps the exception to itself and leaves its text in
    // readError().
    service->reload(false);
    EXPECT_EQ(service->readError(), "Cannot open config file: gone");
    EXPECT_TRUE(service->find("echo").has_value());
    // The access set above has an empty edit function, so nothing can be written at all. That is
    // reported as Unavailable, apart from the Failed of a save that was tried and refused.
    EXPECT_EQ(service->remove("echo").outcome, services::Outcome::Unavailable);
}

// 40 tools in one project and 30 in the next make 70. The limit counts across projects in document
// order, so indices 0 to 63 are usable and 64 to 69, which are b24 to b29, are listed but ignored.
TEST_F(UserToolServiceTest, SixtyFourToolsAreTheMostAndANewOneIsRefusedRatherThanDisplacingOne) {
    startEngine();
    json first = json::array();
    json second = json::array();
    for (int i = 0; i < 40; ++i) first.push_back(userTool("a" + std::to_string(i), kEcho));
    for (int i = 0; i < 30; ++i) second.push_back(userTool("b" + std::to_string(i), kEcho));
    saveProjects(json::array({{{"name", "one"}, {"mcpTools", first}}, {{"name", "two"}, {"mcpTools", second}}}));
    const auto tools = service->list();
    ASSERT_EQ(tools.size(), 70u);
    for (std::size_t i = 0; i < tools.size(); ++i) {
        EXPECT_EQ(tools[i].valid, i < 64) << i;
        if (i >= 64) {
            EXPECT_EQ(tools[i].problem, "more than 64 user tools; this one is ignored");
        }
    }
    EXPECT_EQ(registeredUserTools().size(), 64u);

    // With 64 or more stored, a new tool is refused; replacing one still works.
    const auto stored = *config->document();
    // A new tool in the first project would come before those of the second and push one of them
    // over the limit, so it is refused before anything is written.
    const UserToolOutcome more = service->put("extra", userTool("extra", kEcho));
    EXPECT_EQ(more.outcome, services::Outcome::Conflict);
    EXPECT_EQ(more.error, "TOO_MANY_TOOLS");
    EXPECT_EQ(*config->document(), stored);
    // b3 is number 43 in the list, so replacing it does not change the count, and the limit does
    // not apply. The tools past the limit stay ignored, as b29 shows.
    EXPECT_TRUE(service->put("b3", userTool("b3", kEcho, {{"description", "Replaced."}})).ok);
    EXPECT_EQ(service->find("b29")->problem, "more than 64 user tools; this one is ignored");
}

// Separates "the handler is bad" from "the handler could not be checked". The second kind must not
// be kept as a verdict, or a tool loaded before the engine came up would stay refused although its
// definition is fine.
TEST_F(UserToolServiceTest, ChecksThatCouldNotRunAreRepeatedNotRemembered) {
    saveProjects(json::array({{{"name", "plant"}, {"mcpTools", {userTool("echo", kEcho)}}}}));
    // No engine yet.
    EXPECT_EQ(service->list()[0].problem, "the script engine is not running, so the handler could not be checked");
    // An engine that is not running yet answers, but that is no verdict on the handler.
    service->setScriptEngine(engine.get());
    EXPECT_EQ(service->list()[0].problem, "the handler could not be checked: script engine not running");
    // A tool whose handler has not been checked is not offered, even though nothing is known to be
    // wrong with it.
    EXPECT_TRUE(registeredUserTools().empty());
    ASSERT_TRUE(engine->start());
    service->start();
    // The document has not changed since the last load, so the worker has to repeat the check on
    // its own. The condition looks at the registry and avoids list(), which would load the tools
    // itself and hide a worker that does nothing.
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return registeredUserTools().contains("echo"); }, 20s));
    EXPECT_TRUE(service->find("echo")->valid);
    // A save made elsewhere reaches the registry through the worker alone.
    saveProjects(
        json::array({{{"name", "plant"}, {"mcpTools", {userTool("echo", kEcho), userTool("second", kEcho)}}}}));
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return registeredUserTools().contains("second"); }, 5s));
    // The worker is already running here and is stopped twice after that: repeated calls must be
    // harmless, as the fixture's teardown still destroys the service afterwards.
    service->start();
    service->stop();
    service->stop();
}

// Calls real handlers and checks how each way of ending is reported: a returned value, a value
// that is no JSON, a result that is too large, an exception, a timeout and calls back through the
// facade.
TEST_F(UserToolServiceTest, HandlersRunInTheSandboxAndTheirOutcomesBecomeToolResults) {
    startEngine();
    // Puts a body under the handler's first line. The indentation is added for the first line of
    // the body alone, so a longer body brings its own, as escape does before its return.
    const auto source = [](const std::string& body) { return "def handle(args, arvane):\n    " + body + "\n"; };
    saveProjects(json::array(
        {{{"name", "plant"},
          {"mcpTools",
           {userTool("as_dict", source("return {'n': args['n'] * 2}"),
                     {{"inputSchema",
                       json::parse(R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]})")},
                      {"timeoutMs", 10000}}),
            userTool("as_list", source("return [1, 2]")), userTool("as_none", source("return None")),
            userTool("as_text", source("return 'hi'")), userTool("not_a_number", source("return float('nan')")),
            // Python writes {"s": "xx…"}: 9 bytes around the text.
            userTool("exact", source("return {'s': 'x' * (args['size'] - 9)}"),
                     {{"maxResultBytes", 64},
                      {"inputSchema", json::parse(R"({"type":"object","properties":{"size":{"type":"integer"}}})")}}),
            userTool("raises", source("raise ValueError('password=hunter2 went wrong')")),
            userTool("long_error", source("raise ValueError('oh no ' * 100)")),
            userTool("runaway", source("return sum(range(3 * 10**9))"), {{"timeoutMs", 300}}),
            userTool("escape", source("import os\n    return os.getpid()")),
            userTool("reads", source("return arvane.read_tags(paths=['[DEFAULT]Level'])")),
            userTool("no_write", source("return arvane.propose_tag_write(path='x', value=1)")),
            userTool("greedy",
                     "def handle(args, arvane):\n    n = 0\n    try:\n        for i in range(60):\n"
                     "            arvane.read_tags(paths=[])\n            n += 1\n"
                     "    except RuntimeError as e:\n        return {'done': n, 'error': str(e)}\n"
                     "    return {'done': n}\n")}}}}));
    service->list();
    // All 13 are offered, even those that fail when called: loading a tool compiles its handler
    // but does not run it.
    ASSERT_EQ(registeredUserTools().size(), 13u);

    // code is the registry's verdict on the call, and error is the tool's own, finer code, which
    // is compared when the call fails.
    struct Case {
        const char* name;
        json args;
        ai::ToolOutcome code;
        std::string error;  // the tool's own code on a tool error
        json result;        // on success
        std::string message;  // start of the message on a tool error
    };
    // A dictionary is returned as it is; a list, None or a text is wrapped under "result", so a
    // caller gets an object each time. For exact, size 64 means 55 x's plus 9 bytes, right at the
    // limit of 64, and 65 is one too many. greedy tries 60 calls: 50 succeed, the next raises a
    // RuntimeError, which the handler catches and returns with its count.
    const std::vector<Case> cases = {
        {"as_dict", {{"n", 21}}, ai::ToolOutcome::OK, "", {{"n", 42}}, ""},
        {"as_list", {}, ai::ToolOutcome::OK, "", {{"result", {1, 2}}}, ""},
        {"as_none", {}, ai::ToolOutcome::OK, "", {{"result", nullptr}}, ""},
        {"as_text", {}, ai::ToolOutcome::OK, "", {{"result", "hi"}}, ""},
        {"not_a_number", {}, ai::ToolOutcome::TOOL_ERROR, "BAD_RESULT", nullptr,
         "The handler's result is not valid JSON (NaN or Infinity?)."},
        {"exact", {{"size", 64}}, ai::ToolOutcome::OK, "", {{"s", std::string(55, 'x')}}, ""},
        {"exact", {{"size", 65}}, ai::ToolOutcome::TOOL_ERROR, "RESULT_TOO_LARGE", nullptr,
         "The handler's result exceeded 64 bytes."},
        {"raises", {}, ai::ToolOutcome::TOOL_ERROR, "HANDLER_ERROR", nullptr, "ValueError: password=[REDACTED]"},
        {"runaway", {}, ai::ToolOutcome::TOOL_ERROR, "TIMEOUT", nullptr, "Timeout: script exceeded 300 ms"},
        {"escape", {}, ai::ToolOutcome::TOOL_ERROR, "HANDLER_ERROR", nullptr, "ImportError: import of 'os'"},
        {"reads", {}, ai::ToolOutcome::OK, "", {{"paths", {"[DEFAULT]Level"}}, {"as", "dana"}}, ""},
        {"no_write", {}, ai::ToolOutcome::TOOL_ERROR, "HANDLER_ERROR", nullptr, "AttributeError"},
        {"greedy", {}, ai::ToolOutcome::OK, "",
         {{"done", 50}, {"error", "a handler may make at most 50 facade calls"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ai::ToolCallOutcome outcome = call(c.name, c.args);
        EXPECT_EQ(outcome.code, c.code) << outcome.errorCode << ": " << outcome.message;
        if (c.code == ai::ToolOutcome::OK) {
            EXPECT_EQ(outcome.result, c.result);
        } else {
            EXPECT_EQ(outcome.errorCode, c.error);
            // Just the start is compared, because what follows is worded by Python or the engine.
            // For raises, this start also shows that the password does not reach the caller.
            EXPECT_TRUE(outcome.message.starts_with(c.message)) << outcome.message;
        }
    }
    const ai::ToolCallOutcome longError = call("long_error");
    // "ValueError: " and 100 times "oh no " make 612 bytes. The message keeps 500 of them and adds
    // three dots, hence 503.
    EXPECT_EQ(longError.message.size(), 503u);
    EXPECT_TRUE(longError.message.ends_with("...")) << longError.message;

    // Gone, the service leaves its registered tools harmless.
    service.reset();
    // The entry is still in the registry and can be called, but its handler finds the service gone
    // and answers with an error instead of touching it.
    const ai::ToolCallOutcome orphan = call("as_text");
    EXPECT_EQ(orphan.errorCode, "UNAVAILABLE");
    EXPECT_EQ(orphan.message, "The script engine is not running.");
}

// Drives the facade function directly with a hand-made run state, without an engine or a service,
// so that the limits of a single run can be reached to the byte.
TEST(UserToolFacade, BoundsWhatOneRunMayAskOfTheBuiltInTools) {
    // The gate allows everything, so the refusals below come from the facade or from a tool that
    // is not registered.
    ai::ToolRegistry registry{ai::ToolGates{[](const ai::Principal&, Capability) { return true; }, {}},
                              {},
                              std::make_shared<ai::AiWorkPool>(ai::AiWorkPool::Options{})};
    ai::ToolEntry blob;
    blob.name = "list_tags";
    blob.capabilities = {Capability::RuntimeAccess};
    // Leaves room for the replies of 1000000 bytes requested below, so that the limit of the run
    // is what stops them and not the limit of this tool.
    blob.maxResponseBytes = 1048576;
    blob.inputSchema = json::parse(R"({"type":"object","properties":{"size":{"type":"integer"}}})");
    blob.handler = [](const json& args, ai::ToolContext&) {
        return ai::ToolResult{true, json{{"b", std::string(args.value("size", 0), 'x')}}, {}, {}};
    };
    registry.add(blob);
    const auto reply = [](const std::string& text) { return json::parse(text); };

    RunState state;
    state.registry = &registry;
    state.toolName = "mine";
    // read_tags is allowed here but not registered, which shows that both conditions have to hold.
    // propose_tag_write is missing from the set and is refused before the registry is asked.
    state.allowed = {"list_tags", "read_tags"};
    EXPECT_EQ(reply(facadeCall(state, "propose_tag_write", "{}")),
              json({{"ok", false}, {"code", "UNKNOWN_METHOD"}, {"message", "arvane.propose_tag_write does not exist for this tool"}}));
    // A method that the tool does not have is refused before it is counted, so it does not use up
    // one of the run's calls.
    EXPECT_EQ(state.calls.load(), 0);
    // Arguments arrive as JSON text and must be an object. [1] parses but is an array; {nope does
    // not parse at all, so the two get different messages.
    EXPECT_EQ(reply(facadeCall(state, "list_tags", "[1]"))["message"], "arguments must be keyword arguments");
    EXPECT_EQ(reply(facadeCall(state, "list_tags", "{nope"))["message"], "arguments must be JSON-serializable");
    // An allowed name that the registry does not hold is refused there.
    EXPECT_EQ(reply(facadeCall(state, "read_tags", "{}"))["code"], "DENIED");

    // Successful replies may add up to 4 MiB exactly; the one past that and
    // every later one are withheld.
    const std::string small = facadeCall(state, "list_tags", R"({"size":1})");
    // The reply to size 1 is its envelope plus one x, so this is the number of bytes that any
    // reply carries besides the x's. Subtracting it from a wanted length gives the size to ask
    // for.
    const std::int64_t overhead = static_cast<std::int64_t>(small.size()) - 1;
    const std::int64_t used = state.bytesRead.load();
    const std::int64_t rest = kFacadeBytesPerRun - used;
    const std::int64_t perReply = 1000000;
    std::int64_t left = rest;
    // Spends the budget in replies of exactly 1000000 bytes each. Of the 4194304 bytes, four such
    // replies leave a little under 194304, and one last reply takes precisely the rest, so the
    // total lands on the limit itself.
    while (left > perReply) {
        EXPECT_EQ(reply(facadeCall(state, "list_tags", json{{"size", perReply - overhead}}.dump()))["ok"], true);
        left -= perReply;
    }
    EXPECT_EQ(reply(facadeCall(state, "list_tags", json{{"size", left - overhead}}.dump()))["ok"], true);
    EXPECT_EQ(state.bytesRead.load(), kFacadeBytesPerRun);
    // Even size 0 has an envelope and would go past the limit. Asking twice shows that the first
    // refusal does not open the way for the next call.
    EXPECT_EQ(reply(facadeCall(state, "list_tags", R"({"size":0})"))["code"], "TOO_MUCH_DATA");
    EXPECT_EQ(reply(facadeCall(state, "list_tags", R"({"size":0})"))["message"],
              "a handler may read at most 4 MB through the facade");

    // A handler may still be running when its call is over, so the flag has to cut it off. The
    // budget is used up as well at this point, yet the answer is UNAVAILABLE: the end of the call
    // is checked first.
    state.ended = true;
    EXPECT_EQ(reply(facadeCall(state, "list_tags", "{}")),
              json({{"ok", false}, {"code", "UNAVAILABLE"}, {"message", "the call has ended"}}));
}

// Shows how the principal of a tool call becomes the caller for whom a script acts, so that a
// handler has the identity of whoever called the tool and not one of its own.
TEST(UserToolFacade, RunsForTheCallerItWasMadeFor) {
    ai::Principal user;
    user.name = "dana";
    user.role = "Designer";
    // A principal is a user unless its kind says otherwise; name and role are carried over
    // unchanged.
    const services::Caller asUser = makeScriptCaller(user);
    EXPECT_TRUE(asUser.signedIn);
    EXPECT_EQ(asUser.identity.username, "dana");
    EXPECT_EQ(asUser.identity.role, "Designer");

    ai::Principal key;
    key.kind = ai::PrincipalKind::Key;
    key.keyId = "0a1b2c3d";
    key.role = "Operator";
    EXPECT_EQ(makeScriptCaller(key).identity.username, "key:0a1b2c3d");
    // A key does not allow writes by default, and then its role is withheld, so the script has an
    // identity but no role to act with. Once writes are allowed, as below, the role Operator is
    // passed on. The username has the prefix "key:", which tells it apart from a plain user name.
    EXPECT_EQ(makeScriptCaller(key).identity.role, "");
    key.allowWrites = true;
    EXPECT_EQ(makeScriptCaller(key).identity.role, "Operator");

    ai::Principal agent;
    agent.kind = ai::PrincipalKind::Agent;
    agent.name = "night-shift";
    // An agent is not a signed-in caller, even though it has a name.
    EXPECT_FALSE(makeScriptCaller(agent).signedIn);
}

}  // namespace
}  // namespace arvane::mcp
