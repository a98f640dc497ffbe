// Every door that shows project content, through the real kordo process,
// against one project that holds each kind of withheld material: what a
// caller sees must be what the project routes let them see, whichever door
// they use. And every malformed project change is refused with its reason,
// never with an internal error.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"
#include "app/fixtures/GatewayFixture.h"
#include "security/auth/AuthManager.h"

namespace {

using nlohmann::json;
using kordo::testsupport::HttpReply;

// Marks authoring material (withheld without DesignerAccess) and agents
// (withheld without AiAdmin) wherever they are stored: names, bodies, SQL.
constexpr const char* kDesignerMark = "dsecret";
// Neither mark is contained in the other, so a plain text search tells the two kinds of material
// apart.
constexpr const char* kAgentMark = "asecret";

// The designer mark sits in names as well as in bodies, because some doors, such as git status and
// log, show file names only. The inline script hides inside a screen whose own name is unmarked,
// so a viewer may see the screen but not that part. Any new kind of withheld content needs a mark
// here to be covered.
json plantProject() {
    return json::parse(R"json({
        "name": "Plant",
        "screens": [{"name": "Main", "root": {"id": "root", "type": "container", "children": [
            {"id": "go", "type": "button",
             "events": {"click": [{"type": "script", "source": "print('inline dsecret')"}]}}]}}],
        "projectScripts": [{"name": "tool_dsecret", "body": "def run():\n    return 'dsecret'\n"}],
        "namedQueries": [{"name": "nq_dsecret", "description": "dsecret", "sql": "SELECT 1", "queryType": "select"}],
        "reporting": {"reports": [{"name": "rp_dsecret", "title": "dsecret"}]},
        "agents": [{"name": "agent_asecret", "instructions": "asecret"}]
    })json");
}

// What a caller may see, in the two kinds the marks stand for. The door loop compares these flags
// with the text that was actually shown.
struct Rights {
    // True when material carrying the designer mark may be shown.
    bool designer;
    // True when agents may be shown. It is separate because dev has design rights but no agent
    // rights.
    bool agentAdmin;
};

// Adds callers to the base fixture. REST callers are known by their bearer and MCP callers by the
// headers of an open session, both looked up by the same short names. Users have to be made before
// the gateway starts, and sessions opened after it.
class ProjectDoorsProcessTest : public kordo_test::RunningGatewayTest {
protected:
    ProjectDoorsProcessTest() : RunningGatewayTest("kordo-project-doors") {}

    // Users of every kind of rights the view tells apart; "config" holds
    // configuration and source control without design or agent rights.
    void makeUsers() {
        // Writes directly to the account store in the data folder, so this runs after
        // writeProjectWithAdmin and before startGateway; the gateway then starts with the accounts
        // already there.
        auto store = kordo_test::accountStore(data());
        using C = arvane::security::auth::Capability;
        // The role must exist before the loop below gives it to a user. It holds configuration and
        // source control rights only, so it can open the git and backup doors without being
        // allowed to see marked content.
        ASSERT_TRUE(store->addRole("Configurer", {C::KordoConfig, C::SourceControl, C::RuntimeAccess}));
        // The first element is spelled as a pair so that the type of the whole list is known and
        // the others can be written as plain braces.
        for (const auto& [name, role] :
             {std::pair{"viewer", "Viewer"}, {"dev", "Developer"}, {"config", "Configurer"}}) {
            ASSERT_TRUE(store->addUser(name, "Correct-Horse-42", role));
            bearers_[name] = kordo_test::bearerOf(*store, name, role);
        }
        ASSERT_TRUE(store->saveUsers());
        // The admin comes from the base fixture, so bearer_ must already be set when this runs.
        bearers_["admin"] = bearer_;
    }

