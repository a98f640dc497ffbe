// HMI projects through the real kordo process: browsers read them without a
// token, only configurators save, stylesheets stop at their bound, and an
// open browser connection hears that it must reload after a save.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/fixtures/GatewayFixture.h"
#include "security/auth/AuthManager.h"

namespace {

using nlohmann::json;
using kordo::testsupport::HttpReply;

// A browser's WebSocket connection, reading what the gateway sends it.
class BrowserSocket {
public:
    // Connects to the gateway on the loopback address and sends the upgrade request by hand, so no
    // WebSocket library stands between the test and the bytes. A failed connection or a refused
    // upgrade throws nothing; it leaves upgraded() false, and the test must check that before
    // waiting for messages.
    explicit BrowserSocket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Lets recv give up after 200 ms. Without it a silent gateway would block recv for good,
        // and waitFor could never look at its deadline again.
        timeval timeout{0, 200000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        const std::string request = "GET /ws/tags?protocol=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
        // Matches just the status line; the accept header of the answer is not verified. Bytes
        // that arrive behind the match stay in received_, so a message sent right after the
        // handshake is still found by a later wait.
        upgraded_ = waitFor("101 Switching Protocols", std::chrono::seconds(10));
    }
    ~BrowserSocket() { ::close(fd_); }

    bool upgraded() const { return upgraded_; }
    const std::string& received() const { return received_; }
    // Server frames are unmasked, so a text message shows in the raw bytes.
    bool waitFor(const std::string& text, std::chrono::seconds limit) {
        // The limit is checked between reads, so a call may overrun it by about one receive
        // timeout. Text that is already buffered is found on the first pass without touching the
        // socket.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            // Searches the whole stored stream from seen_ on, not just the latest chunk, so a
            // message split across two reads is still found once its second half is appended.
            if (received_.find(text, seen_) != std::string::npos) {
                // Moves past the match so that each message satisfies one wait. The quoted
                // "reloadClient" is 14 characters: found at offset 200, it sets seen_ to 214, and
                // the next wait needs another occurrence behind that. Without this step one reload
                // would answer each later wait at once.
                seen_ = received_.find(text, seen_) + text.size();
                return true;
            }
            char buffer[4096];
            const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            // Zero means the peer closed the connection, and the buffer was searched just before,
            // so nothing unread is lost. A negative result, such as the receive timeout, falls
            // through to another round until the deadline.
            if (n == 0) return false;
            if (n > 0) received_.append(buffer, static_cast<std::size_t>(n));
        }
        return false;
    }

private:
    // Owned by this object and closed in the destructor, so an instance must not be copied: two
    // copies would close the same descriptor.
    int fd_;
    bool upgraded_ = false;
    std::string received_;
    // Offset in received_ behind the last match; it never exceeds the length of received_ and
    // moves only when waitFor succeeds.
    std::size_t seen_ = 0;
};

// Runs each test against a gateway process of its own through the inherited helpers. The port, the
// configurator's bearer_ and the data directory come from the base class; this class adds the raw
// stylesheet upload, whose body is CSS and not JSON.
class ProjectsProcessTest : public kordo_test::RunningGatewayTest {
protected:
    ProjectsProcessTest() : RunningGatewayTest("kordo-projects") {}

    // Takes the complete Authorization value as bearer. When no reply arrives, a default HttpReply
    // stands in, so the caller's status expectation fails instead of an empty optional being read.
    HttpReply putStylesheet(const std::string& bearer, const std::string& project, const std::string& css) {
        std::map<std::string, std::string> headers{{"Content-Type", "text/css"}};
        // An empty bearer sends no Authorization header at all, which is how the tests play an
        // anonymous browser.
        if (!bearer.empty()) headers["Authorization"] = bearer;
        return kordo::testsupport::httpRequest(port_, "PUT", "/api/projects/" + project + "/stylesheet", headers, css)
            .value_or(HttpReply{});
    }
};

