// The source-control routes against a real web server, project tree,
// repository and audit trail: the apply step's refusals, what a caller may
// not change, the single-file entry points and the reply helpers.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <variant>

#include "api/git/GitController.h"
#include "api/git/SourceControl.h"
#include "api/server/BodyAdmission.h"
#include "api/server/StartupGate.h"
#include "api/support/HttpClient.h"
#include "api/support/ServerFixture.h"
#include "api/support/TestControllers.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "core/project/ProjectFileTree.h"
#include "core/vcs/GitRepository.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using api::GitController;
using core::vcs::GitError;
using core::vcs::GitErrorKind;

// The status route as the server serves it: its access stage, then the handler.
void askStatus(GitController& controller, const security::auth::AuthManager& auth, const web::HttpRequestPtr& req,
               web::ResponseCallback&& cb) {
    // The access rules are looked up in the same controller row that the fixture hands to the
    // server, so a change to the route's declaration reaches these tests too. If the row had no
    // getStatus entry, the pointer would stay null and be passed on as null.
    const api::RouteAccess* access = nullptr;
    for (const api::RouteSpec& route : api::kGitControllerRow.routes)
        if (route.handler == "getStatus") access = &route.access;
    // A non-null answer is a refusal and goes straight to the callback without entering the
    // handler. Tests that call a controller object directly have no server to run this stage for
    // them, so they depend on it here.
    if (auto refusal = api::routeAccessAnswer(req, &controller, "getStatus", {}, access, auth, false))
        return cb(refusal);
    controller.getStatus(req, std::move(cb));
}

// Binary mode keeps the bytes as stored, since tests compare whole files exactly. A file that
// cannot be opened reads as an empty string, just like an empty file, so this is no test of
// existence.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Parent folders are created first because ofstream does not make them. The temporary stream
// closes at the end of its statement, so the next line can read or stage the text. The write goes
// around the ConfigStore and its observer, which is how the tests imitate an edit made by hand.
void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The smallest project that serves all the tests. The screen Main is the file they edit, commit
// and revert, and the agent named watcher is the part that a caller without AiAdmin may neither
// see nor change.
const json kProject = {
    {"schemaVersion", 5},
    {"projects", json::array({{{"name", "Plant"},
                               {"screens", json::array({{{"name", "Main"}, {"components", json::array()}}})},
                               {"agents", json::array({{{"name", "watcher"}}})}}})}};

class GitRoutes : public ::testing::Test {
protected:
    // The order matters. The project is saved before the repository is opened, because tests read
    // Main.json at HEAD without committing it themselves. The observer needs a repository to stage
    // into, and the gate opens only once the controllers are active.
    GitRoutes() : gw_(json::object()) {
        config_ = std::make_unique<core::ConfigService>(store_, gw_.configPath());
        store_.save(gw_.configPath(), kProject);
        auto opened = core::vcs::GitRepository::open(gw_.dir(), "arvane_project.json", {"Arvane Kordo", ""});
        // std::get throws if open() returned its other alternative, so a fixture without a
        // repository stops here and not at a null pointer in some later test.
        repo_ = std::move(std::get<std::unique_ptr<core::vcs::GitRepository>>(opened));
        // As the gateway does: every save of the project file is staged.
        store_.setWriteObserver(
            [repo = repo_.get()](const fs::path&, bool tree) { (void)repo->stageGatewayFiles(tree); });
        // This pointer is borrowed: repo_ keeps ownership.
        sourceControl_.repository = repo_.get();
        // Keeps the generation given with each notice. Tests count the entries to tell an applied
        // change, which sends one, from a dry run, which sends none.
        sourceControl_.projectTreeChanged = [this](std::uint64_t generation) { notices_.push_back(generation); };
        controllerConfig_.configPath = gw_.configPath().string();
        api::ControllerProviders providers;
        providers.add(api::kGitControllerRow, [this](const api::ControllerConfig& config) {
            return std::make_unique<GitController>(gitDeps(config));
        });
        // The server uses the same AuthManager object that issues tokens in call(). A role added
        // in the middle of a test, such as Recorder, is therefore known to the server at once.
        gw_.server().activate(std::move(providers), {.authManager = &auth_});
        gw_.gate().open();
    }
    ~GitRoutes() override {
        // The observer holds a plain pointer to the repository, and repo_ is destroyed before
        // store_ because members go in reverse order of declaration. Clearing it first means that
        // no late save can reach a repository that is gone.
        store_.setWriteObserver({});
        // Whatever the routes did, the git client finds the repository sound.
        const std::string fsck = "env HOME=/nonexistent GIT_CONFIG_NOSYSTEM=1 git -C '" + gw_.dir().string() +
                                 "' fsck --no-progress --no-dangling > /dev/null 2>&1";
        // Runs as each test of this fixture ends, after refused and failed changes as well as
        // applied ones. The result is 0 only if the shell could run git and git reported no error,
        // so the machine needs git on its path.
        EXPECT_EQ(std::system(fsck.c_str()), 0);
    }

