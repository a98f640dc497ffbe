// Script runs over REST against a real web server, configuration service,
// account store, audit trail and a started scripting engine: who may run
// what, how a run name finds its function, what anonymous sessions reach, and
// the page rule that guards a component's inline scripts.

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/projects/AnonymousRunLimiter.h"
#include "api/support/HttpClient.h"
#include "api/support/ServerFixture.h"
#include "api/support/TestControllers.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "scripting/ScriptEngine.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"

namespace arvane::test {
namespace {

using nlohmann::json;

// Posts script runs to a live server backed by a started Python engine and checks the replies and
// audit rows. The fixture gives the server a configuration document, which holds the projects,
// pages and anonymous-run switches, and loads the same script bodies into the engine separately.
// Named runs go through /api/scripts, and inline component scripts are addressed by project,
// screen, component and action index. Tests that need another policy rewrite the document with
// edit(), which leaves the engine's scripts alone. The rate limiter is also tested by itself, with
// time passed in by hand.
const char* const kUtils =
    "import json\n"
    "from json import dumps\n"
    "def compute():\n"
    "    return {'answer': 42}\n"
    "def main():\n"
    "    return 'main of utils'\n"
    "def nothing():\n"
    "    return None\n"
    "def broken():\n"
    "    raise ValueError('pump jammed')\n"
    "def _secret():\n"
    "    return 'hidden'\n"
    "alias = dumps\n";

// The label repeats the id. Handlers default to an empty array, so a button without message
// handlers still carries the field.
json button(const std::string& id, json events, json handlers = json::array()) {
    return {{"id", id},
            {"type", "button"},
            {"props", {{"label", id}}},
            {"events", std::move(events)},
            {"messageHandlers", std::move(handlers)}};
}

// Builds the document that both the server and the policy cases start from. Lists are spelled with
// json::array because nlohmann turns a plain brace list of string-keyed pairs into an object.
json scriptRunDocument() {
    // The click script checks its own inputs: it raises when the event has a true "fail", and
    // asserts that self is the "go" component. A 200 therefore shows that self arrived, and a 500
    // for {"fail":true} shows that the request body arrived as the event. "nav" and "empty" exist
    // to be refused, one for its action type and one for its missing source.
    const json root = {
        {"id", "root"},
        {"children",
         json::array({button("go",
                             {{"click", json::array({{{"type", "script"},
                                                      {"source",
                                                       "if event.get('fail'):\n    raise RuntimeError('no')\n"
                                                       "assert self['id'] == 'go'"}}})},
                              {"nav", json::array({{{"type", "navigate"}, {"source", "x"}}})},
                              {"empty", json::array({{{"type", "script"}}})}},
                             json::array({{{"actions", json::array({{{"type", "script"}, {"source", "pass"}}})}}}))})}};
    // Plant has both anonymous-run switches on, while Closed has no switch of its own. Overview
    // and Reports share one component tree, so any difference between them comes from their pages:
    // only the Reports page names a capability. Bare has no tree at all.
    return {
        {"kordo", {{"allowAnonymousScriptRun", true}}},
        {"projects",
         json::array(
             {{{"name", "Plant"},
               {"sharedPageSettings", {{"allowAnonymousScriptRun", true}}},
               {"projectScripts", json::array({{{"name", "utils"}, {"body", kUtils}},
                                               {{"name", "a.b"}, {"body", "def c():\n    return 'c of a.b'\n"}}})},
               {"screens", json::array({{{"name", "Overview"}, {"route", "home"}, {"root", root}},
                                        {{"name", "Reports"}, {"route", "/reports"}, {"root", root}},
                                        {{"name", "Bare"}}})},
               {"pages", json::array({{{"primaryView", "Overview"}},
                                      {{"primaryView", "Reports"}, {"security", {{"capability", "ReportManage"}}}}})}},
              {{"name", "Closed"},
               {"projectScripts", json::array({{{"name", "closed"}, {"body", "def main():\n    return 1\n"}}})}}})}};
}

class ScriptRunHttp : public ::testing::Test {
protected:
    // The document has to go in through the constructor, because config_ is built from
    // gw_.configPath() while the remaining members are being initialized.
    ScriptRunHttp() : gw_(scriptRunDocument()) {}