// Follows two projects through their life: reading, saving, scripts, stylesheet, assets, restart
// and deletion. The steps build on each other, since later expectations rely on what earlier saves
// stored, and the one browser connection stays open across the saves.
TEST_F(ProjectsProcessTest, BrowsersReadConfiguratorsSaveAndOpenBrowsersReload) {
    const json project = kordo_test::loopbackProject(
        {{"projects",
          json::array({{{"name", "Plant"},
                        {"screens", json::array({{{"name", "Overview"}, {"route", "/"}}})},
                        {"projectScripts", json::array({{{"name", "util"}, {"body", "def f():\n    return 1\n"}}})}},
                       {{"name", "Line 1"}, {"inheritsFrom", "Plant"}, {"requireAuth", true}}})}});
    // A fatal failure inside a helper only returns from that helper. The macro ends the test as
    // well, which would otherwise go on against a gateway that never started.
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(project));
    auto accounts = kordo_test::accountStore(data());
    const std::string viewer = kordo_test::bearerOf(*accounts, "vera", "Viewer");

    // Every browser may list and read; designer-only members stay with designers.
    auto reply = requestAs("", "GET", "/api/projects");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body).size(), 2u);
    reply = requestAs("", "GET", "/api/projects/Plant");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_FALSE(json::parse(reply.body).contains("projectScripts"));
    EXPECT_TRUE(json::parse(requestAs(bearer_, "GET", "/api/projects/Plant").body).contains("projectScripts"));
    EXPECT_EQ(requestAs("", "GET", "/api/projects/Line%201").status, 401);
    reply = requestAs(viewer, "GET", "/api/projects/Line%201");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["screens"][0]["inheritedFrom"], "Plant");

    // Must be open before the save below, because the test expects the reload message on a
    // connection that already exists.
    BrowserSocket browser(port_);
    ASSERT_TRUE(browser.upgraded());

    // Saving needs the configuration right.
    const json changed = {{"screens", json::array({{{"name", "Overview"}, {"route", "/"}}, {{"name", "Pumps"}}})}};
    // 401 means nobody is signed in, 403 that the user is known but lacks the right. Both refusals
    // come before the accepted save, while the project is still in its first state.
    EXPECT_EQ(requestAs("", "POST", "/api/projects/Plant", changed).status, 401);
    EXPECT_EQ(requestAs(viewer, "POST", "/api/projects/Plant", changed).status, 403);
    reply = requestAs(bearer_, "POST", "/api/projects/Plant", changed);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(browser.waitFor("\"reloadClient\"", std::chrono::seconds(10))) << kordo_->output();
    EXPECT_EQ(json::parse(requestAs("", "GET", "/api/projects").body)[0]["screenCount"], 2);
    // "plant" differs from "Plant" in case alone and is refused as taken rather than saved as a
    // third project or over the existing one.
    reply = requestAs(bearer_, "POST", "/api/projects/plant", json::object());
    EXPECT_EQ(reply.status, 409) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["code"], "PROJECT_NAME_TAKEN");

    // Project scripts: the designer's right, audited.
    const json script = {{"name", "pumps"}, {"body", "def start():\n    return True\n"}};
    EXPECT_EQ(requestAs(viewer, "POST", "/api/projects/Plant/scripts", script).status, 403);
    ASSERT_EQ(requestAs(bearer_, "POST", "/api/projects/Plant/scripts", script).status, 200);
    // A designer's save replaces the project whole, so "util" went with the save above.
    EXPECT_EQ(json::parse(requestAs(bearer_, "GET", "/api/projects/Plant/scripts").body),
              json::array({script}));

    // Stylesheets: the designer's right, at most 256 KiB.
    EXPECT_EQ(putStylesheet("", "Plant", "a{}").status, 401);
    EXPECT_EQ(putStylesheet(viewer, "Plant", "a{}").status, 403);
    // 262145 is 256 * 1024 + 1, one byte over the bound.
    EXPECT_EQ(putStylesheet(bearer_, "Plant", std::string(262145, 'x')).status, 413);
    ASSERT_EQ(putStylesheet(bearer_, "Plant", ".plant{}").status, 200);
    EXPECT_TRUE(browser.waitFor("\"reloadClient\"", std::chrono::seconds(10)));
    reply = requestAs("", "GET", "/api/projects/Plant/stylesheet");
    EXPECT_EQ(reply.body, ".plant{}");
    EXPECT_EQ(reply.headers["x-content-type-options"], "nosniff");

    // Assets: designers upload, every browser fetches them sandboxed, within bounds.
    const auto putAsset = [&](const std::string& bearer, const std::string& name, const std::string& bytes) {
        std::map<std::string, std::string> headers{{"Content-Type", "image/svg+xml"}};
        if (!bearer.empty()) headers["Authorization"] = bearer;
        return kordo::testsupport::httpRequest(port_, "PUT", "/api/projects/Plant/assets/" + name, headers, bytes)
            .value_or(HttpReply{});
    };
    EXPECT_EQ(putAsset("", "pump.svg", "<svg/>").status, 401);
    EXPECT_EQ(putAsset(viewer, "pump.svg", "<svg/>").status, 403);
    EXPECT_EQ(putAsset(bearer_, "pump.exe", "MZ").status, 415);
    // 16777217 is 16 * 1024 * 1024 + 1, one byte over 16 MiB.
    EXPECT_EQ(putAsset(bearer_, "big.svg", std::string(16777217, 'x')).status, 413);
    ASSERT_EQ(putAsset(bearer_, "pump.svg", "<svg/>").status, 200);
    EXPECT_TRUE(browser.waitFor("\"reloadClient\"", std::chrono::seconds(10)));
    reply = requestAs("", "GET", "/api/projects/Plant/assets/pump.svg");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "<svg/>");
    EXPECT_EQ(reply.headers["content-type"], "image/svg+xml");
    EXPECT_EQ(reply.headers["x-content-type-options"], "nosniff");
    // rfind with start position 0 can match only at the very beginning, so this is a prefix test;
    // a policy with "sandbox;" further back would give npos.
    EXPECT_EQ(reply.headers["content-security-policy"].rfind("sandbox;", 0), 0u);
    EXPECT_EQ(requestAs("", "GET", "/api/projects/Line%201/assets/pump.svg").status, 401);
    EXPECT_EQ(requestAs(viewer, "GET", "/api/projects/Line%201/assets/pump.svg").body, "<svg/>");

    // The saved project survives a restart.
    ASSERT_NO_FATAL_FAILURE(stopGateway());
    // Starts without passing a project, so the checks below see what the first process wrote to
    // disk and not the JSON built at the top of the test.
    ASSERT_NO_FATAL_FAILURE(startGateway());
    reply = requestAs("", "GET", "/api/projects/Plant");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["screens"].size(), 2u);
    EXPECT_EQ(json::parse(requestAs(bearer_, "GET", "/api/projects/Plant/scripts/pumps").body)["body"], script["body"]);
    EXPECT_EQ(requestAs(bearer_, "DELETE", "/api/projects/Plant").status, 409);
    EXPECT_EQ(requestAs(bearer_, "DELETE", "/api/projects/Line%201").status, 200);
    reply = requestAs(bearer_, "DELETE", "/api/projects/Plant");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Deleting the project also removes its uploaded files; the next line confirms on disk what
    // the reply claims.
    EXPECT_EQ(json::parse(reply.body)["assetsRemoved"], true);
    EXPECT_FALSE(std::filesystem::exists(data() / "assets" / "Plant"));
    EXPECT_EQ(requestAs("", "GET", "/api/projects").body, "[]");
}