    fs::path file(const std::string& relative) const { return gw_.dir() / relative; }
    // A path relative to the project folder, in the form that the routes and the repository use.
    // file() turns it into a place on disk.
    std::string main() const { return "projects/Plant/screens/Main.json"; }

    // A null body, the default, sends an empty request body and not the text null. Each call
    // issues a fresh token for the user eng in the given role. If none is issued the header holds
    // Bearer with nothing after it, and the test then sees the server's answer to that.
    HttpReply call(const std::string& method, const std::string& target, const json& body = nullptr,
                   const std::string& role = "Admin") {
        std::map<std::string, std::string> headers{
            {"Authorization", "Bearer " + auth_.issueTokenFor("eng", role).value_or("")},
            {"Content-Type", "application/json"}};
        return request(gw_.port(), method, target, headers, body.is_null() ? std::string() : body.dump());
    }
    // A save through the store, committed.
    std::string saveAndCommit(const std::string& path, const std::string& text, const std::string& message) {
        // The text goes straight to the file, so no observer stages it. Without the explicit
        // staging call that follows, the commit would not contain the change.
        writeText(file(path), text);
        EXPECT_TRUE(repo_->stageGatewayFiles(true).ok());
        // The returned id is what the tests pass as ref, and what they later look for as the
        // target in the audit rows.
        return repo_->commit(message, {"eng", ""}).value();
    }
    // Reduces the trail to the rows of one action, each as target|result, so that a test can
    // compare a whole sequence in one assertion. A refused revert of commit abc followed by an
    // accepted one reads abc|failure, abc|success, and back() is the latest row.
    std::vector<std::string> audits(const std::string& action) const {
        std::vector<std::string> out;
        for (const auto& row : audit_.query("", "", "", 0))
            if (row.action == action) out.push_back(row.target + "|" + row.result);
        std::reverse(out.begin(), out.end());  // oldest first
        return out;
    }
    // Claims made by hand, for tests that build a guard directly and have no request to take a
    // token from.
    static security::auth::TokenClaims claims(const std::string& role) {
        security::auth::TokenClaims caller;
        caller.username = "eng";
        caller.role = role;
        return caller;
    }

    core::ConfigStore store_;
    std::unique_ptr<core::ConfigService> config_;
    // Must stay declared above auth_ and audit_: their initialisers call gw_.dir(), and members
    // are initialised in order of declaration.
    RunningServer gw_;
    security::auth::AuthManager auth_{std::string(48, 'k'), 3600, (gw_.dir() / "users.json").string(), 86400,
                                      (gw_.dir() / "refresh.json").string()};
    security::AuditLogger audit_{(gw_.dir() / "audit.db").string()};
    std::unique_ptr<core::vcs::GitRepository> repo_;
    api::SourceControl sourceControl_;
    std::vector<std::uint64_t> notices_;
    // What the routes are made from, as the gateway makes them.
    GitController::Deps gitDeps(const api::ControllerConfig& config) {
        // The routes behind the server and the controllers that tests build themselves both take
        // their parts from here. They share one audit trail and one source control state, so
        // audits() and notices_ show the work of either.
        return {.auth = auth_,
                .audit = audit_,
                .sourceControl = &sourceControl_,
                .unavailableReason = {},
                .config = *config_,
                .configPath = config.configPath};
    }
    api::ControllerConfig controllerConfig_;
};