    // An MCP session for a key of `role`.
    void openMcpSession(const std::string& who, const std::string& role) {
        // Creates a key for the role, then uses its secret to open the session. Names such as
        // doors-viewer keep the keys apart. MCP must already be enabled in the settings.
        const auto key = requestAs(bearer_, "POST", "/api/ai/mcp/keys", {{"name", "doors-" + who}, {"role", role}});
        ASSERT_EQ(key.status, 201) << key.body;
        const std::string secret = json::parse(key.body)["secret"];
        std::map<std::string, std::string> headers{{"Authorization", "Bearer " + secret},
                                                   {"Content-Type", "application/json"}};
        // The initialize request is sent without a session header, because the session id only
        // comes back in its reply.
        const auto init = kordo::testsupport::httpRequest(port_, "POST", "/api/mcp", headers,
                                                  rpc("initialize", {{"protocolVersion", "2025-06-18"}}));
        ASSERT_TRUE(init.has_value());
        ASSERT_EQ(init->status, 200) << init->body;
        // Reply headers are looked up in lower case. Later requests must repeat this id, so it
        // joins the headers before they are stored for the caller.
        headers["Mcp-Session-Id"] = init->headers.at("mcp-session-id");
        mcp_[who] = headers;
    }
    // The id can stay 1 because each request is its own HTTP exchange and its reply is read before
    // the next is sent.
    static std::string rpc(const std::string& method, const json& params) {
        return json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump();
    }
    // The result of one MCP request, as text; empty when it failed.
    std::string mcp(const std::string& who, const std::string& method, const json& params) const {
        // A caller without an open session makes at() throw, so openMcpSession has to come first.
        // A JSON-RPC error can arrive with status 200, which is why the result field is checked
        // too. The result is returned as text so that a mark is found at whatever depth it is
        // nested.
        const auto reply = kordo::testsupport::httpRequest(port_, "POST", "/api/mcp", mcp_.at(who), rpc(method, params));
        if (!reply || reply->status != 200) return {};
        const json body = json::parse(reply->body, nullptr, false);
        if (!body.is_object() || !body.contains("result")) return {};
        return body["result"].dump();
    }
    // Any status other than 200 becomes an empty text, so a refusal is not mistaken for an answer
    // in which nothing is marked.
    std::string rest(const std::string& who, const std::string& target) const {
        const auto reply = requestAs(bearers_.at(who), "GET", target);
        return reply.status == 200 ? reply.body : std::string();
    }

    // The Authorization value of each REST caller, by short name.
    std::map<std::string, std::string> bearers_;
    // The complete header set of each open MCP session, by short name. The user config has none
    // and so can only be used at REST doors.
    std::map<std::string, std::map<std::string, std::string>> mcp_;
};

