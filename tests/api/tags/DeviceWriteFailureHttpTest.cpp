// A user's write to a device tag whose device cannot take it: the optimistic
// reply stands, and the failed device write leaves its own failure row.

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
    TagApiServer gw(project, /*withGroups=*/true);
    PolledPlant plant(gw, gw.server().configPath().string());

    const auto r = gw.call("POST", "/api/tags/[DEFAULT]Level", "Operator", json{{"value", 42}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(bodyOf(r)["pending"].get<bool>());
    const std::string where = "action = 'TAG_WRITE' AND target = '[DEFAULT]Level'";
    EXPECT_TRUE(kordo::test::waitFor(
        [&] { return gw.auditRows(where).find("|failure|") != std::string::npos; }, 30s))
        << gw.auditRows();
    EXPECT_EQ(gw.auditRows(where), "TAG_WRITE|user-Operator|[DEFAULT]Level|success|int:42\n"
                                   "TAG_WRITE|user-Operator|[DEFAULT]Level|failure|int:42\n");
}

}  // namespace
}  // namespace arvane::test