TEST(GitReplies, ReadBodiesAndParametersStrictly) {
    // Of these values only the JSON boolean true asks for a dry run. The text "true", the number
    // 1, an array and an object without the key all count as no dry run, with no conversion
    // between types.
    EXPECT_TRUE(GitController::readDryRun(json{{"dryRun", true}}));
    for (const json& body :
         {json{{"dryRun", "true"}}, json{{"dryRun", 1}}, json{{"dryRun", false}}, json::array({true}), json::object()})
        EXPECT_FALSE(GitController::readDryRun(body)) << body;
    // A value of the wrong type and a body that is not an object both give an empty string, and
    // neither throws.
    EXPECT_EQ(GitController::bodyString(json{{"a", "x"}}, "a"), "x");
    EXPECT_EQ(GitController::bodyString(json{{"a", 1}}, "a"), "");
    EXPECT_EQ(GitController::bodyString(json("a"), "a"), "");

    // The default is fixed at 50, so a result of 50 shows the fallback at work. None of the texts
    // tried below spells 50 itself.
    const auto parameter = [](const std::string& text) {
        auto req = web::HttpRequest::newRequest();
        req->setParameter("n", text);
        return GitController::unsignedQueryParameter(req, "n", 50);
    };
    EXPECT_EQ(parameter(""), std::optional<std::uint64_t>(50));
    EXPECT_EQ(parameter("007"), std::optional<std::uint64_t>(7));
    // The largest 64-bit value has to parse while the next number up, in the list below, must not.
    // Both have 20 digits, so counting digits is not enough to catch the overflow. The list also
    // has a number of 21 digits.
    EXPECT_EQ(parameter("18446744073709551615"), std::optional<std::uint64_t>(UINT64_MAX));
    // Signs, a leading space and trailing letters are refused. The C function strtoull would
    // accept the first four of these texts and would even wrap -1 round to a huge number, so a
    // plain call to it would not pass.
    for (const char* bad : {"-1", "+5", "5x", " 5", "18446744073709551616", "123456789012345678901"})
        EXPECT_FALSE(parameter(bad).has_value()) << bad;
}

TEST(GitReplies, MapErrorKindsToStatuses) {
    // Each error carries the same message and the same two paths, so differences between replies
    // come from the kind alone. NothingToCommit leaves the paths out, while Conflict adds them
    // together with a code.
    const auto reply = [](GitErrorKind kind) { return GitController::conflictReply(GitError{kind, "m", {"a", "b"}}); };
    EXPECT_EQ(reply(GitErrorKind::NothingToCommit)->status(), 409);
    EXPECT_EQ(reply(GitErrorKind::NothingToCommit)->body(), R"({"error":"m"})");
    EXPECT_EQ(reply(GitErrorKind::NotFound)->status(), 404);
    EXPECT_EQ(reply(GitErrorKind::InvalidArgument)->status(), 400);
    // Comparing the text is stable because nlohmann's default object type keeps its keys sorted:
    // code, error, paths.
    EXPECT_EQ(reply(GitErrorKind::Conflict)->body(), R"({"code":"CONFLICT","error":"m","paths":["a","b"]})");
    EXPECT_EQ(reply(GitErrorKind::Internal)->status(), 500);
    // Text that is not UTF-8 is replaced rather than failing the reply.
    EXPECT_EQ(GitController::jsonReply(json{{"content", std::string("a\xff")}}, 200)->body(),
              "{\"content\":\"a\xEF\xBF\xBD\"}");
}

TEST_F(GitRoutes, DiffAndFileParametersAreCheckedBeforeTheRepository) {
    // With neither a ref nor uncommitted=true, the request does not say what to compare.
    EXPECT_EQ(call("GET", "/api/git/diff").status, 400);
    // The flag is strict about its spelling: TRUE and 1 are refused, not read as false. Naming a
    // commit and the working copy together is refused too, since a diff can show only one of them.
    for (const char* query : {"?uncommitted=TRUE", "?uncommitted=1", "?ref=HEAD&uncommitted=true"})
        EXPECT_EQ(call("GET", std::string("/api/git/diff") + query).status, 400) << query;
    EXPECT_EQ(call("GET", "/api/git/diff?uncommitted=true").status, 200);
    // An explicit false beside a ref does not clash with it, so this is an ordinary diff of a
    // commit.
    EXPECT_EQ(call("GET", "/api/git/diff?ref=HEAD&uncommitted=false").status, 200);
    EXPECT_EQ(call("GET", "/api/git/file?ref=HEAD").status, 400);
    // The test has committed nothing itself, so HEAD is what the fixture's set-up recorded. Its
    // content must equal the file on disk byte for byte.
    const auto content = call("GET", "/api/git/file?ref=HEAD&path=" + main());
    ASSERT_EQ(content.status, 200);
    EXPECT_EQ(json::parse(content.body)["content"], readText(file(main())));
    // A KordoConfig-only caller reads the log, not file contents.
    EXPECT_EQ(call("GET", "/api/git/log", nullptr, "Operator").status, 403);
    EXPECT_EQ(call("GET", "/api/git/file?ref=HEAD&path=" + main(), nullptr, "Viewer").status, 403);
}

