// Which workspaces a gateway withholds: the override file and the installer's
// marker folder as they are read, written and combined, and the gate and the
// workspace routes over HTTP.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "api/ClientNotices.h"
#include "api/support/HttpClient.h"
#include "api/support/ServerFixture.h"
#include "api/support/TestControllers.h"
#include "api/workspaces/WorkspaceGate.h"
#include "api/workspaces/Workspaces.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"
#include "services/IdempotencyStore.h"
#include "services/TagAccessPolicy.h"
#include "services/TagService.h"

namespace arvane::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using api::WithheldSet;

// Opened in binary mode so that line endings are compared as they were written. A file that cannot
// be opened gives an empty string.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A bad member costs only itself, while a bad document is dropped as a whole; in both cases the
// doubt is settled in favour of "installed", with a warning.
TEST(Workspaces, TheOverrideFileIsReadMemberByMember) {
    struct Case {
        std::string text;
        WithheldSet withheld;
        std::vector<std::string> warnings;
    };
    // In the first case only reporting is withheld. Its warnings come as foo, scripting, twilio
    // and not in the order of the text, because the JSON library keeps object keys sorted. The
    // version has to be an integer no greater than 1: 2 and 1.0 drop the document, 0 is accepted.
    const std::vector<Case> cases = {
        {R"({"version":1,"workspaces":{"twilio":"no","scripting":false,"reporting":false,"foo":false}})",
         {"reporting"},
         {"unknown workspace 'foo' in install state; ignored",
          "workspace 'scripting' is core and cannot be deselected; treating it as installed",
          "workspace 'twilio' has a non-boolean install flag; treating it as installed"}},
        {"[]", {}, {"install-state document is not an object; assuming every workspace installed"}},
        {R"({"version":2,"workspaces":{"reporting":false}})",
         {},
         {"install-state document is version 2 but this build understands 1; assuming every workspace installed"}},
        {R"({"version":1.0,"workspaces":{}})",
         {},
         {"install-state document has no integer \"version\"; assuming every workspace installed"}},
        {R"({"version":0,"workspaces":{"vantrell":false}})", {"vantrell"}, {}},
    };
    TempDir dir;
    const auto path = dir.path() / "arvane_install.json";
    for (const auto& c : cases) {
        // The temporary stream truncates the previous case and is closed at the end of the
        // statement, so the text is on disk before it is read.
        std::ofstream(path) << c.text;
        std::vector<std::string> warnings;
        EXPECT_EQ(api::readInstallStateFile(path, &warnings), c.withheld) << c.text;
        EXPECT_EQ(warnings, c.warnings) << c.text;
    }
    // An empty file is there but is not JSON, so it gives a warning; the missing file further down
    // is the normal state without an override and gives none.
    std::ofstream(path, std::ios::trunc).close();
    std::vector<std::string> warnings;
    EXPECT_TRUE(api::readInstallStateFile(path, &warnings).empty());
    ASSERT_EQ(warnings.size(), 1u);
    // rfind with position 0 tests for a prefix, which leaves the parser's own detail after the
    // bracket unchecked.
    EXPECT_EQ(warnings[0].rfind("install-state file is not valid JSON (", 0), 0u);
    warnings.clear();
    EXPECT_TRUE(api::readInstallStateFile(dir.path() / "missing.json", &warnings).empty());
    EXPECT_TRUE(warnings.empty());
}

