// The real kordo binary polling an S7 controller (a snap7 server) through a
// project file: tag values read over REST and a REST write that reaches the
// controller's memory.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/fixtures/GatewayFixture.h"
#include "drivers/TestPeers.h"
#include "support/PortReservation.h"
#include "support/ProcessSupport.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using kordo::testsupport::httpRequest;

const std::string kSnap7Addon = KORDO_SOURCE_DIR "/tests/peers/node_modules/node-snap7/build/Release/node_snap7.node";

class S7ProcessTest : public kordo_test::RunningGatewayTest {
protected:
    S7ProcessTest() : RunningGatewayTest("kordo-s7") {}
};

TEST_F(S7ProcessTest, ReadsAndWritesControllerTagsOverRest) {
    if (!std::filesystem::exists(kSnap7Addon)) GTEST_SKIP() << "node-snap7 is not installed in tests/peers";
    // The peer picks nothing itself: the port is ours.
    const int peerPort = kordo::testsupport::reserveTcpPort();
    ASSERT_NE(peerPort, 0);
    kordo::test::ChildProcess peer({"/usr/bin/node", kordo::test::peersDir() + "/s7_server.js", std::to_string(peerPort)},
                                   true);
    ASSERT_FALSE(peer.waitForLine("READY", 10s).empty());

    auto tag = [](const std::string& path, const std::string& address, const std::string& type) {
        return nlohmann::json{{"path", path}, {"type", "device"}, {"device", "press"}, {"address", address},
                              {"dataType", type}};
    };
    const nlohmann::json project = kordo_test::loopbackProject({
        {"deviceConnections",
         {{{"name", "press"},
           {"driver", "siemens-s7"},
           {"host", "127.0.0.1"},
           {"port", peerPort},
           {"family", "s7-1500"},
           {"pollRateMs", 200},
           {"reconnectDelayMs", 200}}}},
        {"providers",
         {{{"name", "DEFAULT"},
           {"tags",
            {tag("Level", "DB1.DBW0", "int"), tag("Speed", "DB1.DBD4", "float"), tag("Running", "M3.1", "bool"),
             tag("Setpoint", "DB1.DBW2", "int")}}}}}});
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(project));
    const std::string& bearer = bearer_;
    auto& kordo = *kordo_;
    const std::uint16_t port = port_;
    ASSERT_TRUE(kordo.waitForOutput("[S7Driver] Connected to '127.0.0.1:" + std::to_string(peerPort) + "'", 20s))
        << kordo.output();

    auto valueOf = [&](const std::string& path) { return kordo_test::goodTagValue(port, bearer, "[DEFAULT]" + path); };
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return valueOf("Level") == -2; }, 20s)) << kordo.output();
    EXPECT_EQ(valueOf("Speed"), 1.5);
    EXPECT_EQ(valueOf("Running"), true);

    const auto written = httpRequest(port, "POST", "/api/tags/[DEFAULT]Setpoint",
                                     {{"Authorization", bearer}, {"Content-Type", "application/json"}},
                                     nlohmann::json{{"value", 777}}.dump());
    ASSERT_TRUE(written);
    EXPECT_EQ(written->status, 200) << written->body;
    // The controller's own memory holds the value, and the next poll reads it back.
    EXPECT_TRUE(kordo::testsupport::waitFor(
        [&] {
            peer.writeLine("get DB 1");
            return peer.waitForLine("AREA ", 2s).substr(5, 8) == "fffe0309";
        },
        20s));
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return valueOf("Setpoint") == 777; }, 20s)) << kordo.output();

    kordo.signal(SIGINT);
    EXPECT_EQ(kordo.wait(std::chrono::seconds(120)), 0) << kordo.output();
}

}  // namespace
