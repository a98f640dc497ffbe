// The real kordo binary polling a node-bacnet device and writing to it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/fixtures/GatewayFixture.h"
#include <nlohmann/json.hpp>

#include "support/PortReservation.h"
#include "support/ProcessSupport.h"

namespace {

using namespace std::chrono_literals;
using kordo::testsupport::boundPort;
using kordo::testsupport::ChildProcess;
using kordo::testsupport::httpRequest;

using kordo::testsupport::kKordo;
using kordo::testsupport::kJwtSecret;

// Each run gets its own folder from the base class, labelled with the prefix passed here. dir_ is
// handed to the child processes, and data() is the folder kordo is pointed at with --data-dir.
class BacnetProcessTest : public kordo::testsupport::DataDirTest {
protected:
    BacnetProcessTest() : DataDirTest("kordo-bacnet") {}
};

TEST_F(BacnetProcessTest, PollsAndWritesPresentValues) {
    // On a machine without the installed module the test is reported as skipped rather than
    // failed.
    if (!std::filesystem::exists(KORDO_SOURCE_DIR "/tests/peers/node_modules/node-bacnet"))
        GTEST_SKIP() << "npm peers are not installed (npm ci in tests/peers)";
    // The port is fixed before either process starts, because both the peer's command line and the
    // project file must carry the same number.
    const std::uint16_t devicePort = kordo::testsupport::reserveUdpPort();
    ChildProcess device(dir_, {"/usr/bin/node", KORDO_SOURCE_DIR "/tests/peers/bacnet_device.js",
                               std::to_string(devicePort), "1234"},
                        {}, "bacnet-device");
    // kordo starts only once the peer has printed READY, so its first connect does not race the
    // peer's start.
    ASSERT_TRUE(device.waitForOutput("READY", 10s)) << device.output();

    const auto tag = [](const char* path, const char* address) {
        return nlohmann::json{{"path", path}, {"type", "device"}, {"device", "bms"}, {"address", address},
                              {"dataType", "float"}};
    };
    // Port 0 lets the system pick kordo's web port, which is read back from its output below. The
    // extra pair of braces around the device makes deviceConnections an array of one object.
    const nlohmann::json project = {
        {"schemaVersion", 5},
        {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}},
        {"deviceConnections",
         {{{"name", "bms"},
           {"driver", "bacnet-ip"},
           {"host", "127.0.0.1"},
           {"port", devicePort},
           {"writePriority", 8},
           {"pollRateMs", 200},
           {"reconnectDelayMs", 200}}}},
        {"providers", {{{"name", "DEFAULT"}, {"tags", {tag("Temp", "AI1"), tag("Setpoint", "AV3")}}}}}};
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // kordo reads it.
    std::ofstream(data() / "arvane_project.json") << project.dump();
    const std::string bearer = kordo::testsupport::adminBearer(data(), kJwtSecret);
    ASSERT_FALSE(bearer.empty());

    ChildProcess kordo(dir_, {kKordo, "--data-dir", data().string()}, {{"ARVANE_JWT_SECRET", kJwtSecret}}, "kordo");
    ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
    const std::uint16_t port = boundPort(kordo.output());
    ASSERT_NE(port, 0) << kordo.output();

    // A missing reply, a status other than 200 and a body without "value" all come back as null,
    // which waitForValue counts as not there yet.
    const auto valueOf = [&](const std::string& path) -> nlohmann::json {
        const auto reply = httpRequest(port, "GET", "/api/tags/[DEFAULT]" + path, {{"Authorization", bearer}});
        if (!reply || reply->status != 200) return nullptr;
        return nlohmann::json::parse(reply->body).value("value", nlohmann::json());
    };
    // Makes up to 100 tries with 100 ms pauses, so about 10 s plus the requests. Exact comparison
    // works because 21.5, 4.5 and 42.5 have exact binary forms.
    const auto waitForValue = [&](const std::string& path, double expected) {
        for (int i = 0; i < 100; ++i) {
            const auto value = valueOf(path);
            if (value.is_number() && value.get<double>() == expected) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    };
    EXPECT_TRUE(waitForValue("Temp", 21.5)) << kordo.output();
    EXPECT_TRUE(waitForValue("Setpoint", 4.5)) << kordo.output();

    const auto reply = httpRequest(port, "POST", "/api/tags/[DEFAULT]Setpoint",
                                   {{"Authorization", bearer}, {"Content-Type", "application/json"}},
                                   nlohmann::json{{"value", 42.5}}.dump());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
    // The peer's own output shows what arrived: the posted value, with the priority 8 set as
    // writePriority in the project.
    EXPECT_TRUE(device.waitForOutput("\"value\":42.5,\"priority\":8", 10s)) << device.output();
    EXPECT_TRUE(waitForValue("Setpoint", 42.5)) << kordo.output();

    kordo.signal(SIGINT);
    EXPECT_EQ(kordo.wait(std::chrono::seconds(120)), 0) << kordo.output();
}

}  // namespace
