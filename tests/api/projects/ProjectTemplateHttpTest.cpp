// The template library over a real web server and account store: designers
// browse, configurators save and delete company templates, shipped ones stay,
// and every refusal leaves the folders as they were.

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/support/HttpClient.h"
#include "api/support/ServerFixture.h"
#include "api/support/TestControllers.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"

namespace arvane::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Exercises the project, screen and palette template routes against a live server whose shipped
// library is a small folder of sample files. SetUp writes that folder, points ARVANE_TEMPLATES_DIR
// at it, activates the template controller and issues one Developer and one Admin token. The tests
// send requests through call() and compare the replies, the files under templates/company and the
// rows left in the audit database. One test takes templates through browsing, saving, overwriting
// and deleting; the other sends a table of mostly refused requests and then probes the body size
// limit from both sides.
const std::string kPng(
    "\x89PNG\r\n\x1A\n"
    "rest",
    12);

// Parent folders are created first because opening an ofstream does not create them. Binary mode
// keeps the line-ending bytes inside kPng unchanged, which the byte-for-byte thumbnail comparisons
// rely on.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A name and an empty root object are enough for a screen to be accepted, so a refusal in these
// tests comes from the field under test and not from the screen.
json templateScreen(const std::string& name) { return {{"name", name}, {"root", json::object()}}; }

// GoogleTest constructs a new fixture for each test, so the server, account store, audit logger
// and tokens are not carried over from one test to the next.
class ProjectTemplateHttp : public ::testing::Test {
protected:
    // The order matters: the library files and the environment variable are in place before the
    // controller is activated, and the gate is opened only after that, ahead of the first request.
    void SetUp() override {
        shipped_ = gw_.dir() / "shipped";
        writeFile(
            shipped_ / "plant.json",
            json{{"name", "Plant"}, {"screens", json::array({templateScreen("Main")})}, {"designLanguage", "daylight"}}
                .dump());
        // The picture is tied to its template by file stem: plant.png belongs to plant.json, which
        // is why the listing reports hasThumbnail for "plant".
        writeFile(shipped_ / "thumbnails" / "plant.png", kPng);
        // Files in the screens subfolder are listed by the screen and palette routes and stay out
        // of the project listing.
        writeFile(shipped_ / "screens" / "gauge.json",
                  json{{"name", "Gauge"}, {"screens", json::array({templateScreen("G")})}}.dump());
        // An unparsable file among the shipped ones must not fail the listing: the browse test
        // still expects status 200 with "plant" as the sole project template.
        writeFile(shipped_ / "broken.json", "{not json");
        ::setenv("ARVANE_TEMPLATES_DIR", shipped_.c_str(), 1);
        api::ControllerProviders providers;
        providers.add(api::kProjectTemplateControllerRow, [this](const api::ControllerConfig& config) {
            return std::make_unique<api::ProjectTemplateController>(
                api::ProjectTemplateController::Deps{.audit = audit_, .configPath = config.configPath});
        });
        // The server gets the same AuthManager that token() uses, so tokens issued by the fixture
        // are ones the server can verify.
        gw_.server().activate(std::move(providers), {.authManager = &auth_});
        gw_.gate().open();
        designer_ = token("dev", "Developer");
        admin_ = token("root", "Admin");
    }

