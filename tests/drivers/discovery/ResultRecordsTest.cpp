/*
 * Checks what happens to found devices after a search: they are compared with the driver entries
 * of a project, and results and requests are turned into JSON and a summary line. Devices are
 * built by hand from protocol, address and port, so no socket is involved. A matching case puts
 * one device and one entry through markAlreadyConfigured, which sets the mark inside the result it
 * is given. The endpoint helpers are tested by themselves, with the port fallback passed in by the
 * caller.
 */
#include <gtest/gtest.h>

#include "drivers/discovery/DiscoveredDevice.h"

namespace arvane::drivers::discovery {
namespace {

using nlohmann::json;

DiscoveredDevice deviceOf(DiscoveryProtocol protocol, const std::string& address, std::uint16_t port) {
    DiscoveredDevice d;
    d.protocol = protocol;
    d.address = address;
    d.port = port;
    return d;
}

// Each call starts from a fresh result, so a mark set by one case can't carry over to the next.
// The entry is wrapped in an array because the marking works on a list.
bool marked(const DiscoveredDevice& device, const json& entry) {
    DiscoveryResult result;
    result.devices.push_back(device);
    markAlreadyConfigured(result, json::array({entry}));
    return result.devices[0].alreadyConfigured;
}

TEST(ResultRecords, MarksDevicesTheProjectHas) {
    const auto modbus = deviceOf(DiscoveryProtocol::ModbusTcp, "10.0.0.5", 502);
    // The port is deliberately one above the standard 47808, so an entry without a port must not
    // match this device.
    const auto bacnet = deviceOf(DiscoveryProtocol::BacnetIp, "10.0.0.9", 47809);
    const auto eip = deviceOf(DiscoveryProtocol::AbEip, "10.0.0.7", 44818);
    struct Case {
        const char* what;
        DiscoveredDevice device;
        json entry;
        bool expected;
    };
    const Case cases[] = {
        {"click driver, same port", modbus, {{"driver", "click"}, {"endpoint", "modbus-tcp://10.0.0.5:502"}}, true},
        {"other port", modbus, {{"driver", "click"}, {"endpoint", "modbus-tcp://10.0.0.5:1502"}}, false},
        {"bare endpoint means 502", modbus, {{"driver", "modbus-tcp"}, {"endpoint", "10.0.0.5"}}, true},
        {"1502 device, no port named", deviceOf(DiscoveryProtocol::ModbusTcp, "10.0.0.5", 1502),
         {{"driver", "modbus-tcp"}, {"endpoint", "10.0.0.5"}}, false},
        {"host and port members", bacnet, {{"driver", "bacnet-ip"}, {"host", "10.0.0.9"}, {"port", 47809}}, true},
        {"port in endpoint", bacnet, {{"driver", "bacnet-ip"}, {"endpoint", "10.0.0.9:47809"}}, true},
        {"bare endpoint means 47808", bacnet, {{"driver", "bacnet-ip"}, {"endpoint", "10.0.0.9"}}, false},
        {"eip ignores ports", eip, {{"driver", "ab-eip"}, {"endpoint", "10.0.0.7:1"}}, true},
        {"eip gateway member", eip, {{"driver", "ab-eip"}, {"gateway", "10.0.0.7"}}, true},
        {"eip host member", eip, {{"driver", "ab-eip"}, {"host", "10.0.0.7"}}, true},
        // The address the connection would use decides, in its own order.
        {"eip gateway before endpoint", eip, {{"driver", "ab-eip"}, {"gateway", "10.0.0.8"}, {"endpoint", "10.0.0.7"}},
         false},
        {"eip host before endpoint", eip, {{"driver", "ab-eip"}, {"host", "10.0.0.7"}, {"endpoint", "10.0.0.8"}}, true},
        {"bacnet host before endpoint", bacnet,
         {{"driver", "bacnet-ip"}, {"host", "10.0.0.9"}, {"endpoint", "10.0.0.1"}, {"port", 47809}}, true},
        {"case and scheme", deviceOf(DiscoveryProtocol::ModbusTcp, "plc1", 502),
         {{"driver", "modbus-tcp"}, {"endpoint", "Modbus-TCP://PLC1:502"}}, true},
        {"driver in capitals", modbus, {{"driver", "MODBUS-TCP"}, {"endpoint", "10.0.0.5"}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(marked(c.device, c.entry), c.expected) << c.what;

    DiscoveryResult result;
    result.devices.push_back(modbus);
    // Anything but an array, here an object and null, is taken as no entries and leaves the mark
    // alone.
    markAlreadyConfigured(result, json::object());
    markAlreadyConfigured(result, nullptr);
    EXPECT_FALSE(result.devices[0].alreadyConfigured);
    // A driver that isn't text raises the JSON library's type error, which reaches the caller.
    EXPECT_THROW(markAlreadyConfigured(result, json::array({{{"driver", 5}}})), json::type_error);
}

TEST(ResultRecords, EndpointParts) {
    // The scheme, port and path are cut off and the host is put in lower case, so that comparisons
    // don't depend on how it was typed.
    EXPECT_EQ(endpointHost("modbus-tcp://PLC-7.Plant.Local:1502/unit/3"), "plc-7.plant.local");
    EXPECT_EQ(endpointHost("10.0.0.5"), "10.0.0.5");
    // More than one colon can't be a host with a port, so the text is kept whole instead of being
    // cut at a colon.
    EXPECT_EQ(endpointHost("FE80::1"), "fe80::1");
    EXPECT_EQ(endpointHost("x://"), "");
    EXPECT_EQ(endpointPort("10.0.0.5:1502", 502), 1502);
    EXPECT_EQ(endpointPort("modbus-tcp://10.0.0.5", 502), 502);
    // A colon with no digits behind it counts as no port. Digits are read up to the first other
    // character, so "80x" gives 80, and a number too large for a port falls back to the default.
    EXPECT_EQ(endpointPort("10.0.0.5:", 47808), 47808);
    EXPECT_EQ(endpointPort("10.0.0.5:80x", 502), 80);
    EXPECT_EQ(endpointPort("10.0.0.5:99999999999", 502), 502);
}

TEST(ResultRecords, JsonAndSummary) {
    DiscoveryResult empty;
    const auto j = discoveryResultToJson(empty);
    // Empty lists are written as empty arrays, not left out or null, so a reader can loop over
    // them without a check.
    EXPECT_EQ(j["devices"], json::array());
    EXPECT_EQ(j["hostsScanned"], 0);
    EXPECT_EQ(j["truncated"], false);
    EXPECT_EQ(j["failures"], json::array());
    // A protocol value outside the enumeration becomes an empty text, and the record still has its
    // ten members.
    auto odd = deviceOf(static_cast<DiscoveryProtocol>(7), "1.2.3.4", 1);
    EXPECT_EQ(discoveredDeviceToJson(odd)["protocol"], "");
    EXPECT_EQ(discoveredDeviceToJson(odd).size(), 10u);

    DiscoveryRequest request;
    request.protocols = {DiscoveryProtocol::BacnetIp, DiscoveryProtocol::AbEip};
    request.broadcast = "10.0.0.255";
    // The protocols keep the order of the request, and a search area that isn't set is left out of
    // the line altogether.
    EXPECT_EQ(discoverySummary(request, 3), "protocols=bacnet-ip,ab-eip broadcast=10.0.0.255 results=3");
    DiscoveryRequest scan;
    scan.protocols = {DiscoveryProtocol::ModbusTcp};
    scan.cidr = "192.168.1.0/24";
    EXPECT_EQ(discoverySummary(scan, 0), "protocols=modbus-tcp cidr=192.168.1.0/24 results=0");
}

}  // namespace
}  // namespace arvane::drivers::discovery
