#include "drivers/bacnet/BacnetIpDriver.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/TestPeers.h"
#include "support/PortReservation.h"

namespace arvane::drivers {
namespace {

using namespace std::chrono_literals;
using kordo::test::ChildProcess;

// A node-bacnet device on loopback that reports every request it serves.
class BacnetIpDriverTest : public ::testing::Test {
protected:
    void SetUp() override { startPeer({}); }
    void startPeer(const std::vector<std::string>& extra) {
        peer_.reset();
        port_ = kordo::testsupport::reserveUdpPort();
        std::vector<std::string> command{"/usr/bin/node", KORDO_SOURCE_DIR "/tests/peers/bacnet_device.js",
                                         std::to_string(port_), "1234"};
        command.insert(command.end(), extra.begin(), extra.end());
        peer_ = std::make_unique<ChildProcess>(command);
        ASSERT_EQ(peer_->waitForLine("READY", 10s), "READY");
    }

    std::unique_ptr<BacnetIpDriver> makeDriver(std::uint64_t maxObjects = 20, std::uint8_t priority = 16) {
        BacnetOptions options;
        options.host = "127.0.0.1";
        options.port = port_;
        options.maxObjectsPerRequest = maxObjects;
        options.writePriority = priority;
        return std::make_unique<BacnetIpDriver>(options);
    }

    nlohmann::json nextRequest(const std::string& service) {
        const auto line = peer_->waitForLine("{\"service\":\"" + service + "\"", 5s);
        return line.empty() ? nlohmann::json() : nlohmann::json::parse(line);
    }

