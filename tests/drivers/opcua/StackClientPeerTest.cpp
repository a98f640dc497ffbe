// The device connection over the gateway's own OPC UA stack, against a
// node-opcua server on loopback.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "core/tags/DeviceTagRegistry.h"
#include "core/tags/TagManager.h"
#include "drivers/TestPeers.h"
#include "drivers/opcua/DeviceConnection.h"
#include "drivers/opcua/ServerPins.h"
#include "drivers/opcua/StackClient.h"
#include "support/LogCapture.h"
#include "support/PortReservation.h"
#include "support/TagManagerSupport.h"

using namespace arvane::drivers;
using namespace arvane::core;
using namespace std::chrono_literals;
using kordo::test::waitFor;
using nlohmann::json;

namespace {

// A test starts the peer, binds its tags with tagAt and then calls start, which connects. The peer
// talks over its output lines: a READY line with JSON facts, then one reply per command. Pins,
// keys and tag data live under dir_, so every test begins without a trusted server.
class StackClientPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
        // Reserved once per test, so a peer started a second time answers at the same endpoint URL
        // and meets the pin recorded for the first.
        port_ = kordo::testsupport::reserveTcpPort();
        tm_ = std::shared_ptr<TagManager>(kordo::tagsupport::makeTagManager(dir_));
    }
    // The peer offers every policy the connection speaks; extra arguments
    // (such as --users) go to it as they are.
    void startPeer(const std::string& pki, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{"/usr/bin/node", kordo::test::peersDir() + "/opcua_device_server.js", "--port",
                                      std::to_string(port_), "--pki", (dir_ / pki).string(), "--policies",
                                      "None,Basic256Sha256,Aes128_Sha256_RsaOaep,Aes256_Sha256_RsaPss"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // The old peer has to go first, since both would listen on the same port.
        if (peer_) peer_->stop();
        peer_ = std::make_unique<kordo::test::ChildProcess>(argv, true);
        const auto line = peer_->waitForLine("READY ", 60s);
        ASSERT_FALSE(line.empty());
        // The JSON begins after the six characters of "READY ". It replaces the facts of an
        // earlier peer, so a test that compares two peers must copy what it needs first.
        ready_ = json::parse(line.substr(6));
    }
    // Also runs after a skipped SetUp, when neither object exists, hence the checks. The
    // connection closes while its server is still there to answer.
    void TearDown() override {
        if (connection_) connection_->disconnect();
        if (peer_) peer_->stop();
    }
    // Builds a new connection each time but keeps the same certificate folder, so a pin from one
    // start is seen by the next. Everything is set before connect, which already performs the pin
    // check.
    void start(OpcUaSecurityConfig security) {
        connection_ = std::make_shared<DeviceConnection>("plc", "127.0.0.1", std::to_string(port_), "tcp",
                                                         makeStackClientFactory(), dir_ / "certs");
        connection_->setSecurityConfig(security);
        connection_->setTagRegistry(&registry_);
        connection_->setTagManager(tm_);
        connection_->connect();
    }
    // The tag starts as Uncertain, so a Good quality later on shows that a value has come from the
    // server.
    void tagAt(const std::string& path, const std::string& address, TagValue initial) {
        tm_->registerTagInProvider("DEFAULT", path, TagSample{std::move(initial), TagQuality::Uncertain, wallClockNow()},
                                   false, "");
        registry_.addBinding({"[DEFAULT]" + path, "plc", address});
    }
    // Gives a null json when no matching line arrives within five seconds. A null differs from any
    // expected value, so a caller that polls for a value just asks again.
    json ask(const std::string& command, const std::string& prefix) {
        peer_->writeLine(command);
        const auto line = peer_->waitForLine(prefix, 5s);
        return line.empty() ? json() : json::parse(line.substr(prefix.size()));
    }
    // The space after the name keeps a reply for a longer name with the same beginning from
    // matching.
    json peerValue(const std::string& name) { return ask("get " + name, "VALUE " + name + " "); }
    // The activated session the peer sees, as {"policy", "mode", "user"}.
    json peerSession() {
        const auto list = ask("sessions", "SESSIONS ");
        // Only a single session is an unambiguous answer; none or several give null.
        return list.is_array() && list.size() == 1 ? list[0] : json();
    }
    // The index comes from the READY line, so this works only after startPeer.
    std::string ns() const { return "ns=" + std::to_string(ready_["namespaceIndex"].get<int>()) + ";"; }
    bool tagGood(const std::string& path) {
        const auto s = tm_->readTag("[DEFAULT]" + path);
        return s && s->quality == TagQuality::Good;
    }

    kordo::test::TempDir dir_{"opcua-stack"};
    std::uint16_t port_ = 0;
    std::unique_ptr<kordo::test::ChildProcess> peer_;
    json ready_;
    std::shared_ptr<TagManager> tm_;
    // Handed to the connection as a raw pointer, so it is declared before connection_ and
    // destroyed after it.
    DeviceTagRegistry registry_;
    std::shared_ptr<DeviceConnection> connection_;
};

