// Project assets over HTTP against real folders beside the project file: who
// may fetch and change them, their types and limits, inheritance, and the
// headers every served asset carries.

#include <gtest/gtest.h>

#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/ClientNotices.h"
#include "api/support/HttpClient.h"
#include "api/support/ServerFixture.h"
#include "api/support/TestControllers.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"

namespace arvane::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Counts reload notices so that a test can tell an accepted change, which raises the count by one,
// from a refused one, which leaves it alone.
class Reloads final : public api::IClientNotices {
public:
    void reloadClients() override { ++count; }
    void workspacesChanged() override {}
    int count = 0;
};

// Reads in binary mode so the bytes come back unchanged. A file that cannot be opened gives an
// empty string, not an error.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Member order matters: gw_ comes first because the initializers after it ask it for the
// configuration path and the folder that holds the accounts and the audit database. dev_ comes
// last because it needs auth_ to issue its token.
class ProjectAssetsHttp : public ::testing::Test {
protected:
    // Base, Child and Grandchild form a chain two steps long, which lets a test tell a lookup in
    // the direct parent from one that climbs further. Locked stands apart as the project that
    // needs sign-in.
    ProjectAssetsHttp()
        : gw_(json{{"projects", json::array({{{"name", "Base"}},
                                             {{"name", "Child"}, {"inheritsFrom", "Base"}},
                                             {{"name", "Grandchild"}, {"inheritsFrom", "Child"}},
                                             {{"name", "Locked"}, {"requireAuth", true}}})}}) {}

    void SetUp() override {
        api::ControllerProviders providers;
        // The server builds the controller through this factory, which hands it the fixture's own
        // services. A test can therefore read in reloads_ what the controller reported. The gate
        // is opened after activation, once the controllers are in place.
        providers.add(api::kProjectAssetsControllerRow, [this](const api::ControllerConfig& config) {
            return std::make_unique<api::ProjectAssetsController>(
                api::ProjectAssetsController::Deps{.auth = auth_,
                                                   .audit = audit_,
                                                   .notices = &reloads_,
                                                   .config = config_,
                                                   .configPath = config.configPath});
        });
        gw_.server().activate(std::move(providers), {.authManager = &auth_});
        gw_.gate().open();
    }
    // The target is relative to /api/projects/, and bearer is the whole header value, "Bearer "
    // included. An empty bearer sends no Authorization header at all, which is how the tests act
    // as an anonymous caller; an empty body likewise sends no Content-Type.
    HttpReply call(const std::string& method, const std::string& target, const std::string& bearer = {},
                   const std::string& body = {}) {
        std::map<std::string, std::string> headers;
        if (!bearer.empty()) headers["Authorization"] = bearer;
        if (!body.empty()) headers["Content-Type"] = "application/octet-stream";
        return request(gw_.port(), method, "/api/projects/" + target, headers, body);
    }
    // Parsing runs with exceptions off, so a reply that is not JSON yields a discarded value and
    // its raw text is returned, which then shows up in the failed comparison. An object without
    // "error" gives an empty string.
    static std::string error(const HttpReply& reply) {
        const auto body = json::parse(reply.body, nullptr, false);
        return body.is_object() ? body.value("error", std::string()) : reply.body;
    }
    fs::path assets() const { return gw_.dir() / "assets"; }

    RunningServer gw_;
    core::ConfigStore store_;
    core::ConfigService config_{store_, gw_.configPath()};
    security::auth::AuthManager auth_{std::string(48, 'k'), 3600, (gw_.dir() / "users.json").string(), 86400,
                                      (gw_.dir() / "refresh.json").string()};
    security::AuditLogger audit_{(gw_.dir() / "audit.db").string()};
    Reloads reloads_;
    const std::string dev_ = "Bearer " + auth_.issueTokenFor("dev", "Developer").value_or("");
};

