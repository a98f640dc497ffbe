// The project routes against a real web server, configuration service, account
// store and audit trail: who reads what, the name and inheritance rules of a
// save, deletion, stylesheets at their bounds, and the browsers' reload notice.

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/ClientNotices.h"
#include "api/projects/ProjectController.h"
#include "api/support/HttpClient.h"
#include "api/support/ServerFixture.h"
#include "api/support/TestControllers.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"

namespace arvane::test {
namespace {

using nlohmann::json;

// Counts reload notices and can be told to fail. The count goes up before the throw, so a failed
// notice is counted too.
class CountingNotices final : public api::IClientNotices {
public:
    void reloadClients() override {
        ++reloads;
        if (fail) throw std::runtime_error("the WebSocket server is gone");
    }
    void workspacesChanged() override {}
    int reloads = 0;
    bool fail = false;
};

// Unpacks through the gzip program, using a temporary file for the input and a pipe for the
// output. If the file or the pipe cannot be opened the result is empty, which makes the caller's
// comparison fail.
std::string gunzip(const std::string& packed) {
    // A writable array is needed because mkstemp replaces the X characters in place with the name
    // it picked.
    char path[] = "/tmp/kordo-gunzip-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return {};
    ::close(fd);
    // The stream is a temporary object, destroyed at the end of this statement; that flushes and
    // closes the file before gzip opens it.
    std::ofstream(path, std::ios::binary) << packed;
    std::string out;
    if (FILE* pipe = ::popen((std::string("gzip -dc < ") + path).c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    ::unlink(path);
    return out;
}

// Without a source the screen has no "root" at all. With one, the script sits at root,
// children[0], events, click[0], source, the path the tests spell out when they look for it.
json screen(const std::string& name, const std::string& source = {}) {
    json s = {{"name", name}, {"route", "/" + name}};
    if (!source.empty())
        s["root"] = {
            {"id", "root"},
            {"children",
             json::array(
                 {{{"id", "btn"}, {"events", {{"click", json::array({{{"type", "script"}, {"source", source}}})}}}}})}};
    return s;
}

// Base carries one of everything a project can pass on or hide: two screens, one with an inline
// script, a stylesheet, a project script and an agent. Line1 inherits from it with a single screen
// of its own, and Secret needs sign-in and has no screens. Tests index into this by position, so
// changing the order or the counts here breaks their expected values.
json startingDocument() {
    return {{"projects",
             json::array({{{"name", "Base"},
                           {"description", "the parent"},
                           {"screens", json::array({screen("Home", "arvane.log('hi')"), screen("Alarms")})},
                           {"stylesheet", ".base{}"},
                           {"projectScripts", json::array({{{"name", "util"}, {"body", "def f(): pass"}}})},
                           {"agents", json::array({{{"name", "watcher"}, {"goal", "watch"}}})}},
                          {{"name", "Line1"}, {"inheritsFrom", "Base"}, {"screens", json::array({screen("Line")})}},
                          {{"name", "Secret"}, {"requireAuth", true}}})}};
}

// gw_ must stay the first member, since the services below it are built from its configuration
// path and folder. The tests reach config_, auth_, audit_ and notices_ directly, to write past the
// routes, issue tokens, read the trail or make a notice fail.
class ProjectHttp : public ::testing::Test {
protected:
    ProjectHttp() : gw_(startingDocument()) {}

    void SetUp() override {
        api::ControllerProviders providers;
        // The script engine and the agent service are passed as null on purpose of these tests:
        // changed agents are then refused with 403 and a script run with 503.
        providers.add(api::kProjectControllerRow, [this](const api::ControllerConfig& config) {
            return std::make_unique<api::ProjectController>(
                api::ProjectController::Deps{.auth = auth_,
                                             .audit = audit_,
                                             .notices = &notices_,
                                             .scripts = nullptr,
                                             .config = config_,
                                             .ai = nullptr,
                                             .configPath = config.configPath});
        });
        gw_.server().activate(std::move(providers), {.authManager = &auth_});
        gw_.gate().open();
    }

    // Returns the complete header value. If no token is issued the result is just "Bearer ", with
    // nothing after it.
    std::string token(const std::string& user, const std::string& role) {
        return "Bearer " + auth_.issueTokenFor(user, role).value_or("");
    }
    // Both headers are left out when their value is empty, so an empty authorization means an
    // anonymous caller, and an empty body is sent without a content type even when one is passed.
    HttpReply call(const std::string& method, const std::string& target, const std::string& authorization = {},
                   const std::string& body = {}, const std::string& type = "application/json") {
        std::map<std::string, std::string> headers;
        if (!authorization.empty()) headers["Authorization"] = authorization;
        if (!body.empty()) headers["Content-Type"] = type;
        return request(gw_.port(), method, target, headers, body);
    }
    // The document as a fresh load from disk sees it.
    json stored() const {
        core::ConfigStore fresh;
        return fresh.load(gw_.configPath());
    }
    json storedProject(const std::string& name) const {
        // The document is held in a local because stored() returns by value; looping straight over
        // a member of that temporary would leave the loop with a dangling reference.
        const json document = stored();
        for (const auto& p : document["projects"])
            if (p.value("name", "") == name) return p;
        // No match gives a null json, which callers test with is_null(). The comparison is exact,
        // so "BASE" does not find "Base".
        return nullptr;
    }
    // Returns the rows for one action, oldest first, as "username|target|result". They are read by
    // a separate sqlite3 process, which sees what has been committed to the file and not what the
    // logger may still hold. If the program cannot be started the list is empty.
    std::vector<std::string> auditRows(const std::string& action) {
        std::vector<std::string> rows;
        const std::string command = "sqlite3 -separator '|' '" + (gw_.dir() / "audit.db").string() +
                                    "' \"SELECT username, target, result FROM audit_events WHERE action = '" + action +
                                    "' ORDER BY id\"";
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[1024];
            while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
                std::string line = buffer;
                // fgets keeps the line end, which has to go before rows are compared with plain
                // strings. A row longer than 1023 characters would arrive as several entries.
                if (!line.empty() && line.back() == '\n') line.pop_back();
                rows.push_back(line);
            }
            ::pclose(pipe);
        }
        return rows;
    }
    // A reply that is not a JSON object is returned as raw text, so a failed comparison shows what
    // the server really sent.
    static std::string error(const HttpReply& reply) {
        const auto body = json::parse(reply.body, nullptr, false);
        return body.is_object() ? body.value("error", std::string()) : reply.body;
    }

    RunningServer gw_;
    core::ConfigStore store_;
    core::ConfigService config_{store_, gw_.configPath()};
    security::auth::AuthManager auth_{std::string(48, 'k'), 3600, (gw_.dir() / "users.json").string(), 86400,
                                      (gw_.dir() / "refresh.json").string()};
    security::AuditLogger audit_{(gw_.dir() / "audit.db").string()};
    CountingNotices notices_;
};

TEST_F(ProjectHttp, TheListServesEveryoneInDocumentOrder) {
    const auto list = call("GET", "/api/projects");
    ASSERT_EQ(list.status, 200) << list.body;
    // screenCount covers a project's own screens: Line1 shows 1 although it also inherits two from
    // Base. requireAuth is filled in as false where the document lacks it, while a missing
    // description stays missing. Secret is listed even for an anonymous caller.
    const json expected =
        json::array({{{"name", "Base"}, {"requireAuth", false}, {"description", "the parent"}, {"screenCount", 2}},
                     {{"name", "Line1"}, {"requireAuth", false}, {"screenCount", 1}},
                     {{"name", "Secret"}, {"requireAuth", true}, {"screenCount", 0}}});
    EXPECT_EQ(json::parse(list.body), expected);
    // The list needs no token, but one that is sent must be valid.
    EXPECT_EQ(call("GET", "/api/projects", "Bearer nonsense").status, 401);
    EXPECT_EQ(call("OPTIONS", "/api/projects").status, 200);
}

TEST_F(ProjectHttp, ReadersSeeOnlyWhatTheirRightsAllow) {
    struct Case {
        const char* who;
        std::string bearer;
        bool scripts;
        bool agents;
    };
    // Scripts and agents are separate rights: a developer sees the scripts but not the agents, and
    // an administrator sees both. A viewer gets no more of Base than an anonymous caller does.
    const Case cases[] = {{"anonymous", "", false, false},
                          {"viewer", token("vera", "Viewer"), false, false},
                          {"developer", token("dev", "Developer"), true, false},
                          {"admin", token("ada", "Admin"), true, true}};
    for (const auto& c : cases) {
        const auto reply = call("GET", "/api/projects/Base", c.bearer);
        ASSERT_EQ(reply.status, 200) << c.who << ": " << reply.body;
        const json project = json::parse(reply.body);
        EXPECT_EQ(project.contains("projectScripts"), c.scripts) << c.who;
        EXPECT_EQ(project.contains("agents"), c.agents) << c.who;
        // The stylesheet text is replaced by a flag for all four callers, whatever their rights;
        // the text has its own route.
        EXPECT_EQ(project["hasStylesheet"], true) << c.who;
        EXPECT_FALSE(project.contains("stylesheet")) << c.who;
        // The click action itself stays in the reply for every caller in the table. Without the
        // right to scripts it loses just its "source" member.
        const json action = project["screens"][0]["root"]["children"][0]["events"]["click"][0];
        EXPECT_EQ(action.contains("source"), c.scripts) << c.who << ": " << action;
    }
    // A child shows its parent's screens after its own, marked as inherited.
    const json child = json::parse(call("GET", "/api/projects/Line1").body);
    // Line1's own screen "Line" comes first, then Home and Alarms from Base, so index 1 is the
    // first inherited one. The stylesheet flag is true as well, because Base has a stylesheet.
    ASSERT_EQ(child["screens"].size(), 3u);
    EXPECT_EQ(child["screens"][1]["inheritedFrom"], "Base");
    EXPECT_EQ(child["hasStylesheet"], true);

    EXPECT_EQ(error(call("GET", "/api/projects/Nope")), "Project not found: Nope");
    const auto secret = call("GET", "/api/projects/Secret");
    EXPECT_EQ(secret.status, 401);
    EXPECT_EQ(error(secret), "Project requires authentication");
    // Any signed-in reader will do for Secret; a viewer's token is enough.
    EXPECT_EQ(call("GET", "/api/projects/Secret", token("vera", "Viewer")).status, 200);
}

// Replies are kept between reads: a reader after a designer still gets the
// stripped project, and every save, through this route or any other writer,
// is seen by the next read, a child's included.
TEST_F(ProjectHttp, KeptRepliesFollowTheCallerAndEverySave) {
    const std::string developer = token("dev", "Developer");
    // Big enough to be worth compressing.
    ASSERT_TRUE(config_.update([](json& document) {
        document["projects"][0]["description"] = std::string(4000, 'd');
        return true;
    }));
    // Tells a reply with the inline source from one without it, using a marker text in place of
    // the missing member.
    const auto sourceOf = [](const HttpReply& reply) {
        const json action = json::parse(reply.body)["screens"][0]["root"]["children"][0]["events"]["click"][0];
        return action.value("source", std::string("(stripped)"));
    };
    // The second round repeats each request once a reply for every kind of caller has been
    // produced. Within a round the viewer reads straight after the developer, so a kept reply
    // handed to the wrong caller would show the script source.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(sourceOf(call("GET", "/api/projects/Base")), "(stripped)");
        EXPECT_EQ(sourceOf(call("GET", "/api/projects/Base", developer)), "arvane.log('hi')");
        EXPECT_EQ(sourceOf(call("GET", "/api/projects/Base", token("vera", "Viewer"))), "(stripped)");
    }
    const auto reply = call("GET", "/api/projects/Base");
    EXPECT_EQ(reply.headers.at("content-type"), "application/json; charset=utf-8");
    // A browser's gzip reply is the same project, for its own kind of caller.
    for (const auto& bearer : {std::string(), developer}) {
        std::map<std::string, std::string> headers{{"Accept-Encoding", "gzip, deflate, br"}};
        if (!bearer.empty()) headers["Authorization"] = bearer;
        // The first request may have to compress the project and the second may find it ready;
        // both must unpack to the exact bytes that the same caller gets uncompressed.
        for (int round = 0; round < 2; ++round) {
            const auto packed = request(gw_.port(), "GET", "/api/projects/Base", headers, "");
            ASSERT_EQ(packed.status, 200);
            EXPECT_EQ(packed.header("content-encoding"), "gzip");
            EXPECT_EQ(packed.header("vary"), "Accept-Encoding");
            EXPECT_EQ(gunzip(packed.body), call("GET", "/api/projects/Base", bearer).body);
        }
    }

