/*
 * Checks how DeviceConnectionManager turns a configuration document into running connections,
 * reports their state and takes them down again. Most tests switch auto start off, load or add
 * entries, and then look at statusList, find and the captured log. Two run a real Modbus peer and
 * wait for its register value to arrive in a tag. RecordingConnection takes the place of
 * connections the manager does not build through its driver registry. Services such as the tag
 * manager and registry are set before loading, because connections start during the load.
 */
#include "drivers/DeviceConnectionManager.h"

#include <fstream>

#include <gtest/gtest.h>

#include "ConnectionTestSupport.h"
#include "support/LogCapture.h"
#include "ModbusPeer.h"
#include "core/groups/TagGroupManager.h"
#include "drivers/PolledDeviceConnection.h"
#include "drivers/TagGroupManagerSource.h"

using namespace arvane::drivers;
using namespace arvane::core;
using namespace kordo::test;
using kordo::testsupport::LogCapture;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// An adopted or OPC UA stand-in: records what the manager asks of it.
class RecordingConnection final : public IDeviceConnection {
public:
    // The connect fault is passed to the constructor because the manager may call connect as soon
    // as it adopts the connection. The disconnect fault is a plain field that a test sets later.
    explicit RecordingConnection(std::string name, bool throwOnConnect = false)
        : name_(std::move(name)), throwOnConnect_(throwOnConnect) {}
    void connect() override {
        // Throws before counting, so connects holds successful calls only.
        if (throwOnConnect_) throw std::runtime_error("no route");
        ++connects;
    }
    void disconnect() override {
        // Counts before throwing, so a test can see that the manager tried even when the call
        // failed.
        ++disconnects;
        if (throwOnDisconnect) throw std::runtime_error("stuck");
    }
    bool isConnected() const override { return online; }
    bool isOnline() const override { return online; }
    const std::string& name() const override { return name_; }
    std::string driverName() const override { return "opc-ua"; }
    void setTagManager(std::shared_ptr<TagManager> tm) override { gotTagManager = tm != nullptr; }
    std::vector<DeviceBrowseNode> browse(const std::string&) override { return {}; }
    std::string lastError() const override { return error; }
    std::int64_t lastAttemptMs() const override { return 0; }
    bool hasSettled() const override { return settled; }
    json configJson() const override { return json::object(); }
    json statusJson() const override { return {{"name", name_}, {"connected", online}}; }

    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
    bool online = false;
    // False by default, so a recording connection appears among the unsettled devices unless a
    // test changes it.
    bool settled = false;
    bool gotTagManager = false;
    bool throwOnDisconnect = false;
    std::string error;

private:
    std::string name_;
    bool throwOnConnect_;
};

class ManagerTest : public ::testing::Test {
protected:
    // Without a registry entry for its protocol the manager cannot build a polled connection, so
    // this must happen before anything is loaded.
    void SetUp() override { manager_.setDriverRegistry(modbusDrivers()); }
    void TearDown() override { manager_.shutdown(); }
    std::string writeConfig(const json& document) {
        const auto path = dir_.file("arvane_project.json");
        // The stream is a temporary that is destroyed at the end of the statement. That writes out
        // and closes the file before the path is handed to the manager.
        std::ofstream(path) << document.dump();
        return path;
    }
    // Declared before the manager, so it is destroyed after it and the folder outlives the
    // connections.
    TempDir dir_{"manager"};
    DeviceConnectionManager manager_;
};

TEST(OpcUaEndpoint, SplitsSchemeHostAndPort) {
    struct Case {
        const char* endpoint;
        const char* scheme;
        const char* host;
        const char* port;
    };
    const Case cases[] = {
        {"opc.tcp://plc1:4841/UA/Server", "tcp", "plc1", "4841"}, {"opc.tcp://plc1", "tcp", "plc1", "4840"},
        {"opc.tcp://plc1/UA", "tcp", "plc1/UA", "4840"},           {"opc.wss://plc1:443", "wss", "plc1", "443"},
        {"opc.tcp://", "tcp", "", "4840"},                         {"opc.tcp://plc1:", "tcp", "plc1", ""},
        {"tcp://plc1:4840", "tcp", "localhost", "4840"},
    };
    for (const auto& c : cases) {
        const auto p = splitOpcUaEndpoint(c.endpoint);
        EXPECT_EQ(p.scheme, c.scheme) << c.endpoint;
        EXPECT_EQ(p.host, c.host) << c.endpoint;
        EXPECT_EQ(p.port, c.port) << c.endpoint;
    }
}