// Covers who may run which script and how a run ends: with a result, an error, a timeout or a
// spent budget. The anonymous budget is exhausted last, because the anonymous runs before it need
// to be let through.
TEST_F(ProjectsProcessTest, ScriptRunsGoThroughThePythonInterpreterUnderTheWatchdog) {
    // Each function serves one case below: compute returns 0+1+2+3+4 = 10, spin never returns,
    // _secret is private by its underscore, and dumps is merely imported, not defined here.
    const std::string utils =
        "from json import dumps\n"
        "def compute():\n"
        "    return {'sum': sum(range(5))}\n"
        "def nothing():\n"
        "    return None\n"
        "def spin():\n"
        "    while True:\n"
        "        pass\n"
        "def _secret():\n"
        "    return 'hidden'\n";
    // Builds a button with a single click action, so its script is addressed as events/click/0
    // under the component's id.
    const auto button = [](const std::string& id, const std::string& source) {
        return json{{"id", id}, {"type", "button"}, {"events", {{"click", json::array({{{"type", "script"}, {"source", source}}})}}}};
    };
    // The script of "ok" succeeds only if both the posted event and the component itself reach it;
    // a failed assert raises and shows up as status 500.
    const json root = {{"id", "root"},
                       {"children", json::array({button("ok", "assert event['n'] == 3 and self['id'] == 'ok'"),
                                                 button("loop", "while True:\n    pass\n")})}};
    json project = kordo_test::loopbackProject(
        {{"projects", json::array({{{"name", "Plant"},
                                    {"sharedPageSettings", {{"allowAnonymousScriptRun", true}}},
                                    {"projectScripts", json::array({{{"name", "utils"}, {"body", utils}}})},
                                    {"screens", json::array({{{"name", "Overview"}, {"route", "/"}, {"root", root}}})}}})}});
    // Anonymous runs are allowed here at the gateway level as well as in the project's
    // sharedPageSettings above.
    project["kordo"]["allowAnonymousScriptRun"] = true;
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(project));
    auto accounts = kordo_test::accountStore(data());
    const std::string op = kordo_test::bearerOf(*accounts, "olga", "Operator");
    // A role that may read history but not run scripts. It gives the test a user who is signed in
    // and still refused; the role is added before the user that names it.
    accounts->addRole("Blind", {arvane::security::auth::Capability::HistoryRead});
    // saveUsers runs only if addUser succeeded, and it has to come before bob is used against the
    // gateway, which is a separate process with no view of this object's memory.
    ASSERT_TRUE(accounts->addUser("bob", "Correct-Horse-42", "Blind") && accounts->saveUsers());
    const std::string blind = kordo_test::bearerOf(*accounts, "bob", "Blind");

    // A named run, signed in and anonymous, in the script hosts.
    auto reply = requestAs(op, "POST", "/api/scripts/utils.compute/run");
    ASSERT_EQ(reply.status, 200) << reply.body << kordo_->output();
    EXPECT_EQ(json::parse(reply.body), json({{"ok", true}, {"result", {{"sum", 10}}}}));
    // Refused although the anonymous call right after it succeeds: a signed-in user is judged by
    // the rights of the role and does not fall back to what anonymous browsers may do.
    EXPECT_EQ(requestAs(blind, "POST", "/api/scripts/utils.compute/run").status, 403);
    reply = requestAs("", "POST", "/api/scripts/utils.compute/run");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The two refusals differ. An underscore name is rejected with 403, while an imported name
    // such as dumps fails as a script error, because it is not a function of the script itself.
    EXPECT_EQ(requestAs("", "POST", "/api/scripts/utils._secret/run").status, 403);
    reply = requestAs("", "POST", "/api/scripts/utils.dumps/run");
    EXPECT_EQ(reply.status, 500);
    EXPECT_NE(reply.body.find("is not a public function of project script 'utils'"), std::string::npos) << reply.body;
    EXPECT_EQ(requestAs(op, "POST", "/api/scripts/nosuch/run").status, 404);

    // The watchdog ends a run that never returns, named or inline.
    const auto started = std::chrono::steady_clock::now();
    reply = requestAs(op, "POST", "/api/scripts/utils.spin/run");
    EXPECT_EQ(reply.status, 500);
    EXPECT_NE(reply.body.find("Timeout: script exceeded 5000 ms"), std::string::npos) << reply.body;
    const std::string screen = "/api/projects/Plant/screens/Overview/components/";
    reply = requestAs(op, "POST", screen + "loop/events/click/0/run");
    EXPECT_EQ(reply.status, 500);
    EXPECT_NE(reply.body.find("Timeout: script exceeded 5000 ms"), std::string::npos) << reply.body;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));

    // A component's inline script sees its component and the event sent.
    reply = requestAs(op, "POST", screen + "ok/events/click/0/run", {{"n", 3}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body), json({{"ok", true}}));
    // With 4 in place of 3 the script's assert fails, which proves that the posted event is what
    // the script reads.
    EXPECT_EQ(requestAs(op, "POST", screen + "ok/events/click/0/run", {{"n", 4}}).status, 500);
    // The anonymous permission that opens named runs does not extend to a component's inline
    // script.
    EXPECT_EQ(requestAs("", "POST", screen + "ok/events/click/0/run", {{"n", 3}}).status, 401);
    EXPECT_EQ(requestAs(blind, "POST", screen + "ok/events/click/0/run", {{"n", 3}}).status, 403);

    // Anonymous runs stop at their budget; signed-in ones go on.
    int status = 0;
    // Stops at the first 429 and gives up after 40 requests, so the test needs the budget to run
    // out within that number without fixing its exact size.
    for (int i = 0; i < 40 && status != 429; ++i) status = requestAs("", "POST", "/api/scripts/utils.nothing/run").status;
    EXPECT_EQ(status, 429);
    EXPECT_EQ(requestAs(op, "POST", "/api/scripts/utils.nothing/run").status, 200);
}

