// Derived tags made while the gateway runs: an expression tag created over
// REST, renamed over REST, and an expression member of a UDT instance
// created over REST all compute at once and follow their inputs.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using kordo::testsupport::kKordo;
using kordo::testsupport::kJwtSecret;

using kordo::testsupport::boundPort;

// Gives each test a project with an empty DEFAULT provider and an admin token. A test calls
// startKordo first, which sets port_, and then sends its requests through call(), which uses port_
// and headers_.
class ExpressionTagsOverRest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kordo-expr-rest-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "data");
        const json project = {
            {"schemaVersion", 5},
            {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}},
            {"providers", json::array({{{"name", "DEFAULT"}, {"tags", json::array()}}})},
        };
        std::ofstream(dir_ / "data" / "arvane_project.json") << project.dump();
        const std::string bearer = kordo::testsupport::adminBearer(dir_ / "data", kJwtSecret);
        ASSERT_FALSE(bearer.empty());
        headers_ = {{"Authorization", bearer}, {"Content-Type", "application/json"}};
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Uses EXPECT because the fatal ASSERT macros need a function returning void; the tests
    // therefore check port_ themselves before going on. port_ is set anew on each start, since the
    // project asks for port 0 and a restart can get another port.
    std::unique_ptr<kordo::testsupport::ChildProcess> startKordo() {
        auto kordo = std::make_unique<kordo::testsupport::ChildProcess>(
            dir_, std::vector<std::string>{kKordo, "--data-dir", (dir_ / "data").string()},
            std::map<std::string, std::string>{{"ARVANE_JWT_SECRET", kJwtSecret}}, "kordo");
        EXPECT_TRUE(kordo->waitForOutput("[Kordo] Startup complete in")) << kordo->output();
        port_ = boundPort(kordo->output());
        EXPECT_NE(port_, 0) << kordo->output();
        return kordo;
    }

    // A null body is sent as an empty string, not as the text "null". A missing reply or an
    // unexpected status fails the test without stopping it.
    json call(const std::string& method, const std::string& target, const json& body = nullptr,
              int expected = 200) {
        const auto reply =
            kordo::testsupport::httpRequest(port_, method, target, headers_, body.is_null() ? std::string() : body.dump());
        if (!reply) {
            ADD_FAILURE() << method << " " << target << ": no reply";
            return {};
        }
        EXPECT_EQ(reply->status, expected) << method << " " << target << ": " << reply->body;
        // With exceptions off, a body that is not JSON gives a discarded value instead of a throw.
        return json::parse(reply->body, nullptr, false);
    }

    // The tag's value once it is `value` with Good quality, or its last read
    // after a few seconds.
    json readUntil(const std::string& path, const json& value) {
        // Up to 50 reads with 100 ms between them, about five seconds plus request time. Value and
        // quality must match in the same read. JSON numbers compare by value, so an expected 2
        // also matches 2.0. On a timeout the caller gets the last reply and its own check shows
        // what was there.
        json last;
        for (int i = 0; i < 50; ++i) {
            last = call("GET", "/api/tags/" + path);
            if (last.value("value", json()) == value && last.value("quality", "") == "Good") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return last;
    }

    // Looks in the project file on disk rather than asking the gateway, so it proves what was
    // persisted. Gives null when no provider has a top-level tag with this path.
    json savedTag(const std::string& path) {
        std::ifstream in(dir_ / "data" / "arvane_project.json");
        const json doc = json::parse(in, nullptr, false);
        for (const auto& provider : doc.value("providers", json::array()))
            for (const auto& tag : provider.value("tags", json::array()))
                if (tag.value("path", "") == path) return tag;
        return {};
    }

    fs::path dir_;
    std::map<std::string, std::string> headers_;
    std::uint16_t port_ = 0;
};

