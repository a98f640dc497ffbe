// The real kordo binary with a device of every polled driver, each on its real
// peer (pymodbus, the snap7 server, the FINS simulator, node-bacnet, the DNP3
// outstation, the Logix simulator): writes a driver will not send are refused
// with their reason and leave the tag as it was, the device list shows where
// each device is reached, a bad address is logged once rather than every
// poll, and a frozen or implausible value never turns Good again.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/fixtures/GatewayFixture.h"
#include "app/fixtures/ProcessPeers.h"
#include "drivers/TestPeers.h"
#include "drivers/cip/LogixSimulator.h"
#include "support/PortReservation.h"
#include "support/ProcessSupport.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using kordo::testsupport::waitFor;
using nlohmann::json;

// Names the compiled addon and not its package folder, so a node-snap7 that was unpacked but never
// built counts as missing in peersInstalled().
const std::string kSnap7Addon = KORDO_SOURCE_DIR "/tests/peers/node_modules/node-snap7/build/Release/node_snap7.node";
const std::string kBacnetModule = KORDO_SOURCE_DIR "/tests/peers/node_modules/node-bacnet";

// A text as it stands inside a JSON string.
std::string asJsonText(const std::string& text) {
    // dump() escapes the text and puts a quote at each end, and the substr below drops those two.
    // A reason that holds "Tag.N" in double quotes comes out with a backslash before each of them,
    // which is how it stands in a raw reply body.
    const auto quoted = json(text).dump();
    return quoted.substr(1, quoted.size() - 2);
}

// Counts matches that do not overlap, since each search resumes behind the previous match. The
// needle must not be empty, or the position would never move on.
std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
    return n;
}

// Builds one tag entry of the project file. The quality limits, such as {"max", 100}, are written
// only when given, so a tag without them has no "quality" key at all rather than a null one.
json deviceTag(const std::string& device, const std::string& path, const std::string& address,
               const std::string& type, const json& quality = nullptr) {
    json tag{{"path", path}, {"type", "device"}, {"device", device}, {"address", address}, {"dataType", type}};
    if (!quality.is_null()) tag["quality"] = quality;
    return tag;
}

// Every polled driver on its own peer, each peer on a loopback port of its own.
class Peers {
public:
    // Starts the peers one after another and gives each up to 10 seconds to report READY. A peer
    // that fails does not throw here; it leaves its flag false or its port 0, so a test must check
    // ready() before it uses devices() or endpoints().
    explicit Peers(const std::filesystem::path& dir)
        : modbus_(dir, json::array({{{"area", "hr"}, {"offset", 5}, {"type", "int16"}, {"value", 21}},
                                    {{"area", "ir"}, {"offset", 3}, {"type", "int16"}, {"value", 9}}})) {
        s7Port_ = kordo::testsupport::reserveTcpPort();
        s7_ = std::make_unique<kordo::test::ChildProcess>(
            std::vector<std::string>{"/usr/bin/node", kordo::test::peersDir() + "/s7_server.js", std::to_string(s7Port_)},
            true);
        s7Ready_ = !s7_->waitForLine("READY", 10s).empty();
        finsPort_ = kordo::testsupport::reserveTcpPort();
        fins_ = std::make_unique<kordo::test::ChildProcess>(
            std::vector<std::string>{"/usr/bin/node", kordo::test::peersDir() + "/fins_server.js",
                                     std::to_string(finsPort_)},
            true);
        finsReady_ = !fins_->waitForLine("READY", 10s).empty();
        bacnetPort_ = kordo::testsupport::reserveUdpPort();
        // This peer runs under the ChildProcess whose collected output can be read at any later
        // time, because the write test searches it for write requests. The S7 and FINS peers are
        // asked for their memory line by line instead.
        bacnet_ = std::make_unique<kordo::testsupport::ChildProcess>(
            dir,
            std::vector<std::string>{"/usr/bin/node", kordo::test::peersDir() + "/bacnet_device.js",
                                     std::to_string(bacnetPort_), "1234"},
            std::map<std::string, std::string>{}, "bacnet-device");
        bacnetReady_ = bacnet_->waitForOutput("READY", 10s);
        dnp3_ = std::make_unique<kordo::test::ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", kordo::test::peersDir() + "/dnp3_outstation.py"}, true);
        const auto ready = dnp3_->waitForLine("READY ", 10s);
        // The outstation picks its own port and reports it, so "READY 20000" gives 20000 after the
        // six characters of the prefix. Without such a line the port stays 0, which ready() takes
        // as not started.
        if (!ready.empty()) dnp3Port_ = std::stoi(ready.substr(6));
    }
    bool ready() const {
        return modbus_.ready() && s7Ready_ && finsReady_ && bacnetReady_ && dnp3Port_ != 0 && logix_.ready();
    }
    // Covers the Modbus and BACnet peers only, so a text that shows no error can still mean that
    // one of the other four did not start.
    std::string why() const { return modbus_.output() + bacnet_->output(); }