TEST_F(StackClientPeerTest, FollowsWritesAndBrowsesWithoutSecurity) {
    startPeer("pki");
    // Addresses may be browse paths or node ids; this test binds both kinds.
    tagAt("speed", "Objects/Plant/Line1/Speed", 0.0);
    tagAt("setpoint", "Objects/Plant/Line1/Setpoint", std::int32_t{0});
    tagAt("counter", "ns=2;s=Line1.Counter", std::int64_t{0});
    OpcUaSecurityConfig none;
    // Has to be asked for, because a default configuration means SignAndEncrypt.
    none.mode = "None";
    start(none);
    ASSERT_TRUE(waitFor([&] { return connection_->isConnected(); }, 20s)) << connection_->lastError();
    double first = -1;
    // The first good value is only remembered, and the wait ends once the value has grown by more
    // than 0.9. That shows updates keep flowing, which a single initial read would not.
    ASSERT_TRUE(waitFor([&] {
        const auto s = tm_->readTag("[DEFAULT]speed");
        // Alternative 4 is the double; std::get would throw on another one.
        if (!s || s->quality != TagQuality::Good || s->value.index() != 4) return false;
        if (first < 0) first = std::get<double>(s->value);
        return std::get<double>(s->value) > first + 0.9;
    }, 20s));
    ASSERT_TRUE(waitFor([&] {
        const auto s = tm_->readTag("[DEFAULT]counter");
        // The peer's UInt32 counter arrives as int64, alternative 2.
        return s && s->quality == TagQuality::Good && s->value.index() == 2 && std::get<std::int64_t>(s->value) > 3;
    }, 20s));

    // The tag holds an int32 while the node is an Int16, so the value must be converted to the
    // node's type on the way out.
    tm_->writeTag("[DEFAULT]setpoint", TagSample{std::int32_t{42}, TagQuality::Good, wallClockNow()},
                  WriteContext{ChangeOrigin::User, nullptr});
    EXPECT_TRUE(waitFor([&] { return peerValue("Setpoint") == json{{"dataType", "Int16"}, {"value", 42}}; }, 10s));

    // Two nodes share the path Objects/Pump, and browsing must list both instead of merging them.
    const auto top = connection_->browse("");
    EXPECT_EQ(std::count_if(top.begin(), top.end(), [](const DeviceBrowseNode& n) { return n.path == "Objects/Pump"; }),
              2);
    const auto line = connection_->browse("Objects/Plant/Line1");
    const auto setpoint = std::find_if(line.begin(), line.end(), [](const DeviceBrowseNode& n) { return n.name == "Setpoint"; });
    ASSERT_NE(setpoint, line.end());
    EXPECT_EQ(setpoint->dataType, "Int16");
    EXPECT_FALSE(setpoint->isFolder);
}

