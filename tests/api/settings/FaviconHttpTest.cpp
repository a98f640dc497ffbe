// The favicon in the web root: which file is served and how, and what an
// upload may be.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/support/HttpClient.h"
#include "api/support/ServerFixture.h"
#include "api/support/TestControllers.h"
#include "security/auth/AuthManager.h"

namespace arvane::test {
namespace {

namespace fs = std::filesystem;

// Builds a multipart body with one part per name and content pair, each under the field name
// "file". The boundary XyZ must match the Content-Type header set in upload(), and a content must
// not contain it.
std::string form(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string body;
    for (const auto& [name, content] : files)
        body += "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
    return body + "--XyZ--\r\n";
}

// Binary mode keeps the bytes as they are. A missing file gives an empty string, so a comparison
// with expected content fails without a separate check.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Serves a temporary web root through the settings controller, which is given nothing but that
// folder. Tests put files there directly or through upload() and read the result back through
// get().
class FaviconHttp : public ::testing::Test {
protected:
    void SetUp() override {
        api::ControllerProviders providers;
        providers.add(api::kSettingsControllerRow, [this](const api::ControllerConfig& config) {
            return std::make_unique<api::SettingsController>(api::SettingsController::Deps{.webRoot = config.webRoot});
        });
        gw_.server().activate(std::move(providers), {.authManager = &auth_});
        gw_.gate().open();
    }
    // An empty bearer leaves the Authorization header out altogether, which the 401 case relies
    // on.
    HttpReply upload(const std::string& bearer, const std::string& body) {
        std::map<std::string, std::string> headers{{"Content-Type", "multipart/form-data; boundary=XyZ"}};
        if (!bearer.empty()) headers["Authorization"] = bearer;
        return request(gw_.port(), "POST", "/api/settings/favicon", headers, body);
    }
    HttpReply get() { return request(gw_.port(), "GET", "/api/settings/favicon"); }
    fs::path web() const { return gw_.dir() / "web"; }

    // The order of the members counts: auth_ takes its file paths from gw_, and admin_ is issued
    // by auth_.
    RunningServer gw_;
    security::auth::AuthManager auth_{std::string(48, 'k'), 3600, (gw_.dir() / "users.json").string(), 86400,
                                      (gw_.dir() / "refresh.json").string()};
    const std::string admin_ = "Bearer " + auth_.issueTokenFor("ada", "Admin").value_or("");
};

// Adds files step by step to show the preference: nothing gives 404, then favicon.ico is served,
// then favicon-default.svg wins over it.
TEST_F(FaviconHttp, TheFirstPresentIconIsServedSandboxed) {
    EXPECT_EQ(get().status, 404);
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before the next request reads it.
    std::ofstream(web() / "favicon.ico") << "ICO";
    EXPECT_EQ(get().body, "ICO");
    std::ofstream(web() / "favicon-default.svg") << "<svg/>";
    fs::create_directories(web() / "favicon.svg");  // a folder of that name is passed over
    const auto reply = get();
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "<svg/>");
    // An SVG can contain scripts and may be opened as a page of its own, so the reply's policy
    // puts it in a sandbox and blocks everything but images and inline styles.
    EXPECT_EQ(reply.header("content-security-policy"),
              "sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'");
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(reply.header("cache-control"), "no-cache, no-store, must-revalidate");
}

TEST_F(FaviconHttp, UploadsReplaceTheCustomIconWholeAndStopAtTheirBounds) {
    ASSERT_EQ(upload(admin_, form({{"first.svg", "<svg>1</svg>"}})).status, 200);
    // Three rules in one request: the extension is matched without regard to case, only the first
    // file of the form is used, and the PNG replaces the earlier SVG. Had second.svg been stored
    // too, favicon.svg would still exist.
    auto reply = upload(admin_, form({{"Logo.PNG", "PNGDATA"}, {"second.svg", "<svg>2</svg>"}}));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(readText(web() / "favicon.png"), "PNGDATA");
    EXPECT_FALSE(fs::exists(web() / "favicon.svg"));
    EXPECT_EQ(get().body, "PNGDATA");
    // rfind with position 0 tests for a prefix, so parameters after the type are allowed.
    EXPECT_EQ(get().header("content-type").rfind("image/png", 0), 0u);

    struct Case {
        std::string bearer;
        std::string body;
        int status;
        // Left empty where only the status is checked.
        std::string text;
    };
    // The first two cases carry a valid file, so only the token can be the reason for refusal. The
    // name ".png" counts as having no extension, and 1048577 bytes is one more than 1024 * 1024.
    const std::vector<Case> cases = {
        {"", form({{"a.svg", "x"}}), 401, ""},
        {"Bearer " + auth_.issueTokenFor("dev", "Developer").value_or(""), form({{"a.svg", "x"}}), 403, ""},
        {admin_, form({{"icon.jpg", "x"}}), 400, "Invalid file type. Only .svg and .png are allowed"},
        {admin_, form({{"icon", "x"}}), 400, "Invalid file type. Only .svg and .png are allowed"},
        {admin_, form({{".png", "x"}}), 400, "Invalid file type. Only .svg and .png are allowed"},
        {admin_, form({{"big.svg", std::string(1048577, 'b')}}), 400, "File too large. Maximum size is 1MB"},
        {admin_, "--XyZ--\r\n", 400, "No file uploaded or invalid form data"},
    };
    for (const auto& c : cases) {
        reply = upload(c.bearer, c.body);
        // Cut to 80 characters to keep the megabyte body out of the failure message.
        EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 80);
        if (!c.text.empty()) {
            EXPECT_EQ(reply.body, c.text);
        }
    }
    // None of the refused uploads may have touched the icon stored before them.
    EXPECT_EQ(readText(web() / "favicon.png"), "PNGDATA");
    // Exactly 1048576 bytes is still accepted, and this time an SVG pushes out the PNG.
    ASSERT_EQ(upload(admin_, form({{"edge.svg", std::string(1048576, 'e')}})).status, 200);
    EXPECT_EQ(fs::file_size(web() / "favicon.svg"), 1048576u);
    EXPECT_FALSE(fs::exists(web() / "favicon.png"));
}

}  // namespace
}  // namespace arvane::test
