// A poll loop asks for the same addresses every cycle. An address that does
// not parse, or that the device does not have, is worth a line when it first
// fails and again only once the addresses change, never one per cycle. One
// table across every driver.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/DriverRegistry.h"
#include "drivers/registry/GatewayDrivers.h"
#include "support/LogCapture.h"
#include "drivers/bacnet/BacnetIpDriver.h"
#include "drivers/cip/LogixSimulator.h"
#include "drivers/dnp3/Dnp3Driver.h"
#include "drivers/fins/OmronDriver.h"
#include "drivers/logix/ABDriver.h"
#include "drivers/s7/S7Driver.h"

namespace {

using arvane::drivers::IDriver;
using kordo::testsupport::LogCapture;
using nlohmann::json;

std::size_t linesNaming(const LogCapture& log, const std::string& address) {
    std::size_t n = 0;
    for (const auto& line : log.entries())
        if (line.text.find("'" + address + "'") != std::string::npos) ++n;
    return n;
}

TEST(AddressFaultLog, EachDriverReportsABadAddressOncePerChange) {
    if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
    kordo::test::LogixSimulator logix;
    ASSERT_TRUE(logix.ready());
    auto registry = arvane::drivers::gatewayDrivers();

    struct Case {
        const char* driver;
        json entry;
        std::string address;
    };
    // Malformed texts need no device: the drivers refuse them before any I/O.
    // The controller's unknown tag needs the controller to say so.
    const Case cases[] = {
        {"modbus-tcp", {{"endpoint", "modbus-tcp://127.0.0.1:1"}}, "HRX5"},
        {"siemens-s7", {{"host", "127.0.0.1"}, {"port", 1}}, "DB1.QQ0"},
        {"omron-fins", {{"host", "127.0.0.1"}, {"port", 1}}, "Q100"},
        {"bacnet-ip", {{"host", "127.0.0.1"}, {"port", 1}}, "ZZ1"},
        {"dnp3", {{"host", "127.0.0.1"}, {"port", 1}}, "AI999"},
        {"ab-eip", {{"gateway", logix.gateway()}, {"plcType", "controllogix"}, {"path", "1,0"}}, "NoSuchTag"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.driver) + " '" + c.address + "'");
        auto driver = registry.create(c.driver, c.entry);
        ASSERT_TRUE(driver);
        if (std::string(c.driver) == "ab-eip") {
            ASSERT_TRUE(driver->connect());
        }
        LogCapture log;
        driver->readTagsTimestamped({c.address}, 2000);
        const auto first = linesNaming(log, c.address);
        EXPECT_GE(first, 1u) << "the fault is reported";
        for (int cycle = 0; cycle < 5; ++cycle) driver->readTagsTimestamped({c.address}, 2000);
        EXPECT_EQ(linesNaming(log, c.address), first) << "and not again every cycle";
        // A change of the addresses makes it news once more.
        driver->addressesChanged();
        driver->readTagsTimestamped({c.address}, 2000);
        driver->readTagsTimestamped({c.address}, 2000);
        EXPECT_EQ(linesNaming(log, c.address), 2 * first);
        driver->disconnect();
    }
}

}  // namespace