TEST_F(ExpressionTagsOverRest, CreatedExpressionTagComputesAtOnceAndFollowsItsInput) {
    auto kordo = startKordo();
    ASSERT_NE(port_, 0);
    // A starts at 1, so D should read 1*2 = 2 with no write in between.
    call("POST", "/api/tags", {{"provider", "DEFAULT"}, {"path", "A"}, {"dataType", "Double"}, {"initialValue", 1}});
    const json created = call("POST", "/api/tags",
                              {{"provider", "DEFAULT"}, {"path", "D"}, {"type", "expression"},
                               {"expression", "{[DEFAULT]A}*2"}});
    EXPECT_EQ(created.value("fullPath", ""), "[DEFAULT]D") << created;
    EXPECT_EQ(created.value("persisted", false), true) << created;
    // Computed from the input's current value, before any change of it.
    EXPECT_EQ(readUntil("[DEFAULT]D", 2)["value"], 2);

    call("POST", "/api/tags/[DEFAULT]A", {{"value", 3}});
    const json d = readUntil("[DEFAULT]D", 6);
    EXPECT_EQ(d["value"], 6) << d;
    EXPECT_EQ(d["quality"], "Good") << d;
    // The whole entry is compared, so an additional key, such as a saved value, would fail too.
    EXPECT_EQ(savedTag("D"), json({{"path", "D"}, {"type", "expression"}, {"expression", "{[DEFAULT]A}*2"}}));

    const json renamed = call("POST", "/api/tags/rename", {{"oldPath", "[DEFAULT]D"}, {"newPath", "[DEFAULT]E"}});
    EXPECT_EQ(renamed.value("expressionsMoved", 0), 1) << renamed;
    // The write after the rename shows that the expression still follows A under its new path: 4*2
    // = 8.
    call("POST", "/api/tags/[DEFAULT]A", {{"value", 4}});
    EXPECT_EQ(readUntil("[DEFAULT]E", 8)["value"], 8);

    // A refused expression leaves neither a tag nor an entry behind.
    for (const json& refused : {json("  "), json(42), json("{[DEFAULT]A}*(")}) {
        // Blank text, a number instead of a string, and an unclosed parenthesis each have to get
        // status 400, which call() checks.
        const json reply = call("POST", "/api/tags",
                                {{"provider", "DEFAULT"}, {"path", "Bad"}, {"type", "expression"}, {"expression", refused}},
                                400);
        EXPECT_FALSE(reply.value("error", "").empty()) << refused;
    }
    // Checked on both sides: the running gateway knows no such tag, and the project file has no
    // entry that a restart would load.
    call("GET", "/api/tags/[DEFAULT]Bad", nullptr, 404);
    EXPECT_TRUE(savedTag("Bad").is_null());

    kordo->signal(SIGTERM);
    EXPECT_EQ(kordo->wait(), 0) << kordo->output();

    // The saved tag is an expression tag after a restart too.
    kordo = startKordo();
    ASSERT_NE(port_, 0);
    // 5*2 = 10 differs from the 8 read before the restart, so a stale value cannot pass.
    call("POST", "/api/tags/[DEFAULT]A", {{"value", 5}});
    EXPECT_EQ(readUntil("[DEFAULT]E", 10)["value"], 10);
    kordo->signal(SIGTERM);
    EXPECT_EQ(kordo->wait(), 0) << kordo->output();
}

TEST_F(ExpressionTagsOverRest, ExpressionMemberOfANewUdtInstanceComputesAtOnce) {
    auto kordo = startKordo();
    ASSERT_NE(port_, 0);
    // The expression names its sibling member by the bare word Speed, without provider or instance
    // path. For the instance P1 it has to read P1/Speed, whose default of 2 gives 2*10 = 20.
    call("POST", "/api/udts",
         {{"name", "Pump"},
          {"members", json::array({{{"name", "Speed"}, {"type", "double"}, {"defaultValue", 2}},
                                   {{"name", "Doubled"}, {"type", "expression"}, {"expression", "Speed*10"}}})}});
    call("POST", "/api/udts/instances", {{"path", "[DEFAULT]P1"}, {"udtType", "Pump"}});
    const json first = readUntil("[DEFAULT]P1/Doubled", 20);
    EXPECT_EQ(first["value"], 20) << first;
    EXPECT_EQ(first["quality"], "Good") << first;

    // Writing the instance's own member must drive the result: 3*10 = 30.
    call("POST", "/api/tags/[DEFAULT]P1/Speed", {{"value", 3}});
    EXPECT_EQ(readUntil("[DEFAULT]P1/Doubled", 30)["value"], 30);

    // A deleted instance stops its member's computation.
    call("DELETE", "/api/udts/instances?path=%5BDEFAULT%5DP1");
    // The log line is the evidence that the engine dropped the expression. It is awaited rather
    // than looked up once, because it need not be in the captured output when the reply arrives.
    EXPECT_TRUE(kordo->waitForOutput("[ExpressionEngine] Unregistered: [DEFAULT]P1/Doubled", std::chrono::seconds(10)))
        << kordo->output();
    kordo->signal(SIGTERM);
    EXPECT_EQ(kordo->wait(), 0) << kordo->output();
}

}  // namespace