    // The project's device entries. The names are shared keys: the tags' "device" fields, the keys
    // of endpoints() and the names given to cycles() must all match them.
    json devices() const {
        // Merged into every entry. A poll each 200 ms lets ten cycles pass in about two seconds,
        // which keeps the tests that count cycles short.
        const json timing = {{"pollRateMs", 200}, {"reconnectDelayMs", 200}};
        auto device = [&](json entry) {
            entry.update(timing);
            return entry;
        };
        return json::array({
            device({{"name", "mb"}, {"driver", "modbus-tcp"}, {"endpoint", modbus_.endpoint()}}),
            device({{"name", "s7"}, {"driver", "siemens-s7"}, {"host", "127.0.0.1"}, {"port", s7Port_},
                    {"family", "s7-1500"}}),
            device({{"name", "fins"}, {"driver", "omron-fins"}, {"host", "127.0.0.1"}, {"port", finsPort_}}),
            device({{"name", "bms"}, {"driver", "bacnet-ip"}, {"host", "127.0.0.1"}, {"port", bacnetPort_}}),
            device({{"name", "rtu"}, {"driver", "dnp3"}, {"host", "127.0.0.1"}, {"port", dnp3Port_},
                    {"controlMode", "direct-operate"}}),
            device({{"name", "line"}, {"driver", "ab-eip"}, {"host", logix_.gateway()}, {"plcType", "controllogix"},
                    {"path", "1,0"}}),
        });
    }
    // Where GET /api/devices says each device is reached.
    std::map<std::string, std::string> endpoints() const {
        const auto at = [](int port) { return "127.0.0.1:" + std::to_string(port); };
        return {{"mb", modbus_.endpoint()}, {"s7", at(s7Port_)},         {"fins", at(finsPort_)},
                {"bms", at(bacnetPort_)},   {"rtu", at(dnp3Port_)},      {"line", logix_.gateway()}};
    }
    // Asks the S7 server itself for the start of DB 1 and keeps the eight characters behind "AREA
    // ". If no line arrives, substr throws on the empty text, so the test fails here and does not
    // go on with a missing snapshot.
    std::string s7Db1() {
        s7_->writeLine("get DB 1");
        return s7_->waitForLine("AREA ", 5s).substr(5, 8);
    }
    // Returns the whole line with its prefix, as it is only compared with a later reading of the
    // same word.
    std::string finsD100() {
        fins_->writeLine("get DM 100 1");
        return fins_->waitForLine("WORDS ", 5s);
    }
    kordo::test::LogixSimulator& logix() { return logix_; }
    std::string bacnetOutput() const { return bacnet_->output(); }

private:
    kordo_test::ModbusTcpPeer modbus_;
    // Two process classes are in use: kordo::test::ChildProcess exchanges single lines with its
    // peer, and kordo::testsupport::ChildProcess gathers output to be searched as a whole.
    std::unique_ptr<kordo::test::ChildProcess> s7_;
    std::unique_ptr<kordo::test::ChildProcess> fins_;
    std::unique_ptr<kordo::testsupport::ChildProcess> bacnet_;
    std::unique_ptr<kordo::test::ChildProcess> dnp3_;
    kordo::test::LogixSimulator logix_;
    int s7Port_ = 0;
    int finsPort_ = 0;
    std::uint16_t bacnetPort_ = 0;
    int dnp3Port_ = 0;
    bool s7Ready_ = false;
    bool finsReady_ = false;
    bool bacnetReady_ = false;
};