    // A failed ASSERT here makes GoogleTest skip the test body, so no test runs against an engine
    // that did not start.
    void SetUp() override {
        engine_.setWorkerCount(2);
        ASSERT_TRUE(engine_.start());
        // These names and bodies mirror projectScripts in scriptRunDocument(). The document
        // decides who may run a script and the engine holds the code, so a script added to one
        // needs adding to the other.
        engine_.setProjectScripts({{"utils", kUtils},
                                   {"a.b", "def c():\n    return 'c of a.b'\n"},
                                   {"closed", "def main():\n    return 1\n"}});
        api::ControllerProviders providers;
        providers.add(api::kProjectControllerRow, [this](const api::ControllerConfig& config) {
            // The controller gets the fixture's own config_, audit_ and engine_, which lets edit()
            // change the policy it applies and auditRows() read what it logs. The notices and ai
            // dependencies are null, so the run routes tested here have to work without them.
            return std::make_unique<api::ProjectController>(
                api::ProjectController::Deps{.auth = auth_,
                                             .audit = audit_,
                                             .notices = nullptr,
                                             .scripts = &engine_,
                                             .config = config_,
                                             .ai = nullptr,
                                             .configPath = config.configPath});
        });
        gw_.server().activate(std::move(providers), {.authManager = &auth_});
        gw_.gate().open();
    }
    // Stops the engine while the server, configuration and audit logger still exist, ahead of the
    // members' destruction.
    void TearDown() override { engine_.stop(); }

