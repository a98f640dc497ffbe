// Every driver says, without asking its device, which writes it will not send:
// the connection answers those writers at once instead of claiming the write
// was made. One table across all drivers, each built from a device entry as
// the gateway builds it.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/DriverRegistry.h"
#include "drivers/registry/GatewayDrivers.h"
#include "drivers/bacnet/BacnetIpDriver.h"
#include "drivers/cip/LogixSimulator.h"
#include "drivers/dnp3/Dnp3Driver.h"
#include "drivers/fins/OmronDriver.h"
#include "drivers/logix/ABDriver.h"
#include "drivers/s7/S7Driver.h"

namespace {

using arvane::core::DeviceRefusal;
using arvane::core::TagValue;
using arvane::drivers::DriverRegistry;
using arvane::drivers::IDriver;
using nlohmann::json;

DriverRegistry allDrivers() {
    auto registry = arvane::drivers::gatewayDrivers();
    return registry;
}

// An expected kind of None marks a write the driver would send, so the table also catches a driver
// that refuses too much.
struct RefusalCase {
    const char* driver;
    std::string address;
    TagValue value;
    DeviceRefusal expected;
};

std::string describe(const RefusalCase& c) { return std::string(c.driver) + " '" + c.address + "'"; }

TEST(WriteRefusal, EveryDriverRefusesWhatItWillNotSendAndOnlyThat) {
    if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
    // The Allen-Bradley driver knows its controller's types from what it has
    // read of it, so it meets a real one first; the others need no device.
    kordo::test::LogixSimulator logix;
    ASSERT_TRUE(logix.ready());
    const auto registry = allDrivers();
    // This becomes a JSON object keyed by driver name, since each inner pair starts with a string.
    // Only the ab-eip driver is connected later; the others just need an entry they can be built
    // from.
    const json entries = {
        {"modbus-tcp", {{"endpoint", "modbus-tcp://127.0.0.1:502"}}},
        {"siemens-s7", {{"host", "127.0.0.1"}}},
        {"omron-fins", {{"host", "127.0.0.1"}}},
        {"bacnet-ip", {{"host", "127.0.0.1"}}},
        {"dnp3", {{"host", "127.0.0.1"}}},
        {"ab-eip", {{"gateway", logix.gateway()}, {"plcType", "controllogix"}, {"path", "1,0"}}},
    };
    // Owns the drivers for the whole test. The reference taken to one of them below stays valid,
    // because a map does not move its elements.
    std::map<std::string, std::unique_ptr<IDriver>> drivers;
    for (const auto& [key, entry] : entries.items()) {
        drivers[key] = registry.create(key, entry);
        ASSERT_TRUE(drivers[key]) << key;
    }
    auto& ab = *drivers["ab-eip"];
    ASSERT_TRUE(ab.connect());
    // Covers the existing tags the table writes to, so that their types are known before the
    // refusals are asked for. Nope and Motor1.Nope are not read, and must come back as bad
    // addresses.
    const auto primed = ab.readTagsTimestamped({"Small", "Flags.3", "Label", "Motor1.Speed", "Count"}, 5000);
    ASSERT_EQ(primed.size(), 5u);

    // The range follows the addressed type. DB1.DBW0 is a signed 16-bit value, so 32767 passes and
    // 70000 does not, while D100 refuses 70000 but takes -5. A fraction counts as out of range
    // where a whole number is needed, as with 1.5 for DB1.DBW0 or 2.5 for AO1, and so does a value
    // of the wrong kind, such as text for AV3. DB1.DBX0 is a bad address because it lacks a bit
    // number, whereas IR5 is well formed but read-only.
    const RefusalCase cases[] = {
        {"modbus-tcp", "HR5:int16", std::int32_t{70000}, DeviceRefusal::OutOfRange},
        {"modbus-tcp", "IR5", std::int32_t{3}, DeviceRefusal::ReadOnly},
        {"modbus-tcp", "XY5", std::int32_t{3}, DeviceRefusal::BadAddress},
        {"modbus-tcp", "HR5:int16", std::int32_t{-32768}, DeviceRefusal::None},
        {"siemens-s7", "DB1.DBW0", std::int32_t{70000}, DeviceRefusal::OutOfRange},
        {"siemens-s7", "DB1.DBW0", 1.5, DeviceRefusal::OutOfRange},
        {"siemens-s7", "DB1.DBX0", std::int32_t{1}, DeviceRefusal::BadAddress},
        {"siemens-s7", "DB1.DBW0", std::int32_t{32767}, DeviceRefusal::None},
        {"siemens-s7", "M3.1", true, DeviceRefusal::None},
        {"omron-fins", "D100", std::int32_t{70000}, DeviceRefusal::OutOfRange},
        {"omron-fins", "X1", std::int32_t{1}, DeviceRefusal::BadAddress},
        {"omron-fins", "D100", std::int32_t{-5}, DeviceRefusal::None},
        {"bacnet-ip", "AI1", std::int32_t{3}, DeviceRefusal::ReadOnly},
        {"bacnet-ip", "BI2", true, DeviceRefusal::ReadOnly},
        {"bacnet-ip", "AV3", std::string("warm"), DeviceRefusal::OutOfRange},
        {"bacnet-ip", "ZZ3", 1.0, DeviceRefusal::BadAddress},
        {"bacnet-ip", "AV3", 4.5, DeviceRefusal::None},
        {"bacnet-ip", "BO1", false, DeviceRefusal::None},
        {"dnp3", "AI3", std::int32_t{5}, DeviceRefusal::ReadOnly},
        {"dnp3", "BI0", true, DeviceRefusal::ReadOnly},
        {"dnp3", "CT0", std::int32_t{1}, DeviceRefusal::ReadOnly},
        {"dnp3", "AO1", 2.5, DeviceRefusal::OutOfRange},
        {"dnp3", "BO1", std::string("on"), DeviceRefusal::OutOfRange},
        {"dnp3", "AO999", std::int32_t{1}, DeviceRefusal::BadAddress},
        {"dnp3", "AO1", std::int32_t{-7}, DeviceRefusal::None},
        {"dnp3", "BO1", true, DeviceRefusal::None},
        {"ab-eip", "Small", std::int32_t{40000}, DeviceRefusal::OutOfRange},
        {"ab-eip", "Small", std::string("12"), DeviceRefusal::OutOfRange},
        {"ab-eip", "Label", std::int32_t{5}, DeviceRefusal::OutOfRange},
        {"ab-eip", "Flags.3", true, DeviceRefusal::ReadOnly},
        {"ab-eip", "Nope", std::int32_t{1}, DeviceRefusal::BadAddress},
        {"ab-eip", "Motor1.Nope", std::int32_t{1}, DeviceRefusal::BadAddress},
        {"ab-eip", "Bad Name!", std::int32_t{1}, DeviceRefusal::BadAddress},
        {"ab-eip", "Small", std::int32_t{-32768}, DeviceRefusal::None},
        {"ab-eip", "Label", std::string("hi"), DeviceRefusal::None},
        {"ab-eip", "Motor1.Speed", 2.5, DeviceRefusal::None},
    };
    for (const auto& c : cases) {
        // Apart from ab-eip, the drivers are asked here without having been connected, so their
        // answers cannot depend on a device.
        const auto refusal = drivers[c.driver]->writeRefusal(c.address, c.value);
        EXPECT_EQ(refusal.kind, c.expected) << describe(c) << ": " << refusal.reason;
        // A refusal always says why, in words that name what is wrong.
        EXPECT_EQ(refusal.reason.empty(), c.expected == DeviceRefusal::None) << describe(c);
    }
    // Nothing refused here is sent by the write itself either.
    for (const auto& c : cases) {
        // Only this driver has a connection. On the others a failed write would prove little,
        // since it could fail simply for want of a device.
        if (c.expected != DeviceRefusal::None && std::string(c.driver) == "ab-eip") {
            EXPECT_FALSE(ab.writeTag(c.address, 5000, c.value)) << describe(c);
        }
    }
    // The bytes are in little-endian order: fb ff is 0xFFFB = -5. A 40000 that got through would
    // have left 409c. The accepted -32768 was only asked about and not written, or this would read
    // 0080.
    EXPECT_EQ(logix.bytesOf("Small"), "fbff");
    ab.disconnect();
}

}  // namespace