// Reads the running gateway over REST with the fixture's bearer token, so the tests see tags and
// poll counts just as a client would. The peers are not part of the fixture; each test creates
// those it needs before it starts the gateway.
class DeviceDriversProcessTest : public kordo_test::RunningGatewayTest {
protected:
    DeviceDriversProcessTest() : RunningGatewayTest("kordo-device-drivers") {}

    bool peersInstalled() const {
        return std::filesystem::exists(kSnap7Addon) && std::filesystem::exists(kBacnetModule) &&
               std::filesystem::exists("/usr/bin/python3");
    }
    // Gives null when the reply is not 200. The json value() call throws on anything but an
    // object, so callers that chain it need a path that exists in the project.
    json tag(const std::string& path) {
        const auto reply = requestAs(bearer_, "GET", "/api/tags/[DEFAULT]" + path);
        return reply.status == 200 ? json::parse(reply.body, nullptr, false) : json();
    }
    // A refused or unreadable reply becomes an empty array, which lets callers loop over the
    // result without a check of their own.
    json devices() {
        const auto reply = requestAs(bearer_, "GET", "/api/devices");
        const auto body = reply.status == 200 ? json::parse(reply.body, nullptr, false) : json();
        return body.is_object() && body["devices"].is_array() ? body["devices"] : json::array();
    }
    // The poll cycles the device has run so far.
    std::int64_t cycles(const std::string& device) {
        for (const auto& d : devices())
            if (d.value("name", std::string()) == device && d.contains("pollStats"))
                return d["pollStats"].value("cycles", std::int64_t{0});
        // Also the answer for a device that is not listed or has no poll statistics yet, so a wait
        // begun that early counts from zero.
        return 0;
    }
    bool waitForCycles(const std::string& device, std::int64_t more) {
        // The goal is relative to the count at the time of the call: with 40 cycles done and 15
        // more wanted, the wait ends at 55.
        const auto target = cycles(device) + more;
        return waitFor([&] { return cycles(device) >= target; }, 60s);
    }
};