TEST_F(StackClientPeerTest, PinsTheServerCertificateOnFirstUseAndRefusesARenewedOne) {
    kordo::testsupport::LogCapture log;
    startPeer("pki");
    tagAt("speed", "Objects/Plant/Line1/Speed", 0.0);
    // The check runs before the secure channel is asked for, over the
    // server's endpoint list; the session then runs over that channel.
    start(OpcUaSecurityConfig{});
    // Looked up directly after start, without waiting, so the pin must be logged and written by
    // the time connect returns.
    EXPECT_TRUE(log.contains("TRUSTING server certificate on FIRST USE — fingerprint=" +
                             ready_["fingerprint"].get<std::string>()));
    std::ifstream in(dir_ / "certs" / kServerPinFileName);
    const auto pins = json::parse(in);
    const auto key = "opc.tcp://127.0.0.1:" + std::to_string(port_) + "|urn:kordo:test:device";
    ASSERT_TRUE(pins.contains(key)) << pins.dump();
    EXPECT_EQ(pins[key]["fingerprintSha256"], ready_["fingerprint"]);
    EXPECT_TRUE(waitFor([&] { return tagGood("speed"); }, 20s)) << connection_->lastError();
    EXPECT_EQ(peerSession().value("mode", ""), "SignAndEncrypt");
    connection_->disconnect();

    // Copied before startPeer overwrites ready_.
    const auto pinned = ready_["fingerprint"].get<std::string>();
    // A different key folder gives the peer another certificate at the same URL.
    startPeer("pki-renewed");
    const auto renewed = ready_["fingerprint"].get<std::string>();
    ASSERT_NE(renewed, pinned);
    start(OpcUaSecurityConfig{});
    // The connection reports a general message, and only the log names both fingerprints.
    EXPECT_EQ(connection_->lastError(),
              "secure transport unavailable — check certificate and security-mode configuration");
    EXPECT_TRUE(log.contains("the server's certificate has CHANGED since it was first trusted — refusing to connect. "
                             "Pinned fingerprint=" + pinned +
                             ", offered fingerprint=" + renewed));
    EXPECT_FALSE(connection_->isConnected());
}

TEST_F(StackClientPeerTest, SecuredSessionsSignInAndCarryValuesAndWritesUnderEveryPolicy) {
    startPeer("pki", {"--users", "alice:s3cret"});
    tagAt("speed", "Objects/Plant/Line1/Speed", 0.0);
    tagAt("setpoint", "Objects/Plant/Line1/Setpoint", std::int32_t{0});
    struct Case {
        const char* mode;
        const char* policy;
        std::int32_t written;
    };
    // Every round writes a different number, so the setpoint left by the previous round cannot
    // satisfy the check.
    const Case cases[] = {{"SignAndEncrypt", "Basic256Sha256", 11},
                          {"SignAndEncrypt", "Aes128_Sha256_RsaOaep", 12},
                          {"SignAndEncrypt", "Aes256_Sha256_RsaPss", 13},
                          {"Sign", "Basic256Sha256", 14},
                          {"Sign", "Aes256_Sha256_RsaPss", 15}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " / " + c.policy);
        OpcUaSecurityConfig security;
        security.mode = c.mode;
        security.policy = c.policy;
        security.username = "alice";
        security.password = "s3cret";
        start(security);
        // The peer refuses anonymous sessions, so values flow only once the
        // password, encrypted for the channel's policy, was accepted.
        ASSERT_TRUE(waitFor([&] { return tagGood("speed"); }, 20s)) << connection_->lastError();
        EXPECT_EQ(peerSession(), (json{{"mode", c.mode},
                                       {"policy", std::string("http://opcfoundation.org/UA/SecurityPolicy#") + c.policy},
                                       {"user", "alice"}}));
        tm_->writeTag("[DEFAULT]setpoint", TagSample{c.written, TagQuality::Good, wallClockNow()},
                      WriteContext{ChangeOrigin::User, nullptr});
        EXPECT_TRUE(waitFor([&] { return peerValue("Setpoint") == json{{"dataType", "Int16"}, {"value", c.written}}; },
                            10s));
        connection_->disconnect();
        // The next round's peerSession needs exactly one session in the list, so the old one has
        // to be gone first.
        ASSERT_TRUE(waitFor([&] { return ask("sessions", "SESSIONS ").empty(); }, 10s));
    }

    // A wrong password never gets a session, whatever the channel.
    OpcUaSecurityConfig wrong;
    wrong.username = "alice";
    wrong.password = "guess";
    start(wrong);
    // That something does not happen cannot be polled for, so the attempt gets a fixed time before
    // the checks.
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(connection_->subscriptionActive());
    // The rounds above made this tag Good, so the check also needs the quality to have dropped
    // since the last disconnect.
    EXPECT_FALSE(tagGood("speed"));
    EXPECT_TRUE(ask("sessions", "SESSIONS ").empty());
    EXPECT_TRUE(waitFor([&] {
        return connection_->lastError() ==
               "session refused by opc.tcp://127.0.0.1:" + std::to_string(port_) + ": BadUserAccessDenied";
    }, 5s)) << connection_->lastError();
}