TEST_F(GitRoutes, WithheldContentIsShownAsWithheldNotAsText) {
    // One commit changes the project's description and its agents, and adds
    // a project script.
    const std::string project = "projects/Plant/project.json";
    // The stored file is parsed and edited, not written anew, so its other fields stay as they
    // were and the diff shows only the two changes.
    json stored = json::parse(readText(file(project)));
    stored["description"] = "line two";
    stored["agents"] = json::array({{{"name", "watcher"}, {"instructions", "agent-secret"}}});
    // The project's own formatter is needed here. The patch is searched below for the description
    // on a line of its own, indented by two spaces, and a plain dump() would put everything on one
    // line.
    writeText(file(project), core::ProjectFileTree::jsonFileText(stored));
    writeText(file("projects/Plant/projectScripts/tool.py"), "script-secret\n");
    EXPECT_TRUE(repo_->stageGatewayFiles(true).ok());
    const std::string change = repo_->commit("agents, description, a script", {"eng", ""}).value();

    // A Developer (no AiAdmin): the description's hunk, not the agents'.
    const json diff = json::parse(call("GET", "/api/git/diff?ref=" + change, nullptr, "Developer").body);
    // Without this flag the test would pass if the file were missing from the diff, because the
    // assertions in the loop would simply not run.
    bool sawProject = false;
    for (const auto& f : diff["files"]) {
        if (f["path"] != project) continue;
        sawProject = true;
        // Withholding works on single hunks: the description's hunk is still in the patch, and
        // this flag tells the reader that others were left out.
        EXPECT_EQ(f["withheldHunks"], true);
        const std::string patch = f["patch"];
        EXPECT_NE(patch.find("+  \"description\": \"line two\""), std::string::npos) << patch;
        EXPECT_EQ(patch.find("agent-secret"), std::string::npos) << patch;
        // The name watcher stands in the agents both before and after the commit. It must not show
        // up as an unchanged context line around the permitted hunk either.
        EXPECT_EQ(patch.find("watcher"), std::string::npos) << patch;
    }
    EXPECT_TRUE(sawProject) << diff;
    const json admin = json::parse(call("GET", "/api/git/diff?ref=" + change).body);
    EXPECT_NE(admin.dump().find("agent-secret"), std::string::npos);
    // Searching the whole dumped reply catches the marker under either name, withheld or
    // withheldHunks, at any depth.
    EXPECT_EQ(admin.dump().find("withheld"), std::string::npos);

    const json file = json::parse(call("GET", "/api/git/file?ref=HEAD&path=" + project, nullptr, "Developer").body);
    // A whole file is cut by key and not by hunk. The content is still a JSON document inside a
    // string, hence the second parse, but its agents key is gone.
    EXPECT_EQ(file["redacted"], true);
    EXPECT_FALSE(json::parse(file["content"].get<std::string>()).contains("agents"));

    // A caller with source control but no design rights sees where a
    // withheld file changed, not its name.
    ASSERT_TRUE(auth_.addRole("Recorder", {security::auth::Capability::SourceControl}));
    const json log = json::parse(call("GET", "/api/git/log?limit=1", nullptr, "Recorder").body);
    // The search covers the whole reply, so the script's name may not appear in any other field
    // either. The loop below then expects the entry to be cut back to its folder and marked as
    // withheld.
    EXPECT_EQ(log.dump().find("tool.py"), std::string::npos) << log;
    bool folder = false;
    for (const auto& f : log["commits"][0]["files"])
        folder |= f["path"] == "projects/Plant/projectScripts/" && f["withheld"] == true;
    EXPECT_TRUE(folder) << log;
}

