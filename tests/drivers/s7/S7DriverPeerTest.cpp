/*
 * Runs the S7 driver against a snap7 server in a child process, so reads, writes and connection
 * loss go over a real TCP connection. The fixture starts a server for each test and skips the test
 * when the Node add-on is absent. The tests then connect a driver to the server's port and compare
 * results with the values it holds, or with the bytes it reports on request. The last test needs
 * no server: it builds a driver from a device entry.
 */
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/DriverRegistry.h"
#include "drivers/TestPeers.h"
#include "drivers/s7/S7Driver.h"
#include "support/PeerProcess.h"
#include "support/PortReservation.h"

namespace arvane::drivers {
namespace {

using kordo::test::ChildProcess;

// A snap7 server holding known values (see tests/peers/s7_server.js).
class S7Peer {
public:
    // The port is picked first because the child gets it as an argument. The constructor then
    // waits up to ten seconds for "READY"; without that line ready() stays false and the fixture
    // fails the test before any driver connects.
    S7Peer() : port_(kordo::testsupport::reserveTcpPort()) {
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/node", kordo::test::peersDir() + "/s7_server.js", std::to_string(port_)},
            true);
        ready_ = !process_->waitForLine("READY", std::chrono::seconds(10)).empty();
    }
    bool ready() const { return ready_; }
    int port() const { return port_; }
    // The bytes of an area, as the controller holds them now ("DB 1", "MK").
    std::string area(const std::string& which) {
        process_->writeLine("get " + which);
        const auto line = process_->waitForLine("AREA ", std::chrono::seconds(5));
        return line.size() > 5 ? line.substr(5) : std::string();
    }
    void stop() { process_.reset(); }

private:
    int port_;
    std::unique_ptr<ChildProcess> process_;
    bool ready_ = false;
};

S7Options optionsFor(int port, std::uint16_t pduSize = 960) {
    S7Options options;
    options.host = "127.0.0.1";
    options.port = static_cast<std::uint16_t>(port);
    options.timeoutMs = 2000;
    options.pduSize = pduSize;
    return options;
}

class S7DriverPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping inside SetUp() also keeps the test body from running, so peer_ is not used
        // while it is null.
        if (!std::filesystem::exists(kordo::test::peersDir() + "/node_modules/node-snap7/build/Release/node_snap7.node"))
            GTEST_SKIP() << "node-snap7 is not installed in tests/peers";
        peer_ = std::make_unique<S7Peer>();
        ASSERT_TRUE(peer_->ready()) << "the snap7 peer did not start";
    }
    std::unique_ptr<S7Peer> peer_;
};

TEST_F(S7DriverPeerTest, ReadsEveryAreaAndType) {
    S7Driver driver(optionsFor(peer_->port()));
    ASSERT_TRUE(driver.connect()) << driver.lastError();
    EXPECT_TRUE(driver.isConnected());
    EXPECT_EQ(driver.lastError(), "");
    EXPECT_GT(driver.negotiatedPduSize(), 0);
    EXPECT_LE(driver.negotiatedPduSize(), 960);

    // Twelve readable addresses come first and two bad ones last, so the expected values line up
    // with the first twelve rows.
    const std::vector<std::string> addresses{"DB1.DBW0", "DB1.DBW0:UINT", "DB1.DBD4", "DB1.DBD8:DINT", "DB1.DBB12",
                                             "DB1.DBX12.0", "DB1.DBX12.1", "M3.1", "MW4", "I0.7", "Q2.3", "Q2.2",
                                             "not-an-address", "DB99.DBW0"};
    const auto rows = driver.readTagsTimestamped(addresses, 2000);
    ASSERT_EQ(rows.size(), addresses.size());
    // The first two rows read the same two bytes, 0xFFFE: -2 as a signed word and 65534 with
    // :UINT. Byte 12 is 0xA5, binary 10100101, so bit 0 is true and bit 1 is false. The comparison
    // includes the variant's type, hence the exact int32, int64 and float literals.
    const std::vector<core::TagValue> expected{std::int32_t{-2}, std::int32_t{65534}, 1.5f, std::int64_t{-100000},
                                               std::int32_t{0xA5}, true, false, true, std::int32_t{4321}, true,
                                               true, false};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(rows[i].isGood()) << addresses[i];
        EXPECT_EQ(rows[i].value, expected[i]) << addresses[i];
    }
    // A malformed address and a data block the controller does not have are Bad; the rest of the batch is not.
    EXPECT_FALSE(rows[12].isGood());
    EXPECT_FALSE(rows[13].isGood());
    EXPECT_TRUE(driver.isConnected());
}