    std::uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> peer_;
};

TEST_F(BacnetIpDriverTest, ReadsPresentValuesInChunksAndMarksOnlyFailedRowsBad) {
    auto driver = makeDriver(20);
    ASSERT_TRUE(driver->connect());
    ASSERT_TRUE(driver->connect());  // a second connect keeps the socket
    std::vector<std::string> addresses;
    for (int i = 0; i < 42; ++i) addresses.push_back("av" + std::to_string(i));
    addresses.insert(addresses.end(), {"AI1", "BV2", "AV99", "XX1"});

    const auto rows = driver->readTagsTimestamped(addresses, 2000);
    ASSERT_EQ(rows.size(), addresses.size());
    for (int i = 0; i < 42; ++i) {
        ASSERT_TRUE(rows[i].isGood()) << addresses[i];
        EXPECT_EQ(rows[i].value, core::TagValue(static_cast<float>(i * 1.5))) << addresses[i];
    }
    EXPECT_EQ(rows[42].value, core::TagValue(21.5F));
    EXPECT_EQ(rows[43].value, core::TagValue(true));
    EXPECT_FALSE(rows[44].isGood());  // the device has no AV99
    EXPECT_FALSE(rows[45].isGood());  // never sent
    EXPECT_TRUE(driver->isConnected());

    // 45 valid objects in requests of 20, 20 and 5 with consecutive invoke ids.
    const int sizes[] = {20, 20, 5};
    for (int i = 0; i < 3; ++i) {
        const auto request = nextRequest("readPropertyMultiple");
        ASSERT_FALSE(request.is_null());
        EXPECT_EQ(request["objects"], sizes[i]);
        EXPECT_EQ(request["invokeId"], i);
    }

    EXPECT_TRUE(driver->readTagsTimestamped({}, 2000).empty());
    EXPECT_EQ(driver->readTag("BV2", 2000), core::TagValue(true));
}

// A device without ReadPropertyMultiple is read one property at a time: the
// first refusal switches the driver over, within the same cycle, for good.
TEST_F(BacnetIpDriverTest, FallsBackToReadPropertyWhenMultipleIsRefused) {
    startPeer({"no-rpm"});
    auto driver = makeDriver(2);
    ASSERT_TRUE(driver->connect());
    const std::vector<std::string> addresses{"AV3", "AI1", "BV2", "AV99"};
    for (int cycle = 0; cycle < 2; ++cycle) {
        const auto rows = driver->readTagsTimestamped(addresses, 2000);
        ASSERT_EQ(rows.size(), addresses.size());
        EXPECT_EQ(rows[0].value, core::TagValue(4.5F)) << cycle;
        EXPECT_EQ(rows[1].value, core::TagValue(21.5F)) << cycle;
        EXPECT_EQ(rows[2].value, core::TagValue(true)) << cycle;
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(rows[i].isGood()) << addresses[i] << " " << cycle;
        EXPECT_FALSE(rows[3].isGood());  // the device has no AV99
        EXPECT_TRUE(driver->isConnected());
    }
    // One refused ReadPropertyMultiple, then ReadProperty for every object of both cycles.
    EXPECT_FALSE(nextRequest("readPropertyMultiple").is_null());
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(nextRequest("readProperty").is_null()) << i;
    EXPECT_EQ(peer_->waitForLine("{\"service\":\"readPropertyMultiple\"", 300ms), "");
}

TEST_F(BacnetIpDriverTest, WritesWithTheConfiguredPriorityAndRefusesWhatItCannotSend) {
    auto driver = makeDriver(20, 8);
    ASSERT_TRUE(driver->connect());

    ASSERT_TRUE(driver->writeTag("AV3", 2000, 42.5));
    auto request = nextRequest("writeProperty");
    EXPECT_EQ(request["type"], 2);
    EXPECT_EQ(request["instance"], 3);
    EXPECT_EQ(request["tag"], 4);
    EXPECT_EQ(request["value"], 42.5);
    EXPECT_EQ(request["priority"], 8);
    EXPECT_EQ(driver->readTag("AV3", 2000), core::TagValue(42.5F));

    ASSERT_TRUE(driver->writeTag("bo1", 2000, std::int32_t{7}));
    request = nextRequest("writeProperty");
    EXPECT_EQ(request["tag"], 9);
    EXPECT_EQ(request["value"], 1);
    EXPECT_EQ(driver->readTag("BO1", 2000), core::TagValue(true));

    // Refused before sending, each still taking an invoke id.
    EXPECT_FALSE(driver->writeTag("AI1", 2000, 1.0F));
    EXPECT_FALSE(driver->writeTag("AO1", 2000, std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(driver->writeTag("AO1", 2000, 1e300));
    EXPECT_FALSE(driver->writeTag("AV1", 2000, std::string("high")));
    EXPECT_FALSE(driver->writeTag("AV", 2000, 1.0));
    EXPECT_TRUE(driver->isConnected());

    // The device's own refusal comes back as a failed write.
    EXPECT_FALSE(driver->writeTag("AV99", 2000, 1.0F));
    request = nextRequest("writeProperty");
    EXPECT_EQ(request["instance"], 99);
    // Ids: write 0, read 1, write 2, read 3, four refusals 4-7, this write 8.
    EXPECT_EQ(request["invokeId"], 8);
    EXPECT_TRUE(driver->isConnected());
}

TEST_F(BacnetIpDriverTest, WhoIsCollectsTheDevicesIAm) {
    auto driver = makeDriver();
    const auto devices = driver->whoIs(500);
    ASSERT_EQ(devices.size(), 1U);
    EXPECT_EQ(devices[0].deviceInstance, 1234U);
    EXPECT_EQ(devices[0].vendorId, 260U);
    EXPECT_TRUE(driver->whoIs(0).empty());
}

TEST_F(BacnetIpDriverTest, SilentPortFailsTheCycleAndDropsTheConnection) {
    BacnetOptions options;
    options.host = "127.0.0.1";
    options.port = kordo::testsupport::reserveUdpPort();
    BacnetIpDriver driver(options);
    ASSERT_TRUE(driver.connect());
    const auto rows = driver.readTagsTimestamped({"AV1", "AV2"}, 300);
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_FALSE(rows[0].isGood());
    EXPECT_FALSE(rows[1].isGood());
    EXPECT_FALSE(driver.isConnected());
    EXPECT_FALSE(driver.writeTag("AV1", 300, 1.0F));

    BacnetOptions unresolvable;
    unresolvable.host = "no-such-host.invalid";
    BacnetIpDriver lost(unresolvable);
    EXPECT_FALSE(lost.connect());
    EXPECT_EQ(lost.lastError(), "cannot resolve host 'no-such-host.invalid:47808'");
}

TEST(BacnetIpDriverRegistryTest, BuildsTheDriverFromADeviceEntry) {
    DriverRegistry registry;
    addBacnetDriver(registry);
    const auto driver = registry.create("bacnet-ip", nlohmann::json{{"host", "127.0.0.1"}, {"port", 47809}});
    ASSERT_TRUE(driver);
    EXPECT_EQ(driver->driverName(), "bacnet-ip");
    EXPECT_FALSE(registry.create("bacnet-ip", nlohmann::json{{"host", "127.0.0.1"}, {"writePriority", 17}}));
}

}  // namespace
}  // namespace arvane::drivers
