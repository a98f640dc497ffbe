// The real kordo binary started on project files of every older schema: the
// start-up migrates them in place, keeps the old file beside them, moves
// cleartext credentials into the secrets file and writes the projects tree.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"

namespace {

namespace fs = std::filesystem;
using kordo::testsupport::ChildProcess;
using nlohmann::json;

using kordo::testsupport::kKordo;
// KORDO_SOURCE_DIR is set by the build, so the fixtures are found whatever directory the test runs
// from.
const fs::path kConfigFixtures = fs::path(KORDO_SOURCE_DIR) / "tests" / "core" / "config" / "fixtures";

// Binary mode keeps the bytes exact for the comparisons below. A file that cannot be opened reads
// as an empty string, so a missing file shows up as a failed expectation and not as an exception.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Keeps only the nine permission bits, so the file type in st_mode does not disturb a comparison
// with 0600. The struct starts zeroed, so a path that cannot be read reports 0 and fails that
// comparison.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

class MigrationProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep parallel runs and the two tests here out of each
        // other's folders.
        dir_ = fs::temp_directory_path() / ("kordo-migrate-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(data());
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path data() const { return dir_ / "data"; }
    fs::path project() const { return data() / "arvane_project.json"; }

    // Installs a fixture (a file, or a folder holding the file and its tree)
    // with a loopback listener on a port the system picks; returns the bytes
    // the gateway finds.
    std::string install(const std::string& name, const json& extraDevices = json::array()) {
        const fs::path source = kConfigFixtures / name;
        if (fs::is_directory(source)) {
            fs::copy(source, data(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        } else {
            fs::copy_file(source, project(), fs::copy_options::overwrite_existing);
        }
        // Parsing and dumping reformats the fixture, so the file on disk no longer has the
        // fixture's own bytes. Callers must compare against the returned text.
        json doc = json::parse(slurp(project()));
        // Replaces the whole block, including whatever settings the fixture had in it.
        doc["kordo"] = {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}};
        for (const auto& device : extraDevices) doc["deviceConnections"].push_back(device);
        const std::string text = doc.dump(2);
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the caller starts the process.
        std::ofstream(project(), std::ios::binary | std::ios::trunc) << text;
        return text;
    }

    fs::path dir_;
};

struct FixtureCase {
    std::string fixture;
    int version;
    std::vector<std::string> movedSecrets;  // cleartext that must leave the project file
    json extraDevices = json::array();      // completes a fixture whose tags name a missing device
};

TEST_F(MigrationProcessTest, EveryOlderSchemaStartsAsACurrentProject) {
    const std::vector<FixtureCase> cases = {
        {"v0.json", 0, {"smtp-secret"}},
        {"v1.json", 1, {"device-secret", "db-secret"},
         json::array({{{"name", "plc1"}, {"driver", "modbus-tcp"}, {"enabled", false},
                       {"endpoint", "modbus-tcp://127.0.0.1:1"}}})},
        {"v2.json", 2, {}},
        {"v3", 3, {}},
        {"v4", 4, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        // SetUp runs once for the whole loop, so each case empties the folder itself. Otherwise
        // the projects tree or secrets file of the previous schema could satisfy the checks of the
        // next one.
        fs::remove_all(data());
        fs::create_directories(data());
        const std::string original = install(c.fixture, c.extraDevices);

        ChildProcess kordo(dir_, {kKordo, "--data-dir", data().string()}, {}, "kordo-" + c.fixture);
        // Waiting for this line before SIGTERM lets the migration finish. As an ASSERT it also
        // ends the loop, so later schemas are not tried after a failed start.
        ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
        kordo.signal(SIGTERM);
        EXPECT_EQ(kordo.wait(), 0) << kordo.output();

        const std::string migrated = slurp(project());
        const json doc = json::parse(migrated);
        // The default of -1 makes a missing schemaVersion fail too.
        EXPECT_EQ(doc.value("schemaVersion", -1), 5);
        EXPECT_FALSE(doc.contains("projects")) << "projects live in the tree beside the file";
        EXPECT_EQ(modeOf(project()), 0600u);

        // The backup is named after the version it was migrated from: v1.json leaves
        // arvane_project.json.v1.bak.
        const fs::path backup = data() / ("arvane_project.json.v" + std::to_string(c.version) + ".bak");
        ASSERT_TRUE(fs::exists(backup));
        EXPECT_EQ(slurp(backup), original);
        EXPECT_EQ(modeOf(backup), 0600u);

        EXPECT_TRUE(fs::exists(data() / "projects" / "$order.json"));
        EXPECT_TRUE(fs::exists(data() / "projects" / "Plant" / "project.json"));

        // Each secret is checked on both sides, so one that was merely dropped fails as well. For
        // v1.json, device-secret and db-secret must be absent from the project file and present
        // here; the cases from v2 on list none and skip the loop.
        const std::string secrets = slurp(data() / "arvane_secrets.json");
        for (const auto& secret : c.movedSecrets) {
            EXPECT_EQ(migrated.find(secret), std::string::npos) << secret << " left in the project file";
            EXPECT_NE(secrets.find(secret), std::string::npos) << secret << " not in the secrets file";
        }
    }
}

TEST_F(MigrationProcessTest, ANewerSchemaRefusesToStartAndLeavesTheFileAlone) {
    const std::string original = install("v6.json");
    ChildProcess kordo(dir_, {kKordo, "--data-dir", data().string()}, {}, "kordo-v6");
    // No signal is sent: the process has to end by itself, with status 1.
    EXPECT_EQ(kordo.wait(), 1) << kordo.output();
    const std::string out = kordo.output();
    EXPECT_NE(out.find("Bootstrap failed: "), std::string::npos) << out;
    EXPECT_NE(out.find("project config declares schemaVersion 6, but this build of Arvane supports at most 5."),
              std::string::npos)
        << out;
    // Compares bytes and not parsed JSON, so even a rewrite with the same content would fail.
    EXPECT_EQ(slurp(project()), original);
}

}  // namespace
