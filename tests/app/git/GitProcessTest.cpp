// The real kordo binary keeping its project folder in git: the source-control
// routes over HTTP, the git client reading the same repository, the project
// tree notice over the WebSocket and the audit rows.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"
#include "security/auth/AuthManager.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kordo::testsupport::ChildProcess;
using kordo::testsupport::commandOutput;
using kordo::testsupport::httpRequest;
using nlohmann::json;

using kordo::testsupport::kKordo;
// KORDO_SOURCE_DIR has to expand to a string literal, because the compiler joins it to the literal
// after it.
const std::string kPeers = KORDO_SOURCE_DIR "/tests/peers";
using kordo::testsupport::kJwtSecret;

// Makes the shell take the text as one word, spaces included. Nothing inside is escaped, so the
// text itself must hold no single quote.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// SetUp leaves a data folder with one project file and three users, but no running gateway: each
// test starts its own, because the tests differ in environment and in the number of starts. A test
// must set port_ from the output of the process it started before it uses call().
class GitProcessTest : public kordo::testsupport::DataDirTest {
protected:
    GitProcessTest() : DataDirTest("kordo-git-process") {}

    // The base part runs first, since the files below are written into data() and nothing here
    // creates that folder.
    void SetUp() override {
        DataDirTest::SetUp();
        // Port 0 lets the system pick a free port, which the tests read back from the gateway's
        // output. The project Plant is embedded in the main file on purpose: the first start
        // splits it into files such as projects/Plant/screens/Main.json, and the tests commit that
        // split.
        const json project = {
            {"schemaVersion", 5},
            {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}},
            {"projects",
             json::array({{{"name", "Plant"},
                           {"screens", json::array({{{"name", "Main"}, {"components", json::array()}}})},
                           {"agents", json::array({{{"name", "watcher"}}})}}})}};
        // The stream is a temporary, so it is flushed and closed at the end of the statement,
        // before any gateway can read the file.
        std::ofstream(data() / "arvane_project.json") << project.dump();
        // This manager runs in the test process with the secret that the gateway gets through
        // ARVANE_JWT_SECRET. Tokens issued here are therefore accepted there without a login
        // request.
        arvane::security::auth::AuthManager auth(kJwtSecret, 1800, (data() / "arvane_users.json").string(), 3600,
                                      (data() / "arvane_refresh_tokens.json").string());
        // Only the first element spells out std::pair: it fixes the element type, and the plain
        // braces after it convert to the same type. The role decides what the tests expect: dev
        // may commit and switch but not change agents, and op is refused the source-control
        // routes.
        for (const auto& [name, role] : {std::pair{"admin", "Admin"}, {"dev", "Developer"}, {"op", "Operator"}}) {
            ASSERT_TRUE(auth.addUser(name, "Correct-Horse-42", role));
            tokens_[name] = "Bearer " + auth.issueTokenFor(name, role).value_or("");
        }
        ASSERT_TRUE(auth.saveUsers());
    }

    // Asks the installed git about the gateway's repository. HOME points nowhere and the system
    // file is switched off, so no personal or machine-wide git setting can alter the output. The
    // arguments reach the shell as they are, which lets a caller quote a format or append a
    // command such as "; echo $?".
    std::string git(const std::string& args) const {
        return commandOutput("env HOME=/nonexistent GIT_CONFIG_NOSYSTEM=1 git -C " + quoted(data().string()) + " " +
                             args + " 2>&1");
    }

    // An empty user sends no Authorization header; a name that SetUp did not register makes
    // tokens_.at throw. A null body is sent as an empty string. When no reply arrives, the failure
    // is recorded and a default reply is returned, so the test goes on to its own status check
    // instead of dereferencing nothing.
    kordo::testsupport::HttpReply call(const std::string& method, const std::string& target, const std::string& user,
                               const json& body = nullptr) const {
        std::map<std::string, std::string> headers{{"Content-Type", "application/json"}};
        if (!user.empty()) headers["Authorization"] = tokens_.at(user);
        const auto reply = httpRequest(port_, method, target, headers, body.is_null() ? std::string() : body.dump());
        EXPECT_TRUE(reply.has_value()) << method << " " << target;
        return reply.value_or(kordo::testsupport::HttpReply{});
    }

    // Holds the complete header value by user name, with "Bearer " in front; code that needs the
    // bare token cuts off those 7 characters.
    std::map<std::string, std::string> tokens_;
    std::uint16_t port_ = 0;
};

