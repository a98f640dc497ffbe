// The project's tag access policy as callers without a token meet it through
// the real kordo process: public tags answer them, the rest ask them to sign
// in, and the policy they meet is the one every other door is given.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"

namespace {

namespace fs = std::filesystem;
using kordo::testsupport::ChildProcess;
using kordo::testsupport::httpRequest;
using nlohmann::json;

using kordo::testsupport::kKordo;

// SetUp only writes the project, with one public and one closed tag. Each test starts its own
// gateway, which leaves room to change the project file first.
class TagAccessPolicyProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kordo-tag-access-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "data");
        // Both tags are copies of this base, so the members added to one do not appear in the
        // other.
        const json memory = {{"type", "memory"}, {"dataType", "int"}, {"initialValue", 1}};
        json open = memory;
        open["path"] = "Open";
        open["publicRead"] = true;
        open["publicWrite"] = true;
        json closed = memory;
        closed["path"] = "Closed";
        // Closed says nothing about access and falls under this restricted default, while Open is
        // opened by its own two flags.
        const json project = {{"schemaVersion", 5},
                              {"defaultTagAccess", "restricted"},
                              {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}},
                              {"providers", json::array({{{"name", "DEFAULT"}, {"tags", json::array({open, closed})}}})}};
        std::ofstream(dir_ / "data" / "arvane_project.json") << project.dump();
    }
    // Runs after a fatal failure in a test too, and after the test's local ChildProcess is
    // destroyed. Both tests use the same path when they share a process, so each must start from
    // an empty one.
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

TEST_F(TagAccessPolicyProcessTest, CallersWithoutATokenReachOnlyThePublicTags) {
    ChildProcess kordo(dir_, {kKordo, "--data-dir", (dir_ / "data").string()}, {}, "kordo");
    ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
    const auto port = kordo::testsupport::boundPort(kordo.output());
    // Names the body's type only; no request in this test carries an Authorization header.
    const std::map<std::string, std::string> jsonBody = {{"Content-Type", "application/json"}};

    struct Case {
        const char* method;
        const char* tag;
        int status;
    };
    // Both methods are tried on both tags, so reading and writing are each seen to be allowed and
    // refused.
    const Case cases[] = {
        {"GET", "Open", 200}, {"POST", "Open", 200}, {"GET", "Closed", 401}, {"POST", "Closed", 401}};
    for (const auto& c : cases) {
        const std::string target = std::string("/api/tags/[DEFAULT]") + c.tag;
        // The method is a C string, and wrapping it in std::string makes == compare the text
        // instead of two pointers.
        const auto reply = std::string(c.method) == "GET"
                               ? httpRequest(port, "GET", target, {}, "")
                               : httpRequest(port, "POST", target, jsonBody, R"({"value":7})");
        ASSERT_TRUE(reply) << c.method << " " << c.tag;
        EXPECT_EQ(reply->status, c.status) << c.method << " " << c.tag << ": " << reply->body;
    }
    const auto open = httpRequest(port, "GET", "/api/tags/[DEFAULT]Open", {}, "");
    ASSERT_TRUE(open);
    // The tag started at 1, so reading 7 proves that the anonymous POST was stored and not merely
    // answered with 200.
    EXPECT_EQ(json::parse(open->body)["value"], 7);
}


// Anonymous runtime access is for the runtime clients: over REST, a member
// path never answers without a token, the withheld configuration members
// least of all, nor does a tag the lists keep closed.
TEST_F(TagAccessPolicyProcessTest, AnonymousRuntimeDoesNotOpenRestMemberReads) {
    // The input stream is a temporary that closes with this statement, before the same file is
    // opened for writing and emptied. The changed project is in place before the gateway starts.
    json project = json::parse(std::ifstream(dir_ / "data" / "arvane_project.json"));
    project["kordo"]["anonymousRuntime"] = true;
    std::ofstream(dir_ / "data" / "arvane_project.json") << project.dump();
    ChildProcess kordo(dir_, {kKordo, "--data-dir", (dir_ / "data").string()}, {}, "kordo");
    ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
    const auto port = kordo::testsupport::boundPort(kordo.output());
    struct Case {
        const char* path;
        int status;
    };
    // The first row is the control: the public tag itself still answers. Open.Enabled is refused
    // all the same, so a tag's public flag does not reach its members.
    const Case cases[] = {
        {"[DEFAULT]Open", 200},
        {"[DEFAULT]Closed", 401},
        {"[DEFAULT]Closed.Enabled", 401},
        {"[DEFAULT]Closed.RequiresSignature", 401},
        {"[DEFAULT]Open.Enabled", 401},
        {"[DEFAULT]Open.RequiresSignature", 401},
        {"[DEFAULT]Open.CanWrite", 401},
        {"[DEFAULT]Open.ReadOnly", 401},
        {"[DEFAULT]Open.EngUnit", 401},
    };
    for (const auto& c : cases) {
        const auto reply = httpRequest(port, "GET", std::string("/api/tags/") + c.path, {}, "");
        ASSERT_TRUE(reply) << c.path;
        EXPECT_EQ(reply->status, c.status) << c.path << ": " << reply->body;
        if (c.status != 200) {
            // Searches the raw text for the quoted key, which finds a leaked value at any depth
            // and even in a body that is not valid JSON.
            EXPECT_EQ(reply->body.find("\"value\""), std::string::npos) << c.path << ": " << reply->body;
        }
    }
}

}  // namespace