namespace {

// The device list shows each polled device where its driver reaches it.
TEST(DriverEndpoint, EveryDriverSaysWhereItReachesItsDevice) {
    const auto registry = allDrivers();
    struct Row {
        const char* driver;
        json entry;
        std::string expected;
    };
    // Where an entry names no port, most rows expect the driver's default, such as 502 for
    // modbus-tcp and 102 for siemens-s7; ab-eip shows the bare host. An IPv6 address is put in
    // brackets, so that ::1 with port 1102 reads [::1]:1102. The serial endpoint loses its query,
    // click is shown under modbus-tcp, and gateway wins over host.
    const Row rows[] = {
        {"modbus-tcp", {{"endpoint", "modbus-tcp://10.0.0.5:1502"}}, "modbus-tcp://10.0.0.5:1502"},
        {"modbus-tcp", {{"endpoint", "modbus-tcp://plc-7"}}, "modbus-tcp://plc-7:502"},
        {"modbus-rtu", {{"endpoint", "modbus-rtu:///dev/ttyUSB0?baud=19200"}}, "modbus-rtu:///dev/ttyUSB0"},
        {"click", {{"endpoint", "click://10.0.0.6"}}, "modbus-tcp://10.0.0.6:502"},
        {"siemens-s7", {{"host", "10.0.0.7"}}, "10.0.0.7:102"},
        {"siemens-s7", {{"endpoint", "::1"}, {"port", 1102}}, "[::1]:1102"},
        {"omron-fins", {{"host", "10.0.0.8"}}, "10.0.0.8:9600"},
        {"omron-fins-udp", {{"host", "10.0.0.8"}, {"port", 9601}}, "10.0.0.8:9601"},
        {"bacnet-ip", {{"host", "10.0.0.9"}}, "10.0.0.9:47808"},
        {"dnp3", {{"endpoint", "10.0.0.10"}}, "10.0.0.10:20000"},
        {"ab-eip", {{"host", "10.0.0.11"}}, "10.0.0.11"},
        {"ab-eip", {{"gateway", "10.0.0.12:44818"}, {"host", "10.0.0.13"}}, "10.0.0.12:44818"},
    };
    for (const auto& r : rows) {
        // Nothing is connected in this test, so the endpoint has to be known from the entry alone,
        // before any contact with the device.
        const auto driver = registry.create(r.driver, r.entry);
        ASSERT_TRUE(driver) << r.driver << " " << r.entry.dump();
        EXPECT_EQ(driver->endpoint(), r.expected) << r.driver << " " << r.entry.dump();
    }
}

}  // namespace