TEST_F(ProjectAssetsHttp, UploadsAreTypedBoundedAndServedSandboxed) {
    auto reply = call("PUT", "Base/assets/Logo.PNG", dev_, "png-bytes");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body), json({{"name", "Logo.PNG"}, {"size", 9}}));
    EXPECT_EQ(reloads_.count, 1);
    ASSERT_EQ(call("POST", "Base/assets/map.GeoJSON", dev_, "{}").status, 200);
    // No body is sent, so this upload is empty and has no Content-Type; it is accepted and stored
    // as a file of zero bytes.
    ASSERT_EQ(call("PUT", "Base/assets/empty.svg", dev_).status, 200);
    EXPECT_EQ(fs::file_size(assets() / "Base" / "empty.svg"), 0u);

    struct Served {
        std::string name;
        std::string type;
    };
    // The mixed-case endings show that the type is chosen without regard to case, while the name
    // itself keeps its spelling.
    for (const auto& s : std::vector<Served>{{"Logo.PNG", "image/png"}, {"map.GeoJSON", "application/geo+json"}}) {
        reply = call("GET", "Base/assets/" + s.name);
        ASSERT_EQ(reply.status, 200) << s.name;
        EXPECT_EQ(reply.header("content-type"), s.type) << s.name;
        EXPECT_EQ(reply.header("x-content-type-options"), "nosniff") << s.name;
        EXPECT_EQ(reply.header("content-security-policy"),
                  "sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'")
            << s.name;
    }
    // Files put there by hand with other types download as attachments.
    std::ofstream(assets() / "Base" / "my logo.txt") << "text";
    reply = call("GET", "Base/assets/my%20logo.txt");
    EXPECT_EQ(reply.header("content-type"), "application/octet-stream");
    // The space arrives as %20, is decoded to find the file on disk, and is encoded again in the
    // filename* parameter, which carries percent-encoded UTF-8.
    EXPECT_EQ(reply.header("content-disposition"), "attachment; filename*=UTF-8''my%20logo.txt");

    // Limits at their edges; a refused upload leaves the stored file whole.
    EXPECT_EQ(call("PUT", "Base/assets/plan.png", dev_, std::string(16777216, 'p')).status, 200);
    // The limit is 16 * 1024 * 1024 = 16777216 bytes: exactly that many pass and one more is
    // refused. The refused body is made of 'q' where the stored one is made of 'p', so the first
    // byte read back tells which upload is on disk.
    reply = call("PUT", "Base/assets/plan.png", dev_, std::string(16777217, 'q'));
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(error(reply), "Asset exceeds the 16777216 byte limit");
    EXPECT_EQ(fs::file_size(assets() / "Base" / "plan.png"), 16777216u);
    EXPECT_EQ(readText(assets() / "Base" / "plan.png").substr(0, 1), "p");
    // An ending that is not accepted and a name with no ending get the same refusal. The rule
    // binds uploads: a .txt file placed on disk by hand was served above.
    for (const std::string name : {"notes.txt", "image"}) {
        reply = call("PUT", "Base/assets/" + name, dev_, "x");
        EXPECT_EQ(reply.status, 415) << name;
    }
    // A second upload replaces the whole file.
    ASSERT_EQ(call("PUT", "Base/assets/Logo.PNG", dev_, "v2").status, 200);
    // "v2" is shorter than the "png-bytes" it replaces, so any leftover of the old content would
    // show here.
    EXPECT_EQ(call("GET", "Base/assets/Logo.PNG").body, "v2");

    const json listed = json::parse(call("GET", "Base/assets").body);
    // The five are Logo.PNG, map.GeoJSON, empty.svg, my logo.txt and plan.png. The refused uploads
    // must leave no entry behind, nor may the replacements add a second one.
    EXPECT_EQ(listed.size(), 5u);
    // Listing an unknown project gives an empty array and not an error.
    EXPECT_EQ(json::parse(call("GET", "Nobody/assets").body), json::array());
}

TEST_F(ProjectAssetsHttp, ReadersMeetInheritanceAndSignInRules) {
    fs::create_directories(assets() / "Base");
    fs::create_directories(assets() / "Locked");
    std::ofstream(assets() / "Base" / "shared.png") << "from base";
    std::ofstream(assets() / "Locked" / "secret.png") << "secret";

    EXPECT_EQ(call("GET", "Child/assets/shared.png").body, "from base");
    // Lookup goes one step up and no further: Grandchild's parent is Child, which has no such file
    // of its own, so the copy in Base is not reached.
    EXPECT_EQ(call("GET", "Grandchild/assets/shared.png").status, 404);
    // Deletion does not follow inheritance. Through Child the file can be read but not removed,
    // and Base keeps its copy.
    EXPECT_EQ(call("DELETE", "Child/assets/shared.png", dev_).status, 404);
    EXPECT_TRUE(fs::exists(assets() / "Base" / "shared.png"));

    // A project that needs sign-in keeps its assets from anonymous callers.
    EXPECT_EQ(error(call("GET", "Locked/assets/secret.png")), "Project requires authentication");
    EXPECT_EQ(call("GET", "Locked/assets").status, 401);
    const std::string viewer = "Bearer " + auth_.issueTokenFor("vera", "Viewer").value_or("");
    EXPECT_EQ(call("GET", "Locked/assets/secret.png", viewer).body, "secret");
    // Base is open to callers without a token, yet a token that does not verify is refused and not
    // treated as anonymous.
    EXPECT_EQ(call("GET", "Base/assets/shared.png", "Bearer forged").status, 401);

    struct Refusal {
        const char* method;
        std::string target;
        std::string bearer;
        int status;
        std::string error;
    };
    const std::vector<Refusal> refusals = {
        {"GET", "x..y/assets", "", 400, "Invalid project name"},
        {"GET", "a:b/assets", "", 400, "Invalid project name"},
        {"GET", "Base/assets/a..png", "", 400, "Invalid asset path"},
        {"PUT", "Base/assets/a:b.png", dev_, 400, "Invalid asset path"},
        {"PUT", "Base/assets/a.png", "", 401, "Missing or malformed Authorization header"},
        {"PUT", "Base/assets/a.png", viewer, 403, "Insufficient capability"},
        {"DELETE", "Base/assets/none.png", dev_, 404, "Asset not found: none.png"},
    };
    for (const auto& r : refusals) {
        // method is a C string, so it is compared with a std::string to match the text and not the
        // pointer. Only the PUT rows carry a body.
        const auto reply = call(r.method, r.target, r.bearer, r.method == std::string("PUT") ? "x" : "");
        EXPECT_EQ(reply.status, r.status) << r.method << " " << r.target << ": " << reply.body;
        EXPECT_EQ(error(reply), r.error) << r.method << " " << r.target;
    }
    // Not one of the refused requests so far may have told the browsers to reload; the accepted
    // deletion below then brings the count to one.
    EXPECT_EQ(reloads_.count, 0);
    ASSERT_EQ(call("DELETE", "Base/assets/shared.png", dev_).status, 200);
    EXPECT_EQ(reloads_.count, 1);
    // The file is gone and no token is sent, but OPTIONS still answers 200.
    EXPECT_EQ(call("OPTIONS", "Base/assets/shared.png").status, 200);
}

}  // namespace
}  // namespace arvane::test