// A project's agents change only through the agent service's save rules, also
// by restore: a backup whose changed agent breaks them is refused whole, and
// agents kept as they are pass untouched.
TEST_F(ProjectsProcessTest, ARestoreThatChangesAgentsPassesTheAgentSaveRules) {
    // The goal field is one the save rules reject, as the error text below shows, yet the project
    // loads with it. Restoring this agent unchanged therefore works only because unchanged agents
    // are not checked again.
    const json agent = {{"name", "watcher"}, {"goal", "watch the boilers"}};
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(
        kordo_test::loopbackProject({{"providers", json::array({{{"name", "DEFAULT"}, {"tags", json::array()}}})},
                                     {"projects", json::array({{{"name", "Plant"}, {"agents", json::array({agent})}}})}})));
    const std::string passphrase = "correct horse battery staple";
    auto reply = requestAs(bearer_, "POST", "/api/config/backup", {{"passphrase", passphrase}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json backup = json::parse(reply.body);

    // The backup's own copy of the project, wherever the backup keeps it.
    json changed = backup;
    bool found = false;
    // A std::function, since the lambda calls itself. It takes nodes by reference so that the edit
    // lands in changed, and it tests for an object first because value() throws on other JSON
    // types. Once the project is found it does not descend further into it.
    std::function<void(json&)> changeAgent = [&](json& node) {
        if (node.is_object()) {
            if (node.value("name", json()) == "Plant" && node.contains("agents")) {
                node["agents"][0]["goal"] = "open every valve";
                found = true;
                return;
            }
            for (auto& [key, member] : node.items()) changeAgent(member);
        } else if (node.is_array()) {
            for (auto& element : node) changeAgent(element);
        }
    };
    changeAgent(changed);
    // Guards the next step: if the walk found nothing, the backup would go back unchanged and the
    // missing 403 would point at the wrong cause.
    ASSERT_TRUE(found) << backup.dump();
    reply = requestAs(bearer_, "POST", "/api/config/restore", {{"backup", changed}, {"passphrase", passphrase}});
    EXPECT_EQ(reply.status, 403) << reply.body;
    EXPECT_NE(reply.body.find("agent 'watcher': The definition is not valid.; agent.goal: unknown field"), std::string::npos)
        << reply.body;
    // The refused restore left the live project as it was, with the old goal still in place.
    EXPECT_EQ(json::parse(requestAs(bearer_, "GET", "/api/projects/Plant").body)["agents"], json::array({agent}));

    // The same route, user and passphrase with the untouched backup, so the changed agent is the
    // one difference between the refusal and this success.
    reply = requestAs(bearer_, "POST", "/api/config/restore", {{"backup", backup}, {"passphrase", passphrase}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(requestAs(bearer_, "GET", "/api/projects/Plant").body)["agents"], json::array({agent}));
}

// Separates three levels: an operator sees no templates, a developer may list but not save them,
// and the configurator may save and delete. Shipped templates stay protected even from the
// configurator.
TEST_F(ProjectsProcessTest, TemplatesAreBrowsedByDesignersAndSavedBesideTheProject) {
    // Without an installed library the folder beside the project file holds the shipped templates.
    std::filesystem::create_directories(data() / "templates");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the gateway starts and looks for templates.
    std::ofstream(data() / "templates" / "plant.json")
        << json{{"name", "Plant"}, {"screens", json::array({{{"name", "Main"}, {"root", json::object()}}})}}.dump();
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(kordo_test::loopbackProject()));
    auto accounts = kordo_test::accountStore(data());
    const std::string op = kordo_test::bearerOf(*accounts, "olga", "Operator");
    const std::string developer = kordo_test::bearerOf(*accounts, "dev", "Developer");

    EXPECT_EQ(requestAs("", "GET", "/api/project-templates").status, 401);
    EXPECT_EQ(requestAs(op, "GET", "/api/project-templates").status, 403);
    auto reply = requestAs(developer, "GET", "/api/project-templates");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["templates"][0]["id"], "plant");

    const json payload = {{"name", "Boiler House"}, {"screens", json::array({{{"name", "Main"}, {"root", json::object()}}})}};
    EXPECT_EQ(requestAs(developer, "POST", "/api/project-templates", payload).status, 403);
    json big = payload;
    // The padding alone is 8 * 1024 * 1024 bytes, so the JSON around it takes the body beyond 8
    // MiB.
    big["pad"] = std::string(8388608, 'x');
    EXPECT_EQ(requestAs(bearer_, "POST", "/api/project-templates", big).status, 413);
    reply = requestAs(bearer_, "POST", "/api/project-templates", payload);
    ASSERT_EQ(reply.status, 201) << reply.body;
    // The name "Boiler House" becomes the id boiler-house, used both as the file name and in the
    // delete route. Saved templates go to the company subfolder, apart from the shipped
    // plant.json.
    EXPECT_TRUE(std::filesystem::exists(data() / "templates" / "company" / "boiler-house.json"));
    EXPECT_EQ(requestAs(bearer_, "DELETE", "/api/project-templates/plant").status, 403);
    EXPECT_EQ(requestAs(bearer_, "DELETE", "/api/project-templates/boiler-house").status, 200);
}

