// The real kordo binary polling an Omron controller (the FINS simulator) over
// FINS/TCP and FINS/UDP through a project file: tag values read over REST and
// REST writes that reach the controller's memory.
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

class FinsProcessTest : public kordo_test::RunningGatewayTest {
protected:
    FinsProcessTest() : RunningGatewayTest("kordo-fins") {}
};

TEST_F(FinsProcessTest, ReadsAndWritesControllerTagsOverTcpAndUdp) {
    // The simulator is a Node script, so without node there is no controller to poll and the test
    // is skipped.
    if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
    // A port that is free for TCP and UDP alike, chosen here.
    const int peerPort = kordo::testsupport::reserveTcpAndUdpPort();
    // Zero means that no port could be reserved.
    ASSERT_NE(peerPort, 0);
    kordo::test::ChildProcess peer(
        {"/usr/bin/node", kordo::test::peersDir() + "/fins_server.js", std::to_string(peerPort)}, true);
    // The gateway starts only after the simulator reports that it is ready. An empty line means
    // the wait ran out.
    ASSERT_FALSE(peer.waitForLine("READY", 10s).empty());

    auto tag = [](const std::string& device, const std::string& path, const std::string& address,
                  const std::string& type) {
        return nlohmann::json{{"path", path}, {"type", "device"}, {"device", device}, {"address", address},
                              {"dataType", type}};
    };
    // Both devices point at the same simulator port and differ only in name and driver, which
    // selects TCP or UDP.
    auto device = [&](const std::string& name, const std::string& driver) {
        return nlohmann::json{{"name", name}, {"driver", driver}, {"host", "127.0.0.1"}, {"port", peerPort},
                              {"pollRateMs", 200}, {"reconnectDelayMs", 200}};
    };
    const nlohmann::json project = kordo_test::loopbackProject({
        {"deviceConnections", {device("press", "omron-fins"), device("oven", "omron-fins-udp")}},
        {"providers",
         {{{"name", "DEFAULT"},
           {"tags",
            {tag("press", "Level", "D100", "int"), tag("press", "Speed", "D110:FLOAT32", "float"),
             tag("press", "Running", "CIO12.3", "bool"), tag("press", "Setpoint", "D300", "int"),
             tag("oven", "Counter", "W5", "int"), tag("oven", "Alarm", "A3.15", "bool"),
             tag("oven", "Lamp", "W20.1", "bool")}}}}}});
    // A failed ASSERT inside a helper only leaves that helper. The wrapper ends the test as well,
    // so it does not go on without a running gateway.
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(project));
    const std::string& bearer = bearer_;
    auto& kordo = *kordo_;
    const std::uint16_t port = port_;
    const std::string endpoint = "127.0.0.1:" + std::to_string(peerPort);
    // These two waits match the driver's log text, so rewording that message breaks the test.
    ASSERT_TRUE(kordo.waitForOutput("[OmronDriver] Connected to '" + endpoint + "' via TCP", 20s)) << kordo.output();
    ASSERT_TRUE(kordo.waitForOutput("[OmronDriver] Connected to '" + endpoint + "' via UDP", 20s)) << kordo.output();

    auto valueOf = [&](const std::string& path) { return kordo_test::goodTagValue(port, bearer, "[DEFAULT]" + path); };
    // Polling starts after the connection, so the first tag checked on each device is waited for,
    // and the others are then read once.
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return valueOf("Level") == -2; }, 20s)) << kordo.output();
    EXPECT_EQ(valueOf("Speed"), 1.5);
    EXPECT_EQ(valueOf("Running"), true);
    // 4660 is 0x1234. Its two bytes differ, so a swapped byte order would give 0x3412, which is
    // 13330.
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return valueOf("Counter") == 4660; }, 20s)) << kordo.output();
    EXPECT_EQ(valueOf("Alarm"), true);

    auto write = [&](const std::string& path, const nlohmann::json& value) {
        const auto reply = httpRequest(port, "POST", "/api/tags/[DEFAULT]" + path,
                                       {{"Authorization", bearer}, {"Content-Type", "application/json"}},
                                       nlohmann::json{{"value", value}}.dump());
        // Without a reply the status is 0, which matches no HTTP status.
        return reply ? reply->status : 0;
    };
    auto memory = [&](const std::string& area, int word) {
        peer.writeLine("get " + area + " " + std::to_string(word) + " 1");
        const auto line = peer.waitForLine("WORDS ", 2s);
        // The prefix is six characters long, so "WORDS 0309" gives "0309". The length check turns
        // a timed-out, empty line into an empty string, and the surrounding wait then asks again.
        return line.size() > 6 ? line.substr(6) : std::string();
    };
    // 777 is 0x0309, the word expected in DM 300 below.
    EXPECT_EQ(write("Setpoint", 777), 200);
    EXPECT_EQ(write("Lamp", true), 200);
    // The controller's own memory holds the values, and the next polls read them back.
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return memory("DM", 300) == "0309"; }, 20s));
    // Lamp is bit 1 of word 20, so setting it alone makes the word 0002.
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return memory("WR", 20) == "0002"; }, 20s));
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return valueOf("Setpoint") == 777; }, 20s)) << kordo.output();
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return valueOf("Lamp") == true; }, 20s)) << kordo.output();

    // Replies sent twice (to either device) must not shift later answers onto other tags.
    auto requests = [&] {
        peer.writeLine("last");
        const auto line = peer.waitForLine("LAST ", 2s);
        // Takes the number after the last space, used below as a running count of requests. No
        // answer in time counts as 0.
        return line.empty() ? 0 : std::stoi(line.substr(line.rfind(' ') + 1));
    };
    for (int round = 0; round < 4; ++round) {
        peer.writeLine("twice");
        // Taking the acknowledgement first means the command is in force before the requests are
        // counted.
        ASSERT_FALSE(peer.waitForLine("OK", 2s).empty());
        const int from = requests();
        // Twelve more requests give both devices time for further polls, so a reply left over from
        // the doubling would have been paired with a later request by then. From a count of 40,
        // this waits for 52.
        EXPECT_TRUE(kordo::testsupport::waitFor([&] { return requests() >= from + 12; }, 20s));
        // The four numeric tags hold different values, so an answer that landed on the wrong one
        // shows up as a mismatch.
        EXPECT_EQ(valueOf("Level"), -2) << round;
        EXPECT_EQ(valueOf("Speed"), 1.5) << round;
        EXPECT_EQ(valueOf("Running"), true) << round;
        EXPECT_EQ(valueOf("Setpoint"), 777) << round;
        EXPECT_EQ(valueOf("Counter"), 4660) << round;
        EXPECT_EQ(valueOf("Alarm"), true) << round;
        EXPECT_EQ(valueOf("Lamp"), true) << round;
    }

    // The gateway has to handle the signal and exit with code 0 within the time limit.
    kordo.signal(SIGINT);
    EXPECT_EQ(kordo.wait(std::chrono::seconds(120)), 0) << kordo.output();
}

}  // namespace