    // When no token can be issued the result is a bare "Bearer " prefix, so the problem shows up
    // as an unexpected status in the test and not as an exception here.
    std::string token(const std::string& user, const std::string& role) {
        return "Bearer " + auth_.issueTokenFor(user, role).value_or("");
    }
    // An empty authorization sends no Authorization header at all, which is how the tests act as
    // an anonymous caller. Content-Type is likewise sent only when there is a body.
    HttpReply call(const std::string& method, const std::string& target, const std::string& authorization = {},
                   const std::string& body = {}) {
        std::map<std::string, std::string> headers;
        if (!authorization.empty()) headers["Authorization"] = authorization;
        if (!body.empty()) headers["Content-Type"] = "application/json";
        return request(gw_.port(), method, target, headers, body);
    }
    // The variable belongs to the whole process, so it is removed here to keep later tests from
    // inheriting this fixture's path.
    void TearDown() override { ::unsetenv("ARVANE_TEMPLATES_DIR"); }
    // With exceptions turned off, a reply that is not JSON parses to a discarded value, which
    // compares unequal to any expected object.
    static json body(const HttpReply& reply) { return json::parse(reply.body, nullptr, false); }
    // Flattens a listing to "id/source" strings in reply order, for example "plant/arvane", so one
    // comparison covers membership, origin and sorting together.
    static std::vector<std::string> ids(const HttpReply& reply) {
        std::vector<std::string> out;
        const json listed = body(reply);
        for (const auto& t : listed["templates"])
            out.push_back(t["id"].get<std::string>() + "/" + t["source"].get<std::string>());
        return out;
    }
    // Reads the audit database through the sqlite3 command-line tool, which must be on the path.
    // Being a separate process, it sees committed rows only. Each row comes back as
    // "target|result", oldest first; if the tool cannot run, the list is empty and the comparison
    // fails.
    std::vector<std::string> auditRows(const std::string& action) {
        std::vector<std::string> rows;
        const std::string command = "sqlite3 -separator '|' '" + (gw_.dir() / "audit.db").string() +
                                    "' \"SELECT target, result FROM audit_events WHERE action = '" + action +
                                    "' ORDER BY id\"";
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[1024];
            while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
                std::string line = buffer;
                // fgets keeps the newline, which has to go before rows can equal the expected
                // strings.
                if (!line.empty() && line.back() == '\n') line.pop_back();
                rows.push_back(line);
            }
            ::pclose(pipe);
        }
        return rows;
    }

    // Must stay the first member: members are initialized in declaration order, and auth_ and
    // audit_ build their file paths from gw_.dir().
    RunningServer gw_;
    security::auth::AuthManager auth_{std::string(48, 'k'), 3600, (gw_.dir() / "users.json").string(), 86400,
                                      (gw_.dir() / "refresh.json").string()};
    // auditRows() opens the same audit.db by path, so the two file names have to change together.
    security::AuditLogger audit_{(gw_.dir() / "audit.db").string()};
    fs::path shipped_;
    std::string designer_;
    std::string admin_;
};