TEST_F(ProjectsProcessTest, TrendNotesAndChartsLiveBesideTheProjectFile) {
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(kordo_test::loopbackProject({{"projects", json::array({{{"name", "Plant"}}})}})));
    auto accounts = kordo_test::accountStore(data());
    const std::string viewer = kordo_test::bearerOf(*accounts, "vera", "Viewer");
    // A role without a single capability: bob can sign in, and is then refused with 403 where the
    // anonymous call gets 401.
    accounts->addRole("Blind", {});
    ASSERT_TRUE(accounts->addUser("bob", "Correct-Horse-42", "Blind") && accounts->saveUsers());
    const std::string blind = kordo_test::bearerOf(*accounts, "bob", "Blind");

    const json note = {{"ts", 1700000000000}, {"text", "valve stuck"}};
    EXPECT_EQ(requestAs("", "POST", "/api/projects/Plant/trend-explorer/notes", note).status, 401);
    EXPECT_EQ(requestAs(blind, "POST", "/api/projects/Plant/trend-explorer/notes", note).status, 403);
    EXPECT_EQ(requestAs(viewer, "POST", "/api/projects/Ghost/trend-explorer/notes", note).status, 404);
    json tooLong = note;
    // The text is 501 characters long and the note is otherwise valid, so the length is what
    // causes the 400.
    tooLong["text"] = std::string(501, 'x');
    EXPECT_EQ(requestAs(viewer, "POST", "/api/projects/Plant/trend-explorer/notes", tooLong).status, 400);
    auto reply = requestAs(viewer, "POST", "/api/projects/Plant/trend-explorer/notes", note);
    ASSERT_EQ(reply.status, 200) << reply.body;
    reply = requestAs(viewer, "PUT", "/api/projects/Plant/trend-explorer/charts/Flows", {{"config", {{"pens", 2}}}});
    ASSERT_EQ(reply.status, 200) << reply.body;

    // The project file sits in the data directory here, and so does the store.
    EXPECT_TRUE(std::filesystem::exists(data() / "trend-explorer" / "Plant.json"));
    reply = requestAs(bearer_, "GET", "/api/projects/Plant/trend-explorer/notes");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["notes"][0]["text"], "valve stuck");
    reply = requestAs(bearer_, "GET", "/api/projects/Plant/trend-explorer/charts");
    // The chart was sent without an owner; the gateway took it from the token that saved it, and
    // another user reading the list still sees vera.
    EXPECT_EQ(json::parse(reply.body)["charts"][0]["owner"], "vera");
}