TEST_F(GitRoutes, RevertRefusesTheGatewayFileAndDirtyTargets) {
    const std::string gatewayChange = saveAndCommit("arvane_project.json", "{\"schemaVersion\": 5, \"x\": 1}", "gw");
    // A commit that touches the gateway's own project file is refused with a code of its own, and
    // paths names the file that stands in the way.
    auto refused = call("POST", "/api/git/revert", {{"ref", gatewayChange}});
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(json::parse(refused.body)["code"], "GATEWAY_CONFIG_NOT_LIVE");
    EXPECT_EQ(json::parse(refused.body)["paths"], json::array({"arvane_project.json"}));

    // Kept to compare after the applied revert, which has to bring back these exact bytes and not
    // merely equal JSON.
    const std::string before = readText(file(main()));
    const std::string change = saveAndCommit(main(), "{\n  \"components\": [1]\n}", "screen");
    // An edit made after the commit and never staged. Reverting now would lose it, so the file
    // counts as dirty.
    writeText(file(main()), "{\"components\": [2]}");
    // The same request is sent before and after the file is put right, so the change from 409 to
    // 200 can only come from the working copy.
    const json ask = {{"ref", change}, {"dryRun", true}};
    auto dirtyDry = call("POST", "/api/git/revert", ask);
    EXPECT_EQ(dirtyDry.status, 409);
    EXPECT_EQ(json::parse(dirtyDry.body)["code"], "WORKING_COPY_DIRTY");
    EXPECT_EQ(json::parse(dirtyDry.body)["paths"], json::array({main()}));
    // A refused change is recorded, dry run or not.
    EXPECT_EQ(audits("SOURCE_CONTROL_REVERT"),
              (std::vector<std::string>{gatewayChange + "|failure", change + "|failure"}));

    // Writing back exactly what the commit holds makes the file clean again without any git
    // command.
    writeText(file(main()), "{\n  \"components\": [1]\n}");
    auto dry = call("POST", "/api/git/revert", ask);
    ASSERT_EQ(dry.status, 200) << dry.body;
    EXPECT_EQ(json::parse(dry.body)["files"], json::parse(R"([{"change":"modified","outOfBand":false,"path":")" +
                                                          main() + R"(","uncommitted":false}])"));
    // The two rows are the refusals from above. The accepted dry run adds none and, as the next
    // line checks, sends no notice.
    EXPECT_EQ(audits("SOURCE_CONTROL_REVERT").size(), 2u) << "an accepted dry run was audited";
    EXPECT_TRUE(notices_.empty());

    auto applied = call("POST", "/api/git/revert", {{"ref", change}});
    ASSERT_EQ(applied.status, 200) << applied.body;
    EXPECT_EQ(readText(file(main())), before);
    EXPECT_EQ(notices_.size(), 1u);
    EXPECT_EQ(audits("SOURCE_CONTROL_REVERT").back(), change + "|success");
    const json status = json::parse(call("GET", "/api/git/status").body);
    // The revert leaves its result staged but not committed: the screen is listed under
    // uncommitted, and outOfBand stays empty.
    EXPECT_EQ(status["outOfBand"], json::array()) << status;
    EXPECT_NE(status["uncommitted"].dump().find(main()), std::string::npos) << "the write was not staged";

    EXPECT_EQ(call("POST", "/api/git/revert", {{"ref", change}}).status, 409);  // its change is gone
}

TEST_F(GitRoutes, ARevertThatCollidesIsAuditedOnlyWhenReal) {
    // Two commits in a row change the same line. Undoing the first means replacing [1], but the
    // file now holds [2], so the revert collides with the later commit.
    const std::string first = saveAndCommit(main(), "{\n  \"components\": [1]\n}", "one");
    saveAndCommit(main(), "{\n  \"components\": [2]\n}", "two");
    // Here the dry run leaves no audit row, unlike the dirty working copy in the test above, whose
    // refusal is recorded for dry runs too.
    auto dry = call("POST", "/api/git/revert", {{"ref", first}, {"dryRun", true}});
    EXPECT_EQ(dry.status, 409);
    EXPECT_TRUE(audits("SOURCE_CONTROL_REVERT").empty());
    auto real = call("POST", "/api/git/revert", {{"ref", first}});
    EXPECT_EQ(real.status, 409);
    EXPECT_EQ(json::parse(real.body)["code"], "CONFLICT");
    EXPECT_EQ(audits("SOURCE_CONTROL_REVERT"), std::vector<std::string>{first + "|failure"});
}

TEST_F(GitRoutes, RestoreOverwritesUncommittedEditsAndRefusesWhatAlreadyMatches) {
    const std::string committed = readText(file(main()));
    // An unsaved edit does not stop a restore as it stops a revert. The file goes back to the text
    // of HEAD and the edit is lost.
    writeText(file(main()), "{\"components\": [\"edited\"]}");
    auto restored = call("POST", "/api/git/restore", {{"ref", "HEAD"}, {"path", main()}});
    ASSERT_EQ(restored.status, 200) << restored.body;
    EXPECT_EQ(readText(file(main())), committed);
    // After the first restore the file equals HEAD, so there is nothing left to do. That answers
    // 409, and a dry run reports it as well.
    auto again = call("POST", "/api/git/restore", {{"ref", "HEAD"}, {"path", main()}, {"dryRun", true}});
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(json::parse(again.body)["error"], "'" + main() + "' already matches that version");
    // A path that the version does not contain also gives 409 and not 404.
    EXPECT_EQ(call("POST", "/api/git/restore", {{"ref", "HEAD"}, {"path", "projects/Plant/none.json"}}).status, 409);
    EXPECT_EQ(json::parse(call("POST", "/api/git/restore", {{"ref", "HEAD"}, {"path", ".gitignore"}}).body)["error"],
              "The ignore file is managed by Kordo and is not restored");
    // A missing path and a body that is not an object are faults of the request itself, so they
    // give 400.
    EXPECT_EQ(call("POST", "/api/git/restore", {{"ref", "HEAD"}}).status, 400);
    EXPECT_EQ(call("POST", "/api/git/restore", json::array()).status, 400);
    // One row for the one restore that was carried out. None of the refusals in this test is
    // recorded.
    EXPECT_EQ(audits("SOURCE_CONTROL_RESTORE"), std::vector<std::string>{main() + " @ HEAD|success"});
}