TEST(ConnectedCount, CountsObjectsAndTrueFlags) {
    EXPECT_EQ(countConnectedDevices(json::object()), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
    EXPECT_EQ(countConnectedDevices(json("x")), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
    EXPECT_EQ(countConnectedDevices(json(nullptr)), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
    // The pair is total and connected. The number 1 is not an object and is skipped, which leaves
    // three devices. Only the boolean true counts as connected, so the text "true" does not, and
    // the result is 3 and 1.
    const json mixed = json::array({1, {{"connected", true}}, {{"connected", "true"}}, json::object()});
    EXPECT_EQ(countConnectedDevices(mixed), (std::pair<std::uint32_t, std::uint32_t>{3, 1}));
}

TEST_F(ManagerTest, LoadsUsableEntriesAndListsTheRest) {
    LogCapture log;
    // Keeps the manager from dialling the loopback ports below, where no device is expected to
    // answer.
    manager_.setAutoStart(false);
    // Nine entries lead to two connections and six status rows. "b" and "A" are usable. "off",
    // "bad", "nodriver" and "ua" are listed without a connection. The second "b", the entry
    // without a name and the one whose name is a number leave no row of their own.
    manager_.loadFromConfig(writeConfig(
        {{"deviceSettings", {{"inheritedByConnections", true}, {"reconnectDelayMs", 7000}}},
         {"deviceConnections",
          json::array({
              {{"name", "b"}, {"driver", "modbus-tcp"}, {"endpoint", "modbus-tcp://127.0.0.1:1"}, {"pollRateMs", 0}},
              {{"name", "A"}, {"driver", "modbus-tcp"}, {"endpoint", "modbus-tcp://127.0.0.1:2"}, {"pollRateMs", 250}},
              {{"name", "b"}, {"driver", "modbus-tcp"}, {"endpoint", "modbus-tcp://127.0.0.1:3"}},
              {{"name", "off"}, {"enabled", false}, {"driver", "modbus-tcp"}},
              {{"name", "bad"}, {"driver", "modbus-tcp"}, {"endpoint", "nonsense"}},
              {{"name", "nodriver"}, {"endpoint", "10.0.0.1"}},
              {{"name", "ua"}, {"endpoint", "opc.tcp://plc:4840"}},
              {{"driver", "modbus-tcp"}, {"endpoint", "modbus-tcp://127.0.0.1:4"}},
              {{"name", 5}},
          })}}));
    EXPECT_TRUE(log.contains("[DeviceConnectionManager] Loaded 2 device connection(s)."));
    EXPECT_TRUE(log.contains("[DeviceConnectionManager] Device 'nodriver' has no resolvable driver"));

    // The raw pointer is borrowed from a shared pointer that is gone after this line. It stays
    // valid because the manager keeps the connection for as long as it is loaded.
    auto* b = dynamic_cast<PolledDeviceConnection*>(manager_.find("b").get());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->pollRateMs(), 10);  // raised to the floor
    // The entry sets no delay of its own, so it takes 7000 from deviceSettings, which
    // inheritedByConnections makes available to it.
    EXPECT_EQ(b->reconnectDelayMs(), 7000);
    EXPECT_EQ(dynamic_cast<PolledDeviceConnection*>(manager_.find("A").get())->pollRateMs(), 250);

    const auto rows = manager_.statusList();
    std::vector<std::string> summary;
    for (const auto& r : rows) summary.push_back(r.name + ":" + r.status + ":" + r.driver + ":" + r.detail);
    // Rows come sorted by name in byte order, which puts the capital "A" ahead of "b". Entries
    // that could not be used have no driver and no detail text.
    const std::vector<std::string> expected = {
        "A:disconnected:modbus-tcp:no valid data from device", "b:disconnected:modbus-tcp:no valid data from device",
        "bad:invalid::", "nodriver:invalid::", "off:disabled::", "ua:invalid::"};
    EXPECT_EQ(summary, expected);
    // statusJson covers the two connections that exist, not the four rows for unusable or disabled
    // entries. Neither has been started, so none counts as connected.
    EXPECT_EQ(countConnectedDevices(manager_.statusJson()), (std::pair<std::uint32_t, std::uint32_t>{2, 0}));

    // A file that is missing or not JSON changes nothing.
    manager_.loadFromConfig(dir_.file("missing.json"));
    std::ofstream(dir_.file("broken.json")) << "{ nope";
    manager_.loadFromConfig(dir_.file("broken.json"));
    EXPECT_TRUE(log.contains("[DeviceConnectionManager] Could not parse config from '" + dir_.file("broken.json") + "'."));
    EXPECT_EQ(manager_.statusList().size(), 6u);
}

// A new protocol joins through one registry entry: the manager builds its
// polled connections from whatever the registry holds, and nothing else.
TEST_F(ManagerTest, BuildsPolledConnectionsOnlyThroughItsDriverRegistry) {
    std::vector<std::string> seen;
    DriverRegistry drivers;
    // The factory notes the driver key and the device name of each request. That shows which
    // entries reached it, and that it receives the entry itself and not just the key.
    drivers.add("scripted", [&seen](const std::string& key, const json& entry) -> std::unique_ptr<IDriver> {
        seen.push_back(key + ":" + entry.value("name", std::string{}));
        return std::make_unique<ScriptedDriver>();
    });
    manager_.setAutoStart(false);
    // Replaces the Modbus registry installed by SetUp; the two are not merged.
    manager_.setDriverRegistry(std::move(drivers));
    LogCapture log;
    manager_.loadFromDocument({{"deviceConnections",
                                json::array({{{"name", "new"}, {"driver", "scripted"}},
                                             {{"name", "old"}, {"driver", "modbus-tcp"}, {"endpoint", "modbus-tcp://127.0.0.1:1"}}})}});
    // A single request proves that the Modbus entry was turned away before the factory stage, not
    // built and then dropped.
    EXPECT_EQ(seen, std::vector<std::string>{"scripted:new"});
    const auto made = manager_.find("new");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->driverName(), "scripted");
    // Modbus is not in this registry, so its entry is an unknown driver.
    EXPECT_EQ(manager_.find("old"), nullptr);
    EXPECT_TRUE(log.contains("[DeviceConnectionManager] Unknown driver 'modbus-tcp' — skipping device."));
}

TEST_F(ManagerTest, RunsAModbusDeviceIntoItsTagsAndStopsIt) {
    // The peer serves 77 in holding register 5, and the binding below addresses the same register
    // as HR5.
    const json layout = json::array({{{"area", "hr"}, {"offset", 5}, {"type", "int16"}, {"value", 77}}});
    ModbusPeer peer(dir_, layout);
    const int port = peer.startTcp();
    // Port 0 means that the peer did not start, and the rest would only run into its timeouts.
    ASSERT_NE(port, 0);
    auto tm = makeTagManager(dir_);
    // Starts the tag at 0, so that 77 can only have come from the device.
    TagSample initial;
    initial.value = std::int32_t{0};
    initial.quality = TagQuality::Good;
    tm->registerTagInProvider("DEFAULT", "flow", initial, false, "");
    DeviceTagRegistry registry;
    // The second field must equal the name of the configured device, "pump"; it is what ties the
    // tag to that connection.
    registry.addBinding({"[DEFAULT]flow", "pump", "HR5"});

    // Services before the load, so the connection starts with them.
    manager_.setTagRegistry(&registry);
    manager_.setTagManager(tm);
    manager_.loadFromConfig(writeConfig({{"deviceConnections",
                                          json::array({{{"name", "pump"},
                                                        {"driver", "modbus-tcp"},
                                                        {"pollRateMs", 50},
                                                        {"endpoint", "modbus-tcp://127.0.0.1:" + std::to_string(port)}}})}}));
    // Polling runs in the background, so the value is awaited, not read once. The tag, the settled
    // state and the status are awaited one by one because they need not change at the same moment.
    ASSERT_TRUE(waitFor([&] { const auto s = tm->readTag("[DEFAULT]flow"); return s && s->value == TagValue{std::int32_t{77}}; }, 20s));
    EXPECT_TRUE(waitFor([&] { return manager_.unsettledDeviceNames().empty(); }, 10s));
    EXPECT_TRUE(waitFor([&] { return manager_.statusList().at(0).status == "connected"; }, 10s));
    EXPECT_EQ(countConnectedDevices(manager_.statusJson()), (std::pair<std::uint32_t, std::uint32_t>{1, 1}));

    // Holds the connection beyond its removal from the manager, so its state can still be checked
    // after the shutdown.
    auto held = manager_.find("pump");
    LogCapture log;
    // Called here and not left to TearDown, which runs after the test body's local objects, among
    // them the tag registry, have been destroyed.
    manager_.shutdown();
    EXPECT_TRUE(log.contains("[DeviceConnectionManager] Disconnecting 1 device(s) for shutdown."));
    EXPECT_EQ(manager_.find("pump"), nullptr);
    EXPECT_FALSE(held->isConnected());
    manager_.shutdown();  // nothing left: silent
    const auto lines = log.entries();
    // Counts the message over both shutdown calls. One occurrence means the second call found no
    // device and logged nothing.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.text.find("for shutdown") != std::string::npos; }), 1);
}

TEST_F(ManagerTest, TheGatewayTagGroupsScheduleThePolls) {
    const json layout = json::array({{{"area", "hr"}, {"offset", 3}, {"type", "int16"}, {"value", 31}}});
    ModbusPeer peer(dir_, layout);
    const int port = peer.startTcp();
    ASSERT_NE(port, 0);
    auto tm = makeTagManager(dir_);
    TagSample initial;
    initial.value = std::int32_t{0};
    tm->registerTagInProvider("DEFAULT", "level", initial, false, "");
    DeviceTagRegistry registry;
    registry.addBinding({"[DEFAULT]level", "tank", "HR3"});

    TagGroupManager groups;
    groups.setTagManager(tm.get());
    groups.setDeviceTagRegistry(&registry);
    TagGroup fast;
    fast.name = "fast";
    fast.rateMs = 100;
    // The first argument defines the groups by name, the second assigns tags to them by path. The
    // tag's group has a rate of 100 ms, while the device entry below asks for 50.
    groups.applyGroups({{"fast", fast}}, {{"[DEFAULT]level", "fast"}});
    // Adapts the group manager to the interface that connections use to learn which tags are due.
    // It is handed to the device manager before the load, so the connection has it from the start.
    TagGroupManagerSource source(groups);
    groups.start();

    manager_.setTagRegistry(&registry);
    manager_.setTagManager(tm);
    manager_.setTagGroupManager(&source);
    manager_.loadFromConfig(writeConfig({{"deviceConnections",
                                          json::array({{{"name", "tank"},
                                                        {"driver", "modbus-tcp"},
                                                        {"pollRateMs", 50},
                                                        {"endpoint", "modbus-tcp://127.0.0.1:" + std::to_string(port)}}})}}));
    // The quality is checked with the value, since the initial sample was registered without
    // setting one.
    EXPECT_TRUE(waitFor([&] {
        const auto s = tm->readTag("[DEFAULT]level");
        return s && s->value == TagValue{std::int32_t{31}} && s->quality == TagQuality::Good;
    }, 20s));
    // The provider part of a tag path is matched without regard to case.
    EXPECT_EQ(source.groupInfoFor("[default]level").name, "fast");
    EXPECT_EQ(source.groupInfoFor("[DEFAULT]level").rateMs, 100);
    // The connections go first, while the source and the groups they depend on still exist. Both
    // are local objects and would be gone by the time TearDown runs.
    manager_.shutdown();
    groups.stop();
}

TEST_F(ManagerTest, AddRemoveReplaceAndAdopt) {
    manager_.setAutoStart(false);
    const json entry = {{"name", "m1"}, {"driver", "modbus-tcp"}, {"endpoint", "modbus-tcp://127.0.0.1:1"}};
    EXPECT_TRUE(manager_.addDevice(entry));
    LogCapture log;
    EXPECT_FALSE(manager_.addDevice(entry));
    EXPECT_TRUE(log.contains("[DeviceConnectionManager] Device 'm1' is already running — not re-adding."));
    // A disabled entry returns false because no connection was made, yet it is kept and shown in
    // the status list.
    EXPECT_FALSE(manager_.addDevice({{"name", "x"}, {"enabled", false}}));
    EXPECT_EQ(manager_.statusList().back().status, "disabled");
    EXPECT_FALSE(manager_.removeDevice("x"));  // no connection, but the state goes
    EXPECT_EQ(manager_.statusList().size(), 1u);

    // The replacement carries another name than the device it replaces. The manager has to remove
    // the old name and register the new one, not store the new entry under "m1".
    json renamed = entry;
    renamed["name"] = "m2";
    EXPECT_TRUE(manager_.replaceDevice("m1", renamed));
    EXPECT_EQ(manager_.find("m1"), nullptr);
    EXPECT_NE(manager_.find("m2"), nullptr);
    EXPECT_TRUE(log.contains("[DeviceConnectionManager] Removed device 'm1'."));

    // With auto start on, adopting also connects, which is what brings out the fault in the next
    // line.
    manager_.setAutoStart(true);
    auto adopted = std::make_shared<RecordingConnection>("ext", true);
    // A failed connect is logged but does not undo the adoption: the result is true and the name
    // is taken, so a second connection called "ext" is refused.
    EXPECT_TRUE(manager_.adoptConnection("ext", adopted));
    EXPECT_TRUE(log.contains("[DeviceConnectionManager] Failed to connect to 'ext': no route"));
    EXPECT_FALSE(manager_.adoptConnection("ext", std::make_shared<RecordingConnection>("ext")));
    EXPECT_FALSE(manager_.adoptConnection("", adopted));
    adopted->throwOnDisconnect = true;
    // The exception from disconnect is caught and logged, and the device is removed all the same.
    EXPECT_TRUE(manager_.removeDevice("ext"));
    EXPECT_TRUE(log.contains("[DeviceConnectionManager] Error disconnecting 'ext': stuck"));
}

TEST_F(ManagerTest, ShutdownGoesOnPastAThrowingDisconnect) {
    auto first = std::make_shared<RecordingConnection>("one");
    auto second = std::make_shared<RecordingConnection>("two");
    // Both connections throw, so the outcome does not depend on which one the manager takes first.
    // Each must still be asked to disconnect once.
    first->throwOnDisconnect = true;
    second->throwOnDisconnect = true;
    manager_.adoptConnection("one", first);
    manager_.adoptConnection("two", second);
    EXPECT_EQ(manager_.unsettledDeviceNames().size(), 2u);
    LogCapture log;
    manager_.shutdown();
    EXPECT_EQ(first->disconnects, 1);
    EXPECT_EQ(second->disconnects, 1);
    EXPECT_TRUE(log.contains("[DeviceConnectionManager] Disconnect of 'one' threw: stuck"));
    EXPECT_TRUE(log.contains("[DeviceConnectionManager] Disconnect of 'two' threw: stuck"));
}

TEST_F(ManagerTest, OpcUaEntriesGoThroughTheirHooks) {
    std::vector<std::string> applied;
    OpcUaConnectionHooks hooks;
    // Stands in for the code that builds OPC UA connections. It reports the security mode found in
    // the entry it was given, after the manager has merged in the inherited settings, and marks
    // "ua2" as lacking its password secret.
    hooks.create = [](const std::string& name, const OpcUaEndpointParts&, const json& e, const CredentialResolver&) {
        OpcUaConnectionHooks::Built built;
        built.connection = std::make_shared<RecordingConnection>(name);
        built.securityMode = e.contains("security") ? e["security"].value("mode", "SignAndEncrypt") : "SignAndEncrypt";
        built.passwordSecretMissing = name == "ua2";
        return built;
    };
    // Records the device name and the timeout as they arrive, so the test can check both which
    // connection was chosen and which merged value it received.
    hooks.applySettings = [&applied](IDeviceConnection& c, const json& e, const CredentialResolver&) {
        applied.push_back(c.name() + ":" + e.value("timeoutMs", json(0)).dump());
    };
    manager_.setOpcUaHooks(hooks);
    manager_.setAutoStart(false);
    LogCapture log;
    // "ua1" has no security section and takes None from the shared opcua settings, which the
    // manager logs. "ua2" sets None itself, so the same mode causes no message. "ua3" has an empty
    // endpoint and ends up as invalid.
    manager_.loadFromConfig(writeConfig(
        {{"opcua", {{"inheritedByConnections", true}, {"securityMode", "None"}}},
         {"deviceConnections", json::array({{{"name", "ua1"}, {"endpoint", "opc.tcp://plc1:4841/UA"}},
                                            {{"name", "ua2"}, {"endpoint", "opc.tcp://plc2"}, {"security", {{"mode", "None"}}}},
                                            {{"name", "ua3"}, {"driver", "opc-ua"}, {"endpoint", ""}}})}}));
    EXPECT_TRUE(log.contains("[DeviceConnectionManager] Device 'ua1' has no security mode of its own and inherits 'None'"));
    EXPECT_FALSE(log.contains("Device 'ua2' has no security mode"));
    EXPECT_TRUE(log.contains("[DeviceConnectionManager] Configured device 'ua1' at tcp://plc1:4841."));
    EXPECT_EQ(manager_.devicesMissingSecrets(), std::vector<std::string>{"ua2"});
    EXPECT_EQ(manager_.statusList().back().name, "ua3");
    EXPECT_EQ(manager_.statusList().back().status, "invalid");

    // The shared connectionTimeoutMs of 900 reaches the hook as the entry's timeoutMs, giving
    // "ua1:900". "ghost" has no running connection and "ua2" is not in this document, so the hook
    // is called for neither.
    manager_.applyConnectionDefaults({{"deviceSettings", {{"inheritedByConnections", true}, {"connectionTimeoutMs", 900}}},
                                      {"deviceConnections", json::array({{{"name", "ua1"}, {"endpoint", "opc.tcp://plc1"}},
                                                                         {{"name", "ghost"}, {"endpoint", "opc.tcp://x"}}})}});
    EXPECT_EQ(applied, std::vector<std::string>{"ua1:900"});
    EXPECT_TRUE(log.contains("[DeviceConnectionManager] Connection defaults applied to 2 running device(s)."));
}

TEST_F(ManagerTest, ConnectionDefaultsReachRunningPolledDevices) {
    manager_.setAutoStart(false);
    manager_.loadFromConfig(writeConfig({{"deviceConnections", json::array({{{"name", "m"},
                                                                              {"driver", "modbus-tcp"},
                                                                              {"endpoint", "modbus-tcp://127.0.0.1:1"}}})}}));
    // Taken before the defaults are applied and used again afterwards: the new settings have to
    // reach this same object, not a rebuilt connection.
    auto* m = dynamic_cast<PolledDeviceConnection*>(manager_.find("m").get());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->reconnectDelayMs(), 3000);
    // The delay of 50 comes from the shared settings and the poll rate of 2 from the entry itself.
    // Both are below their lower limits and are raised to 100 and 10, so the limits hold for
    // changes at run time as well as at load.
    manager_.applyConnectionDefaults({{"deviceSettings", {{"inheritedByConnections", true}, {"reconnectDelayMs", 50}}},
                                      {"deviceConnections", json::array({{{"name", "m"}, {"driver", "modbus-tcp"}, {"pollRateMs", 2}}})}});
    EXPECT_EQ(m->reconnectDelayMs(), 100);  // raised to the floor
    EXPECT_EQ(m->pollRateMs(), 10);
}

}  // namespace