// Prepares one project with marked content, a commit and an uncommitted change, then asks every
// door as each caller it lists. The expected answer comes from the caller's rights and the kinds
// of content the door shows, not from a separate expectation for every pair.
TEST_F(ProjectDoorsProcessTest, EveryDoorShowsAProjectAsTheProjectRoutesLetTheCallerSeeIt) {
    // The order of these three steps matters: the admin's bearer is needed by makeUsers, and the
    // accounts have to be on disk before the gateway starts.
    ASSERT_NO_FATAL_FAILURE(writeProjectWithAdmin(kordo_test::loopbackProject({{"projects", {plantProject()}}})));
    ASSERT_NO_FATAL_FAILURE(makeUsers());
    ASSERT_NO_FATAL_FAILURE(startGateway());

    // The tree files are recorded, then a change of a project script is left
    // uncommitted, so history and status both name withheld files.
    ASSERT_EQ(requestAs(bearer_, "POST", "/api/git/commit", {{"message", "The plant"}}).status, 201);
    json changed = plantProject();
    changed["projectScripts"][0]["body"] = "def run():\n    return 'dsecret v2'\n";
    const auto saved = requestAs(bearer_, "POST", "/api/projects/Plant", changed);
    ASSERT_EQ(saved.status, 200) << saved.body;

    // MCP is switched on before the loop creates keys and opens sessions.
    ASSERT_EQ(requestAs(bearer_, "PUT", "/api/ai/mcp/settings", {{"enabled", true}}).status, 200);
    for (const auto& [who, role] : {std::pair{"viewer", "Viewer"}, {"dev", "Developer"}, {"admin", "Admin"}})
        ASSERT_NO_FATAL_FAILURE(openMcpSession(who, role));

    // The users viewer and config have equal rights to content although config can open more
    // doors. That pairing shows that access to a door alone does not reveal what is withheld.
    const std::map<std::string, Rights> rights{
        {"viewer", {false, false}}, {"dev", {true, false}}, {"config", {false, false}}, {"admin", {true, true}}};
    // Builds the fetch function for an MCP tool. Name and arguments are captured by value because
    // the function is called long after these parameters are gone.
    const auto tool = [this](const std::string& name, const json& arguments) {
        return [this, name, arguments](const std::string& who) {
            return mcp(who, "tools/call", {{"name", name}, {"arguments", arguments}});
        };
    };
    // One way to reach project content, with what it can show at most. A new door needs only a new
    // row.
    struct Door {
        std::string name;
        // Only callers who can open the door belong here, since an empty answer counts as a
        // failure.
        std::vector<std::string> callers;
        // What the door shows its full-rights caller: proves the row looks at content.
        bool showsAuthoring;
        // False where the door shows no agents even to the admin; the mark must then be absent for
        // every caller.
        bool showsAgents;
        // Returns the door's answer for a caller as text.
        std::function<std::string(const std::string&)> fetch;
    };
    // The rows cover REST, MCP, git and the backup. The git rows read both a single project's file
    // and the older arvane_project.json one commit back, so content stays withheld in history as
    // well.
    const std::vector<Door> doors{
        {"GET /api/projects/Plant", {"viewer", "dev", "admin"}, true, true,
         [this](const std::string& who) { return rest(who, "/api/projects/Plant"); }},
        {"MCP get_screen", {"viewer", "dev", "admin"}, true, false, tool("get_screen", {{"project", "Plant"}, {"name", "Main"}})},
        {"MCP list_project_resources", {"viewer", "dev", "admin"}, true, false,
         tool("list_project_resources", {{"project", "Plant"}, {"kind", "projectScripts"}})},
        {"MCP list_project_resources reports", {"viewer", "dev", "admin"}, true, false,
         tool("list_project_resources", {{"project", "Plant"}, {"kind", "reports"}})},
        {"MCP list_named_queries", {"viewer", "dev", "admin"}, true, false,
         tool("list_named_queries", {{"project", "Plant"}})},
        {"MCP screen resource", {"viewer", "dev", "admin"}, true, false,
         [this](const std::string& who) {
             // The same screen as get_screen, reached as a resource by its address, so both routes
             // must withhold the inline script.
             return mcp(who, "resources/read", {{"uri", "arvane://project/Plant/screen/Main"}});
         }},
        {"git file project.json", {"dev", "admin"}, true, true,
         [this](const std::string& who) {
             return rest(who, "/api/git/file?ref=HEAD&path=projects/Plant/project.json");
         }},
        {"git file of the first commit", {"dev", "admin"}, true, true,
         [this](const std::string& who) { return rest(who, "/api/git/file?ref=HEAD~1&path=arvane_project.json"); }},
        {"git diff of a commit", {"dev", "admin"}, true, true,
         [this](const std::string& who) { return rest(who, "/api/git/diff?ref=HEAD"); }},
        {"git status", {"config", "admin"}, true, false, [this](const std::string& who) { return rest(who, "/api/git/status"); }},
        {"git log", {"config", "admin"}, true, false, [this](const std::string& who) { return rest(who, "/api/git/log"); }},
        // A plan names the files it would change, here in its refusal.
        {"git revert plan", {"config", "admin"}, true, false,
         [this](const std::string& who) {
             // The plan comes back in a refusal, so its body is taken whatever the status; rest()
             // would turn it into an empty text. With dryRun the doors that follow still find the
             // repository unchanged.
             return requestAs(bearers_.at(who), "POST", "/api/git/revert", {{"ref", "HEAD"}, {"dryRun", true}}).body;
         }},
        {"configuration backup", {"config", "admin"}, true, true,
         [this](const std::string& who) { return rest(who, "/api/config/backup"); }},
    };
    // Every listed pair of door and caller is checked, and the trace names the pair when one
    // fails.
    for (const auto& door : doors) {
        for (const auto& who : door.callers) {
            SCOPED_TRACE(door.name + " as " + who);
            const std::string shown = door.fetch(who);
            // An empty answer contains no marks and would pass for a viewer, so it has to be ruled
            // out first.
            ASSERT_FALSE(shown.empty()) << "the door did not answer";
            const Rights& r = rights.at(who);
            const bool hasAuthoring = shown.find(kDesignerMark) != std::string::npos;
            const bool hasAgents = shown.find(kAgentMark) != std::string::npos;
            // The comparison works both ways, so showing too much and withholding too much both
            // fail. For dev at the project route, true and true require the designer mark. For the
            // admin at git log, the agent side is true and false, so no agent mark may appear.
            EXPECT_EQ(hasAuthoring, r.designer && door.showsAuthoring) << shown;
            EXPECT_EQ(hasAgents, r.agentAdmin && door.showsAgents) << shown;
        }
    }

    // What is withheld is said to be withheld, not left out silently.
    const json screens = json::parse(mcp("viewer", "tools/call",
                                         {{"name", "list_project_resources"},
                                          {"arguments", {{"project", "Plant"}, {"kind", "projectScripts"}}}}));
    // The whole result is searched as text, since only the presence of the notice matters here and
    // not its place.
    EXPECT_NE(screens.dump().find("withheld"), std::string::npos) << screens;
    const json status = json::parse(rest("config", "/api/git/status"));
    EXPECT_TRUE(status["uncommitted"].is_array());
    // The changed script's file name carries the mark, so config must see only its folder, with
    // the withheld flag set. The flag is gathered over all entries because their order is not
    // fixed.
    bool folderShown = false;
    for (const auto& entry : status["uncommitted"])
        folderShown |= entry["path"] == "projects/Plant/projectScripts/" && entry.value("withheld", false);
    EXPECT_TRUE(folderShown) << status;
    const json diff = json::parse(rest("dev", "/api/git/diff?ref=HEAD"));
    // The user dev may see authoring material but not agents, and project.json holds both. The
    // file is therefore listed with a sign that some of its hunks were left out.
    bool hunksWithheld = false;
    for (const auto& file : diff["files"])
        if (file["path"] == "projects/Plant/project.json") hunksWithheld = file.value("withheldHunks", false);
    EXPECT_TRUE(hunksWithheld) << diff;
}