TEST_F(GitRoutes, WhatTheCallerMayNotChangeIsKeptInTheOneWrite) {
    const std::string project = "projects/Plant/project.json";
    std::string text = readText(file(project));
    // Edits the text and not the parsed JSON, so nothing else in the file changes. The 7 is the
    // length of the name taken out. If the name were missing, replace() would throw instead of
    // leaving the file unedited.
    text.replace(text.find("watcher"), 7, "current");
    writeText(file(project), text);
    writeText(file(main()), "{\n  \"components\": [1]\n}");
    ASSERT_TRUE(repo_->stageGatewayFiles(true).ok());
    const std::string change = repo_->commit("agents and screen", {"eng", ""}).value();

    // A Developer holds DesignerAccess but not AiAdmin: the screen goes back,
    // the agents stay, and it all takes one save.
    const auto generation = store_.writeGeneration();
    auto reverted = call("POST", "/api/git/revert", {{"ref", change}}, "Developer");
    ASSERT_EQ(reverted.status, 200) << reverted.body;
    // One step in the generation means one save. Reverting everything first and then putting the
    // agents back would take two, and others could read the state in between.
    EXPECT_EQ(store_.writeGeneration(), generation + 1);
    EXPECT_EQ(json::parse(readText(file(main())))["components"], json::array());
    EXPECT_EQ(json::parse(readText(file(project)))["agents"], json::array({{{"name", "current"}}}));
    // Lists the file in which the agents were kept, and not the screen, which went back just as
    // the commit's undoing asked.
    EXPECT_EQ(json::parse(reverted.body)["normalised"], json::array({project})) << reverted.body;
}

TEST_F(GitRoutes, AFailedSnapshotRefusesCallersWhoNeedIt) {
    GitController controller(gitDeps(controllerConfig_));
    const std::string before = readText(file(main()));
    api::WorkingCopyChangeSet changeSet{{{main(), std::string("{\"components\": [9]}")}}, false, false};
    // With null as its third argument, the guard for this role reports a failure. The next line
    // asserts that first, so that the 503 below is known to come from the guard.
    const api::ProtectedMaterialGuard developer(&auth_, claims("Developer"), nullptr, gw_.configPath().string());
    ASSERT_FALSE(developer.failure().empty());
    const auto refused = controller.applyWorkingCopyChange(changeSet, false, developer);
    EXPECT_EQ(refused.kind, api::ApplyOutcomeKind::Refused);
    EXPECT_EQ(refused.reply->status(), 503);
    // The refusal comes before any write: when the guard cannot tell what has to be kept, the
    // whole change set is dropped.
    EXPECT_EQ(readText(file(main())), before);

    // The same null argument does no harm to a caller who is allowed everything, since nothing has
    // to be kept for them. The change set refused above is now applied.
    const api::ProtectedMaterialGuard admin(&auth_, claims("Admin"), nullptr, gw_.configPath().string());
    EXPECT_TRUE(admin.allowsEverything());
    EXPECT_EQ(controller.applyWorkingCopyChange(changeSet, false, admin).kind, api::ApplyOutcomeKind::Applied);
    EXPECT_EQ(json::parse(readText(file(main())))["components"], json::array({9}));
}

TEST_F(GitRoutes, WritingAWorkingCopyFileStaysInsideTheTree) {
    GitController controller(gitDeps(controllerConfig_));
    // This guard lets the writes at the end of the test through, so the refusals before them come
    // from the path or the file's state and not from the caller's rights.
    const api::ProtectedMaterialGuard everything;
    const fs::path outside = gw_.dir().string() + "-outside";
    fs::create_directories(outside);
    // The link's own path lies inside the tree while its target does not, so a check on the text
    // of the path alone would let linked/evil.json through.
    fs::create_directory_symlink(outside, file("projects/Plant/linked"));
    // Five different cases: climbing out with two dots, passing through a linked folder, the
    // ignore file, a file that is not under projects, and a .tmp name inside a project.
    for (const char* path : {"projects/../arvane_users.json", "projects/Plant/linked/evil.json", ".gitignore",
                             "arvane_users.json", "projects/Plant/x.tmp"}) {
        const auto result = controller.writeWorkingCopyFile(path, "{}", false, everything);
        EXPECT_EQ(result.reply->status(), 400) << path;
        // These paths are turned down before the apply step, unlike the dirty file further down,
        // which gets as far as that step.
        EXPECT_FALSE(result.reachedApply) << path;
    }
    EXPECT_FALSE(fs::exists(outside / "evil.json"));
    // remove() deletes the link itself and leaves its target alone. The outside folder is a
    // sibling of the gateway's, so the test has to remove it itself.
    fs::remove(file("projects/Plant/linked"));
    fs::remove_all(outside);

    writeText(file(main()), "{\"components\": [\"by hand\"]}");
    const auto dirty = controller.writeWorkingCopyFile(main(), "{\"components\": []}", false, everything);
    EXPECT_EQ(dirty.reply->status(), 409);
    // The path was acceptable, so the apply step was reached and refused the change there. The two
    // flags tell this case from a bad path on one side and from a finished write on the other.
    EXPECT_TRUE(dirty.reachedApply);
    EXPECT_FALSE(dirty.applied);

    // The file does not exist yet, so this shows that a write may also create one. paths names
    // what was written.
    const auto written = controller.writeWorkingCopyFile("projects/Plant/screens/New.json",
                                                         "{\n  \"components\": []\n}", false, everything);
    ASSERT_TRUE(written.applied) << written.reply->body();
    EXPECT_EQ(written.paths, std::vector<std::string>{"projects/Plant/screens/New.json"});
    EXPECT_TRUE(fs::exists(file("projects/Plant/screens/New.json")));
}