    // The project is read as an administrator because this reply holds the scripts and the agents.
    // Posting it back leaves the agents unchanged, which the save requires while there is no agent
    // service. hasStylesheet belongs to the reply and not to the project, so it is taken out
    // first.
    json base = json::parse(call("GET", "/api/projects/Base", token("ada", "Admin")).body);
    base.erase("hasStylesheet");
    base["description"] = "saved over REST";
    base["screens"].push_back(screen("Added"));
    ASSERT_EQ(call("POST", "/api/projects/Base", token("ada", "Admin"), base.dump()).status, 200);
    EXPECT_EQ(json::parse(call("GET", "/api/projects/Base").body)["description"], "saved over REST");
    EXPECT_EQ(json::parse(call("GET", "/api/projects/Base", developer).body)["description"], "saved over REST");
    const json child = json::parse(call("GET", "/api/projects/Line1").body);
    // Base now has Home, Alarms and Added, and Line1 has one screen of its own, which makes four.
    // The child was not saved itself, so a reply kept for it must also give way when its parent
    // changes.
    EXPECT_EQ(child["screens"].size(), 4u) << child["screens"];

    // This write goes through the configuration service and passes by the project routes, so kept
    // replies cannot rely on the routes alone to learn of a change.
    ASSERT_TRUE(config_.update([](json& document) {
        document["projects"][0]["description"] = "saved by another writer";
        return true;
    }));
    EXPECT_EQ(json::parse(call("GET", "/api/projects/Base").body)["description"], "saved by another writer");
    EXPECT_EQ(json::parse(call("GET", "/api/projects/Base", developer).body)["description"], "saved by another writer");
}

TEST_F(ProjectHttp, NewProjectNamesFollowTheRules) {
    const std::string admin = token("ada", "Admin");
    struct Case {
        std::string name;
        int status;
        std::string code;
    };
    // A name may have 64 characters and not 65. A space is fine inside a name but not at either
    // end, and a dot is fine inside but not in front. Malformed names get 422, while "BASE" is
    // well formed but collides with "Base" and gets 409.
    const std::vector<Case> cases = {
        {std::string(64, 'a'), 200, ""},
        {std::string(65, 'a'), 422, "INVALID_PROJECT_NAME"},
        {" lead", 422, "INVALID_PROJECT_NAME"},
        {"trail ", 422, "INVALID_PROJECT_NAME"},
        {".hidden", 422, "INVALID_PROJECT_NAME"},
        {"caf\xC3\xA9", 422, "INVALID_PROJECT_NAME"},
        {"semi;colon", 422, "INVALID_PROJECT_NAME"},
        {"BASE", 409, "PROJECT_NAME_TAKEN"},
        {"Plant 2_v1.0-b", 200, ""},
    };
    for (const auto& c : cases) {
        std::string target = "/api/projects/";
        // Every byte is sent percent-encoded so that spaces, semicolons and non-ASCII bytes reach
        // the server unchanged. The byte must be unsigned: 0xC3 as a negative char would print as
        // FFFFFFC3, not C3. Four characters hold "%C3" and its terminator.
        for (const unsigned char ch : c.name) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", ch);
            target += hex;
        }
        const auto reply = call("POST", target, admin, R"({"screens":[]})");
        EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
        if (!c.code.empty()) {
            EXPECT_EQ(json::parse(reply.body)["code"], c.code) << c.name;
        }
    }
    // The message quotes the stored spelling, Base, and not the one the caller sent.
    const auto taken = call("POST", "/api/projects/BASE", admin, "{}");
    EXPECT_EQ(error(taken),
              "A project named 'Base' already exists (project names are compared ignoring upper and lower case).");
    EXPECT_EQ(storedProject(std::string(64, 'a'))["name"], std::string(64, 'a'));
    // The name lookup here is exact, so a null result means that the refused save added no second
    // project beside Base.
    EXPECT_TRUE(storedProject("BASE").is_null());
}

