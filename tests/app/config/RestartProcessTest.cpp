// A restart of the real gateway on a project it has already taken up: the
// first start may migrate, seed and name the project and record it in source
// control; the restart finds it as saved and writes none of it again.

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"
#include "app/fixtures/GatewayFixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class RestartProcessTest : public kordo_test::RunningGatewayTest {
protected:
    RestartProcessTest() : RunningGatewayTest("kordo-restart") {}

    // The project file, the project tree beside it and the source-control
    // refs: each file's text and time of its last write.
    std::map<std::string, std::pair<std::string, fs::file_time_type>> projectState() const {
        std::map<std::string, std::pair<std::string, fs::file_time_type>> state;
        const auto keep = [&](const fs::path& file) {
            state[fs::relative(file, data()).string()] = {kordo::testsupport::readFile(file), fs::last_write_time(file)};
        };
        keep(data() / "arvane_project.json");
        for (const char* folder : {"projects", ".git/refs"}) {
            if (!fs::exists(data() / folder)) continue;
            for (const auto& entry : fs::recursive_directory_iterator(data() / folder)) {
                if (entry.is_regular_file()) keep(entry.path());
            }
        }
        if (fs::exists(data() / ".git/HEAD")) keep(data() / ".git/HEAD");
        return state;
    }
};

TEST_F(RestartProcessTest, ARestartOnAnUnchangedProjectWritesNothing) {
    json tags = json::array();
    for (int i = 0; i < 50; ++i) {
        tags.push_back({{"path", "Line/T" + std::to_string(i)}, {"type", "memory"}, {"dataType", "double"},
                        {"initialValue", 1.0}});
    }
    // Written by hand, without tag groups or a gateway name: the first start
    // adds both.
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(
        kordo_test::loopbackProject({{"providers", json::array({{{"name", "DEFAULT"}, {"tags", tags}}})}})));
    ASSERT_NO_FATAL_FAILURE(stopGateway());
    const auto taken = projectState();
    const json saved = json::parse(kordo::testsupport::readFile(data() / "arvane_project.json"));
    ASSERT_TRUE(saved.contains("tagGroups"));
    ASSERT_FALSE(saved["kordo"].value("name", "").empty());

    ASSERT_NO_FATAL_FAILURE(startGateway());
    EXPECT_EQ(kordo_test::tagValue(port_, bearer_, "[DEFAULT]Line/T7"), json(1.0));
    ASSERT_NO_FATAL_FAILURE(stopGateway());
    const auto again = projectState();
    EXPECT_EQ(again.size(), taken.size());
    for (const auto& [file, before] : taken) {
        const auto it = again.find(file);
        ASSERT_NE(it, again.end()) << file;
        EXPECT_EQ(it->second.first, before.first) << file << " was rewritten with other text";
        EXPECT_EQ(it->second.second, before.second) << file << " was written again";
    }
}

}  // namespace