TEST_F(S7DriverPeerTest, ReadsManyItemsInPduSizedBatches) {
    // 240 bytes hold 19 items per request; 1,000 words need 53 requests.
    S7Driver driver(optionsFor(peer_->port(), 240));
    ASSERT_TRUE(driver.connect()) << driver.lastError();
    EXPECT_EQ(driver.negotiatedPduSize(), 240);
    std::vector<std::string> addresses;
    // Words are two bytes wide, so word i starts at byte 2 * i; the last one is DBW1998. After 52
    // full requests (988 words) 12 are left for the last, and each row must still carry its own
    // index.
    for (int i = 0; i < 1000; ++i) addresses.push_back("DB10.DBW" + std::to_string(2 * i));
    const auto rows = driver.readTagsTimestamped(addresses, 2000);
    ASSERT_EQ(rows.size(), addresses.size());
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(rows[i].isGood()) << addresses[i];
        ASSERT_EQ(rows[i].value, core::TagValue(std::int32_t{i})) << addresses[i];
    }
}

TEST_F(S7DriverPeerTest, WritesReachTheControllerAndReadBack) {
    S7Driver driver(optionsFor(peer_->port()));
    ASSERT_TRUE(driver.connect()) << driver.lastError();
    // value and readBack differ where the address decides the type: the double 60000.0 returns as
    // an int32, 2.25 as a float, and a non-zero 5 written to a bit as true.
    struct Case {
        std::string address;
        core::TagValue value;
        core::TagValue readBack;
    } cases[] = {
        {"DB1.DBW2", std::int32_t{-1234}, std::int32_t{-1234}},
        {"DB1.DBW14:UINT", 60000.0, std::int32_t{60000}},
        {"DB1.DBD16", 2.25, 2.25f},
        {"MD8:DINT", std::int64_t{-7}, std::int64_t{-7}},
        {"MB20", std::int32_t{200}, std::int32_t{200}},
        {"M3.6", true, true},
        {"M3.1", false, false},
        {"Q1.0", std::int32_t{5}, true},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(driver.writeTag(c.address, 2000, c.value)) << c.address;
        const auto row = driver.readTagTimestamped(c.address, 2000);
        EXPECT_TRUE(row.isGood()) << c.address;
        EXPECT_EQ(row.value, c.readBack) << c.address;
    }
    // The bit writes touched their own bits only, as the controller sees it.
    EXPECT_EQ(peer_->area("MK").substr(6, 2), "40");
    // The area text has two hex digits per byte, so position 4 is byte 2, where -1234 is stored
    // high byte first as fb2e. In the marker check above, position 6 is byte 3, and 40 means bit 6
    // is set and bit 1 is cleared.
    EXPECT_EQ(peer_->area("DB 1").substr(4, 4), "fb2e");

    // Refused before any I/O; the connection stays up.
    EXPECT_FALSE(driver.writeTag("DB1.DBW2", 2000, std::string("12")));
    // 300 does not fit in one byte. The line before offers text for a numeric word, and the line
    // after has an address without an offset.
    EXPECT_FALSE(driver.writeTag("DB1.DBB0", 2000, 300.0));
    EXPECT_FALSE(driver.writeTag("DB1.DBW", 2000, 1.0));
    // A data block the controller lacks is refused by the controller.
    EXPECT_FALSE(driver.writeTag("DB99.DBW0", 2000, std::int32_t{1}));
    EXPECT_TRUE(driver.isConnected());
}

TEST_F(S7DriverPeerTest, LosesAndRegainsTheController) {
    S7Options options = optionsFor(peer_->port());
    options.timeoutMs = 500;
    S7Driver driver(options);
    ASSERT_TRUE(driver.connect());
    peer_->stop();
    // Still one row per address after the peer is gone. The failed read is what makes the driver
    // drop its connected state, so the write below fails as well.
    const auto rows = driver.readTagsTimestamped({"DB1.DBW0", "MW4"}, 500);
    EXPECT_FALSE(rows[0].isGood());
    EXPECT_FALSE(driver.isConnected());
    EXPECT_FALSE(driver.writeTag("DB1.DBW0", 500, std::int32_t{1}));

    driver.disconnect();
    // Nothing listens on the port any more, so connecting again fails and lastError() names the
    // address that was tried.
    EXPECT_FALSE(driver.connect());
    EXPECT_EQ(driver.lastError(), "TCP connect refused or timed out at '127.0.0.1:" + std::to_string(peer_->port()) + "'");
}

TEST(S7DriverRegistryTest, BuildsTheDriverFromADeviceEntry) {
    DriverRegistry registry;
    addS7Driver(registry);
    const auto driver = registry.create("siemens-s7", {{"host", "127.0.0.1"}, {"port", 1102}, {"family", "s7-300"}});
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->driverName(), "siemens-s7");
    // The entry sets no slot, so 2 is what the s7-300 family leads to. The reference cast throws
    // if the registry built some other driver type.
    EXPECT_EQ(dynamic_cast<S7Driver&>(*driver).effectiveSlot(), 2);
    // A port alone is not enough; without a host no driver is made.
    EXPECT_EQ(registry.create("siemens-s7", {{"port", 102}}), nullptr);
}

}  // namespace
}  // namespace arvane::drivers
