// Tag creates and deletes against the real kordo process: an occupied path is
// refused and left as it was, a create that cannot be saved takes back only
// what it made, and paths, types and provider roots that could not be served
// afterwards are refused up front.
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "security/auth/AuthManager.h"
#include "support/ProcessSupport.h"
#include "support/WaitFor.h"

namespace {

namespace fs = std::filesystem;
using kordo::testsupport::ChildProcess;
using kordo::testsupport::httpRequest;
using kordo::testsupport::readFile;
using nlohmann::json;

using kordo::testsupport::kKordo;
using kordo::testsupport::kJwtSecret;

// The PLANT provider is the only one in the project file; DEFAULT exists at
// runtime only, so nothing created there can be saved.
json plantProject() {
    return {{"schemaVersion", 5},
            {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}},
            {"deviceConnections",
             json::array({{{"name", "plc"},
                           {"driver", "modbus-tcp"},
                           {"pollRateMs", 1000},
                           {"timeoutMs", 200},
                           {"endpoint", "modbus-tcp://127.0.0.1:9"}}})},
            {"providers",
             json::array({{{"name", "PLANT"},
                           {"tags", json::array({{{"path", "Level"},
                                                  {"type", "device"},
                                                  {"device", "plc"},
                                                  {"address", "HR5"},
                                                  {"dataType", "int"}},
                                                 {{"path", "Area/Pump"}, {"dataType", "int"}, {"initialValue", 7}}})}}})}};
}

class TagEditProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kordo-tagedit-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(data());
        std::ofstream(data() / "arvane_project.json") << plantProject().dump();
        arvane::security::auth::AuthManager auth(kJwtSecret, 1800, (data() / "arvane_users.json").string(), 3600,
                                      (data() / "arvane_refresh_tokens.json").string());
        ASSERT_TRUE(auth.addUser("designer", "Correct-Horse-42", "Admin"));
        ASSERT_TRUE(auth.addUser("watcher", "Correct-Horse-43", "Viewer"));
        ASSERT_TRUE(auth.saveUsers());
        bearer_ = "Bearer " + auth.issueTokenFor("designer", "Admin").value_or("");
        viewerBearer_ = "Bearer " + auth.issueTokenFor("watcher", "Viewer").value_or("");

        kordo_.emplace(dir_, std::vector<std::string>{kKordo, "--data-dir", data().string()},
                       std::map<std::string, std::string>{{"ARVANE_JWT_SECRET", kJwtSecret}}, "kordo");
        ASSERT_TRUE(kordo_->waitForOutput("[Kordo] Startup complete in")) << kordo_->output();
        std::smatch m;
        const std::string out = kordo_->output();
        ASSERT_TRUE(std::regex_search(out, m, std::regex("HTTP port ([0-9]+)"))) << out;
        port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
    }
    void TearDown() override {
        if (kordo_) {
            kordo_->signal(SIGTERM);
            EXPECT_EQ(kordo_->wait(std::chrono::seconds(60)), 0) << kordo_->output();
            // The process survived every request above.
            kordo_.reset();
        }
        fs::remove_all(dir_);
    }

    fs::path data() const { return dir_ / "data"; }

    kordo::testsupport::HttpReply call(const std::string& method, const std::string& target, const json& body = nullptr) {
        std::map<std::string, std::string> headers{{"Authorization", bearer_}};
        std::string text;
        if (!body.is_null()) {
            headers["Content-Type"] = "application/json";
            text = body.dump();
        }
        const auto reply = httpRequest(port_, method, target, headers, text);
        EXPECT_TRUE(reply) << method << " " << target;
        return reply.value_or(kordo::testsupport::HttpReply{});
    }
    kordo::testsupport::HttpReply create(const std::string& provider, const std::string& path,
                                 const std::string& dataType = "String") {
        return call("POST", "/api/tags", json{{"provider", provider}, {"path", path}, {"dataType", dataType}});
    }
    std::string error(const kordo::testsupport::HttpReply& reply) {
        const auto doc = json::parse(reply.body, nullptr, false);
        return doc.is_object() ? doc.value("error", std::string()) : reply.body;
    }
    json plantEntries() { return json::parse(readFile(data() / "arvane_project.json"))["providers"][0]["tags"]; }
    std::string auditActions() {
        std::string out;
        if (FILE* pipe = ::popen(("sqlite3 '" + (data() / "arvane_audit.db").string() +
                                  "' \"SELECT action || ' ' || target FROM audit_events WHERE action LIKE 'TAG_%' OR "
                                  "action LIKE 'FOLDER_%' ORDER BY id\"")
                                     .c_str(),
                                 "r")) {
            char buffer[512];
            while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
            ::pclose(pipe);
        }
        return out;
    }

    fs::path dir_;
    std::string bearer_;
    std::string viewerBearer_;
    std::optional<ChildProcess> kordo_;
    std::uint16_t port_ = 0;
};