// Checks the protection twice: first by the response headers, then in a real browser where one is
// available. The skip comes after the header checks, so those run on a machine without Chromium
// too.
TEST_F(ProjectsProcessTest, AnUploadedFaviconNeverRunsItsScript) {
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(kordo_test::loopbackProject()));
    auto accounts = kordo_test::accountStore(data());
    const std::string developer = kordo_test::bearerOf(*accounts, "dev", "Developer");
    // The title shows that the document was loaded, and the data-ran attribute would show that its
    // script ran.
    const std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\"><title>inert</title>"
        "<script>document.documentElement.setAttribute('data-ran','yes')</script></svg>";
    // Builds the multipart body by hand. Each delimiter is the boundary with two leading dashes,
    // and the last one has two more behind it. The line break before the closing delimiter belongs
    // to the delimiter, so the stored icon equals content exactly, as the comparison below
    // requires.
    const auto upload = [&](const std::string& bearer, const std::string& name, const std::string& content) {
        std::map<std::string, std::string> headers{{"Content-Type", "multipart/form-data; boundary=XyZ"}};
        if (!bearer.empty()) headers["Authorization"] = bearer;
        const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                                 "\"\r\nContent-Type: image/svg+xml\r\n\r\n" + content + "\r\n--XyZ--\r\n";
        return kordo::testsupport::httpRequest(port_, "POST", "/api/settings/favicon", headers, body).value_or(HttpReply{});
    };
    EXPECT_EQ(upload("", "icon.svg", svg).status, 401);
    EXPECT_EQ(upload(developer, "icon.svg", svg).status, 403);
    // 1048577 is 1024 * 1024 + 1. An oversized icon is answered with 400 here, unlike the 413 for
    // stylesheets and assets.
    EXPECT_EQ(upload(bearer_, "icon.svg", std::string(1048577, 'x')).status, 400);
    ASSERT_EQ(upload(bearer_, "icon.svg", svg).status, 200);

    const auto reply = requestAs("", "GET", "/api/settings/favicon");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, svg);
    EXPECT_EQ(reply.headers.at("content-security-policy"),
              "sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'");
    EXPECT_EQ(reply.headers.at("x-content-type-options"), "nosniff");

    if (!kordo::testsupport::chromiumAvailable()) GTEST_SKIP() << "no Chromium on this machine";
    for (const std::string path : {"/api/settings/favicon", "/favicon.svg"}) {
        // The path length keeps the two browser directories apart: 21 characters give chromium21
        // and 12 give chromium12. A further path needs a different length or another naming
        // scheme.
        kordo::testsupport::Browser browser(dir_ / ("chromium" + std::to_string(path.size())), "http://127.0.0.1:" + std::to_string(port_) + path);
        ASSERT_TRUE(browser.started());
        // Waiting for the title must come first. On a page that has not loaded yet the attribute
        // would be null as well, and the check below would pass without proving anything.
        ASSERT_TRUE(browser.waitFor("document.title", "\"inert\"", std::chrono::seconds(60)))
            << path << " " << browser.evaluate("location.href + ' ' + document.contentType + ' ' + document.documentElement.outerHTML").value_or("?");
        EXPECT_EQ(browser.evaluate("document.documentElement.getAttribute('data-ran')"), "null") << path;
    }
}

