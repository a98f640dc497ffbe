// A device tag in a group with optimisticWrites off, written over REST: the
// reply is pending, the register changes on the pymodbus peer, and the next
// poll brings the confirmed value into the tag.

#include <chrono>

#include "PolledPlant.h"
#include "services/TagWritePipeline.h"

namespace arvane::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(DeviceHttp, CommandWriteReachesThePeerAndThePollConfirmsIt) {
    kordo::test::TempDir peerDir("tagapi-modbus");
    kordo::test::ModbusPeer peer(peerDir, json::array({{{"area", "hr"}, {"offset", 5}, {"type", "int16"}, {"value", 7}}}));
    const int port = peer.startTcp();
    ASSERT_NE(port, 0);
    TagApiServer gw(plantProject(port));
    EXPECT_EQ(bodyOf(gw.call("GET", "/api/devices", "Developer"))["error"], "DeviceConnectionManager not set");
    PolledPlant plant(gw, gw.server().configPath().string());
    ASSERT_TRUE(kordo::test::waitFor([&] { return holds(gw.tags(), "[DEFAULT]Level", 7); }, 30s));

    const auto r = gw.call("POST", "/api/tags/[DEFAULT]Level", "Operator", json{{"value", 42}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(bodyOf(r)["pending"].get<bool>());
    EXPECT_TRUE(kordo::test::waitFor(
        [&] {
            for (const auto& w : peer.writes())
                if (w.find(" 5 42") != std::string::npos) return true;
            return false;
        },
        30s))
        << ::testing::PrintToString(peer.writes());
    EXPECT_TRUE(kordo::test::waitFor([&] { return holds(gw.tags(), "[DEFAULT]Level", 42); }, 30s))
        << ::testing::PrintToString(peer.writes()) << peer.requests().size() << " "
        << services::tagValueText(gw.tags().readTag("[DEFAULT]Level")->value);
    EXPECT_NE(gw.auditRows("action = 'TAG_WRITE'").find("TAG_WRITE|user-Operator|[DEFAULT]Level|pending|42"),
              std::string::npos)
        << gw.auditRows();
}

}  // namespace
}  // namespace arvane::test
