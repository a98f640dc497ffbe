// A user's write to a device tag whose device is not connected: nothing is
// sent, so the write answers the refusal, leaves one failure row, and the tag
// keeps what it held.

#include <chrono>
#include <string>

#include "PolledPlant.h"

namespace arvane::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(DeviceHttp, AFailedDeviceWriteLeavesAFailureAuditRow) {
    // Nothing listens on the discard port, so every write to the device fails.
    json project = plantProject(9);
    project["providers"][0]["tags"][0].erase("tagGroup");
    TagApiServer gw(project);
    PolledPlant plant(gw, gw.server().configPath().string());

    const auto before = gw.call("GET", "/api/tags/[DEFAULT]Level", "Operator");
    const auto r = gw.call("POST", "/api/tags/[DEFAULT]Level", "Operator", json{{"value", 42}});
    ASSERT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(bodyOf(r)["code"], "E_DEVICE_UNAVAILABLE");
    EXPECT_EQ(bodyOf(r)["message"], "Device 'plc' refused the write: the device is not connected");
    const std::string where = "action = 'TAG_WRITE' AND target = '[DEFAULT]Level'";
    EXPECT_EQ(gw.auditRows(where), "TAG_WRITE|user-Operator|[DEFAULT]Level|failure|42\n");
    const auto after = gw.call("GET", "/api/tags/[DEFAULT]Level", "Operator");
    EXPECT_EQ(bodyOf(after)["value"], bodyOf(before)["value"]) << after.body;
    EXPECT_EQ(bodyOf(after)["quality"], bodyOf(before)["quality"]) << after.body;
}

}  // namespace
}  // namespace arvane::test