TEST_F(ProjectsProcessTest, AWithheldWorkspaceRefusesItsRoutesAcrossARestart) {
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(kordo_test::loopbackProject()));
    auto accounts = kordo_test::accountStore(data());
    const std::string viewer = kordo_test::bearerOf(*accounts, "vera", "Viewer");
    // The baseline: the route answers before the workspace is withheld, so the 501 further down
    // comes from the change.
    EXPECT_EQ(requestAs(bearer_, "GET", "/api/alarms/active").status, 200);
    const json withhold = {{"workspaces", {{"alarm-pipeline", false}}}};
    EXPECT_EQ(requestAs("", "PUT", "/api/workspaces", withhold).status, 401);
    EXPECT_EQ(requestAs(viewer, "PUT", "/api/workspaces", withhold).status, 403);
    ASSERT_EQ(requestAs(bearer_, "PUT", "/api/workspaces", withhold).status, 200);
    auto reply = requestAs(viewer, "GET", "/api/alarms/active");
    EXPECT_EQ(reply.status, 501);
    EXPECT_EQ(reply.body, R"({"error":"WORKSPACE_NOT_INSTALLED","workspace":"alarm-pipeline"})");

    // Every route of a withheld workspace refuses, whichever controller serves it.
    const json more = {{"workspaces", {{"alarm-pipeline", false}, {"reporting", false}, {"twilio", false}}}};
    ASSERT_EQ(requestAs(bearer_, "PUT", "/api/workspaces", more).status, 200);
    const std::vector<std::pair<std::string, std::string>> gated = {
        {"GET", "/api/reports/Plant"},           {"POST", "/api/reports/Plant/daily/render"},
        {"GET", "/api/reports/Plant/daily/runs"}, {"GET", "/api/config/sms"},
        {"PUT", "/api/config/sms"},               {"GET", "/api/config/notifications"},
        {"POST", "/api/alarms/a1/shelve"}};
    for (const auto& [method, target] : gated) {
        // GET requests pass a null JSON value in place of the empty object the other methods send.
        reply = requestAs(bearer_, method, target, method == "GET" ? json(nullptr) : json::object());
        EXPECT_EQ(reply.status, 501) << method << " " << target << ": " << reply.body;
        // Compares just the beginning of the body, since the workspace named after it differs from
        // route to route.
        EXPECT_EQ(reply.body.rfind(R"({"error":"WORKSPACE_NOT_INSTALLED","workspace":")", 0), 0u) << reply.body;
    }
    ASSERT_EQ(requestAs(bearer_, "PUT", "/api/workspaces", withhold).status, 200);
    EXPECT_EQ(requestAs(bearer_, "GET", "/api/config/sms").status, 200);

    // The override file beside the project decides at the next start too.
    ASSERT_NO_FATAL_FAILURE(stopGateway());
    ASSERT_NO_FATAL_FAILURE(startGateway());
    EXPECT_EQ(requestAs(viewer, "GET", "/api/alarms/active").status, 501);
    // Removing the override restores the route in the running process; no restart is needed.
    ASSERT_EQ(requestAs(bearer_, "DELETE", "/api/workspaces/override").status, 200);
    EXPECT_EQ(requestAs(viewer, "GET", "/api/alarms/active").status, 200);
}