TEST(Workspaces, TheMarkerFolderCountsOnlyWithItsSentinel) {
    TempDir dir;
    const auto markers = dir.path() / "workspaces";
    fs::create_directories(markers);
    // A marker without the sentinel: the folder is not used, nothing is withheld, and one warning
    // says so.
    std::ofstream(markers / "reporting.workspace").close();
    std::vector<std::string> warnings;
    EXPECT_TRUE(api::readWorkspaceMarkerDirectory(markers, &warnings).empty());
    EXPECT_EQ(warnings.size(), 1u);
    // With the sentinel in place a missing marker means "not installed". Only reporting has one,
    // so the other four optional workspaces are withheld.
    std::ofstream(markers / "workspaces.installed").close();
    EXPECT_EQ(api::readWorkspaceMarkerDirectory(markers, nullptr),
              (WithheldSet{"alarm-pipeline", "named-queries", "twilio", "vantrell"}));

    // A usable override decides, even one that withholds nothing.
    std::string error;
    // An empty set still writes a file, and that file wins over the markers, which by themselves
    // would withhold four.
    ASSERT_TRUE(api::writeInstallStateFile(api::installStatePath(dir.path()), {}, false, &error)) << error;
    warnings.clear();
    EXPECT_TRUE(api::resolveWorkspaceSelection(dir.path(), warnings).empty());
    ASSERT_TRUE(api::writeInstallStateFile(api::installStatePath(dir.path()), {"twilio"}, false, &error));
    // The bytes are fixed in full: sorted names, four-space indentation and a final newline. All
    // five optional workspaces are listed with true or false; core ones such as scripting are not
    // written.
    EXPECT_EQ(readText(api::installStatePath(dir.path())),
              "{\n    \"version\": 1,\n    \"workspaces\": {\n        \"alarm-pipeline\": true,\n"
              "        \"named-queries\": true,\n        \"reporting\": true,\n        \"twilio\": false,\n"
              "        \"vantrell\": true\n    }\n}\n");
    EXPECT_EQ(api::resolveWorkspaceSelection(dir.path(), warnings), WithheldSet{"twilio"});
    // Without the override the installer decides again.
    ASSERT_TRUE(api::writeInstallStateFile(api::installStatePath(dir.path()), {}, true, &error));
    EXPECT_FALSE(fs::exists(api::installStatePath(dir.path())));
    EXPECT_EQ(api::resolveWorkspaceSelection(dir.path(), warnings).size(), 4u);
    // An empty path is reported as an error and nothing is written.
    EXPECT_FALSE(api::writeInstallStateFile({}, {}, false, &error));
    EXPECT_EQ(error, "no install-state path configured");
    // A module name leads to the workspace that owns it, here alarms to alarm-pipeline. An empty
    // module belongs to none, and ids are case-sensitive, so "Reporting" is not found.
    EXPECT_EQ(api::findWorkspaceByModule("alarms")->id, "alarm-pipeline");
    EXPECT_EQ(api::findWorkspaceByModule(""), nullptr);
    EXPECT_EQ(api::findWorkspace("Reporting"), nullptr);
}

// Counts the announcements of a changed selection, so that a test can tell a saved change from a
// refused one.
class Notices final : public api::IClientNotices {
public:
    void reloadClients() override {}
    void workspacesChanged() override { ++changes; }
    int changes = 0;
};

// Puts the workspace and alarm controllers on one shared gate, so that a selection saved through
// the first is seen at once in the answers of the second.
class WorkspaceHttp : public ::testing::Test {
protected:
    // The gate object is given to both controllers and to the activation. They have to be the same
    // object, or a saved selection would not reach the alarm routes.
    void SetUp() override {
        api::ControllerProviders providers;
        providers.add(api::kWorkspaceControllerRow, [this](const api::ControllerConfig& config) {
            return std::make_unique<api::WorkspaceController>(api::WorkspaceController::Deps{
                .audit = audit_, .notices = &notices_, .gate = gate_, .configPath = config.configPath});
        });
        // The alarm routes without an alarm manager: the workspace gate refuses them.
        providers.add(api::kAlarmControllerRow, [this](const api::ControllerConfig& config) {
            // Having no alarm manager makes the two outcomes distinct: 503 means the request got
            // past the workspace gate, 501 that the gate stopped it.
            return std::make_unique<api::AlarmController>(api::AlarmController::Deps{.alarms = nullptr,
                                                                                     .auth = auth_,
                                                                                     .audit = audit_,
                                                                                     .configPath = config.configPath,
                                                                                     .config = config_,
                                                                                     .tags = tags_,
                                                                                     .workspaceGate = gate_});
        });
        gw_.server().activate(std::move(providers), {.authManager = &auth_, .workspaceGate = &gate_});
        gw_.gate().open();
    }
    // Takes the full path as target. An empty bearer leaves the Authorization header out.
    HttpReply call(const std::string& method, const std::string& target, const std::string& bearer,
                   const std::string& body = {}) {
        std::map<std::string, std::string> headers;
        if (!bearer.empty()) headers["Authorization"] = bearer;
        if (!body.empty()) headers["Content-Type"] = "application/json";
        return request(gw_.port(), method, target, headers, body);
    }
    // Expects a JSON body: anything else throws a parse error. An object without "error" gives an
    // empty string.
    static std::string error(const HttpReply& reply) { return json::parse(reply.body).value("error", ""); }

