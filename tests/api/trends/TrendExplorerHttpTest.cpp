// The trend view's notes and charts over HTTP: who may read and change them,
// how bodies and bounds are checked, and that changes need a real project.

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// Runs the trend controller in a live server with its own authentication, audit and configuration
// objects. Tests make a token, send requests through call() and read the outcome from the reply
// and the audit database.
class TrendExplorerHttp : public ::testing::Test {
protected:
    // Plant is the one project that exists, which makes any other name, such as Ghost, an unknown
    // project.
    TrendExplorerHttp() : gw_(json{{"projects", json::array({{{"name", "Plant"}}})}}) {}

    // Blind is a role with no capabilities, for requests that are signed in but not permitted. The
    // controller is registered and activated before the gate opens, so requests find the route in
    // place.
    void SetUp() override {
        auth_.addRole("Blind", {});
        api::ControllerProviders providers;
        providers.add(api::kTrendExplorerControllerRow, [this](const api::ControllerConfig& config) {
            return std::make_unique<api::TrendExplorerController>(api::TrendExplorerController::Deps{
                .auth = auth_, .audit = audit_, .config = config_, .configPath = config.configPath});
        });
        gw_.server().activate(std::move(providers), {.authManager = &auth_});
        gw_.gate().open();
    }
    // When no token can be issued this returns "Bearer " with nothing after it, so the failure
    // shows up as a refused request.
    std::string token(const std::string& user, const std::string& role) {
        return "Bearer " + auth_.issueTokenFor(user, role).value_or("");
    }
    // The target is relative to /api/projects/. An empty bearer sends no Authorization header at
    // all, which the 401 case depends on, and a content type goes out only with a body.
    HttpReply call(const std::string& method, const std::string& target, const std::string& bearer,
                   const std::string& body = {}) {
        std::map<std::string, std::string> headers;
        if (!bearer.empty()) headers["Authorization"] = bearer;
        if (!body.empty()) headers["Content-Type"] = "application/json";
        return request(gw_.port(), method, "/api/projects/" + target, headers, body);
    }
    // The false argument turns parse exceptions off: text that is not JSON becomes a discarded
    // value, which is not an object, and the raw body is returned so that the mismatch can be
    // read.
    static std::string error(const HttpReply& reply) {
        const auto body = json::parse(reply.body, nullptr, false);
        return body.is_object() ? body.value("error", std::string()) : reply.body;
    }
    // Reads through a separate sqlite3 process, which sees only committed rows. Each row becomes
    // one line, "action user target", in the order of the ids.
    std::string auditActions() {
        std::string out;
        const std::string command =
            "sqlite3 '" + (gw_.dir() / "audit.db").string() +
            "' \"SELECT action || ' ' || username || ' ' || target FROM audit_events ORDER BY id\"";
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            // A line longer than 511 characters arrives in several reads; appending them restores
            // it.
            char buffer[512];
            while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
            ::pclose(pipe);
        }
        return out;
    }

    // Declared first because the initializers below take their paths from it, and members are
    // built in declaration order.
    RunningServer gw_;
    core::ConfigStore store_;
    // Refers to store_, which therefore has to stay declared above it.
    core::ConfigService config_{store_, gw_.configPath()};
    security::auth::AuthManager auth_{std::string(48, 'k'), 3600, (gw_.dir() / "users.json").string(), 86400,
                                      (gw_.dir() / "refresh.json").string()};
    security::AuditLogger audit_{(gw_.dir() / "audit.db").string()};
};

TEST_F(TrendExplorerHttp, NotesAndChartsGoThroughTheirOwnersAndAreAudited) {
    const std::string vera = token("vera", "Viewer");
    const std::string otto = token("otto", "Operator");
    const std::string dev = token("dev", "Developer");

    // A Viewer may add notes. The fraction of ts is dropped (1700000000000.7 is stored as
    // 1700000000000), the author comes from the token, and the unknown member "extra" does not
    // cause a refusal.
    auto reply = call("POST", "Plant/trend-explorer/notes", vera,
                      R"({"ts":1700000000000.7,"text":"pump tripped","tagPaths":["[DEFAULT]Pump/Run"],"extra":1})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json note = json::parse(reply.body);
    EXPECT_EQ(note["ts"], 1700000000000);
    EXPECT_EQ(note["author"], "vera");
    EXPECT_EQ(note["tagPaths"], json::array({"[DEFAULT]Pump/Run"}));
    // Added second but with a far earlier time, so that range and order can be told apart from the
    // order of insertion.
    ASSERT_EQ(call("POST", "Plant/trend-explorer/notes", vera, R"({"ts":5,"text":"early"})").status, 200);

    // from=6 leaves out the note at 5, and to equals the time of the other note, which is still
    // returned: the upper bound is inclusive.
    reply = call("GET", "Plant/trend-explorer/notes?from=6&to=1700000000000", otto);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["notes"].size(), 1u);
    // Without bounds both notes are in range, and the one at 5 comes first although it was added
    // last.
    EXPECT_EQ(json::parse(call("GET", "Plant/trend-explorer/notes", otto).body)["notes"][0]["text"], "early");

    const std::string id = note["id"];
    // Otto did not write the note and his Operator role does not let him delete it. The Developer
    // did not write it either, but may.
    EXPECT_EQ(call("DELETE", "Plant/trend-explorer/notes/" + id, otto).status, 403);
    reply = call("DELETE", "Plant/trend-explorer/notes/" + id, dev);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body), json({{"deleted", id}}));

    reply = call("PUT", "Plant/trend-explorer/charts/Flows", vera, R"({"config":{"pens":["a"]}})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["owner"], "vera");
    // The chart belongs to vera, so saving under the same name is refused, and the list read next
    // still holds her pens and not the empty config.
    reply = call("PUT", "Plant/trend-explorer/charts/Flows", otto, R"({"config":{}})");
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(json::parse(call("GET", "Plant/trend-explorer/charts", otto).body)["charts"][0]["config"],
              json({{"pens", json::array({"a"})}}));
    ASSERT_EQ(call("DELETE", "Plant/trend-explorer/charts/Flows", vera).status, 200);

    // Both refused requests by otto are missing from the trail. Adding a note records just the
    // project as target, while deleting one adds the note's id.
    EXPECT_EQ(auditActions(), "TREND_NOTE_ADD vera Plant\nTREND_NOTE_ADD vera Plant\nTREND_NOTE_DELETE dev Plant/" +
                                  id + "\nTREND_CHART_SAVE vera Plant/Flows\nTREND_CHART_DELETE vera Plant/Flows\n");
}