TEST_F(ProjectsProcessTest, EachSignedInUserKeepsTheirOwnTheme) {
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(kordo_test::loopbackProject()));
    auto accounts = kordo_test::accountStore(data());
    const std::string viewer = kordo_test::bearerOf(*accounts, "vera", "Viewer");

    EXPECT_EQ(requestAs("", "GET", "/api/auth/preferences").status, 401);
    auto reply = requestAs(viewer, "PUT", "/api/auth/preferences", {{"theme", "dark"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    // A theme of 65 characters is refused and must not disturb the stored one: after the restart
    // the viewer still has "dark".
    reply = requestAs(viewer, "PUT", "/api/auth/preferences", {{"theme", std::string(65, 'x')}});
    EXPECT_EQ(reply.status, 400) << reply.body;
    // Read with another user's token after the viewer's save; the empty object shows that
    // preferences are kept per user.
    EXPECT_EQ(json::parse(requestAs(bearer_, "GET", "/api/auth/preferences").body)["preferences"], json::object());

    // Kept in the data directory across a restart.
    ASSERT_NO_FATAL_FAILURE(stopGateway());
    ASSERT_NO_FATAL_FAILURE(startGateway());
    reply = requestAs(viewer, "GET", "/api/auth/preferences");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["preferences"], json({{"theme", "dark"}}));
    EXPECT_TRUE(std::filesystem::exists(data() / "arvane_user_prefs.db"));
}

}  // namespace