    // Has to stay first: the members below build their paths from its directory.
    RunningServer gw_;
    security::auth::AuthManager auth_{std::string(48, 'k'), 3600, (gw_.dir() / "users.json").string(), 86400,
                                      (gw_.dir() / "refresh.json").string()};
    security::AuditLogger audit_{(gw_.dir() / "audit.db").string()};
    core::ConfigStore store_;
    core::ConfigService config_{store_, gw_.configPath()};
    services::TagAccessPolicy policy_;
    services::IdempotencyStore idempotency_;
    // Takes the policy and the idempotency store, so both are declared before it.
    services::TagService tags_{policy_, idempotency_};
    api::WorkspaceGate gate_;
    Notices notices_;
    // Issued while the fixture is being built, which works only because auth_ is declared, and so
    // constructed, earlier.
    const std::string admin_ = "Bearer " + auth_.issueTokenFor("ada", "Admin").value_or("");
};

TEST_F(WorkspaceHttp, ASelectionIsSavedPublishedAndGatesTheAlarmRoutes) {
    EXPECT_EQ(call("GET", "/api/alarms/active", admin_).status, 503);  // no alarm manager here, but not gated
    // Naming the core workspace scripting is allowed as long as it is true; only switching it off
    // is refused.
    auto reply = call("PUT", "/api/workspaces", admin_, R"({"workspaces":{"scripting":true,"alarm-pipeline":false}})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(notices_.changes, 1);
    reply = call("GET", "/api/alarms/active", admin_);
    EXPECT_EQ(reply.status, 501);
    // Compared as raw text, so the order of the members counts too. The 501 comes where the
    // missing alarm manager gave 503 before, so the gate decides first.
    EXPECT_EQ(reply.body, R"({"error":"WORKSPACE_NOT_INSTALLED","workspace":"alarm-pipeline"})");
    // A preflight passes without a token even while the workspace is withheld.
    EXPECT_EQ(call("OPTIONS", "/api/alarms/active", "").status, 200);

    const json listed = json::parse(call("GET", "/api/workspaces", admin_).body);
    EXPECT_TRUE(listed["overrideActive"]);
    EXPECT_EQ(listed["workspaces"][2], json({{"id", "alarm-pipeline"},
                                             {"name", "Alarm Pipeline"},
                                             {"installed", false},
                                             {"available", false},
                                             {"core", false}}));

    struct Refusal {
        std::string body;
        std::string error;
    };
    // The first body has two faults and only the unknown name is reported. The next one keeps the
    // second fault alone and shows its own message.
    const std::vector<Refusal> refusals = {
        {R"({"workspaces":{"reporting":"no","Bogus":true}})", "Unknown workspace 'Bogus'"},
        {R"({"workspaces":{"reporting":"no"}})", "Workspace 'reporting' must be true or false"},
        {R"({"workspaces":{"scripting":false}})",
         "'scripting' is core and cannot be withheld - the script engine is on the tag write path."},
        {R"({"workspaces":[]})", "Body must be {\"workspaces\": {\"<id>\": true|false, ...}}"},
    };
    // Taken after the successful save and compared after the loop: a refused body must not change
    // the file, not even in part.
    const std::string before = readText(gw_.dir() / "arvane_install.json");
    for (const auto& r : refusals) {
        reply = call("PUT", "/api/workspaces", admin_, r.body);
        EXPECT_EQ(reply.status, 400) << r.body;
        EXPECT_EQ(error(reply), r.error) << r.body;
    }
    EXPECT_EQ(readText(gw_.dir() / "arvane_install.json"), before);
    // The body is a valid empty selection, so the 403 is about the role alone.
    const std::string dev = "Bearer " + auth_.issueTokenFor("dev", "Developer").value_or("");
    EXPECT_EQ(call("PUT", "/api/workspaces", dev, R"({"workspaces":{}})").status, 403);
    EXPECT_EQ(call("GET", "/api/workspaces", "").status, 401);

    // Clearing the override takes effect without a restart: the alarm route gets past the gate
    // again and answers 503.
    reply = call("DELETE", "/api/workspaces/override", admin_);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(json::parse(reply.body), json({{"cleared", true}}));
    EXPECT_EQ(call("GET", "/api/alarms/active", admin_).status, 503);
    EXPECT_FALSE(json::parse(call("GET", "/api/workspaces", admin_).body)["overrideActive"]);
    // One notice for the save and one for the clear; the four refused bodies and the Developer's
    // request sent none.
    EXPECT_EQ(notices_.changes, 2);
}

}  // namespace
}  // namespace arvane::test