TEST_F(GitRoutes, ABranchSwitchWhoseWriteFailsPutsHeadBack) {
    const std::string good = readText(file(main()));
    // Builds a branch whose screen is not valid JSON. After HEAD returns to main, the good text is
    // written back and staged by hand, so that the switch starts from a clean working copy.
    ASSERT_TRUE(repo_->createBranch("broken", "HEAD").ok());
    ASSERT_TRUE(repo_->setHead("broken").ok());
    writeText(file(main()), "this is not JSON");
    ASSERT_TRUE(repo_->stageGatewayFiles(true).ok());
    ASSERT_TRUE(repo_->commit("broken screen", {"eng", ""}).ok());
    ASSERT_TRUE(repo_->setHead("main").ok());
    writeText(file(main()), good);
    ASSERT_TRUE(repo_->stageGatewayFiles(true).ok());

    // The dry run is accepted. It is the real switch, which has to write the project, that meets
    // the unreadable screen and answers 422.
    auto dry = call("POST", "/api/git/checkout", {{"branch", "broken"}, {"dryRun", true}});
    EXPECT_EQ(dry.status, 200) << dry.body;
    auto failed = call("POST", "/api/git/checkout", {{"branch", "broken"}});
    EXPECT_EQ(failed.status, 422) << failed.body;
    EXPECT_EQ(json::parse(failed.body)["code"], "INVALID_RESULT");
    // A failed switch must be undone completely: HEAD names main again, nothing is left at
    // .git/kordo-switch, and the screen keeps its text.
    EXPECT_EQ(repo_->status().value().branch, "main");
    EXPECT_FALSE(fs::exists(gw_.dir() / ".git" / "kordo-switch"));
    EXPECT_EQ(readText(file(main())), good);
    EXPECT_EQ(audits("SOURCE_CONTROL_CHECKOUT"), std::vector<std::string>{"broken|failure"});
    // Switching to the branch that is already current is refused, which also confirms that HEAD is
    // back on main.
    EXPECT_EQ(call("POST", "/api/git/checkout", {{"branch", "main"}}).status, 409);
}

TEST_F(GitRoutes, CommitMessagesAreBoundedAndMustSaySomething) {
    // A change is staged first, so the refusals below are due to the message alone. With nothing
    // staged the answer would be 409, as the end of the test shows.
    writeText(file(main()), "{\n  \"components\": [3]\n}");
    ASSERT_TRUE(repo_->stageGatewayFiles(true).ok());
    struct Case {
        std::string body;
        int status;
        std::string error;
    };
    // Of the two overlong messages, the one made of spaces is reported as empty and not as too
    // long, so the check for a blank message wins over the limit. Text that is not JSON and JSON
    // that is not an object get different errors.
    const Case cases[] = {
        {"not json", 400, "Body must be a JSON object with a message"},
        {"[1]", 400, "message is required and must be a string"},
        {R"({"message": 5})", 400, "message is required and must be a string"},
        {R"({"message": " \t\r\n"})", 400, "A commit needs a message"},
        {json{{"message", std::string(16385, ' ')}}.dump(), 400, "A commit needs a message"},
        {json{{"message", std::string(16385, 'm')}}.dump(), 400, "message is longer than 16384 bytes"},
    };
    // The headers are built by hand because call() takes a JSON value and would send "not json" as
    // a valid quoted string.
    const std::map<std::string, std::string> headers{
        {"Authorization", "Bearer " + auth_.issueTokenFor("eng", "Admin").value_or("")},
        {"Content-Type", "application/json"}};
    for (const auto& c : cases) {
        const auto reply = request(gw_.port(), "POST", "/api/git/commit", headers, c.body);
        EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 40);
        EXPECT_EQ(json::parse(reply.body)["error"], c.error) << c.body.substr(0, 40);
    }
    EXPECT_TRUE(audits("SOURCE_CONTROL_COMMIT").empty());
    // Exactly 16384 bytes is still allowed, one less than the refused case above.
    const auto made = call("POST", "/api/git/commit", {{"message", std::string(16384, 'm')}});
    ASSERT_EQ(made.status, 201) << made.body;
    // A vertical tab is not among the characters that count as blank, so this message passes that
    // check and the request fails on the empty index instead.
    EXPECT_EQ(call("POST", "/api/git/commit", {{"message", "\v"}}).status, 409);  // nothing staged any more
    EXPECT_EQ(audits("SOURCE_CONTROL_COMMIT"),
              std::vector<std::string>{json::parse(made.body)["id"].get<std::string>() + "|success"});
}