// The false argument switches parse exceptions off: a body that is not JSON becomes a discarded
// value.
json parsed(const kordo::testsupport::HttpReply& reply) { return json::parse(reply.body, nullptr, false); }

TEST_F(GitProcessTest, EngineersCommitBrowseAndSwitchBranchesOverRest) {
    ChildProcess kordo(dir_, {kKordo, "--data-dir", data().string()}, {{"ARVANE_JWT_SECRET", kJwtSecret}}, "kordo");
    ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
    ASSERT_NE(kordo.output().find("Source control: created a repository at"), std::string::npos) << kordo.output();
    port_ = kordo::testsupport::boundPort(kordo.output());
    ASSERT_NE(port_, 0);

    // The split of the embedded project was staged by the save that made it.
    auto status = call("GET", "/api/git/status", "dev");
    ASSERT_EQ(status.status, 200) << status.body;
    json body = parsed(status);
    EXPECT_EQ(body["branch"], "main");
    EXPECT_EQ(body["head"].get<std::string>() + "\n", git("rev-parse HEAD"));
    std::set<std::string> staged;
    for (const auto& change : body["uncommitted"]) staged.insert(change["path"].get<std::string>());
    std::set<std::string> gitStaged;
    std::istringstream porcelain(git("status --porcelain"));
    // A porcelain line is two state letters, a space and the path, so "A
    // projects/Plant/screens/Main.json" has its path from index 3. The first letter is the state
    // in the index: a space there means changed in the working tree only and '?' means untracked,
    // so neither counts as staged.
    for (std::string line; std::getline(porcelain, line);) {
        if (line.size() > 3 && line[0] != ' ' && line[0] != '?') gitStaged.insert(line.substr(3));
    }
    EXPECT_EQ(staged, gitStaged);
    EXPECT_TRUE(staged.count("projects/Plant/screens/Main.json")) << body.dump();
    EXPECT_EQ(body["outOfBand"], json::array()) << body.dump();

    // Refusals: no token, a role without the capability, a bound, a bad body.
    EXPECT_EQ(call("GET", "/api/git/status", "").status, 401);
    EXPECT_EQ(call("GET", "/api/git/status", "op").status, 403);
    EXPECT_EQ(call("POST", "/api/git/commit", "op", {{"message", "x"}}).status, 403);
    // A browser's CORS preflight carries no Authorization header, so OPTIONS has to be answered
    // without a token.
    EXPECT_EQ(call("OPTIONS", "/api/git/status", "").status, 200);
    // Both bounds are tried one step beyond the last allowed value: 501 against 500 commits here,
    // 16385 against 16384 bytes below.
    auto tooMany = call("GET", "/api/git/log?limit=501", "dev");
    EXPECT_EQ(tooMany.status, 400);
    EXPECT_EQ(parsed(tooMany)["error"], "limit must be 1-500 and skip a non-negative integer");
    auto longMessage = call("POST", "/api/git/commit", "dev", {{"message", std::string(16385, 'm')}});
    EXPECT_EQ(longMessage.status, 400);
    EXPECT_EQ(parsed(longMessage)["error"], "message is longer than 16384 bytes");

    auto committed = call("POST", "/api/git/commit", "dev", {{"message", "Split the projects into files"}});
    ASSERT_EQ(committed.status, 201) << committed.body;
    const std::string commitId = parsed(committed)["id"];
    // The author is the user of the token, not an identity from a git configuration. The exact
    // comparison also shows that the id in the reply is the new HEAD.
    EXPECT_EQ(git("log -1 '--format=%H %an %s'"), commitId + " dev Split the projects into files\n");
    // Nothing has changed since the commit above, so this answers with a conflict instead of
    // making an empty commit.
    EXPECT_EQ(call("POST", "/api/git/commit", "dev", {{"message", "again"}}).status, 409);

    auto screenLog = call("GET", "/api/git/log?path=projects/Plant/screens", "admin");
    ASSERT_EQ(screenLog.status, 200);
    // The repository already had a HEAD before dev's commit, but only that commit touches the
    // screens folder, so the path filter leaves one entry.
    ASSERT_EQ(parsed(screenLog)["commits"].size(), 1u) << screenLog.body;
    EXPECT_EQ(parsed(screenLog)["commits"][0]["id"], commitId);
    EXPECT_EQ(parsed(screenLog)["commits"][0]["author"]["name"], "dev");
    auto diff = call("GET", "/api/git/diff?ref=" + commitId, "dev");
    ASSERT_EQ(diff.status, 200);
    bool sawScreen = false;
    const json diffBody = parsed(diff);
    for (const auto& file : diffBody["files"]) sawScreen |= file["path"] == "projects/Plant/screens/Main.json";
    EXPECT_TRUE(sawScreen) << diff.body;

    // Another git client works on a branch and pushes it back.
    ASSERT_EQ(call("POST", "/api/git/branches", "dev", {{"name", "feature"}}).status, 201);
    const fs::path clone = dir_ / "clone";
    const std::string cloneGit = "env HOME=/nonexistent GIT_CONFIG_NOSYSTEM=1 git -C " + quoted(clone.string()) + " ";
    commandOutput("git clone -q -b feature " + quoted(data().string()) + " " + quoted(clone.string()));
    {
        std::ofstream(clone / "projects/Plant/screens/Main.json") << "{\n  \"components\": [{\"type\": \"label\"}]\n}";
        json project = json::parse(std::ifstream(clone / "projects/Plant/project.json"));
        // Changed together with the screen so that the checkout brings both a change dev may make
        // and one dev may not; the agents check after the switch relies on it.
        project["agents"] = json::array({{{"name", "replaced"}}});
        std::ofstream(clone / "projects/Plant/project.json") << project.dump(2);
    }
    // HOME points nowhere, so there is no configured identity and the commit brings its own with
    // -c. The -a option stages both edited files, which are tracked already.
    commandOutput(cloneGit + "-c user.name=eve -c user.email=e@x commit -qam 'A label on Main'");
    // By default git refuses a push to the branch that is checked out in a non-bare repository.
    // The gateway still has main checked out, so feature can be updated.
    commandOutput(cloneGit + "push -q origin feature 2>&1");
    // The output of the clone, commit and push is not looked at; this line is what proves that
    // they worked.
    ASSERT_EQ(git("log -1 --format=%s feature"), "A label on Main\n");

    // Something of the working copy is still staged, so a switch is refused.
    std::ofstream(data() / "projects/Plant/screens/Other.json") << "{}";
    auto dirty = call("POST", "/api/git/checkout", "dev", {{"branch", "feature"}});
    EXPECT_EQ(dirty.status, 409) << dirty.body;
    EXPECT_EQ(parsed(dirty)["code"], "WORKING_COPY_DIRTY");
    // The extra file has to go again, or the checkouts below would be refused as well.
    fs::remove(data() / "projects/Plant/screens/Other.json");

    const json probe = {{"url", "ws://127.0.0.1:" + std::to_string(port_) + "/ws/tags?protocol=1&token=" +
                                    tokens_["admin"].substr(7)},
                        {"untilType", "projectTreeChanged"},
                        {"lifeMs", 20000}};
    // The WebSocket client is an npm test peer; without it the notice goes unchecked.
    const bool peers = fs::exists(kPeers + "/node_modules/ws");
    std::unique_ptr<ChildProcess> client;
    if (peers) {
        client = std::make_unique<ChildProcess>(dir_, std::vector<std::string>{"node", kPeers + "/ws_probe.js", probe.dump()},
                                                std::map<std::string, std::string>{}, "probe");
        // The probe must be connected before the switch, or the notice could be sent while nobody
        // is listening.
        ASSERT_TRUE(client->waitForOutput("OPEN", 20s)) << client->output();
    }

    // A dry run answers like a real switch but must leave HEAD where it was, which git confirms
    // two lines on.
    auto dryRun = call("POST", "/api/git/checkout", "dev", {{"branch", "feature"}, {"dryRun", true}});
    ASSERT_EQ(dryRun.status, 200) << dryRun.body;
    EXPECT_EQ(parsed(dryRun)["dryRun"], true);
    EXPECT_EQ(git("symbolic-ref --short HEAD"), "main\n");

    auto switched = call("POST", "/api/git/checkout", "dev", {{"branch", "feature"}});
    ASSERT_EQ(switched.status, 200) << switched.body;
    EXPECT_EQ(git("symbolic-ref --short HEAD"), "feature\n");
    EXPECT_NE(kordo::testsupport::readFile(data() / "projects/Plant/screens/Main.json").find("label"), std::string::npos);
    // dev may not change agents: the branch's agents were not taken.
    const json project = json::parse(std::ifstream(data() / "projects/Plant/project.json"));
    // The branch says "replaced" and the file still says "watcher", while the label on the screen
    // did arrive: the switch weighs the parts of a project by the caller's rights.
    EXPECT_EQ(project["agents"], json::array({{{"name", "watcher"}}})) << project.dump();
    if (client) {
        EXPECT_TRUE(client->waitForOutput("projectTreeChanged", 20s)) << client->output();
    }
    EXPECT_EQ(call("POST", "/api/git/checkout", "dev", {{"branch", "feature"}}).status, 409);

    const auto branches = parsed(call("GET", "/api/git/branches", "admin"));
    ASSERT_EQ(branches["branches"].size(), 2u) << branches.dump();
    EXPECT_EQ(branches["branches"][0]["name"], "feature");
    EXPECT_EQ(branches["branches"][0]["current"], true);
    EXPECT_EQ(branches["branches"][1]["trunk"], true);

    // The gateway is stopped before the repository and the audit database are examined, so neither
    // changes while it is being read.
    kordo.signal(SIGTERM);
    EXPECT_EQ(kordo.wait(), 0) << kordo.output();
    // A sound repository makes fsck print nothing, which leaves just the exit status. Dangling
    // objects are left out because staging and replacing files creates them in normal use.
    EXPECT_EQ(git("fsck --no-progress --no-dangling; echo $?"), "0\n");
    const std::string audit = commandOutput("sqlite3 " + quoted((data() / "arvane_audit.db").string()) +
                                            " \"SELECT username, action, target, result FROM audit_events WHERE action "
                                            "LIKE 'SOURCE_CONTROL_%' ORDER BY id\"");
    // The sqlite3 tool separates columns with '|'. Four rows are expected: the commit, the branch,
    // the switch refused for a dirty working copy and the switch that worked. Reads, the 400 and
    // 403 refusals, the empty commit, the dry run and the repeated checkout add no row.
    EXPECT_EQ(audit, "dev|SOURCE_CONTROL_COMMIT|" + commitId + "|success\n" + "dev|SOURCE_CONTROL_BRANCH|feature @ " +
                         commitId + "|success\n" + "dev|SOURCE_CONTROL_CHECKOUT|feature|failure\n" +
                         "dev|SOURCE_CONTROL_CHECKOUT|feature|success\n");
    // The skip stands last so that everything else has been checked by then; a failure recorded
    // earlier still counts as a failure.
    if (!peers) GTEST_SKIP() << "npm test peers are not installed (scripts/setup): the projectTreeChanged notice went unchecked";
}