// Sends a table of bad requests to one small project, checks each refusal, and then checks that
// the project is unchanged and still usable.
TEST_F(ProjectDoorsProcessTest, MalformedProjectChangesAreRefusedWithTheirReason) {
    ASSERT_NO_FATAL_FAILURE(writeProjectWithAdmin(
        kordo_test::loopbackProject({{"projects", {{{"name", "Plant"}, {"screens", json::array()}}}}})));
    ASSERT_NO_FATAL_FAILURE(startGateway());

    // Wraps a list of screens in the smallest project body, so that a case differs only in its
    // screens.
    const auto withScreens = [](json screens) { return json{{"screens", std::move(screens)}}; };
    // At 300 bytes this is over the 255-byte limit that the asset errors name.
    const std::string longName(300, 'n');
    // Far longer than any name allowed, to show that the refusal also holds when the project's own
    // name in the path is too long.
    const std::string hugeProject(6000, 'p');
    // One bad request and a piece of text that its refusal must contain.
    struct Case {
        std::string name;
        std::string method;
        std::string target;
        std::string body;  // sent as it is
        std::string reason;  // a part of the error text
    };
    // Where an entry is at fault, the expected text is its place, counted from zero: screens[0] is
    // the first screen. For duplicates it is the clashing name or the list. Bodies are ready-made
    // text, so that forms such as a bare null can be sent as well. The 256-byte script name is one
    // byte over 255.
    const std::vector<Case> cases{
        {"screen names that differ only in case", "POST", "/api/projects/Plant",
         withScreens(json::array({{{"name", "Main"}}, {{"name", "MAIN"}}})).dump(), "MAIN"},
        {"a screen name with a slash at its end", "POST", "/api/projects/Plant",
         withScreens(json::array({{{"name", "Main/"}}})).dump(), "screens[0]"},
        {"a 300-byte screen name", "POST", "/api/projects/Plant",
         withScreens(json::array({{{"name", longName}}})).dump(), "screens[0]"},
        {"a $order key", "POST", "/api/projects/Plant", json{{"$order", json::object()}}.dump(), "$order"},
        {"inheritsFrom a number", "POST", "/api/projects/Plant", R"({"inheritsFrom": 5})", "inheritsFrom"},
        {"inheritsFrom null", "POST", "/api/projects/Plant", R"({"inheritsFrom": null})", "inheritsFrom"},
        {"a body that is null", "POST", "/api/projects/Plant", "null", "JSON"},
        {"a screen that is a list", "POST", "/api/projects/Plant", R"({"screens": [[]]})", "screens[0]"},
        {"a project script that is a list", "POST", "/api/projects/Plant", R"({"projectScripts": [[]]})",
         "projectScripts[0]"},
        {"a script named /etc/passwd", "POST", "/api/projects/Plant/scripts",
         R"({"name": "/etc/passwd", "body": "x = 1"})", "projectScripts[0]"},
        {"an empty script name", "POST", "/api/projects/Plant/scripts", R"({"name": "", "body": "x = 1"})",
         "projectScripts[0]"},
        {"a 256-byte script name", "POST", "/api/projects/Plant/scripts",
         json{{"name", std::string(256, 's')}, {"body", "x = 1"}}.dump(), "projectScripts[0]"},
        {"screens that are not a list", "POST", "/api/projects/Plant", R"({"screens": "Main"})", "\"screens\" must be"},
        {"a screen name that is a number", "POST", "/api/projects/Plant", R"({"screens": [{"name": 5}]})",
         "screens[0]"},
        {"reports that are a list of lists", "POST", "/api/projects/Plant", R"({"reporting": {"reports": [[]]}})",
         "reporting.reports[0]"},
        {"reporting that is a list", "POST", "/api/projects/Plant", R"({"reporting": []})", "\"reporting\" must be"},
        {"a pipeline without an id", "POST", "/api/projects/Plant", R"({"alarmPipelines": {"pipelines": [1]}})",
         "alarmPipelines.pipelines[0]"},
        {"a library entry that is a list", "POST", "/api/projects/Plant", R"({"componentLibrary": [[]]})",
         "componentLibrary[0]"},
        {"named queries with one name twice", "POST", "/api/projects/Plant",
         R"({"namedQueries": [{"name": "q"}, {"name": "Q"}]})", "namedQueries"},
        {"a script body that is a number", "POST", "/api/projects/Plant/scripts", R"({"name": "s", "body": 5})",
         "body"},
        {"a script body that is a list", "PUT", "/api/projects/Plant/scripts/s", R"({"body": []})", "body"},
        {"an asset under a 6,000-byte project name", "PUT", "/api/projects/" + hugeProject + "/assets/logo.png",
         "png", "longer than 255 bytes"},
        {"an asset with a 300-byte name", "PUT", "/api/projects/Plant/assets/" + longName + ".png", "png",
         "longer than 255 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The request is made directly because the case bodies must go out exactly as written,
        // without passing through a JSON value.
        const auto reply = kordo::testsupport::httpRequest(port_, c.method, c.target,
                                                   {{"Authorization", bearer_}, {"Content-Type", "application/json"}},
                                                   c.body);
        ASSERT_TRUE(reply.has_value());
        // Every case must be a 400, so that the caller is told the request was wrong and not that
        // the server failed.
        EXPECT_EQ(reply->status, 400) << reply->body;
        const json error = json::parse(reply->body, nullptr, false);
        ASSERT_TRUE(error.is_object()) << reply->body;
        // The explanation may be in either field, so both are joined before the search, and a
        // missing one counts as empty.
        const std::string said = error.value("error", std::string()) + " " + error.value("reason", std::string());
        EXPECT_NE(said.find(c.reason), std::string::npos) << reply->body;
    }

    // None of it reached the project, which still saves.
    const auto project = requestAs(bearer_, "GET", "/api/projects/Plant");
    // The project must look as it did at the start: no screens, and no inheritsFrom left over from
    // the refused number and null.
    ASSERT_EQ(project.status, 200);
    EXPECT_EQ(json::parse(project.body)["screens"], json::array());
    EXPECT_FALSE(json::parse(project.body).contains("inheritsFrom"));
    // The valid save comes last, since it adds the screen that the check above requires to be
    // absent. It also shows that the refusals did not leave the project blocked.
    EXPECT_EQ(requestAs(bearer_, "POST", "/api/projects/Plant", withScreens(json::array({{{"name", "Main"}}}))).status,
              200);
    // The output covers the whole run, so an internal error logged during any of the cases fails
    // the test here.
    EXPECT_EQ(kordo_->output().find("Internal server error"), std::string::npos);
}

}  // namespace