TEST_F(TrendExplorerHttp, RefusalsSayWhyAndChangeNothing) {
    const std::string vera = token("vera", "Viewer");
    const std::string blind = token("bob", "Blind");
    // One request and the exact status and error text it has to produce.
    struct Case {
        const char* method;
        std::string target;
        std::string bearer;
        std::string body;
        int status;
        std::string error;
    };
    // Each request is meant to fail for one reason, so a changed message points at one check. The
    // value with twenty nines does not fit a signed 64-bit integer, whose maximum has 19 digits,
    // and gets the same answer as "abc".
    const std::vector<Case> cases = {
        {"GET", "Plant/trend-explorer/notes", "", "", 401, "Missing or malformed Authorization header"},
        {"GET", "Plant/trend-explorer/notes", blind, "", 403, "Insufficient capability"},
        {"POST", "Plant/trend-explorer/notes", blind, R"({"ts":1,"text":"x"})", 403, "Insufficient capability"},
        {"GET", "Plant/trend-explorer/notes?from=abc", vera, "", 400, "from/to must be integer unix milliseconds"},
        {"GET", "Plant/trend-explorer/notes?to=99999999999999999999", vera, "", 400,
         "from/to must be integer unix milliseconds"},
        {"POST", "Plant/trend-explorer/notes", vera, "[1]", 400, "Body must be a JSON object"},
        {"POST", "Plant/trend-explorer/notes", vera, R"({"ts":"1","text":"x"})", 400, "ts must be a number (unix ms)"},
        {"POST", "Plant/trend-explorer/notes", vera, R"({"ts":1,"text":2})", 400, "text must be a string"},
        {"POST", "Plant/trend-explorer/notes", vera, R"({"ts":1,"text":"x","tagPaths":[1]})", 400,
         "tagPaths must be an array of strings"},
        {"POST", "Plant/trend-explorer/notes", vera, R"({"ts":1,"text":""})", 400, "text must be 1-500 characters"},
        {"POST", "Ghost/trend-explorer/notes", vera, R"({"ts":1,"text":"x"})", 404, "Project not found: Ghost"},
        {"PUT", "Ghost/trend-explorer/charts/c", vera, R"({"config":{}})", 404, "Project not found: Ghost"},
        {"PUT", "Plant/trend-explorer/charts/c", vera, R"({"config":[]})", 400, "Body must be {\"config\": object}"},
        {"DELETE", "Plant/trend-explorer/notes/nothing", vera, "", 404, "Note not found"},
        {"DELETE", "Plant/trend-explorer/charts/nothing", vera, "", 404, "Chart not found"},
    };
    // The expectations are not fatal, so one run reports each failing case, identified by its
    // method, target and body.
    for (const auto& c : cases) {
        const auto reply = call(c.method, c.target, c.bearer, c.body);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << reply.body;
        EXPECT_EQ(error(reply), c.error) << c.method << " " << c.target << " " << c.body;
    }
    // Reading a project that has nothing yet creates nothing.
    EXPECT_EQ(json::parse(call("GET", "Ghost/trend-explorer/charts", vera).body)["charts"], json::array());
    // Holds after the refused writes above as well, including the two aimed at Ghost with valid
    // bodies.
    EXPECT_FALSE(std::filesystem::exists(gw_.dir() / "trend-explorer"));
    // Browsers send preflight requests without credentials, so OPTIONS has to succeed where a GET
    // without a token gets 401.
    EXPECT_EQ(call("OPTIONS", "Plant/trend-explorer/notes", "").status, 200);
    EXPECT_EQ(auditActions(), "");
}

}  // namespace
}  // namespace arvane::test
