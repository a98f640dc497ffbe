// Tag writes on a full data disk, through the real kordo process: a write
// whose audit row cannot be committed is refused with the reason and leaves
// the tag as it was, and every write that was answered as done has its row
// in the trail once the gateway has stopped. The data folder is a small disk of its own (root only).
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/fixtures/GatewayFixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class TagWriteFullDiskProcessTest : public kordo_test::RunningGatewayTest {
protected:
    TagWriteFullDiskProcessTest() : RunningGatewayTest("kordo-tag-write-full-disk") {}
    void TearDown() override {
        kordo_.reset();
        if (mounted_) ::umount2(data().c_str(), MNT_DETACH);
        RunningGatewayTest::TearDown();
    }

    // Fills the disk: one file written until the disk refuses more.
    void fill() {
        std::FILE* f = std::fopen((data() / "filler").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::vector<char> block(64 * 1024, 'x');
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
        }
        std::fclose(f);
        // The last blocks the page cache held go too.
        std::FILE* g = std::fopen((data() / "filler2").c_str(), "wb");
        if (g) {
            while (std::fwrite(block.data(), 1, 512, g) == 512) {
            }
            std::fclose(g);
        }
    }
    void unfill() {
        fs::remove(data() / "filler");
        fs::remove(data() / "filler2");
    }

    bool mounted_ = false;
};

TEST_F(TagWriteFullDiskProcessTest, AWriteTheTrailCannotHoldIsRefusedAndUndone) {
    if (::geteuid() != 0 || ::mount("tmpfs", data().c_str(), "tmpfs", 0, "size=32m,mode=0700") != 0)
        GTEST_SKIP() << "mounting a small disk needs root";
    mounted_ = true;
    json project = kordo_test::loopbackProject();
    project["providers"] = {{{"name", "DEFAULT"},
                             {"tags", {{{"path", "Level"}, {"type", "memory"}, {"dataType", "int"}, {"value", 1}}}}}};
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(project));
    ASSERT_EQ(requestAs(bearer_, "POST", "/api/tags/[DEFAULT]Level", {{"value", 2}}).status, 200);

    ASSERT_NO_FATAL_FAILURE(fill());
    std::vector<int> answered{2};
    int refused = 0;
    for (int value = 100; value < 140; ++value) {
        const auto reply = requestAs(bearer_, "POST", "/api/tags/[DEFAULT]Level", {{"value", value}});
        const json body = json::parse(reply.body, nullptr, false);
        if (reply.status == 200) {
            answered.push_back(value);
            continue;
        }
        ASSERT_EQ(reply.status, 507) << reply.body;
        ++refused;
        EXPECT_EQ(body.value("code", ""), "E_AUDIT") << reply.body;
        EXPECT_NE(body.value("message", "").find("was not recorded, so it was not performed"), std::string::npos)
            << reply.body;
        // The tag holds what the last write answered as done.
        EXPECT_EQ(kordo_test::tagValue(port_, bearer_, "[DEFAULT]Level"), answered.back()) << value;
    }
    EXPECT_GT(refused, 0) << "the full disk refused no audit row";

    unfill();
    stopGateway();
    const std::string rows = kordo::testsupport::commandOutput(
        "sqlite3 '" + (data() / "arvane_audit.db").string() +
        "' \"SELECT new_value FROM audit_events WHERE action = 'TAG_WRITE' AND target = '[DEFAULT]Level';\"");
    for (const int value : answered)
        EXPECT_NE(rows.find(std::to_string(value) + "\n"), std::string::npos) << value << " answered 200 has no row";
    for (int value = 100; value < 140; ++value) {
        if (std::find(answered.begin(), answered.end(), value) != answered.end()) continue;
        EXPECT_EQ(rows.find(std::to_string(value) + "\n"), std::string::npos) << value << " refused but has a row";
    }
}

}  // namespace
