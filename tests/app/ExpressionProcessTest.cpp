// Derived tags in the running gateway: a project file with an expression tag,
// an input written over REST, and the derived value read back over REST.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"

namespace {

using kordo::testsupport::boundPort;

namespace fs = std::filesystem;
using nlohmann::json;

using kordo::testsupport::kKordo;
using kordo::testsupport::kJwtSecret;

TEST(ExpressionProcess, WritingAnInputUpdatesTheDerivedTagOverRest) {
    // The process id keeps test processes that run side by side apart; the removal clears a folder
    // left under a reused id.
    const fs::path dir = fs::temp_directory_path() / ("kordo-expr-process-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    // Port 0 lets the system choose a free port, so the real one has to be read from the output
    // later. Label refers to the provider as [default] while it is declared as DEFAULT, so the
    // test also covers matching without regard to case.
    const json project = {
        {"schemaVersion", 5},
        {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}},
        {"providers",
         json::array({{{"name", "DEFAULT"},
                       {"tags", json::array({
                                    {{"path", "A"}, {"type", "memory"}, {"dataType", "double"}, {"value", 0.0}},
                                    {{"path", "D"}, {"type", "expression"}, {"expression", "{[DEFAULT]A}*2"}},
                                    {{"path", "Label"},
                                     {"type", "expression"},
                                     {"expression", "concat('A is ', {[default]A})"}},
                                })}}})},
    };
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // gateway starts.
    std::ofstream(dir / "data" / "arvane_project.json") << project.dump();

    // The same secret goes to this helper and, through ARVANE_JWT_SECRET, to the gateway below;
    // the two must agree for the token to be accepted.
    const std::string bearer = kordo::testsupport::adminBearer(dir / "data", kJwtSecret);
    ASSERT_FALSE(bearer.empty());

    {
        kordo::testsupport::ChildProcess kordo(dir, {kKordo, "--data-dir", (dir / "data").string()},
                                       {{"ARVANE_JWT_SECRET", kJwtSecret}}, "kordo");
        // The port is read from the output, so startup has to be awaited first.
        ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
        const std::uint16_t port = boundPort(kordo.output());
        ASSERT_NE(port, 0) << kordo.output();
        EXPECT_NE(kordo.output().find("[ExpressionEngine] Registered: [DEFAULT]D = {[DEFAULT]A}*2"), std::string::npos)
            << kordo.output();
        EXPECT_EQ(kordo.output().find("skipped: no expression engine"), std::string::npos);

        const std::map<std::string, std::string> auth = {{"Authorization", bearer},
                                                         {"Content-Type", "application/json"}};
        const auto wrote = kordo::testsupport::httpRequest(port, "POST", "/api/tags/[DEFAULT]A", auth, json{{"value", 3}}.dump());
        ASSERT_TRUE(wrote);
        ASSERT_EQ(wrote->status, 200) << wrote->body;

        // Read once with no retry: the derived value has to be up to date by the time the write is
        // answered. A is 3, so D is 3*2 = 6.
        const auto d = kordo::testsupport::httpRequest(port, "GET", "/api/tags/[DEFAULT]D", auth);
        ASSERT_TRUE(d);
        ASSERT_EQ(d->status, 200) << d->body;
        const auto doc = json::parse(d->body);
        EXPECT_EQ(doc["value"], 6) << d->body;
        EXPECT_EQ(doc["quality"], "Good") << d->body;

        const auto label = kordo::testsupport::httpRequest(port, "GET", "/api/tags/[DEFAULT]Label", auth);
        ASSERT_TRUE(label);
        // A is a double, and concat writes it with six decimals.
        EXPECT_EQ(json::parse(label->body)["value"], "A is 3.000000") << label->body;

        kordo.signal(SIGTERM);
        // Waiting for the exit first makes the output complete before the shutdown line is looked
        // up.
        EXPECT_EQ(kordo.wait(), 0) << kordo.output();
        EXPECT_NE(kordo.output().find("[ExpressionEngine] Shut down and unsubscribed all expressions."),
                  std::string::npos);
    }
    fs::remove_all(dir);
}

}  // namespace
