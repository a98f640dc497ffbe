// A restart of the real gateway on a project it has already taken up: the
// first start may migrate, seed and name the project and record it in source
// control; the restart finds it as saved and writes none of it again.

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/fixtures/GatewayFixture.h"
#include "core/config/ConfigLoader.h"
#include "support/ProcessSupport.h"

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
            state[fs::relative(file, data()).string()] = {kordo::testsupport::readFile(file),
                                                          fs::last_write_time(file)};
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

    std::string git(const std::string& args) const {
        return kordo::testsupport::commandOutput("env HOME=/nonexistent GIT_CONFIG_NOSYSTEM=1 git -C '" +
                                                 data().string() + "' " + args + " 2>&1");
    }
};

// Counts the times the project file is put in place (written, or renamed
// over) in the data folder while it lives.
class ProjectWrites {
public:
    explicit ProjectWrites(const fs::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0) inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~ProjectWrites() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool watching() const { return fd_ >= 0; }
    int count() {
        alignas(inotify_event) char buffer[64 * 1024];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->len > 0 && std::string(event->name) == "arvane_project.json") ++count_;
                at += sizeof(inotify_event) + event->len;
            }
        }
        return count_;
    }

private:
    int fd_;
    int count_ = 0;
};

TEST_F(RestartProcessTest, ARestartOnAnUnchangedProjectWritesNothing) {
    json tags = json::array();
    for (int i = 0; i < 50; ++i) {
        tags.push_back({{"path", "Line/T" + std::to_string(i)},
                        {"type", "memory"},
                        {"dataType", "double"},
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

// A hand-written project without tag groups or a gateway name: the first
// start adds both in one write, and the first commit holds the file as it
// was written by hand.
TEST_F(RestartProcessTest, AFirstStartWritesAHandWrittenProjectOnce) {
    json tags = json::array();
    for (int i = 0; i < 50; ++i) {
        tags.push_back({{"path", "Line/T" + std::to_string(i)},
                        {"type", "memory"},
                        {"dataType", "double"},
                        {"initialValue", 1.0}});
    }
    const json project =
        kordo_test::loopbackProject({{"providers", json::array({{{"name", "DEFAULT"}, {"tags", tags}}})}});
    ASSERT_NO_FATAL_FAILURE(writeProjectWithAdmin(project));
    ProjectWrites writes(data());
    ASSERT_TRUE(writes.watching());
    ASSERT_NO_FATAL_FAILURE(startGateway());
    EXPECT_EQ(kordo_test::tagValue(port_, bearer_, "[DEFAULT]Line/T7"), json(1.0));
    ASSERT_NO_FATAL_FAILURE(stopGateway());
    EXPECT_EQ(writes.count(), 1);

    const json saved = json::parse(kordo::testsupport::readFile(data() / "arvane_project.json"));
    const std::string name = saved["kordo"].value("name", "");
    EXPECT_EQ(name.rfind("Kordo-", 0), 0u) << saved["kordo"].dump();
    json expected = project;
    expected["tagGroups"] = arvane::core::starterTagGroups();
    expected["kordo"]["name"] = name;
    if (!expected.contains("schemaVersion")) expected["schemaVersion"] = saved["schemaVersion"];
    EXPECT_EQ(saved, expected);

    EXPECT_EQ(git("log --format=%s"), "Initial import of the gateway configuration\n");
    EXPECT_EQ(json::parse(git("show HEAD:arvane_project.json"), nullptr, false), project);
    EXPECT_EQ(git("status --porcelain"), "M  arvane_project.json\n");
}

}  // namespace