TEST_F(StackClientPeerTest, BrowsesAndBindsByNodeId) {
    startPeer("pki");
    OpcUaSecurityConfig none;
    none.mode = "None";
    // One string id and one numeric id that exist, then a numeric id the test expects to stay
    // without a good value.
    tagAt("setpoint", ns() + "s=Plant.Line1.Setpoint", std::int32_t{0});
    tagAt("level", ns() + "i=5001", 0.0);
    tagAt("missing", ns() + "i=999999", 0.0);
    start(none);
    ASSERT_TRUE(waitFor([&] { return tagGood("level"); }, 20s)) << connection_->lastError();
    // Turning the held alternative into JSON lets the number be compared without fixing whether it
    // is stored as float or double.
    EXPECT_EQ(std::visit([](const auto& v) { return json(v); }, tm_->readTag("[DEFAULT]level")->value), json(1.5));
    EXPECT_TRUE(waitFor([&] { return !tagGood("missing"); }, 10s));

    // Children of a node named by its id come back with their own ids, each
    // usable as an address and browsable in turn.
    const auto plant = connection_->browse(ns() + "s=Plant");
    // Stops the test here if the list is not as expected, since the lines below index into it.
    ASSERT_EQ(plant.size(), 1u);
    EXPECT_EQ(plant[0].name, "Line1");
    EXPECT_EQ(plant[0].path, ns() + "s=Plant.Line1");
    EXPECT_TRUE(plant[0].isFolder);
    // Keyed by name, so the order in which the server lists the children does not matter.
    std::map<std::string, std::pair<std::string, std::string>> line;
    for (const auto& n : connection_->browse(plant[0].path)) line[n.name] = {n.path, n.dataType};
    EXPECT_EQ(line["Setpoint"], std::make_pair(ns() + "s=Plant.Line1.Setpoint", std::string("Int16")));
    EXPECT_EQ(line["Counter"], std::make_pair(ns() + "s=Line1.Counter", std::string("UInt32")));
    EXPECT_EQ(line["Level"], std::make_pair(ns() + "i=5001", std::string("Float")));
    // An unknown node gives an empty list and not an exception.
    EXPECT_TRUE(connection_->browse(ns() + "s=NoSuchNode").empty());

    // A negative number shows that the sign survives the narrowing to Int16. The 2.25 below has an
    // exact float form, so it can be compared for equality after passing through a Float node.
    tm_->writeTag("[DEFAULT]setpoint", TagSample{std::int32_t{-7}, TagQuality::Good, wallClockNow()},
                  WriteContext{ChangeOrigin::User, nullptr});
    tm_->writeTag("[DEFAULT]level", TagSample{2.25, TagQuality::Good, wallClockNow()},
                  WriteContext{ChangeOrigin::User, nullptr});
    EXPECT_TRUE(waitFor([&] { return peerValue("Setpoint") == json{{"dataType", "Int16"}, {"value", -7}}; }, 10s));
    EXPECT_TRUE(waitFor([&] { return peerValue("Level") == json{{"dataType", "Float"}, {"value", 2.25}}; }, 10s));
}

}  // namespace