TEST_F(ProjectTemplateHttp, DesignersBrowseAndConfiguratorsChangeTheLibrary) {
    const std::string op = token("olga", "Operator");
    // Three callers without access to the list: no token gives 401, a valid token whose role is
    // not allowed gives 403, and an OPTIONS request is answered without any token.
    EXPECT_EQ(call("GET", "/api/project-templates").status, 401);
    EXPECT_EQ(call("GET", "/api/project-templates", op).status, 403);
    EXPECT_EQ(call("OPTIONS", "/api/project-templates").status, 200);
    auto reply = call("GET", "/api/project-templates", designer_);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(ids(reply), std::vector<std::string>{"plant/arvane"});
    EXPECT_EQ(body(reply)["templates"][0]["hasThumbnail"], true);
    EXPECT_EQ(ids(call("GET", "/api/screen-templates", designer_)), std::vector<std::string>{"gauge/arvane"});

    reply = call("GET", "/api/project-templates/plant", designer_);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(body(reply)["designLanguage"], "daylight");
    EXPECT_EQ(body(reply)["screens"][0]["name"], "Main");
    reply = call("GET", "/api/project-templates/plant/thumbnail", designer_);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, kPng);
    EXPECT_EQ(reply.headers["content-type"], "image/png");

    // A designer may not save; a configurator may, under the derived id.
    const json payload = {{"name", "Boiler House!"},
                          {"screens", json::array({templateScreen("Main")})},
                          {"thumbnailPng", "iVBORw0K\nGgpyZXN0"}};
    // The 403 comes from the role alone, since the same payload is accepted from the Admin on the
    // next call.
    EXPECT_EQ(call("POST", "/api/project-templates", designer_, payload.dump()).status, 403);
    reply = call("POST", "/api/project-templates", admin_, payload.dump());
    ASSERT_EQ(reply.status, 201) << reply.body;
    // The id is derived from the name: "Boiler House!" becomes "boiler-house", in lower case, with
    // a hyphen for the space and nothing left of the exclamation mark.
    EXPECT_EQ(body(reply), json({{"id", "boiler-house"}, {"replaced", false}}));
    // The payload's base64 text has a line break in the middle, yet the stored picture equals
    // kPng, so whitespace inside the encoding has to be tolerated.
    EXPECT_EQ(call("GET", "/api/project-templates/boiler-house/thumbnail", designer_).body, kPng);
    reply = call("POST", "/api/project-templates", admin_, payload.dump());
    EXPECT_EQ(reply.status, 409) << reply.body;
    // The overwrite flag is matched exactly: "TRUE" does not count, so the existing template is
    // kept and the save conflicts as if no flag had been given.
    reply = call("POST", "/api/project-templates?overwrite=TRUE", admin_, payload.dump());
    EXPECT_EQ(reply.status, 409) << reply.body;
    reply = call("POST", "/api/project-templates?overwrite=true", admin_, payload.dump());
    EXPECT_EQ(body(reply), json({{"id", "boiler-house"}, {"replaced", true}}));
    // Shipped templates come before company ones, even though "boiler-house" sorts ahead of
    // "plant" alphabetically.
    EXPECT_EQ(ids(call("GET", "/api/project-templates", designer_)),
              (std::vector<std::string>{"plant/arvane", "boiler-house/company"}));

    // A palette template holds one screen and is offered by the palette routes only.
    const json palette = {
        {"name", "Pump"}, {"screens", json::array({templateScreen("P")})}, {"template", {{"kind", "component"}}}};
    reply = call("POST", "/api/palette-templates", admin_, palette.dump());
    ASSERT_EQ(reply.status, 201) << reply.body;
    EXPECT_EQ(ids(call("GET", "/api/palette-templates", designer_)),
              (std::vector<std::string>{"gauge/arvane", "pump/company"}));
    EXPECT_EQ(ids(call("GET", "/api/screen-templates", designer_)), std::vector<std::string>{"gauge/arvane"});

    // Shipped templates cannot be deleted even by an Admin. That case is 403, which keeps it apart
    // from the 404 for an id that does not exist.
    EXPECT_EQ(call("DELETE", "/api/project-templates/plant", admin_).status, 403);
    EXPECT_EQ(call("DELETE", "/api/project-templates/ghost", admin_).status, 404);
    EXPECT_EQ(call("DELETE", "/api/project-templates/boiler-house", admin_).status, 200);
    EXPECT_EQ(call("DELETE", "/api/palette-templates/pump", admin_).status, 200);
    EXPECT_FALSE(fs::exists(gw_.dir() / "templates" / "company" / "boiler-house.json"));
    // Five rows for six save attempts on record as requests: the Developer's 403 leaves no
    // TEMPLATE_SAVE row, while both 409 conflicts are logged as failures with replaced=false.
    EXPECT_EQ(
        auditRows("TEMPLATE_SAVE"),
        (std::vector<std::string>{"boiler-house (replaced=false)|success", "boiler-house (replaced=false)|failure",
                                  "boiler-house (replaced=false)|failure", "boiler-house (replaced=true)|success",
                                  "pump (palette, replaced=false)|success"}));
    EXPECT_EQ(
        auditRows("TEMPLATE_DELETE"),
        (std::vector<std::string>{"plant|failure", "ghost|failure", "boiler-house|success", "pump (palette)|success"}));
}