    // The role has to exist by the time it is used, so the test with the "Blind" role adds it
    // before asking for a token.
    std::string token(const std::string& user, const std::string& role) {
        return "Bearer " + auth_.issueTokenFor(user, role).value_or("");
    }
    // The run routes are all POST, so the method is fixed. Leaving out the authorization makes the
    // call anonymous, and leaving out the body sends no event.
    HttpReply call(const std::string& target, const std::string& authorization = {}, const std::string& body = {}) {
        std::map<std::string, std::string> headers;
        if (!authorization.empty()) headers["Authorization"] = authorization;
        if (!body.empty()) headers["Content-Type"] = "application/json";
        return request(gw_.port(), "POST", target, headers, body);
    }
    // Applies a change to the live document through the ConfigService that the controller also
    // uses. Callers rely on the new policy being in force for their very next request.
    void edit(const std::function<void(json&)>& change) {
        config_.update([&](json& document) {
            change(document);
            return true;
        });
    }
    // Rows read "username|role|target|result", oldest first, so back() is the latest run. The
    // sqlite3 command-line tool must be installed.
    std::vector<std::string> auditRows(const std::string& action) {
        std::vector<std::string> rows;
        const std::string command = "sqlite3 -separator '|' '" + (gw_.dir() / "audit.db").string() +
                                    "' \"SELECT username, role, target, result FROM audit_events WHERE action = '" +
                                    action + "' ORDER BY id\"";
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
    static json body(const HttpReply& reply) { return json::parse(reply.body, nullptr, false); }

    // Declaration order matters from here down: gw_ supplies the paths for the members below it,
    // and store_ has to exist before config_ is built on it.
    RunningServer gw_;
    core::ConfigStore store_;
    core::ConfigService config_{store_, gw_.configPath()};
    security::auth::AuthManager auth_{std::string(48, 'k'), 3600, (gw_.dir() / "users.json").string(), 86400,
                                      (gw_.dir() / "refresh.json").string()};
    security::AuditLogger audit_{(gw_.dir() / "audit.db").string()};
    // Declared last and therefore destroyed first, before the other members.
    scripting::ScriptEngine engine_{nullptr, gw_.dir()};
};

// The part after the last dot is the function and everything before it is the script: "a.b.c"
// calls c in "a.b". A name without a dot that matches a script, such as "utils", calls its main.
TEST_F(ScriptRunHttp, ANamedRunCallsTheFunctionItsNameResolvesTo) {
    const std::string op = token("olga", "Operator");
    struct Case {
        std::string name;
        int status;
        json reply;
    };
    // A function returning None gives a reply with no "result" key, not a null one. Names with an
    // empty half, ".hidden" and "utils.", are plain 404s that echo the name as sent.
    const std::vector<Case> cases = {
        {"utils.compute", 200, {{"ok", true}, {"result", {{"answer", 42}}}}},
        {"utils", 200, {{"ok", true}, {"result", "main of utils"}}},
        // A script whose own name holds a dot, called by its last part.
        {"a.b.c", 200, {{"ok", true}, {"result", "c of a.b"}}},
        {"utils.nothing", 200, {{"ok", true}}},
        // Signed-in callers may reach private names.
        {"utils._secret", 200, {{"ok", true}, {"result", "hidden"}}},
        {"nosuch.main", 404, {{"error", "Script not found: nosuch.main"}}},
        {".hidden", 404, {{"error", "Script not found: .hidden"}}},
        {"utils.", 404, {{"error", "Script not found: utils."}}},
    };
    for (const auto& c : cases) {
        const auto reply = call("/api/scripts/" + c.name + "/run", op);
        EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
        // The whole reply is compared, so an unexpected extra key fails the case too.
        EXPECT_EQ(body(reply), c.reply) << c.name;
    }
    // An exception inside a script becomes a 500 with ok set to false and the Python message in
    // the error text. The text is searched, not compared, because more may surround the message.
    const auto failed = call("/api/scripts/utils.broken/run", op);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(body(failed)["ok"], false);
    EXPECT_NE(body(failed)["error"].get<std::string>().find("pump jammed"), std::string::npos) << failed.body;

    // The table above leaves a row mix of its own, so the two rows of interest are looked up and
    // not expected at fixed positions.
    const auto rows = auditRows("SCRIPT_RUN");
    EXPECT_NE(std::find(rows.begin(), rows.end(), "olga|Operator|utils.compute|success"), rows.end());
    EXPECT_NE(std::find(rows.begin(), rows.end(), "olga|Operator|utils.broken|failure"), rows.end());
}

TEST_F(ScriptRunHttp, SignedInCallersNeedRuntimeAccess) {
    // The role holds one capability that has nothing to do with running scripts, so its token is
    // valid but not sufficient: 403, not 401.
    ASSERT_TRUE(auth_.addRole("Blind", {security::auth::Capability::HistoryRead}));
    EXPECT_EQ(call("/api/scripts/utils.compute/run", token("bob", "Blind")).status, 403);
    // A bad token is rejected even though utils.compute is open to anonymous callers; it does not
    // fall back to an anonymous run.
    EXPECT_EQ(call("/api/scripts/utils.compute/run", "Bearer nonsense").status, 401);
    // Plant allows anonymous runs by script name, but that permission does not extend to a
    // component's inline scripts, which need a signed-in caller.
    EXPECT_EQ(call("/api/projects/Plant/screens/Overview/components/go/events/click/0/run").status, 401);
    EXPECT_EQ(
        call("/api/projects/Plant/screens/Overview/components/go/events/click/0/run", token("bob", "Blind")).status,
        403);
}

TEST_F(ScriptRunHttp, AnonymousRunsReachOnlyPublicFunctionsTheScriptDefines) {
    auto reply = call("/api/scripts/utils.compute/run");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(body(reply)["result"], json({{"answer", 42}}));
    // Anonymous runs are audited too, with "anonymous" standing in both the user and the role
    // column.
    EXPECT_EQ(auditRows("SCRIPT_RUN").back(), "anonymous|anonymous|utils.compute|success");

    EXPECT_EQ(call("/api/scripts/utils._secret/run").status, 403);
    // Imported names, whether the module or a function taken from it, are not the script's own.
    for (const std::string name : {"utils.dumps", "utils.alias", "utils.json"}) {
        // "alias" is assigned in the script itself but still refers to a function from the json
        // module. It is refused like the others, so what counts is where the function was defined,
        // not which name it is bound to.
        reply = call("/api/scripts/" + name + "/run");
        EXPECT_EQ(reply.status, 500) << name;
        EXPECT_NE(reply.body.find("is not a public function of project script"), std::string::npos) << reply.body;
    }
    // The unknown name answers 404 before the policy is asked.
    EXPECT_EQ(call("/api/scripts/nosuch/run").status, 404);
    // A project that does not switch anonymous runs on refuses them.
    reply = call("/api/scripts/closed/run");
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(body(reply)["error"],
              "Run Script from anonymous sessions is disabled for this project \xE2\x80\x94 sign in");
    // The project switch governs anonymous callers only; the same script runs for an Operator.
    EXPECT_EQ(call("/api/scripts/closed/run", token("olga", "Operator")).status, 200);
}

TEST_F(ScriptRunHttp, AnonymousRunsAreOffUnlessBothSwitchesAreOn) {
    struct Case {
        const char* what;
        std::function<void(json&)> change;
    };
    // Each case breaks one condition of a setup in which the anonymous run is otherwise allowed.
    // The text "yes" is among them because a switch that is not a boolean must count as off.
    const std::vector<Case> cases = {
        {"no gateway switch", [](json& d) { d.erase("kordo"); }},
        {"gateway switch not a boolean", [](json& d) { d["kordo"]["allowAnonymousScriptRun"] = "yes"; }},
        {"no project switch", [](json& d) { d["projects"][0].erase("sharedPageSettings"); }},
        {"project requires sign-in", [](json& d) { d["projects"][0]["requireAuth"] = true; }},
        {"another project holding the name refuses",
         [](json& d) {
             // A script name can occur in several projects. Here Closed also gets a "utils" but
             // has no switch, and that is enough to refuse the name although Plant still allows
             // it.
             d["projects"][1]["projectScripts"].push_back({{"name", "utils"}, {"body", "x = 1"}});
         }},
    };
    const json original = scriptRunDocument();
    for (const auto& c : cases) {
        // Starting again from the original document keeps one case's change from leaking into the
        // next and hiding which condition caused the refusal.
        edit([&](json& d) {
            d = original;
            c.change(d);
        });
        EXPECT_EQ(call("/api/scripts/utils.compute/run").status, 401) << c.what;
    }
}

TEST_F(ScriptRunHttp, AnonymousRunsAreRateLimitedPerAddress) {
    int admitted = 0;
    HttpReply last;
    // The <= sends one request more than the budget, so the last reply should be the first
    // refusal. The whole loop has to finish before the budget refills.
    for (std::size_t i = 0; i <= api::AnonymousRunLimiter::kRunsPerAddress; ++i) {
        last = call("/api/scripts/utils.nothing/run");
        if (last.status == 200) ++admitted;
    }
    EXPECT_EQ(admitted, static_cast<int>(api::AnonymousRunLimiter::kRunsPerAddress));
    EXPECT_EQ(last.status, 429);
    EXPECT_EQ(last.headers["retry-after"], "60");
    // Signed-in callers are not counted against it.
    EXPECT_EQ(call("/api/scripts/utils.nothing/run", token("olga", "Operator")).status, 200);
}

TEST(AnonymousRunLimiter, BudgetsRefillEachMinuteAndBindAllAddressesTogether) {
    // Two runs per address and three for all addresses together, small enough to reach both limits
    // within a few calls.
    api::AnonymousRunLimiter limiter(2, 3);
    // Passing the time in lets the test move the clock forward without sleeping.
    const auto t0 = api::AnonymousRunLimiter::Clock::now();
    EXPECT_TRUE(limiter.admit("10.0.0.1", t0));
    EXPECT_TRUE(limiter.admit("10.0.0.1", t0));
    EXPECT_FALSE(limiter.admit("10.0.0.1", t0));
    // This is the third admitted run. It shows that the refused call just before did not use up
    // the shared budget; had it counted, the total would already be 3 and this address would be
    // turned away.
    EXPECT_TRUE(limiter.admit("10.0.0.2", t0));
    EXPECT_FALSE(limiter.admit("10.0.0.3", t0)) << "all addresses share one budget";
    // One second past the minute, so both budgets have refilled: the first address had spent its
    // own two runs, and the third had been stopped by the shared limit.
    const auto later = t0 + std::chrono::seconds(61);
    EXPECT_TRUE(limiter.admit("10.0.0.1", later));
    EXPECT_TRUE(limiter.admit("10.0.0.3", later));
}

// Screens can be addressed by name or by route, so "Overview" and "home" reach the same button.
TEST_F(ScriptRunHttp, AComponentRunFindsItsActionAndPassesSelfAndEvent) {
    const std::string op = token("olga", "Operator");
    const std::string base = "/api/projects/Plant/screens/";
    struct Case {
        std::string target;
        std::string body;
        int status;
        std::string error;
    };
    // A malformed index such as "abc" is a 400, while a well-formed one that points past the end
    // is a 404 naming the exact place, for example click[1]. The {"fail":true} case leaves its
    // error empty because the text comes from Python; it is examined after the loop.
    const std::vector<Case> cases = {
        {"Overview/components/go/events/click/0/run", "", 200, ""},
        // By route, with an index written with leading zeros.
        {"home/components/go/events/click/000/run", R"({"x":1})", 200, ""},
        // A body that is not a JSON object runs the script with an empty event.
        {"Overview/components/go/events/click/0/run", "[1,2]", 200, ""},
        {"Overview/components/go/events/click/0/run", R"({"fail":true})", 500, ""},
        {"Overview/components/go/message-handlers/0/actions/0/run", "", 200, ""},
        {"Overview/components/go/events/click/1/run", "", 404, "Event action not found: click[1]"},
        {"Overview/components/go/events/nav/0/run", "", 400, "Action is not an inline-script action"},
        {"Overview/components/go/events/empty/0/run", "", 400, "Inline script action has no source"},
        {"Overview/components/go/message-handlers/3/actions/0/run", "", 404,
         "Message handler not found: messageHandlers[3]"},
        {"Overview/components/go/message-handlers/0/actions/2/run", "", 404,
         "Message handler action not found: messageHandlers[0].actions[2]"},
        {"Overview/components/root/events/click/0/run", "", 404, "Component has no events"},
        {"Overview/components/ghost/events/click/0/run", "", 404, "Component not found: ghost"},
        {"Bare/components/go/events/click/0/run", "", 404, "Screen has no component tree: Bare"},
        {"Nowhere/components/go/events/click/0/run", "", 404, "Screen not found: Nowhere"},
        {"Overview/components/go/events/click/abc/run", "", 400, "Invalid action index: abc"},
    };
    for (const auto& c : cases) {
        const auto reply = call(base + c.target, op, c.body);
        EXPECT_EQ(reply.status, c.status) << c.target << " " << c.body << ": " << reply.body;
        if (!c.error.empty()) {
            EXPECT_EQ(body(reply)["error"], c.error) << c.target;
        } else if (c.status == 200) {
            // The inline scripts return no value, so a successful reply is exactly {"ok":true}
            // with no "result".
            EXPECT_EQ(body(reply), json({{"ok", true}})) << c.target;
        }
    }
    const auto failed = call(base + "Overview/components/go/events/click/0/run", op, R"({"fail":true})");
    EXPECT_EQ(body(failed)["ok"], false);
    EXPECT_NE(failed.body.find("RuntimeError"), std::string::npos) << failed.body;
    EXPECT_EQ(call("/api/projects/Ghost/screens/Overview/components/go/events/click/0/run", op).status, 404);
}

// A page guards the screen named in its primaryView, so the second page's capability applies to
// Reports. The Operator could run the same button on Overview, whose page has no security entry.
TEST_F(ScriptRunHttp, APageThatNamesACapabilityRunsItsScriptsOnlyForThoseWhoHoldIt) {
    const std::string target = "/api/projects/Plant/screens/Reports/components/go/events/click/0/run";
    auto reply = call(target, token("olga", "Operator"));
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(body(reply)["error"], "This page requires the ReportManage capability to run its scripts");
    // The refusal is audited under its own action, with project, screen and component joined in
    // the target. Comparing the whole list also shows that it was logged once.
    EXPECT_EQ(auditRows("PAGE_SCRIPT_FORBIDDEN"), std::vector<std::string>{"olga|Operator|Plant/Reports/go|failure"});
    EXPECT_EQ(call(target, token("dev", "Developer")).status, 200);

    // A page whose security names nothing is closed to everyone.
    edit([](json& d) { d["projects"][0]["pages"][1]["security"] = json::object(); });
    reply = call(target, token("dev", "Developer"));
    EXPECT_EQ(reply.status, 403);
    // The Developer ran this script before the edit, so the refusal comes from the empty security
    // object. Leaving out "security" keeps a page open, as with Overview, whereas an object
    // without a capability closes it.
    EXPECT_EQ(body(reply)["error"], "This page requires the (unset) capability to run its scripts");
}

}  // namespace
}  // namespace arvane::test