TEST_F(ProjectHttp, ASaveStoresThePathNameAndKeepsWhatTheCallerMayNotChange) {
    const std::string admin = token("ada", "Admin");
    // An existing project saved by its own name: a normal save.
    json body = {{"name", "Other"},
                 {"description", "renamed?"},
                 {"stylesheet", ".ignored{}"},
                 {"hasStylesheet", true},
                 {"pageConfigs", {{"a", 1}}},
                 {"pages", {{"b", 2}}},
                 {"screens", json::array({screen("Home", "arvane.log('hi')")})},
                 {"projectScripts", json::array({{{"name", "util"}, {"body", "def f(): pass"}}})},
                 {"agents", json::array({{{"name", "watcher"}, {"goal", "watch"}}})}};
    // The body keeps the agents and scripts just as they are stored. That lets this save through
    // while other members differ, and leaves the changed goal further down as the one reason for a
    // refusal.
    auto reply = call("POST", "/api/projects/Base", admin, body.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    // With both members present the newer "pages" wins and the reply says what was dropped. The
    // escaped bytes are a dash in UTF-8.
    EXPECT_EQ(json::parse(reply.body)["warnings"][0],
              "Both \"pageConfigs\" and \"pages\" were present \xE2\x80\x94 kept \"pages\", dropped \"pageConfigs\".");
    json base = storedProject("Base");
    // The name comes from the path, so "Other" in the body has no effect. The posted stylesheet is
    // ignored and the stored text kept, because stylesheets are changed through their own route,
    // and hasStylesheet is not written to the document.
    EXPECT_EQ(base["name"], "Base");
    EXPECT_EQ(base["stylesheet"], ".base{}");
    EXPECT_EQ(base["pages"], json({{"b", 2}}));
    EXPECT_FALSE(base.contains("pageConfigs"));
    EXPECT_FALSE(base.contains("hasStylesheet"));
    // One accepted save gives one reload notice and one audit row.
    EXPECT_EQ(notices_.reloads, 1);
    EXPECT_EQ(auditRows("PROJECT_SAVE"), std::vector<std::string>{"ada|Base|success"});

    // Without an agent service, an administrator may repost unchanged agents but not change them.
    body["agents"][0]["goal"] = "something else";
    // This body differs from the accepted one in the agent's goal alone, so it is that change
    // which brings the 403.
    reply = call("POST", "/api/projects/Base", admin, body.dump());
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(error(reply), "agents cannot be changed here: the agent service is not available");

    // A configurator without design rights can change neither the designer-only
    // members nor inline script sources, and cannot drop them by omission.
    auth_.addRole("Configurator", {security::auth::Capability::KordoConfig});
    const std::string configurator = token("cora", "Configurator");
    // The empty script and agent lists ask for their removal. The save succeeds and takes the new
    // description, but both stored lists keep their single entry.
    json plain = {{"description", "by cora"},
                  {"screens", json::array({screen("Home")})},
                  {"projectScripts", json::array()},
                  {"agents", json::array()}};
    // The tree is taken from what this caller can read, so it comes back without the script
    // source. The save has to put the stored source back, or each edit by such a caller would wipe
    // the scripts out of the screens it touches.
    plain["screens"][0]["root"] =
        json::parse(call("GET", "/api/projects/Base", configurator).body)["screens"][0]["root"];
    reply = call("POST", "/api/projects/Base", configurator, plain.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    base = storedProject("Base");
    EXPECT_EQ(base["description"], "by cora");
    EXPECT_EQ(base["projectScripts"].size(), 1u);
    EXPECT_EQ(base["agents"].size(), 1u);
    EXPECT_EQ(base["screens"][0]["root"]["children"][0]["events"]["click"][0]["source"], "arvane.log('hi')");
    // Leaving a source out is tolerated, but sending a different one is refused with 403, and the
    // stored script stays as it was.
    plain["screens"][0]["root"]["children"][0]["events"]["click"][0]["source"] = "import os";
    reply = call("POST", "/api/projects/Base", configurator, plain.dump());
    EXPECT_EQ(reply.status, 403) << reply.body;
    EXPECT_EQ(storedProject("Base")["screens"][0]["root"]["children"][0]["events"]["click"][0]["source"],
              "arvane.log('hi')");

    // Who may save at all.
    EXPECT_EQ(call("POST", "/api/projects/Base", "", "{}").status, 401);
    // A developer may read the scripts of a project but may not save the project as a whole.
    // Without a token the answer is 401 and not 403.
    EXPECT_EQ(call("POST", "/api/projects/Base", token("dev", "Developer"), "{}").status, 403);
    // Text that does not parse and valid JSON of the wrong kind are told apart by their messages.
    EXPECT_EQ(error(call("POST", "/api/projects/Base", admin, "{nope")), "Invalid JSON in project payload");
    EXPECT_EQ(error(call("POST", "/api/projects/Base", admin, "[1]")), "Project payload must be a JSON object");
}

TEST_F(ProjectHttp, InheritanceAndCreateOnlyRefusalsStoreNothing) {
    const std::string admin = token("ada", "Admin");
    const json before = stored();
    struct Case {
        std::string target;
        json body;
        int status;
        std::string text;
    };
    // Line1 already has a parent, so it cannot become one. With createOnly=true a save under an
    // existing name is a conflict; without that flag the same request would be an ordinary save of
    // Base.
    const std::vector<Case> cases = {
        {"/api/projects/Base", {{"inheritsFrom", "Base"}}, 400, "A project cannot inherit from itself."},
        {"/api/projects/New", {{"inheritsFrom", "Ghost"}}, 400, "Parent project 'Ghost' does not exist."},
        {"/api/projects/New",
         {{"inheritsFrom", "Line1"}},
         400,
         "Parent project 'Line1' itself inherits from 'Base' \xE2\x80\x94 only single-level inheritance is supported "
         "(ADR-032)."},
        {"/api/projects/Base?createOnly=true", json::object(), 409, "A project named 'Base' already exists"},
    };
    for (const auto& c : cases) {
        const auto reply = call("POST", c.target, admin, c.body.dump());
        EXPECT_EQ(reply.status, c.status) << c.target << ": " << reply.body;
        EXPECT_EQ(error(reply), c.text) << c.target;
    }
    // The whole document is read from disk again and compared, so a refusal that left even part of
    // a project behind would be noticed.
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(notices_.reloads, 0);

    // A child that repeats its parent's screen stores only its own.
    const json repeat = {{"inheritsFrom", "Base"},
                         {"pageConfigs", {{"x", 1}}},
                         {"screens", json::array({screen("Alarms"), screen("Own")})}};
    const auto reply = call("POST", "/api/projects/Line2?createOnly=true", admin, repeat.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Here the old member stands alone, so it is renamed with its content kept. That differs from
    // a body with both members, where "pageConfigs" is dropped.
    EXPECT_EQ(json::parse(reply.body)["warnings"][0], "Translated legacy \"pageConfigs\" to \"pages\".");
    const json line2 = storedProject("Line2");
    // Of the two posted screens, Alarms already comes from Base and is left out, so Own remains. A
    // stored copy would stand in the child as a screen of its own beside the one it inherits.
    ASSERT_EQ(line2["screens"].size(), 1u);
    EXPECT_EQ(line2["screens"][0]["name"], "Own");
    EXPECT_EQ(line2["pages"], json({{"x", 1}}));
}

TEST_F(ProjectHttp, DeletionWaitsForChildrenAndTakesTheAssets) {
    const std::string admin = token("ada", "Admin");
    const auto assets = gw_.dir() / "assets" / "Line1";
    std::filesystem::create_directories(assets);
    std::ofstream(assets / "logo.png") << "png";

    // Base cannot go while Line1 inherits from it, and the reply names the children in the way.
    // Once Line1 is deleted the same request succeeds further down.
    auto reply = call("DELETE", "/api/projects/Base", admin);
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(json::parse(reply.body)["children"], json::array({"Line1"}));
    EXPECT_EQ(call("DELETE", "/api/projects/Ghost", admin).status, 404);
    EXPECT_EQ(call("DELETE", "/api/projects/Line1", token("dev", "Developer")).status, 403);

    // A failed browser notice still deletes, still takes the assets, and says so.
    notices_.fail = true;
    // The notice throws during this request, yet the reply is still 200: the project and its asset
    // folder are gone, and the failure is reported as a warning in the body.
    reply = call("DELETE", "/api/projects/Line1", admin);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json deleted = json::parse(reply.body);
    EXPECT_EQ(deleted["deleted"], "Line1");
    EXPECT_EQ(deleted["assetsRemoved"], true);
    EXPECT_TRUE(deleted.contains("warning"));
    EXPECT_FALSE(std::filesystem::exists(assets));
    EXPECT_TRUE(storedProject("Line1").is_null());
    notices_.fail = false;

    // With its child gone Base can now be deleted, and removing Secret as well leaves an empty
    // array in the document, not a missing member.
    ASSERT_EQ(call("DELETE", "/api/projects/Base", admin).status, 200);
    ASSERT_EQ(call("DELETE", "/api/projects/Secret", admin).status, 200);
    EXPECT_EQ(stored()["projects"], json::array());
    // Three deletions succeeded: Line1, Base and Secret. The attempts refused with 409, 404 and
    // 403 add no row under this action.
    EXPECT_EQ(auditRows("PROJECT_DELETE").size(), 3u);
    // The result column keeps "success" because the project was deleted, and adds the text of the
    // exception thrown by CountingNotices.
    EXPECT_EQ(auditRows("PROJECT_DELETE")[0], "ada|Line1|success; refresh failed: the WebSocket server is gone");
}

TEST_F(ProjectHttp, StylesheetsServeTheInheritedTextAndStopAtTheirBound) {
    const std::string dev = token("dev", "Developer");
    auto css = call("GET", "/api/projects/Line1/stylesheet");
    ASSERT_EQ(css.status, 200);
    // Line1 has no stylesheet of its own yet, so it serves its parent's text as it stands, without
    // a marker comment.
    EXPECT_EQ(css.body, ".base{}");
    EXPECT_EQ(css.header("content-type"), "text/css; charset=utf-8");
    EXPECT_EQ(css.header("x-content-type-options"), "nosniff");

    ASSERT_EQ(call("PUT", "/api/projects/Line1/stylesheet", dev, ".line{}", "text/css").status, 200);
    // The parent's text comes first and the child's follows after a comment naming the project. In
    // CSS the later of two equally specific rules wins, so this order lets a child override its
    // parent.
    EXPECT_EQ(call("GET", "/api/projects/Line1/stylesheet").body, ".base{}\n/* project: Line1 */\n.line{}");
    EXPECT_EQ(notices_.reloads, 1);

    // The bound is 262144 bytes, 256 * 1024. A text of exactly that size is stored; one byte more
    // gives 413, and the size read back shows that the earlier text is still there.
    const std::string atLimit(api::ProjectController::kMaxStylesheetBytes, 'x');
    auto put = call("PUT", "/api/projects/Secret/stylesheet", dev, atLimit, "text/css");
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(json::parse(put.body), json({{"success", true}, {"size", atLimit.size()}, {"restartRequired", false}}));
    put = call("PUT", "/api/projects/Secret/stylesheet", dev, atLimit + "y", "text/css");
    EXPECT_EQ(put.status, 413);
    EXPECT_EQ(error(put), "Stylesheet exceeds the 262144 byte limit");
    EXPECT_EQ(storedProject("Secret")["stylesheet"].get<std::string>().size(), atLimit.size());

    // The sign-in rule covers the stylesheet too, not just the project itself.
    EXPECT_EQ(error(call("GET", "/api/projects/Secret/stylesheet")), "Project requires authentication");
    EXPECT_EQ(call("PUT", "/api/projects/Ghost/stylesheet", dev, "a{}", "text/css").status, 404);
    EXPECT_EQ(call("PUT", "/api/projects/Base/stylesheet", token("vera", "Viewer"), "a{}", "text/css").status, 403);
    // Base serves its stylesheet without a token, but a bad token is still refused.
    EXPECT_EQ(call("GET", "/api/projects/Base/stylesheet", "Bearer bad").status, 401);
    // An empty text stores nothing to serve.
    ASSERT_EQ(call("PUT", "/api/projects/Base/stylesheet", dev, "", "text/css").status, 200);
    // The empty upload was accepted, and reading then answers as if no stylesheet had been
    // written, not with an empty one.
    EXPECT_EQ(error(call("GET", "/api/projects/Base/stylesheet")), "No stylesheet authored for project: Base");
    // The accepted writes were those to Line1, to Secret at the limit, and the empty one to Base.
    // The writes refused with 413, 404 and 403 leave no row under this action.
    EXPECT_EQ(auditRows("UPDATE_PROJECT_STYLESHEET").size(), 3u);
}

TEST_F(ProjectHttp, ScriptsAreKeptPerProjectAndAuditedByFingerprint) {
    const std::string dev = token("dev", "Developer");
    const std::string base = "/api/projects/Base/scripts";
    // Create, replace in place, update by path name, delete.
    auto reply = call("POST", base, dev, R"({"name":"pumps","body":"abc","note":"kept"})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Members the route has no rule for, such as "note", are kept and come back in the reply.
    EXPECT_EQ(json::parse(reply.body)["note"], "kept");
    // Base already has a script named util, so this POST replaces it. It keeps its place at the
    // front of the list, before pumps.
    reply = call("POST", base, dev, R"({"name":"util","body":"def g(): pass"})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The name in the path wins over "elsewhere" in the body, so an update cannot rename a script.
    // The new body is three characters long but six bytes in UTF-8, which matters for the size in
    // the audit trail.
    reply = call("PUT", base + "/pumps", dev, R"({"name":"elsewhere","body":"üüü"})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["name"], "pumps");
    json scripts = json::parse(call("GET", base, dev).body);
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_EQ(scripts[0]["name"], "util");
    EXPECT_EQ(scripts[0]["body"], "def g(): pass");
    EXPECT_EQ(scripts[1]["name"], "pumps");
    EXPECT_EQ(json::parse(call("GET", base + "/pumps", dev).body)["body"], "\xC3\xBC\xC3\xBC\xC3\xBC");
    ASSERT_EQ(call("DELETE", base + "/util", dev).status, 200);
    ASSERT_EQ(call("DELETE", base + "/pumps", dev).status, 200);
    // Deleting the last script leaves an empty array, not a missing member.
    EXPECT_EQ(storedProject("Base")["projectScripts"], json::array());

    EXPECT_EQ(auditRows("PROJECT_SCRIPT_CREATE"), std::vector<std::string>{"dev|Base/pumps|success"});
    // The POST that replaced util counts as an update, together with the PUT to pumps; pumps is
    // therefore the one script recorded as created.
    EXPECT_EQ(auditRows("PROJECT_SCRIPT_UPDATE").size(), 2u);
    EXPECT_EQ(auditRows("PROJECT_SCRIPT_DELETE").size(), 2u);
    // Joining the columns in SQL would give NULL if either were NULL. The expected text has the
    // bar in each row, so a missing old or new value must be stored as an empty string.
    const std::string command =
        "sqlite3 '" + (gw_.dir() / "audit.db").string() +
        "' \"SELECT old_value || '|' || new_value FROM audit_events WHERE target = 'Base/pumps' "
        "ORDER BY id\"";
    std::string rows;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) rows += buffer;
        ::pclose(pipe);
    }
    // The rows follow the life of pumps: created with nothing before, updated, then deleted with
    // nothing after. The trail holds the first 16 hex digits of the body's SHA-256 and its length
    // in bytes, never the script text; "abc" gives ba7816bf8f01cfea and 3 bytes. The new value of
    // one row is the old value of the next.
    EXPECT_EQ(rows,
              "|sha256:ba7816bf8f01cfea (3 bytes)\n"
              "sha256:ba7816bf8f01cfea (3 bytes)|sha256:" +
                  std::string("b3d2894378f44206") +
                  " (6 bytes)\n"
                  "sha256:b3d2894378f44206 (6 bytes)|\n");

    struct Refusal {
        const char* method;
        std::string target;
        std::string bearer;
        std::string body;
        int status;
        std::string error;
    };
    // POST needs a string "name" in the body, while PUT takes the name from the path and asks just
    // for an object. On Secret the developer's token meets the sign-in rule, so the answer there
    // is about the missing script.
    const std::vector<Refusal> refusals = {
        {"GET", base, "", "", 401, "Missing or malformed Authorization header"},
        {"GET", base, token("ada", "Operator"), "", 403, "Insufficient capability"},
        {"POST", base, dev, R"({"name":5})", 400, "Script payload must be a JSON object with a \"name\" string field"},
        {"POST", base, dev, "[1]", 400, "Script payload must be a JSON object with a \"name\" string field"},
        {"POST", base, dev, "{oops", 400, "Invalid JSON in script payload"},
        {"PUT", base + "/x", dev, "[1]", 400, "Script payload must be a JSON object"},
        {"PUT", base + "/ghost", dev, R"({"body":"x"})", 404, "Script not found: ghost"},
        {"DELETE", base + "/ghost", dev, "", 404, "Script not found: ghost"},
        {"GET", "/api/projects/Nope/scripts", dev, "", 404, "Project not found: Nope"},
        {"GET", "/api/projects/Secret/scripts/any", dev, "", 404, "Script not found: any"},
    };
    for (const auto& r : refusals) {
        reply = call(r.method, r.target, r.bearer, r.body);
        EXPECT_EQ(reply.status, r.status) << r.method << " " << r.target << " " << r.body;
        EXPECT_EQ(error(reply), r.error) << r.method << " " << r.target << " " << r.body;
    }
    // Looking for a script in a project without any must not write an empty list into the
    // document.
    EXPECT_EQ(storedProject("Secret").contains("projectScripts"), false);

    // Without a scripting engine a run is refused plainly, whoever asks.
    reply = call("POST", "/api/scripts/util.f/run", token("olga", "Operator"), "{}");
    // The missing engine is reported before the caller is checked: the request without a token
    // further down also gets 503, not 401.
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(error(reply), "Script engine is not available");
    EXPECT_EQ(call("POST", "/api/scripts/util.f/run", "", "{}").status, 503);
}

}  // namespace
}  // namespace arvane::test