// Runs the cases in order against one server as Admin, so no refusal can be put down to a missing
// role.
TEST_F(ProjectTemplateHttp, RefusalsSayWhyAndChangeNothing) {
    // An empty error means that only the status is checked, as for the one case that succeeds.
    struct Case {
        std::string method;
        std::string target;
        std::string body;
        int status;
        std::string error;
    };
    const json one = json::array({templateScreen("Main")});
    // The ids of 65 and 64 characters mark the length limit: 65 is an invalid id (400), while 64
    // is well formed and merely not found (404). The palette payload with an unknown "extra" key
    // is expected to succeed, so unknown fields are no ground for refusal.
    const std::vector<Case> cases = {
        {"GET", "/api/project-templates/con.x", "", 400, "Invalid template id"},
        {"GET", "/api/project-templates/a..b", "", 400, "Invalid template id"},
        {"GET", "/api/project-templates/" + std::string(65, 'x'), "", 400, "Invalid template id"},
        {"GET", "/api/project-templates/" + std::string(64, 'x'), "", 404, "Template not found"},
        {"GET", "/api/screen-templates/nope", "", 404, "Screen template not found"},
        {"GET", "/api/palette-templates/nope/thumbnail", "", 404, "No thumbnail"},
        {"DELETE", "/api/project-templates/.hidden", "", 400, "Invalid template id"},
        {"POST", "/api/project-templates", "{oops", 400, "Invalid JSON in template payload"},
        {"POST", "/api/project-templates", "[1]", 400, "Template payload must be a JSON object"},
        {"POST", "/api/project-templates", json{{"name", "x"}, {"screens", one}, {"thumbnailPng", 5}}.dump(), 400,
         "\"thumbnailPng\" must be a base64 string"},
        {"POST", "/api/project-templates", json{{"name", "x"}, {"screens", one}, {"thumbnailPng", "===="}}.dump(), 400,
         "\"thumbnailPng\" is not valid base64"},
        {"POST", "/api/project-templates", json{{"name", "x"}, {"screens", one}, {"thumbnailPng", "aGVsbG8="}}.dump(),
         400, "thumbnail is not a PNG image"},
        {"POST", "/api/project-templates", json{{"name", "Plant"}, {"screens", one}}.dump(), 409,
         "'plant' is a Arvane template id; choose another name"},
        {"POST", "/api/palette-templates",
         json{{"name", "x"}, {"screens", one}, {"template", {{"kind", "component"}}}, {"extra", 1}}.dump(), 201, ""},
        {"POST", "/api/palette-templates",
         json{{"name", "y"},
              {"screens", json::array({templateScreen("A"), templateScreen("B")})},
              {"template", {{"kind", "screen"}}}}
             .dump(),
         400, "a palette template holds exactly one screen"},
    };
    for (const auto& c : cases) {
        const auto reply = call(c.method, c.target, admin_, c.body);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << reply.body;
        if (!c.error.empty()) {
            EXPECT_EQ(body(reply)["error"], c.error) << c.target << " " << c.body;
        }
    }
    // The refused save named "Plant" must not leave a company file that would share its id with
    // the shipped template.
    EXPECT_FALSE(fs::exists(gw_.dir() / "templates" / "company" / "plant.json"));

    // The size bound is measured on the body before anything is parsed.
    std::string big = json{{"name", "big"}, {"screens", one}, {"pad", ""}}.dump();
    // Adding 7 skips the characters of "pad":" with its quotes and colon, giving the position just
    // inside the empty string value. Text inserted there keeps the JSON valid.
    const std::size_t pad = big.find("\"pad\":\"") + 7;
    // Fills the body to exactly 8 * 1024 * 1024 = 8388608 bytes; a 100-byte body, for instance,
    // would receive 8388508 fill characters.
    big.insert(pad, std::string(8388608 - big.size(), 'x'));
    ASSERT_EQ(big.size(), 8388608u);
    const auto fits = call("POST", "/api/project-templates", admin_, big);
    EXPECT_EQ(fits.status, 201) << fits.body;
    big.insert(pad, "x");
    // The previous request already stored "big", so overwrite=true rules out a 409 and leaves the
    // single extra byte as the reason for the refusal.
    const auto reply = call("POST", "/api/project-templates?overwrite=true", admin_, big);
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(body(reply)["error"], "Template is larger than 8 MB");
}

}  // namespace
}  // namespace arvane::test