TEST_F(DeviceDriversProcessTest, WritesADriverWillNotSendAreRefusedWithTheReasonAndChangeNothing) {
    if (!peersInstalled()) GTEST_SKIP() << "the npm or Debian test peers are not installed";
    Peers peers(dir_);
    ASSERT_TRUE(peers.ready()) << peers.why();
    struct Row {
        std::string device;
        std::string path;
        std::string address;
        std::string type;
        json value;
        int status;
        // Searched for right behind the fixed "refused the write: " text, so it may be just the
        // beginning of a longer message.
        std::string reason;
    };
    // The status tells the kinds of refusal apart. 400 is a value that does not fit: 70000 exceeds
    // any 16-bit word and 40000 exceeds the signed limit of 32767. 403 is an object that cannot be
    // written whatever the value, and 409 is a tag whose type the driver has not learned.
    const std::vector<Row> rows = {
        {"mb", "MbWord", "HR5:int16", "int", 70000, 400, "the value does not fit the type of 'HR5:int16'"},
        {"mb", "MbInput", "IR3", "int", 3, 403, "'IR3' is an input register, which is read-only"},
        {"s7", "S7Int", "DB1.DBW0", "int", 70000, 400, "value not representable for this type"},
        {"fins", "FinsWord", "D100", "int", 70000, 400, "the value does not fit the type of 'D100'"},
        {"bms", "Temp", "AI1", "float", 3, 403, "input objects have no priority array and are not writable"},
        {"rtu", "Ai3", "AI3", "int", 5, 403, "this object type is read-only in DNP3"},
        {"line", "Small", "Small", "int", 40000, 400,
         "a value that does not fit I16 tag 'Small' (out of range, fractional, or not finite)"},
        {"line", "Bit3", "Flags.3", "bool", false, 403, "bit-of-integer addressing (\"Tag.N\") is read-only"},
        {"line", "Ghost", "NoSuchTag", "int", 1, 409, "its element type is unknown"},
    };
    json tags = json::array();
    for (const auto& r : rows) tags.push_back(deviceTag(r.device, r.path, r.address, r.type));
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(kordo_test::loopbackProject(
        {{"deviceConnections", peers.devices()}, {"providers", {{{"name", "DEFAULT"}, {"tags", tags}}}}})));

    // Every device is connected and has been read once.
    ASSERT_TRUE(waitFor(
        [&] {
            // Ghost is left out because its address does not exist on the controller, so waiting
            // for it to turn Good would use up the whole minute. For the others a Good reading
            // proves the connection, so the refusals below come from the value or the address and
            // not from a device that is offline.
            for (const auto& r : rows)
                if (r.path != "Ghost" && tag(r.path).value("quality", std::string()) != "Good") return false;
            return true;
        },
        60s))
        << kordo_->output();
    // These snapshots come from the peers and not through the gateway, so a write that slipped out
    // would show even if the gateway's own tag still looked unchanged.
    const std::string s7Before = peers.s7Db1();
    const std::string finsBefore = peers.finsD100();
    const std::string smallBefore = peers.logix().bytesOf("Small");

    for (const auto& r : rows) {
        SCOPED_TRACE(r.device + " " + r.address);
        const auto before = tag(r.path);
        const auto reply = requestAs(bearer_, "POST", "/api/tags/[DEFAULT]" + r.path, json{{"value", r.value}});
        EXPECT_EQ(reply.status, r.status) << reply.body;
        const auto body = json::parse(reply.body, nullptr, false);
        // A body that is not an object, or has no "written" field, counts as not written; only an
        // explicit true fails here.
        EXPECT_FALSE(body.is_object() && body.value("written", false)) << reply.body;
        EXPECT_NE(reply.body.find(asJsonText("Device '" + r.device + "' refused the write: " + r.reason)),
                  std::string::npos)
            << reply.body;
        // Nothing reached the device, so the tag still holds what the device holds.
        const auto after = tag(r.path);
        // Only value and quality are compared, because polling goes on between the two readings.
        EXPECT_EQ(after["value"], before["value"]);
        EXPECT_EQ(after["quality"], before["quality"]);
    }
    EXPECT_EQ(peers.s7Db1(), s7Before);
    EXPECT_EQ(peers.finsD100(), finsBefore);
    EXPECT_EQ(peers.logix().bytesOf("Small"), smallBefore);
    // There is no memory snapshot for the BACnet device, so its output is searched for a write
    // request instead.
    EXPECT_EQ(occurrences(peers.bacnetOutput(), "writeProperty"), 0u) << peers.bacnetOutput();
    // A caller without a token gets no further than the door.
    EXPECT_EQ(requestAs("", "POST", "/api/tags/[DEFAULT]S7Int", json{{"value", 70000}}).status, 401);

    // The device list says where each device is reached.
    const auto expected = peers.endpoints();
    std::map<std::string, std::string> shown;
    for (const auto& d : devices()) shown[d.value("name", std::string())] = d.value("endpoint", std::string());
    // Comparing whole maps also catches a missing or an extra device, and the order of the list
    // plays no part.
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(requestAs("", "GET", "/api/devices").status, 401);
    // The peers are destroyed only when the test body ends, so the gateway shuts down with all its
    // devices still connected.
    stopGateway();
}

