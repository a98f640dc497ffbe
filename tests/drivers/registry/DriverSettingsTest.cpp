/*
 * Checks how JSON device entries become drivers: endpoint strings are parsed, optional settings
 * are defaulted or checked, and a bad entry gives no driver and a log line. The Modbus tests build
 * through gatewayDrivers() and read the settings back from the finished driver. The other
 * protocols use builders that store the checked options in the fixture, so a test calls
 * createDriver() first and then looks at the stored record. Refusal messages are compared as whole
 * strings, so rewording one means changing it here too. The last tests hold the driver list, the
 * source folders and the documentation to one another.
 */
#include "drivers/registry/GatewayDrivers.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "drivers/DriverRegistry.h"
#include "drivers/bacnet/BacnetSettings.h"
#include "drivers/dnp3/Dnp3Settings.h"
#include "drivers/fins/FinsSettings.h"
#include "drivers/logix/AbSettings.h"
#include "drivers/modbus/ModbusDriver.h"
#include "drivers/s7/S7Settings.h"

using namespace arvane::drivers;
using nlohmann::json;
using kordo::testsupport::LogCapture;

namespace {

// The factory hands out IDriver pointers, so the cast down to ModbusDriver is what gives access to
// the parsed settings. Keep the driver alive while the returned reference is in use.
const ModbusEndpoint& modbusSettingsOf(const std::unique_ptr<IDriver>& driver) {
    auto* modbus = dynamic_cast<ModbusDriver*>(driver.get());
    EXPECT_NE(modbus, nullptr);
    return modbus->settings();
}

TEST(ModbusEndpointParse, AcceptsTcpAndRtuForms) {
    // Nothing but a host is given, so the port, unit id and timeout checked below are the
    // defaults.
    auto tcp = ModbusDriver::parseEndpoint("modbus-tcp://plc");
    ASSERT_TRUE(tcp);
    EXPECT_EQ(tcp->transport, 0);
    EXPECT_EQ(tcp->host, "plc");
    EXPECT_EQ(tcp->port, 502);
    EXPECT_EQ(tcp->unitId, 1);
    EXPECT_EQ(tcp->timeoutMs, 1000);
    EXPECT_EQ(ModbusDriver::parseEndpoint("modbus-tcp://10.0.0.2:5020")->port, 5020);

    // The scheme ends after two slashes; the third one already belongs to the device path, which
    // is why serialDevice is "/dev/ttyS0".
    auto rtu = ModbusDriver::parseEndpoint("modbus-rtu:///dev/ttyS0");
    ASSERT_TRUE(rtu);
    EXPECT_EQ(rtu->transport, 1);
    EXPECT_EQ(rtu->serialDevice, "/dev/ttyS0");
    EXPECT_EQ(rtu->baud, 9600);
    EXPECT_EQ(rtu->parity, 0);
    EXPECT_EQ(rtu->dataBits, 8);
    EXPECT_EQ(rtu->stopBits, 1);
    // Parity is accepted in lower case here and in upper case in the click-rtu test; both give 1.
    // The parameters may come in any order.
    auto even = ModbusDriver::parseEndpoint("modbus-rtu:///dev/ttyS0?parity=e&baud=19200&stopBits=2&dataBits=7");
    ASSERT_TRUE(even);
    EXPECT_EQ(even->parity, 1);
    EXPECT_EQ(even->baud, 19200);
    EXPECT_EQ(even->stopBits, 2);
    EXPECT_EQ(even->dataBits, 7);
    // A bare "?" counts as an empty query and is not an error.
    EXPECT_TRUE(ModbusDriver::parseEndpoint("modbus-rtu:///dev/ttyS0?"));
    // Empty pieces between "&" signs are skipped, so "?&&baud=4800" still sets the baud rate.
    EXPECT_EQ(ModbusDriver::parseEndpoint("modbus-rtu:///dev/ttyS0?&&baud=4800")->baud, 4800);
    // When a parameter is repeated, the last one wins: 4800 is overwritten by 1200.
    EXPECT_EQ(ModbusDriver::parseEndpoint("modbus-rtu:///dev/ttyS0?baud=4800&baud=1200")->baud, 1200);
}

TEST(ModbusEndpointParse, RejectsWithOneReasonLine) {
    struct Case {
        const char* endpoint;
        const char* reason;
    };
    // Scheme and parameter names are case-sensitive, so "MODBUS-TCP" and "Baud" are refused. A
    // port must be plain digits from 1 to 65535, which rules out "+5", 0 and 70000. A parameter
    // without "=" is read as having an empty value, hence "invalid baud ''". No host at all and an
    // empty host before ":502" have separate messages.
    const Case cases[] = {
        {"MODBUS-TCP://plc", "expected modbus-tcp:// or modbus-rtu:// scheme"},
        {"modbus-tcp://", "missing host"},
        {"modbus-tcp://plc:", "invalid port ''"},
        {"modbus-tcp://plc:0", "invalid port '0'"},
        {"modbus-tcp://plc:70000", "invalid port '70000'"},
        {"modbus-tcp://plc:+5", "invalid port '+5'"},
        {"modbus-tcp://:502", "empty host"},
        {"modbus-rtu://", "missing serial device"},
        {"modbus-rtu://?baud=9600", "empty serial device"},
        {"modbus-rtu:///dev/ttyS0?baud", "invalid baud ''"},
        {"modbus-rtu:///dev/ttyS0?baud=0", "invalid baud '0'"},
        {"modbus-rtu:///dev/ttyS0?Baud=9600", "unknown query param 'Baud'"},
        {"modbus-rtu:///dev/ttyS0?parity=X", "invalid parity 'X'"},
        {"modbus-rtu:///dev/ttyS0?dataBits=9", "invalid dataBits '9'"},
        {"modbus-rtu:///dev/ttyS0?stopBits=3", "invalid stopBits '3'"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case keeps the lines of earlier cases out of the count.
        LogCapture log;
        EXPECT_FALSE(ModbusDriver::parseEndpoint(c.endpoint)) << c.endpoint;
        const auto lines = log.entries();
        // This must stop the test on a mismatch, because the next line reads lines[0].
        ASSERT_EQ(lines.size(), 1u) << c.endpoint;
        EXPECT_EQ(lines[0].text, fmt::format("[ModbusDriver] Rejected endpoint '{}' — {}", c.endpoint, c.reason));
    }
}

TEST(DriverFactoryModbus, BuildsTheFourModbusKeys) {
    struct Case {
        const char* key;
        json entry;
        std::string name;
        std::string host;
        int port;
        int wordOrder;
    };
    const Case cases[] = {
        {"modbus-tcp", {{"endpoint", "modbus-tcp://10.0.0.2:1502"}}, "modbus-tcp", "10.0.0.2", 1502, 0},
        {"click", {{"endpoint", "192.168.1.20"}}, "click", "192.168.1.20", 502, 1},
        {"click", {{"endpoint", "click://10.0.0.2:5020"}}, "click", "10.0.0.2", 5020, 1},
        {"click", {{"endpoint", "click-rtu://10.0.0.3"}}, "click", "10.0.0.3", 502, 1},
        {"click", {{"endpoint", "10.0.0.4"}, {"wordOrder", "big"}}, "click", "10.0.0.4", 502, 0},
    };
    for (const auto& c : cases) {
        const auto driver = gatewayDrivers().create(c.key, c.entry);
        ASSERT_TRUE(driver) << c.entry.dump();
        EXPECT_EQ(driver->driverName(), c.name);
        // Creating a driver must not open a connection; the addresses in these cases need not
        // exist.
        EXPECT_FALSE(driver->isConnected());
        const auto& s = modbusSettingsOf(driver);
        EXPECT_EQ(s.host, c.host);
        EXPECT_EQ(s.port, c.port);
        EXPECT_EQ(s.wordOrder, c.wordOrder);
        EXPECT_EQ(s.clickAddressing, std::string(c.key) == "click" ? 1 : 0);
    }
    // The click-rtu key takes a bare device path, with the same query parameters as a full
    // modbus-rtu endpoint.
    const auto rtu = gatewayDrivers().create("click-rtu", {{"endpoint", "/dev/ttyUSB0?baud=38400&parity=E"}});
    ASSERT_TRUE(rtu);
    EXPECT_EQ(rtu->driverName(), "click-rtu");
    EXPECT_EQ(modbusSettingsOf(rtu).serialDevice, "/dev/ttyUSB0");
    EXPECT_EQ(modbusSettingsOf(rtu).baud, 38400);
    EXPECT_EQ(modbusSettingsOf(rtu).parity, 1);
    EXPECT_EQ(gatewayDrivers().create("modbus-rtu", {{"endpoint", "modbus-rtu:///dev/ttyS1"}})->driverName(), "modbus-rtu");
}

TEST(DriverFactoryModbus, AppliesAndChecksTheEntryKeys) {
    // 247 is the highest unit id accepted, and the two order words are matched without regard to
    // case.
    const auto driver = gatewayDrivers().create("modbus-tcp", {{"endpoint", "modbus-tcp://h"},
                                                    {"unitId", 247},
                                                    {"wordOrder", "LITTLE"},
                                                    {"byteOrder", "Little"},
                                                    {"timeoutMs", 250}});
    ASSERT_TRUE(driver);
    const auto& s = modbusSettingsOf(driver);
    EXPECT_EQ(s.unitId, 247);
    EXPECT_EQ(s.wordOrder, 1);
    EXPECT_EQ(s.byteOrder, 1);
    EXPECT_EQ(s.timeoutMs, 250);

    // Values of another JSON type are passed over without a message.
    const auto ignored = gatewayDrivers().create("modbus-tcp", {{"endpoint", "modbus-tcp://h"},
                                                     {"unitId", "5"},
                                                     {"wordOrder", 1},
                                                     {"timeoutMs", 5.0}});
    // 5.0 is a floating-point value to the JSON library, not an integer, so it is passed over like
    // the string "5" and the defaults checked below stay in place.
    ASSERT_TRUE(ignored);
    EXPECT_EQ(modbusSettingsOf(ignored).unitId, 1);
    EXPECT_EQ(modbusSettingsOf(ignored).wordOrder, 0);
    EXPECT_EQ(modbusSettingsOf(ignored).timeoutMs, 1000);
}

TEST(DriverFactoryModbus, RefusesWithOneLine) {
    struct Case {
        const char* key;
        json entry;
        std::string line;
    };
    const Case cases[] = {
        {"Modbus-TCP", {{"endpoint", "modbus-tcp://h"}}, "[DeviceConnectionManager] Unknown driver 'Modbus-TCP' — skipping device."},
        {"click", json::object(),
         "[DeviceConnectionManager] Malformed Modbus endpoint 'modbus-tcp://' for driver 'click' — skipping device."},
        {"modbus-tcp", {{"endpoint", "10.0.0.2:502"}},
         "[DeviceConnectionManager] Malformed Modbus endpoint '10.0.0.2:502' for driver 'modbus-tcp' — skipping device."},
        {"modbus-rtu", {{"endpoint", "modbus-tcp://h"}},
         "[DeviceConnectionManager] Endpoint 'modbus-tcp://h' transport does not match driver 'modbus-rtu' — skipping "
         "device."},
        {"modbus-tcp", {{"endpoint", "modbus-tcp://h"}, {"unitId", 248}},
         "[DeviceConnectionManager] Modbus unitId 248 out of range [1,247] for driver 'modbus-tcp' — skipping device."},
        {"modbus-tcp", {{"endpoint", "modbus-tcp://h"}, {"unitId", 0}},
         "[DeviceConnectionManager] Modbus unitId 0 out of range [1,247] for driver 'modbus-tcp' — skipping device."},
        {"modbus-tcp", {{"endpoint", "modbus-tcp://h"}, {"wordOrder", "middle"}},
         "[DeviceConnectionManager] Modbus wordOrder 'middle' must be \"big\" or \"little\" for driver 'modbus-tcp' — "
         "skipping device."},
        {"modbus-tcp", {{"endpoint", "modbus-tcp://h"}, {"byteOrder", "x"}},
         "[DeviceConnectionManager] Modbus byteOrder 'x' must be \"big\" or \"little\" for driver 'modbus-tcp' — "
         "skipping device."},
        {"modbus-tcp", {{"endpoint", "modbus-tcp://h"}, {"timeoutMs", 0}},
         "[DeviceConnectionManager] Modbus timeoutMs 0 must be positive for driver 'modbus-tcp' — skipping device."},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_FALSE(gatewayDrivers().create(c.key, c.entry)) << c.entry.dump();
        const auto lines = log.entries();
        ASSERT_FALSE(lines.empty());
        // The last line is the one compared, since the endpoint parser may have logged its own
        // rejection before the factory reports the skipped device.
        EXPECT_EQ(lines.back().text, c.line);
    }
    // The endpoint is the exception to passing over wrong types: a number there throws instead of
    // being ignored or logged.
    EXPECT_THROW(gatewayDrivers().create("modbus-tcp", {{"endpoint", 5}}), json::type_error);
}

// Runs the settings readers of the protocols other than Modbus without building their real
// drivers. Each builder copies the checked options into a member and returns a stub, so a
// successful createDriver() leaves the record ready to inspect. GoogleTest makes a new fixture for
// each test, so no record carries over from one test to another.
class DriverFactoryOthers : public ::testing::Test {
protected:
    // The registry a protocol library would fill: each key checks its
    // settings, then hands the finished record to its builder.
    void SetUp() override {
        // registry_ starts as a copy of the gateway's list, which already has this key. The tests
        // depend on the capturing builder being the one that runs; otherwise s7 would keep its
        // initial values.
        registry_.add("siemens-s7", checkedDriver<S7Options>(readS7Settings, [this](S7Options o) { s7 = o; return stub(); }));
        // The local variable hides the member of the same name, so the lambda has to write
        // this->fins. One checked builder serves both keys, and the entries name no transport, so
        // the transport seen in the tests comes from the key.
        const auto fins = checkedDriver<FinsOptions>(readFinsSettings, [this](FinsOptions o) { this->fins = o; return stub(); });
        registry_.add("omron-fins", fins);
        registry_.add("omron-fins-udp", fins);
        registry_.add("bacnet-ip", checkedDriver<BacnetOptions>(readBacnetSettings, [this](BacnetOptions o) { bacnet = o; return stub(); }));
        registry_.add("dnp3", checkedDriver<Dnp3Options>(readDnp3Settings, [this](Dnp3Options o) { dnp3 = o; return stub(); }));
        registry_.add("ab-eip", checkedDriver<ABDriverOptions>(readAbSettings, [this](ABDriverOptions o) { ab = o; return stub(); }));
    }

    std::unique_ptr<IDriver> createDriver(const std::string& key, const json& entry) const {
        return registry_.create(key, entry);
    }

    // The factory only needs something to hand back; Modbus is at hand.
    static std::unique_ptr<IDriver> stub() {
        return std::make_unique<ModbusDriver>(ModbusEndpoint{});
    }

    // Builds and returns the single log line of a refusal.
    std::string refusal(const std::string& key, const json& entry) {
        LogCapture log;
        EXPECT_FALSE(createDriver(key, entry)) << entry.dump();
        const auto lines = log.entries();
        return lines.empty() ? std::string{} : lines.back().text;
    }

    // These hold the options of the last entry that passed its checks. The stub is never null, so
    // a null driver means that the entry was turned down before a builder returned one.
    S7Options s7;
    FinsOptions fins;
    BacnetOptions bacnet;
    Dnp3Options dnp3;
    ABDriverOptions ab;
    DriverRegistry registry_ = gatewayDrivers();
};

TEST_F(DriverFactoryOthers, S7DefaultsFamiliesAndRanges) {
    ASSERT_TRUE(createDriver("siemens-s7", {{"host", "10.1.1.1"}}));
    EXPECT_EQ(s7.host, "10.1.1.1");
    EXPECT_EQ(s7.family, 0);
    EXPECT_EQ(s7.rack, 0);
    // -1 marks a slot that the entry did not set, which keeps it apart from a real slot 0.
    EXPECT_EQ(s7.slot, -1);
    EXPECT_EQ(s7.port, 102);
    EXPECT_EQ(s7.timeoutMs, 2000);
    EXPECT_EQ(s7.pduSize, 960);

    // An endpoint is taken whole as the host: ":102" stays in the text and is not split off as a
    // port. The port "9" is a string and is passed over, so 102 below is the default. Rack 7 and
    // slot 31 are the upper limits.
    ASSERT_TRUE(createDriver("siemens-s7", {{"endpoint", "10.1.1.1:102"}, {"family", "S7-1500"}, {"rack", 7}, {"slot", 31}, {"pduSize", 240}, {"port", "9"}}));
    EXPECT_EQ(s7.host, "10.1.1.1:102");
    EXPECT_EQ(s7.family, 1);
    EXPECT_EQ(s7.rack, 7);
    EXPECT_EQ(s7.slot, 31);
    EXPECT_EQ(s7.pduSize, 240);
    EXPECT_EQ(s7.port, 102);
    // plcType stands in when family is absent, and an underscore is accepted in place of the
    // hyphen.
    ASSERT_TRUE(createDriver("siemens-s7", {{"host", "h"}, {"plcType", "s7_300"}}));
    EXPECT_EQ(s7.family, 2);
    // A family that is present wins even when it is empty: plcType is not consulted and the
    // default family 0 results.
    ASSERT_TRUE(createDriver("siemens-s7", {{"host", "h"}, {"plcType", "s7_300"}, {"family", ""}}));
    EXPECT_EQ(s7.family, 0);

    EXPECT_EQ(refusal("siemens-s7", {{"host", "h"}, {"family", "1500"}}),
              "[DeviceConnectionManager] siemens-s7 unknown family '1500' (expected s7-1200/s7-1500/s7-300/s7-400) — "
              "skipping device.");
    // Two values are wrong here, but the family is what gets reported; slot 40 does not replace
    // that message.
    EXPECT_EQ(refusal("siemens-s7", {{"host", "h"}, {"family", "s7-200"}, {"slot", 40}}),
              "[DeviceConnectionManager] siemens-s7 unknown family 's7-200' (expected s7-1200/s7-1500/s7-300/s7-400) — "
              "skipping device.");
    EXPECT_EQ(refusal("siemens-s7", {{"host", "h"}, {"rack", -1}}),
              "[DeviceConnectionManager] siemens-s7 rack -1 out of range [0,7] — skipping device.");
    EXPECT_EQ(refusal("siemens-s7", {{"host", "h"}, {"slot", 32}}),
              "[DeviceConnectionManager] siemens-s7 slot 32 out of range [0,31] — skipping device.");
    EXPECT_EQ(refusal("siemens-s7", {{"host", "h"}, {"pduSize", 65536}}),
              "[DeviceConnectionManager] siemens-s7 pduSize 65536 out of range [1,65535] — skipping device.");
    // An empty host counts as no host, and there is no endpoint to fall back on.
    EXPECT_EQ(refusal("siemens-s7", {{"host", ""}}),
              "[DeviceConnectionManager] siemens-s7 device has no host address (set \"host\" or \"endpoint\") — "
              "skipping device.");
    // A plcType of the wrong type throws, whereas a port of the wrong type was ignored above.
    EXPECT_THROW(createDriver("siemens-s7", {{"host", "h"}, {"plcType", 5}}), json::type_error);
}

TEST_F(DriverFactoryOthers, FinsNodesAndWordClamp) {
    // Both node numbers stay at -1 when the entry leaves them out, which is distinct from node 0,
    // a value inside the accepted range.
    ASSERT_TRUE(createDriver("omron-fins-udp", {{"host", "192.168.250.1"}}));
    EXPECT_EQ(fins.transport, 1);
    EXPECT_EQ(fins.localNode, -1);
    EXPECT_EQ(fins.remoteNode, -1);
    EXPECT_EQ(fins.port, 9600);
    {
        LogCapture log;
        // An empty host gives way to the endpoint. Too many words per read is not a reason to
        // refuse: 2000 is lowered to 990 with a warning and the driver is still built.
        ASSERT_TRUE(createDriver("omron-fins", {{"host", ""}, {"endpoint", "10.0.0.7"}, {"maxWordsPerRead", 2000}}));
        EXPECT_TRUE(log.containsAt(spdlog::level::warn,
                                   "[DeviceConnectionManager] omron-fins maxWordsPerRead 2000 exceeds the FINS limit — "
                                   "clamped to 990."));
    }
    EXPECT_EQ(fins.host, "10.0.0.7");
    EXPECT_EQ(fins.transport, 0);
    EXPECT_EQ(fins.maxWordsPerRead, 990);
    EXPECT_EQ(refusal("omron-fins", {{"host", "h"}, {"localNode", 256}}),
              "[DeviceConnectionManager] omron-fins localNode 256 out of range [0,255] — skipping device.");
    // Clamping works at the upper end only; zero is refused.
    EXPECT_EQ(refusal("omron-fins", {{"host", "h"}, {"maxWordsPerRead", 0}}),
              "[DeviceConnectionManager] omron-fins maxWordsPerRead 0 must be positive — skipping device.");
}

TEST_F(DriverFactoryOthers, AllenBradleyPathsTimeoutsAndReadLimits) {
    {
        LogCapture log;
        // With only a gateway given, the controller type and the path are filled in, and the
        // choice is logged at info level.
        ASSERT_TRUE(createDriver("ab-eip", {{"gateway", "10.1.1.5"}}));
        EXPECT_TRUE(log.containsAt(spdlog::level::info,
                                   "[DeviceConnectionManager] ab-eip device at '10.1.1.5': plcType 'controllogix', "
                                   "path '1,0', maxConcurrentReads 200."));
    }
    EXPECT_EQ(ab.attributes, "protocol=ab_eip&gateway=10.1.1.5&path=1,0&plc=controllogix");
    EXPECT_EQ(ab.timeoutMs, 5000);
    EXPECT_EQ(ab.maxConcurrentReads, 200);
    EXPECT_EQ(ab.maxBytesInFlight, 3600);

    // For a Micro800 the path is kept in the options but left out of the attribute string. The
    // plcType goes into that string as it was written, and the fractional timeout is cut, not
    // rounded: 2500.9 becomes 2500.
    ASSERT_TRUE(createDriver("ab-eip", {{"gateway", "g"}, {"plcType", "Micro800"}, {"path", "1,0"}, {"timeoutMs", 2500.9}}));
    EXPECT_EQ(ab.path, "1,0");
    EXPECT_EQ(ab.attributes, "protocol=ab_eip&gateway=g&plc=Micro800");
    EXPECT_EQ(ab.timeoutMs, 2500);
    // The endpoint serves as the gateway when that key is missing. A plc5 gets no default path,
    // unlike a controllogix, and a negative timeout falls back to 5000 without a refusal.
    ASSERT_TRUE(createDriver("ab-eip", {{"endpoint", "10.2.2.2"}, {"plcType", "plc5"}, {"timeoutMs", -5}}));
    EXPECT_EQ(ab.gateway, "10.2.2.2");
    EXPECT_EQ(ab.path, "");
    EXPECT_EQ(ab.timeoutMs, 5000);
    // 1000 is the highest count allowed; the refusal below uses the first value past it.
    ASSERT_TRUE(createDriver("ab-eip", {{"gateway", "g"}, {"maxConcurrentReads", 1000}}));
    EXPECT_EQ(ab.maxConcurrentReads, 1000);

    EXPECT_EQ(refusal("ab-eip", {{"gateway", "g"}, {"maxConcurrentReads", 1001}}),
              "[DeviceConnectionManager] ab-eip maxConcurrentReads 1001 out of range [1,1000] — skipping device.");
    // Unlike the Modbus integers, a float here is refused with a message, even though 8.0 has no
    // fraction.
    EXPECT_EQ(refusal("ab-eip", {{"gateway", "g"}, {"maxConcurrentReads", 8.0}}),
              "[DeviceConnectionManager] ab-eip maxConcurrentReads must be a whole number — skipping device.");
    EXPECT_THROW(createDriver("ab-eip", {{"gateway", "g"}, {"timeoutMs", "5"}}), json::type_error);
}

TEST_F(DriverFactoryOthers, BacnetAndDnp3Ranges) {
    // The object count is accepted at 100000 without clamping, and 1 is the lowest write priority.
    ASSERT_TRUE(createDriver("bacnet-ip", {{"host", "h"}, {"maxObjectsPerRequest", 100000}, {"writePriority", 1}}));
    EXPECT_EQ(bacnet.maxObjectsPerRequest, 100000u);
    EXPECT_EQ(bacnet.writePriority, 1);
    EXPECT_EQ(bacnet.port, 47808);
    EXPECT_EQ(refusal("bacnet-ip", {{"host", "h"}, {"writePriority", 17}}),
              "[DeviceConnectionManager] bacnet-ip writePriority 17 out of range [1,16] — skipping device.");
    EXPECT_EQ(refusal("bacnet-ip", {{"host", "h"}, {"timeoutMs", 0}}),
              "[DeviceConnectionManager] bacnet-ip timeoutMs 0 must be positive — skipping device.");

    // Both ends of the address range are valid. The values of the wrong type are ignored: a
    // numeric controlMode leaves 0, and pollClass2Events given as the number 0 is not a boolean,
    // so it stays true. A real false switches class 3 off.
    ASSERT_TRUE(createDriver("dnp3", {{"host", "h"}, {"masterAddress", 0}, {"outstationAddress", 65535},
                                      {"controlMode", 1}, {"pollClass2Events", 0}, {"pollClass3Events", false}}));
    EXPECT_EQ(dnp3.masterAddress, 0);
    EXPECT_EQ(dnp3.outstationAddress, 65535);
    EXPECT_EQ(dnp3.controlMode, 0);
    EXPECT_TRUE(dnp3.pollClass2Events);
    EXPECT_FALSE(dnp3.pollClass3Events);
    ASSERT_TRUE(createDriver("dnp3", {{"host", "h"}, {"controlMode", "direct-operate"}}));
    EXPECT_EQ(dnp3.controlMode, 1);
    // The control mode is matched by exact case, unlike the Modbus word order or the S7 family.
    EXPECT_EQ(refusal("dnp3", {{"host", "h"}, {"controlMode", "Direct-Operate"}}),
              "[DeviceConnectionManager] dnp3 controlMode 'Direct-Operate' unrecognized (expected "
              "\"select-before-operate\" or \"direct-operate\") — skipping device.");
    EXPECT_EQ(refusal("dnp3", {{"host", "h"}, {"masterAddress", 65536}}),
              "[DeviceConnectionManager] dnp3 masterAddress 65536 out of range [0,65535] — skipping device.");
    EXPECT_EQ(refusal("dnp3", {{"host", "h"}, {"port", 0}}),
              "[DeviceConnectionManager] dnp3 port 0 out of range [1,65535] — skipping device.");
    EXPECT_EQ(refusal("dnp3", {{"host", "h"}, {"eventPollEveryNCycles", 0}}),
              "[DeviceConnectionManager] dnp3 eventPollEveryNCycles 0 must be >= 1 — skipping device.");
}

// A file that cannot be opened gives an empty string, so the searches on its text fail and point
// to the missing file.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A kordo_driver() call at the start of a line, not in a comment.
bool declaresDriver(const std::string& cmakeText) {
    std::istringstream lines(cmakeText);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("kordo_driver(", 0) == 0) return true;
    return false;
}

// Adding a driver is one folder and one registry entry: every folder below
// src/drivers whose CMakeLists.txt declares a kordo_driver has exactly one
// entry in the gateway's list, each entry adds keys of its own, and the
// recipe in the reference names those two steps.
TEST(GatewayDrivers, EveryDriverFolderHasOneEntryOfItsOwn) {
    const std::filesystem::path drivers = std::filesystem::path(KORDO_SOURCE_DIR) / "src" / "drivers";
    std::set<std::string> declared;
    for (const auto& folder : std::filesystem::directory_iterator(drivers)) {
        const auto lists = folder.path() / "CMakeLists.txt";
        // Folders without a driver declaration are left out, so shared code may live beside the
        // drivers without needing an entry.
        if (folder.is_directory() && std::filesystem::exists(lists) && declaresDriver(fileText(lists)))
            declared.insert(folder.path().filename().string());
    }
    std::set<std::string> listed;
    std::set<std::string> keysSoFar;
    for (const auto& library : gatewayDriverLibraries()) {
        // insert() reports false in its second member when the value is already in the set, which
        // is how a duplicate shows up here and for the keys below.
        EXPECT_TRUE(listed.insert(std::string(library.folder)).second) << library.folder << " is listed twice";
        // A new registry for each library holds just the keys that this library adds, so an entry
        // that adds none is noticed.
        DriverRegistry own;
        library.add(own);
        EXPECT_FALSE(own.keys().empty()) << library.folder;
        for (const auto& key : own.keys()) EXPECT_TRUE(keysSoFar.insert(key).second) << key << " is added twice";
    }
    // Comparing the sets catches both mistakes: a driver folder without an entry and an entry
    // without a folder.
    EXPECT_EQ(listed, declared);

    // Every polled driver key and no other.
    const std::vector<std::string> keys = {"ab-eip", "bacnet-ip", "click", "click-rtu", "dnp3", "modbus-rtu",
                                           "modbus-tcp", "omron-fins", "omron-fins-udp", "siemens-s7"};
    // The vectors are compared element by element, so a new key must go into its alphabetical
    // place in the list above.
    EXPECT_EQ(gatewayDrivers().keys(), keys);
    // And what a device entry may name: those and the OPC UA connection's.
    const std::vector<std::string> deviceKeys = {"ab-eip",         "bacnet-ip",  "click",      "click-rtu",
                                                 "dnp3",           "modbus-rtu", "modbus-tcp", "omron-fins",
                                                 "omron-fins-udp", "opc-ua",     "siemens-s7"};
    EXPECT_EQ(gatewayDriverKeys(), deviceKeys);

    // The README's row of the device section names every key a device may take.
    const std::string readme = fileText(std::filesystem::path(KORDO_SOURCE_DIR) / "README.md");
    const auto row = readme.find("| `deviceConnections` |");
    ASSERT_NE(row, std::string::npos);
    // Cuts the table row at its line end, so a key mentioned elsewhere in the README does not
    // satisfy the check.
    const std::string rowText = readme.substr(row, readme.find('\n', row) - row);
    // The backticks are part of the search, so `click-rtu` does not pass for `click`.
    for (const auto& key : gatewayDriverKeys()) EXPECT_NE(rowText.find("`" + key + "`"), std::string::npos) << key;

    const std::string reference = fileText(std::filesystem::path(KORDO_SOURCE_DIR) / "docs" / "REFERENCE.md");
    const auto recipe = reference.find("## Adding a driver");
    ASSERT_NE(recipe, std::string::npos);
    // The section runs to the next heading of the same level. The search starts one character on,
    // and deeper headings do not match because "##" must be followed by a space. If this is the
    // last section, the rest of the file is taken.
    const std::string section = reference.substr(recipe, reference.find("\n## ", recipe + 1) - recipe);
    for (const char* step : {"src/drivers/<protocol>/CMakeLists.txt", "kordo_driver(", "src/drivers/registry/GatewayDrivers.cpp",
                             "tests/drivers/<protocol>/"})
        EXPECT_NE(section.find(step), std::string::npos) << step;
}

// Whatever the protocol, an entry without settings is refused with one line
// that says so, and nothing is built.
TEST(GatewayDrivers, EveryKeyRefusesAnEmptyEntryWithOneLine) {
    const auto registry = gatewayDrivers();
    for (const auto& key : registry.keys()) {
        LogCapture log;
        EXPECT_FALSE(registry.create(key, json::object())) << key;
        const auto lines = log.entries();
        // Other lines are allowed, such as a parser's own rejection; exactly one may announce the
        // skipped device.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const auto& l) { return l.text.find("skipping device") != std::string::npos; }),
                  1)
            << key;
    }
}

}  // namespace
