/*
 * Checks where the gateway looks for its files, given command-line options, environment variables
 * and the working directory. An option wins over its variable, and a location named by neither is
 * derived from the data directory, which itself falls back to the working directory. The fixture
 * clears the variables before each test, so a result depends only on what the test sets and not on
 * the calling shell.
 */
#include "app/RuntimePaths.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

using arvane::app::CommandLineOptions;
using arvane::app::resolveKordoPaths;
using arvane::app::resolveRuntimePaths;
namespace fs = std::filesystem;

namespace {

// Sets (or clears) the three path variables for one test and restores them.
class PathEnvironment : public ::testing::Test {
protected:
    // The order matters: saved_ is filled in this order and TearDown pairs the two by index.
    static constexpr const char* kNames[] = {"ARVANE_DATA_DIR", "ARVANE_PROJECT", "ARVANE_LOG_PATH"};
    void SetUp() override {
        for (const char* name : kNames) {
            const char* v = std::getenv(name);
            // Copied into a string because the pointer from getenv may not outlive the unsetenv
            // that follows. nullopt keeps a variable that was unset apart from one that was set
            // but empty.
            saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
            ::unsetenv(name);
        }
    }
    void TearDown() override {
        for (std::size_t i = 0; i < saved_.size(); ++i) {
            if (saved_[i]) ::setenv(kNames[i], saved_[i]->c_str(), 1);
            else ::unsetenv(kNames[i]);
        }
    }
    std::vector<std::optional<std::string>> saved_;
};

TEST_F(PathEnvironment, NothingGivenMeansTheWorkingDirectory) {
    const auto cwd = fs::current_path();
    const auto p = resolveKordoPaths({});
    EXPECT_EQ(p.dataDir, cwd);
    EXPECT_EQ(p.projectPath, cwd / "arvane_project.json");
    EXPECT_EQ(p.logPath, cwd / "logs" / "arvane_kordo.log");
    ::setenv("ARVANE_DATA_DIR", "", 1);
    EXPECT_EQ(resolveKordoPaths({}).dataDir, cwd) << "an empty variable counts as unset";
}

// Paths compare by their text, so a resolver that made rel/data absolute would fail every row
// below.
TEST_F(PathEnvironment, DataDirDerivesEveryStateFileAndStaysRelative) {
    CommandLineOptions o;
    o.dataDir = "rel/data";
    const auto p = resolveKordoPaths(o);
    const fs::path d = "rel/data";
    const std::pair<fs::path, fs::path> fields[] = {
        {p.dataDir, d},
        {p.projectPath, d / "arvane_project.json"},
        {p.secretsPath, d / "arvane_secrets.json"},
        {p.usersPath, d / "arvane_users.json"},
        {p.refreshTokensPath, d / "arvane_refresh_tokens.json"},
        {p.auditDbPath, d / "arvane_audit.db"},
        {p.historyBufferDbPath, d / "arvane_history_buffer.db"},
        {p.historyDbPath, d / "arvane_history.db"},
        {p.systemDbPath, d / "arvane_system.db"},
        {p.alarmsDbPath, d / "arvane_alarms.db"},
        {p.downloadsDir, d / "downloads"},
        {p.reportOutputDir, d / "report-output"},
        {p.assetsDir, d / "assets"},
        {p.uploadsDir, d / "uploads"},
        {p.templatesDir, d / "templates"},
        {p.certsDir, d / "certs"},
        {p.logPath, d / "logs" / "arvane_kordo.log"},
        {p.firstBootTokenPath, d / "arvane_first_boot.txt"},
    };
    for (const auto& [actual, expected] : fields) EXPECT_EQ(actual, expected);
    // Looks in the working directory, so a folder named rel already there would fail this too.
    EXPECT_FALSE(fs::exists("rel")) << "resolving creates nothing";
}

TEST_F(PathEnvironment, OptionsBeatVariablesAndTheProjectDoesNotMoveTheDataDir) {
    ::setenv("ARVANE_DATA_DIR", "/env/data", 1);
    ::setenv("ARVANE_PROJECT", "/env/project.json", 1);
    ::setenv("ARVANE_LOG_PATH", "/env/kordo.log", 1);
    CommandLineOptions o;
    o.dataDir = "/cli/data";
    auto p = resolveKordoPaths(o);
    EXPECT_EQ(p.dataDir, "/cli/data");
    EXPECT_EQ(p.projectPath, "/env/project.json");
    // The secrets file follows the data directory, not the folder of the project file, which came
    // from /env here.
    EXPECT_EQ(p.secretsPath, "/cli/data/arvane_secrets.json");
    EXPECT_EQ(p.logPath, "/env/kordo.log");

    // Dropping the earlier options lets ARVANE_DATA_DIR count again, while configPath now competes
    // with ARVANE_PROJECT.
    o = {};
    o.configPath = "/cli/elsewhere/project.json";
    p = resolveKordoPaths(o);
    EXPECT_EQ(p.projectPath, "/cli/elsewhere/project.json");
    EXPECT_EQ(p.dataDir, "/env/data");

    ::unsetenv("ARVANE_PROJECT");
    ::unsetenv("ARVANE_LOG_PATH");
    // With only ARVANE_DATA_DIR left, the project and log paths go back to being derived from it.
    p = resolveRuntimePaths();
    EXPECT_EQ(p.dataDir, "/env/data");
    EXPECT_EQ(p.projectPath, "/env/data/arvane_project.json");
    EXPECT_EQ(p.logPath, "/env/data/logs/arvane_kordo.log");
}

}  // namespace