TEST_F(DeviceDriversProcessTest, ABadAddressIsLoggedOnceNotEveryPoll) {
    if (!peersInstalled()) GTEST_SKIP() << "the npm or Debian test peers are not installed";
    Peers peers(dir_);
    ASSERT_TRUE(peers.ready()) << peers.why();
    // One malformed or unknown address per driver, beside a good one.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"mb", "HRX5"}, {"s7", "DB1.QQ0"}, {"fins", "Q100"}, {"bms", "ZZ1"}, {"bms", "AV77"},
        {"rtu", "AI999"}, {"rtu", "AI70"}, {"line", "NoSuchTag"}, {"line", "Motor1.NoSuchMember"}};
    json tags = json::array({deviceTag("mb", "Good", "HR5:int16", "int")});
    int n = 0;
    // Tags are named by position, so the entry at index 4, AV77, becomes Bad4. The checking loop
    // rebuilds the names from the same index, so the list must stay in this order between the two.
    for (const auto& [device, address] : bad) tags.push_back(deviceTag(device, "Bad" + std::to_string(n++), address, "int"));
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(kordo_test::loopbackProject(
        {{"deviceConnections", peers.devices()},
         {"tagGroups", json::array({{{"name", "default"}, {"mode", "direct"}, {"rateMs", 200}}})},
         {"providers", {{{"name", "DEFAULT"}, {"tags", tags}}}}})));
    ASSERT_TRUE(waitFor([&] { return tag("Good").value("quality", std::string()) == "Good"; }, 60s))
        << kordo_->output();
    // Every device polls many more times; the counts are taken together.
    std::map<std::string, std::int64_t> targets;
    // All targets are set before the wait, so the six devices run their ten cycles side by side. A
    // fault logged on every poll would by then appear about ten times, clearly above the three
    // allowed below.
    for (const char* device : {"mb", "s7", "fins", "bms", "rtu", "line"}) targets[device] = cycles(device) + 10;
    ASSERT_TRUE(waitFor(
        [&] {
            for (const auto& [device, target] : targets)
                if (cycles(device) < target) return false;
            return true;
        },
        60s))
        << kordo_->output();
    // Taken once, after the last target is reached, so each address is counted over the same
    // stretch of log.
    const auto output = kordo_->output();
    for (std::size_t i = 0; i < bad.size(); ++i) {
        const auto& [device, address] = bad[i];
        // The fault is told once, in at most a few lines (a parser's and its
        // driver's), where every poll used to add them again.
        EXPECT_LE(occurrences(output, "'" + address + "'"), 3u) << device << " " << address << "\n" << output;
        EXPECT_NE(tag("Bad" + std::to_string(i)).value("quality", std::string()), "Good") << address;
    }
    stopGateway();
}

TEST_F(DeviceDriversProcessTest, AFrozenOrImplausibleRegisterNeverShowsGoodAgain) {
    // Only the Modbus peer is used here, so the test still runs where the npm modules are absent.
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
    kordo_test::ModbusTcpPeer modbus(dir_, json::array({{{"area", "hr"}, {"offset", 5}, {"type", "int16"}, {"value", 7}},
                                                         {{"area", "hr"}, {"offset", 6}, {"type", "int16"}, {"value", 150}}}));
    ASSERT_TRUE(modbus.ready()) << modbus.output();
    // Nothing writes to the registers, so HR5 stays at 7 and passes its two-second limit after
    // about ten polls, while HR6 holds 150 against a maximum of 100 from its first reading.
    const json tags = json::array({deviceTag("mb", "Frozen", "HR5:int16", "int", {{"stuckAfterSec", 2}}),
                                   deviceTag("mb", "High", "HR6:int16", "int", {{"max", 100}})});
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(kordo_test::loopbackProject(
        {{"deviceConnections",
          json::array({{{"name", "mb"}, {"driver", "modbus-tcp"}, {"endpoint", modbus.endpoint()}, {"pollRateMs", 200},
                        {"reconnectDelayMs", 200}}})},
         {"tagGroups", json::array({{{"name", "default"}, {"mode", "direct"}, {"rateMs", 200}}})},
         {"providers", {{{"name", "DEFAULT"}, {"tags", tags}}}}})));
    const auto quality = [&](const std::string& path) { return tag(path).value("quality", std::string()); };
    // The two limits lower the quality differently: an implausible value becomes Bad, one that
    // merely stopped changing becomes Uncertain.
    ASSERT_TRUE(waitFor([&] { return quality("High") == "Bad" && quality("Frozen") == "Uncertain"; }, 60s))
        << kordo_->output();
    // The same values keep coming for many more polls.
    ASSERT_TRUE(waitForCycles("mb", 15)) << kordo_->output();
    EXPECT_EQ(quality("Frozen"), "Uncertain");
    EXPECT_EQ(quality("High"), "Bad");
    const auto output = kordo_->output();
    // Lowered once, never raised and lowered again.
    EXPECT_EQ(occurrences(output, "'[DEFAULT]High' \xE2\x80\x94 value outside its plausible range"), 1u) << output;
    // The escapes are the UTF-8 bytes of the dash in the log line. The count must be exactly one,
    // so a message that never came fails as well as a repeated one.
    EXPECT_EQ(occurrences(output, "'[DEFAULT]Frozen' \xE2\x80\x94 value unchanged past its stuck limit"), 1u) << output;
    stopGateway();
}

}  // namespace
