/*
 * Checks how JSON device entries are interpreted: which driver key, address, timing and state come
 * out of them, and which section defaults an entry takes over. The functions under test turn JSON
 * into a value, so several tests walk a table of entries, and the dumped entry in a failure
 * message names the row. A recurring distinction is between wrong types that are skipped and wrong
 * types that throw json::type_error. The last test uses a stub driver to pin what IDriver answers
 * by default.
 */
#include "drivers/DeviceEntry.h"

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "drivers/ConnectionDefaults.h"
#include "drivers/IDriver.h"

using namespace arvane::drivers;
using nlohmann::json;

namespace {

TEST(DeviceEntry, ResolvesDriverKeys) {
    struct Case {
        json entry;
        std::string key;
    };
    const Case cases[] = {
        {{{"driver", ""}, {"endpoint", "opc.tcp://plc:4840"}}, "opc-ua"},
        {{{"endpoint", "OPC.tcp://plc:4840"}}, ""},
        {{{"endpoint", "opc"}}, ""},
        {{{"driver", "Modbus-TCP"}}, "Modbus-TCP"},
        {{{"driver", 5}, {"endpoint", "opc.tcp://x"}}, "opc-ua"},
        {json::object(), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(resolveDriverKey(c.entry), c.key) << c.entry.dump();
    // A numeric driver is skipped, but a numeric endpoint throws once the endpoint has to be
    // consulted.
    EXPECT_THROW(resolveDriverKey({{"endpoint", 5}}), json::type_error);
}

TEST(DeviceEntry, ResolvesAddressesAndTextSettings) {
    // Candidates that are empty or not strings are passed over in the order gateway, host,
    // endpoint.
    EXPECT_EQ(resolveGatewayAddress({{"gateway", ""}, {"host", "10.0.0.5"}, {"endpoint", "10.0.0.9"}}), "10.0.0.5");
    EXPECT_EQ(resolveGatewayAddress({{"gateway", 5}, {"endpoint", "10.0.0.9"}}), "10.0.0.9");
    EXPECT_EQ(resolveGatewayAddress(json::array()), "");
    EXPECT_EQ(resolveHostAddress({{"host", ""}, {"endpoint", "10.1.1.1:102"}}), "10.1.1.1:102");
    // An empty string gets the fallback just like a missing key. A wrong type throws here, unlike
    // in the address lookups above.
    EXPECT_EQ(stringSetting({{"plcType", ""}}, "plcType", "controllogix"), "controllogix");
    EXPECT_EQ(stringSetting(json::object(), "plcType", "controllogix"), "controllogix");
    EXPECT_EQ(stringSetting({{"plcType", "lgx"}}, "plcType", "controllogix"), "lgx");
    EXPECT_THROW(stringSetting({{"plcType", 1}}, "plcType", "x"), json::type_error);
    EXPECT_THROW(stringSetting(json::array(), "plcType", "x"), json::type_error);
}

TEST(DeviceEntry, DisplayProtocolIsAlwaysAbEip) {
    kordo::testsupport::LogCapture log;
    EXPECT_EQ(abDisplayProtocol({{"protocol", "AB-EIP"}}), "ab_eip");
    EXPECT_EQ(abDisplayProtocol(json::object()), "ab_eip");
    // Checked before the next call, because a matching or absent protocol must stay silent while a
    // foreign one logs.
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(abDisplayProtocol({{"protocol", "EtherNet/IP"}}), "ab_eip");
    EXPECT_TRUE(log.containsAt(spdlog::level::debug,
                               "[DeviceConnectionManager] Ignoring display protocol 'EtherNet/IP' for an ab-eip device; "
                               "using 'ab_eip'."));
}

TEST(DeviceEntry, PollTimingHasDefaultsAndFloors) {
    struct Case {
        json entry;
        std::int64_t pollRate;
        std::int64_t reconnect;
    };
    // Small values are raised to a floor, not replaced by the default: 9 becomes 10 and 99 becomes
    // 100. Fractions are cut, so 12.9 gives 12.
    const Case cases[] = {
        {json::object(), 1000, 3000},
        {{{"pollRateMs", 250}, {"reconnectDelayMs", 500}}, 250, 500},
        {{{"pollRateMs", 0}, {"reconnectDelayMs", -5}}, 10, 100},
        {{{"pollRateMs", 9}, {"reconnectDelayMs", 99}}, 10, 100},
        {{{"pollRateMs", 12.9}}, 12, 3000},
    };
    for (const auto& c : cases) {
        const auto t = pollTimingOf(c.entry);
        EXPECT_EQ(t.pollRateMs, c.pollRate) << c.entry.dump();
        EXPECT_EQ(t.reconnectDelayMs, c.reconnect) << c.entry.dump();
    }
    EXPECT_THROW(pollTimingOf({{"pollRateMs", "100"}}), json::type_error);
}

TEST(DeviceEntry, EntryStateOfUnusedEntries) {
    EXPECT_EQ(entryStateOf({{"name", "plc"}})->state, "invalid");
    // Same entry as above plus enabled=false: being disabled wins over being invalid. Without a
    // name there is no state at all.
    EXPECT_EQ(entryStateOf({{"name", "plc"}, {"enabled", false}})->state, "disabled");
    EXPECT_FALSE(entryStateOf({{"enabled", false}}));
    EXPECT_FALSE(entryStateOf(json::array()));
}

TEST(ConnectionDefaults, PolledEntriesInheritOnlyWhenAsked) {
    const json ds = {{"inheritedByConnections", true}, {"connectionTimeoutMs", 5000}, {"reconnectDelayMs", 10000}};
    auto e = effectiveDeviceEntry({{"driver", "modbus-tcp"}}, ds, json::object());
    EXPECT_EQ(e["timeoutMs"], 5000);
    EXPECT_EQ(e["reconnectDelayMs"], 10000);
    EXPECT_FALSE(e.contains("pollRateMs"));
    e = effectiveDeviceEntry({{"driver", "modbus-tcp"}, {"reconnectDelayMs", 2000}}, ds, json::object());
    EXPECT_EQ(e["reconnectDelayMs"], 2000);
    e = effectiveDeviceEntry({{"endpoint", "opc.tcp://x"}}, ds, json::object());
    EXPECT_EQ(e["timeoutMs"], 5000);
    // The OPC UA entry takes the timeout but not the reconnect delay, which the modbus-tcp entry
    // above did inherit.
    EXPECT_FALSE(e.contains("reconnectDelayMs"));

    // Inheritance needs the boolean true: false, a missing flag and the string "true" all switch
    // it off.
    for (const json& off : {json{{"inheritedByConnections", false}}, json::object(), json{{"inheritedByConnections", "true"}}}) {
        json section = ds;
        section.erase("inheritedByConnections");
        section.update(off);
        EXPECT_FALSE(effectiveDeviceEntry({{"driver", "dnp3"}}, section, {}).contains("timeoutMs")) << off.dump();
    }
    // A default that is fractional, zero, negative or a string is dropped rather than converted.
    for (const json& bad : {json(2500.5), json(0), json(-1), json("5000")}) {
        json section = ds;
        section["connectionTimeoutMs"] = bad;
        EXPECT_FALSE(effectiveDeviceEntry({{"driver", "dnp3"}}, section, {}).contains("timeoutMs")) << bad.dump();
    }
    // No driver key can be resolved from this entry, so it comes back unchanged.
    EXPECT_EQ(effectiveDeviceEntry({{"endpoint", "10.0.0.1"}}, ds, {}), (json{{"endpoint", "10.0.0.1"}}));
}

TEST(ConnectionDefaults, OpcUaEntriesInheritSecurityDefaults) {
    const json ou = {{"inheritedByConnections", true},
                     {"securityMode", "None"},
                     {"sessionTimeoutMs", 60000},
                     {"certificatePath", "/c.pem"},
                     {"privateKeyPath", "/k.pem"}};
    auto e = effectiveDeviceEntry({{"driver", "opc-ua"}}, {}, ou);
    // The section's flat names map into the nested object: securityMode to mode, certificatePath
    // to certPath, privateKeyPath to keyPath.
    EXPECT_EQ(e["security"]["mode"], "None");
    EXPECT_EQ(e["security"]["certPath"], "/c.pem");
    EXPECT_EQ(e["security"]["keyPath"], "/k.pem");
    EXPECT_EQ(e["sessionTimeoutMs"], 60000);
    EXPECT_FALSE(e["security"].contains("policy"));

    // A security value that is not an object is left alone, while the session timeout is still
    // inherited.
    e = effectiveDeviceEntry({{"driver", "opc-ua"}, {"security", "plain"}}, {}, ou);
    EXPECT_EQ(e["security"], "plain");
    EXPECT_EQ(e["sessionTimeoutMs"], 60000);

    e = effectiveDeviceEntry({{"driver", "opc-ua"}, {"security", {{"keyPath", "/own.pem"}, {"mode", "Sign"}}}}, {}, ou);
    EXPECT_EQ(e["security"]["mode"], "Sign");
    // Certificate and key are inherited as a pair. With its own key the entry must not get the
    // section's certificate, which would not belong to it.
    EXPECT_FALSE(e["security"].contains("certPath"));

    json onlyCert = ou;
    onlyCert.erase("privateKeyPath");
    e = effectiveDeviceEntry({{"driver", "opc-ua"}}, {}, onlyCert);
    EXPECT_FALSE(e["security"].contains("certPath"));
}

// A driver that only lists names, to show what the interface's defaults make of them.
class ListingDriver final : public IDriver {
public:
    bool connect() override { return true; }
    void disconnect() override {}
    bool isConnected() const override { return true; }
    std::string driverName() const override { return "listing"; }
    std::string lastError() const override { return {}; }
    std::vector<std::string> listTags(int) override { return {"A", "B.C"}; }
    bool writeTag(const std::string&, int, const arvane::core::TagValue&) override { return false; }
    arvane::core::TagValue readTag(const std::string&, int) override { return {}; }
    std::vector<arvane::core::TagValue> readTags(const std::vector<std::string>&, int) override { return {}; }
    TimestampedReading readTagTimestamped(const std::string&, int) override { return TimestampedReading::bad(); }
    std::vector<TimestampedReading> readTagsTimestamped(const std::vector<std::string>&, int) override { return {}; }
};

TEST(DriverDefaults, BrowseIsTheFlatListing) {
    ListingDriver driver;
    const auto top = driver.browseLevel("", 3000);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[1].path, "B.C");
    EXPECT_TRUE(top[1].dataType.empty());
    EXPECT_FALSE(top[1].isFolder);
    EXPECT_TRUE(top[1].listed);
    // "B.C" is not split at the dot, so nothing lies below "B".
    EXPECT_TRUE(driver.browseLevel("B", 3000).empty());
    EXPECT_TRUE(driver.pollAsyncEvents(50).empty());
    EXPECT_FALSE(driver.deliversAsyncEvents());
}

}  // namespace