TEST_F(GitRoutes, SlowRepositoryWorkWaitsOffTheWebThreadsInABoundedQueue) {
    // The controller is called directly, so the test's own thread plays the web thread and can see
    // whether an answer came back before the call returned.
    GitController controller(gitDeps(controllerConfig_));
    const std::string bearer = "Bearer " + auth_.issueTokenFor("eng", "Admin").value_or("");
    std::vector<std::future<int>> accepted;
    int refused = 0;
    {
        // A configuration writer holds the lock: status reads wait behind it.
        std::lock_guard writer(store_.documentMutex());
        // Two requests at work and sixteen waiting make eighteen, so one of nineteen has to be
        // refused.
        for (int i = 0; i < 19; ++i) {
            auto req = web::HttpRequest::newRequest();
            req->addHeader("Authorization", bearer);
            // Shared with the callback because an accepted request is answered long after this
            // pass of the loop has ended.
            auto promise = std::make_shared<std::promise<int>>();
            askStatus(controller, auth_, req,
                      [promise](const web::HttpResponsePtr& r) { promise->set_value(r->status()); });
            auto future = promise->get_future();
            // A refusal comes back on this thread, before getStatus returns.
            if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                EXPECT_EQ(future.get(), 503);
                ++refused;
            } else {
                accepted.push_back(std::move(future));
            }
        }
        // Two at work, sixteen waiting; a web thread never waited for any of them.
        EXPECT_GE(refused, 1);
        // The count is a range because it depends on timing. If no worker has picked up a job
        // before the queue fills, only sixteen get in, and if both have, eighteen do.
        EXPECT_GE(accepted.size(), 16u);
        EXPECT_LE(accepted.size(), 18u);
    }
    // This has to stay outside the block above. The lock is released at its closing brace, and
    // waiting for the answers while still holding it would never end. Each accepted request must
    // be answered, none dropped.
    for (auto& f : accepted) EXPECT_EQ(f.get(), 200);
}

TEST(GitRoutesUnavailable, AnswerAfterTheCapabilityCheck) {
    TempDir dir;
    security::auth::AuthManager auth(std::string(48, 'k'), 3600, (dir.path() / "users.json").string(), 86400,
                                     (dir.path() / "refresh.json").string());
    security::AuditLogger audit((dir.path() / "audit.db").string());
    core::ConfigStore store;
    core::ConfigService config(store, dir.path() / "arvane_project.json");
    GitController controller(GitController::Deps{.auth = auth,
                                                 .audit = audit,
                                                 .sourceControl = nullptr,
                                                 .unavailableReason = "the folder is not writable",
                                                 .config = config,
                                                 .configPath = {}});
    // An empty role sends no Authorization header at all, which is the case of a caller who is not
    // signed in.
    const auto ask = [&](const std::string& role) {
        auto req = web::HttpRequest::newRequest();
        if (!role.empty()) req->addHeader("Authorization", "Bearer " + auth.issueTokenFor("eng", role).value_or(""));
        // The promise can live on the stack, captured by reference, because get() waits for the
        // answer before this function returns.
        std::promise<web::HttpResponsePtr> reply;
        askStatus(controller, auth, req, [&reply](const web::HttpResponsePtr& r) { reply.set_value(r); });
        return reply.get_future().get();
    };
    // The order of the checks is what counts: 401 without a token, 403 without the right, and only
    // then 503. The reason, which speaks of the gateway's folder, reaches only a caller who may
    // read the status.
    EXPECT_EQ(ask("")->status(), 401);
    EXPECT_EQ(ask("Viewer")->status(), 403);
    const auto unavailable = ask("Admin");
    EXPECT_EQ(unavailable->status(), 503);
    EXPECT_EQ(unavailable->body(), R"({"error":"Source control is unavailable: the folder is not writable"})");
}

}  // namespace
}  // namespace arvane::test