TEST_F(TagEditProcessTest, AnOccupiedPathIsRefusedAndAFailedSaveTakesBackOnlyTheNewTag) {
    const json entriesBefore = plantEntries();

    // A device tag, the folder its siblings make, and an explicit folder:
    // each answers 409 and stays exactly as it was.
    for (const auto& [path, type] : {std::pair{"Level", "Integer"}, std::pair{"Level", "Folder"},
                                     std::pair{"Area", "String"}, std::pair{"Area", "Folder"},
                                     std::pair{"Area/Pump", "Double"}}) {
        const auto reply = create("plant", path, type);
        EXPECT_EQ(reply.status, 409) << path << " " << reply.body;
        if (std::string(path) == "Level") {
            EXPECT_EQ(error(reply), "Path '[plant]Level' is already in use");
        }
    }
    EXPECT_EQ(plantEntries(), entriesBefore);
    EXPECT_EQ(json::parse(call("GET", "/api/tags/[PLANT]Area/Pump").body)["value"], 7);

    // DEFAULT has no entry in the project file, so a tag made there cannot be
    // saved and is taken back; the folder it was made in stays.
    ASSERT_EQ(create("DEFAULT", "Line", "Folder").status, 200);
    ASSERT_EQ(create("DEFAULT", "Line/Keep", "Folder").status, 200);
    const auto unsaved = create("DEFAULT", "Line/T", "Integer");
    EXPECT_EQ(unsaved.status, 500) << unsaved.body;
    EXPECT_EQ(call("GET", "/api/tags/[DEFAULT]Line/T").status, 404);
    // The folder path itself is occupied: nothing is made, so nothing of the
    // folder can be lost to a rollback.
    EXPECT_EQ(create("DEFAULT", "Line").status, 409);
    const auto browse = json::parse(call("GET", "/api/tags/browse?path=%5BDEFAULT%5DLine").body);
    EXPECT_NE(browse.dump().find("Line/Keep"), std::string::npos) << browse.dump();

    const std::string audit = auditActions();
    EXPECT_EQ(audit, "FOLDER_CREATE [DEFAULT]Line\nFOLDER_CREATE [DEFAULT]Line/Keep\n");
}

TEST_F(TagEditProcessTest, PathsTypesAndProviderRootsThatCannotBeServedAreRefused) {
    const std::string longPath(1025, 'x');
    struct Case {
        std::string path;
        std::string type;
        std::string reason;
    };
    const Case refused[] = {
        {std::string("a\0b", 3), "String", "Tag path may not contain control characters"},
        {"Tank\nLevel", "String", "Tag path may not contain control characters"},
        {"Tank\x7F", "Integer", "Tag path may not contain control characters"},
        {" ", "String", "Tag path may not contain a folder or tag name made only of spaces"},
        {"Area/  /T", "Folder", "Tag path may not contain a folder or tag name made only of spaces"},
        {"Area\\T", "String", "Tag path may not contain '\\'"},
        {"A//B", "String", "Tag path may not contain an empty folder segment ('//')"},
        {longPath, "String", "Tag path is longer than 1024 bytes"},
        {"Speed", "Strnig", "Unknown dataType 'Strnig' (expected Folder, Boolean, Integer, Long, Float, Double or String)"},
        {"Speed", "string", "Unknown dataType 'string' (expected Folder, Boolean, Integer, Long, Float, Double or String)"},
    };
    for (const auto& c : refused) {
        const auto reply = create("PLANT", c.path, c.type);
        EXPECT_EQ(reply.status, 400) << c.reason;
        EXPECT_EQ(error(reply), c.reason);
    }
    // Spaces inside names and non-ASCII names stay allowed; the longest path
    // still fits.
    EXPECT_EQ(create("PLANT", "Tank 2/Niveau \xC3\xA9t\xC3\xA9", "Double").status, 200);
    EXPECT_EQ(create("PLANT", std::string(1024, 'y'), "Boolean").status, 200);
    EXPECT_EQ(call("GET", "/api/tags/[PLANT]Tank%202/Niveau%20%C3%A9t%C3%A9").status, 200);
    EXPECT_EQ(call("POST", "/api/tags/rename", json{{"oldPath", "[PLANT]Area/Pump"}, {"newPath", "[PLANT]Area/P\tump"}})
                  .status,
              400);

    // A provider is not a tag: its root is never deleted, nor audited as one.
    for (const std::string root : {"[DEFAULT]", "[PLANT]", "[plant]"}) {
        const auto reply = call("DELETE", "/api/tags/" + root);
        EXPECT_EQ(reply.status, 400) << root << " " << reply.body;
    }
    EXPECT_EQ(json::parse(call("GET", "/api/tags/[PLANT]Area/Pump").body)["value"], 7);
    EXPECT_EQ(auditActions().find("TAG_DELETE"), std::string::npos) << auditActions();
}

// A signed-in caller without TagWrite is refused, and the refusal is in the
// trail under its own action, beside the writes that went through.
TEST_F(TagEditProcessTest, AWriteRefusedForWantOfTheCapabilityIsAudited) {
    const auto refused = httpRequest(port_, "POST", "/api/tags/[PLANT]Area/Pump",
                                     {{"Authorization", viewerBearer_}, {"Content-Type", "application/json"}},
                                     json{{"value", 9}}.dump());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403) << refused->body;
    EXPECT_EQ(call("POST", "/api/tags/[PLANT]Area/Pump", json{{"value", 8}}).status, 200);
    EXPECT_EQ(json::parse(call("GET", "/api/tags/[PLANT]Area/Pump").body)["value"], 8);
    // The refusal's row is queued as its reply goes out.
    kordo::testsupport::waitFor([&] { return auditActions().find("TAG_WRITE_FORBIDDEN") != std::string::npos; },
                                std::chrono::seconds(10));
    EXPECT_NE(auditActions().find("TAG_WRITE_FORBIDDEN [PLANT]Area/Pump\n"), std::string::npos) << auditActions();
    EXPECT_NE(auditActions().find("TAG_WRITE [PLANT]Area/Pump\n"), std::string::npos) << auditActions();
}

}  // namespace