TEST_F(GitProcessTest, TheFirstCommitOfAFirstBootHoldsTheDefaultProject) {
    // The default project listens on 8080 and 8443 on every interface; a
    // private network namespace keeps those ports away from everything else.
    if (std::system("unshare --net true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs a private network namespace (unshare --net), which this machine refuses";
    }
    // Throws away the project and users that SetUp wrote, since this test needs a start from an
    // empty folder.
    fs::remove_all(data());
    fs::create_directories(data());
    {
        // Without a fork option unshare replaces itself with the gateway, so the signal and the
        // exit status below are the gateway's own. Its ports cannot be reached from outside the
        // namespace, so the test looks only at the repository it leaves behind.
        ChildProcess kordo(dir_, {"unshare", "--net", kKordo, "--data-dir", data().string()}, {}, "kordo");
        ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
        kordo.signal(SIGTERM);
        ASSERT_EQ(kordo.wait(), 0) << kordo.output();
    }
    // The log is not limited to one entry, so this comparison also proves that there is exactly
    // one commit.
    EXPECT_EQ(git("log '--format=%an <%ae>|%cn <%ce>|%s'"),
              "Arvane Kordo <arvane.kordo@localhost>|Arvane Kordo <arvane.kordo@localhost>|Initial import of the "
              "gateway configuration\n");
    const std::string files = git("ls-tree -r --name-only HEAD");
    EXPECT_NE(files.find("arvane_project.json\n"), std::string::npos) << files;
    // The import holds the default project as written; the gateway's name,
    // made later in the first start, is the one change staged after it.
    json imported = json::parse(git("show HEAD:arvane_project.json"), nullptr, false);
    json now = json::parse(kordo::testsupport::readFile(data() / "arvane_project.json"));
    // git() mixes error text into its output, so a failed show would not parse; this stops the
    // test before the members are used.
    ASSERT_TRUE(imported.is_object());
    EXPECT_EQ(imported["defaultTagAccess"], "restricted");
    now["kordo"].erase("name");
    imported["kordo"].erase("name");
    EXPECT_EQ(imported, now);
    const std::string status = git("status --porcelain");
    // "M" followed by a space means staged with no later edit in the working tree.
    EXPECT_TRUE(status.empty() || status == "M  arvane_project.json\n") << status;
}

TEST_F(GitProcessTest, ASaveLeftUnstagedByACrashIsStagedAtTheNextStart) {
    // Each start gets a new port, so port_ is refreshed here. EXPECT is used because ASSERT needs
    // a function that returns void.
    const auto start = [this] {
        auto kordo = std::make_unique<ChildProcess>(dir_, std::vector<std::string>{kKordo, "--data-dir", data().string()},
                                                    std::map<std::string, std::string>{{"ARVANE_JWT_SECRET", kJwtSecret}},
                                                    "kordo");
        EXPECT_TRUE(kordo->waitForOutput("[Kordo] Startup complete in")) << kordo->output();
        port_ = kordo::testsupport::boundPort(kordo->output());
        return kordo;
    };
    auto kordo = start();
    ASSERT_NE(port_, 0);
    // Commits the split first, so that whatever is uncommitted later can only come from the save
    // below.
    ASSERT_EQ(call("POST", "/api/git/commit", "dev", {{"message", "Split"}}).status, 201);

    // The save lands, but the gateway dies before it is staged: here the
    // index is held by another git process when the save tries.
    std::ofstream(data() / ".git" / "index.lock") << "";
    const json project = {{"screens", json::array({{{"name", "Main"}, {"components", json::array({{{"type", "label"}}})}}})},
                          {"agents", json::array({{{"name", "watcher"}}})}};
    // The save itself answers 200: a failure to stage does not undo or refuse it.
    ASSERT_EQ(call("POST", "/api/projects/Plant", "admin", project).status, 200);
    EXPECT_TRUE(kordo->waitForOutput("Source control could not record a config write")) << kordo->output();
    // SIGKILL cannot be caught, so no orderly shutdown gets a chance to stage the file. The lock
    // is removed afterwards, or it would block the next start too.
    kordo->signal(SIGKILL);
    kordo->wait();
    fs::remove(data() / ".git" / "index.lock");

    kordo = start();
    ASSERT_NE(port_, 0);
    const json status = parsed(call("GET", "/api/git/status", "dev"));
    EXPECT_EQ(status["outOfBand"], json::array()) << status.dump();
    bool staged = false;
    for (const auto& change : status["uncommitted"]) staged |= change["path"] == "projects/Plant/screens/Main.json";
    EXPECT_TRUE(staged) << status.dump();
    EXPECT_EQ(call("POST", "/api/git/commit", "dev", {{"message", "The label"}}).status, 201);
    EXPECT_EQ(git("status --porcelain"), "");
    // A later start finds nothing more to record.
    kordo->signal(SIGTERM);
    EXPECT_EQ(kordo->wait(), 0) << kordo->output();
    kordo = start();
    // The wait for the startup line is already over, so a recovery message would be in the output
    // by now.
    EXPECT_EQ(kordo->output().find("staged a configuration save that was cut short"), std::string::npos);
    EXPECT_EQ(git("status --porcelain"), "");
    kordo->signal(SIGTERM);
    EXPECT_EQ(kordo->wait(), 0) << kordo->output();
}

TEST_F(GitProcessTest, AFolderThatCannotHoldARepositoryLeavesTheRoutesUnavailable) {
    // A file where the repository would go: the gateway runs on without version control.
    std::ofstream(data() / ".git") << "not a repository";
    ChildProcess kordo(dir_, {kKordo, "--data-dir", data().string()}, {{"ARVANE_JWT_SECRET", kJwtSecret}}, "kordo");
    ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
    port_ = kordo::testsupport::boundPort(kordo.output());
    EXPECT_NE(kordo.output().find("[Kordo] Source control is unavailable: "), std::string::npos) << kordo.output();
    // The role is checked before the availability: op gets 403 even here, and only a user with the
    // capability learns that there is no repository.
    EXPECT_EQ(call("GET", "/api/git/status", "op").status, 403);
    const auto reply = call("GET", "/api/git/status", "admin");
    EXPECT_EQ(reply.status, 503);
    // rfind with position 0 tests for a prefix; the reason that follows it is left open.
    EXPECT_EQ(parsed(reply)["error"].get<std::string>().rfind("Source control is unavailable: ", 0), 0u) << reply.body;
    kordo.signal(SIGTERM);
    EXPECT_EQ(kordo.wait(), 0) << kordo.output();
}

}  // namespace
