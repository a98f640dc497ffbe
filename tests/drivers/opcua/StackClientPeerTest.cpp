// The device connection over the gateway's own OPC UA stack, against a
// node-opcua server on loopback.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "OpcUaTestLog.h"
#include "core/tags/DeviceTagRegistry.h"
#include "core/tags/TagManager.h"
#include "drivers/TestPeers.h"
#include "drivers/opcua/DeviceConnection.h"
#include "drivers/opcua/ServerPins.h"
#include "drivers/opcua/StackClient.h"
#include "support/TagManagerSupport.h"

using namespace arvane::drivers;
using namespace arvane::core;
using namespace std::chrono_literals;
using kordo::test::waitFor;
using nlohmann::json;

namespace {

std::uint16_t freeTcpPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

class StackClientPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
        port_ = freeTcpPort();
        peer_ = std::make_unique<kordo::test::ChildProcess>(
            std::vector<std::string>{"/usr/bin/node", kordo::test::peersDir() + "/opcua_device_server.js", "--port",
                                     std::to_string(port_), "--pki", (dir_ / "pki").string()},
            true);
        const auto line = peer_->waitForLine("READY ", 60s);
        ASSERT_FALSE(line.empty());
        ready_ = json::parse(line.substr(6));
        tm_ = std::shared_ptr<TagManager>(kordo::tagsupport::makeTagManager(dir_));
    }
    void TearDown() override {
        if (connection_) connection_->disconnect();
        if (peer_) peer_->stop();
    }
    void start(OpcUaSecurityConfig security) {
        connection_ = std::make_shared<DeviceConnection>("plc", "127.0.0.1", std::to_string(port_), "tcp",
                                                         makeStackClientFactory(), dir_ / "certs");
        connection_->setSecurityConfig(security);
        connection_->setTagRegistry(&registry_);
        connection_->setTagManager(tm_);
        connection_->connect();
    }
    void tagAt(const std::string& path, const std::string& address, TagValue initial) {
        tm_->registerTagInProvider("DEFAULT", path, TagSample{std::move(initial), TagQuality::Good, wallClockNow()},
                                   false, "");
        registry_.addBinding({"[DEFAULT]" + path, "plc", address});
    }
    json peerValue(const std::string& name) {
        peer_->writeLine("get " + name);
        const auto line = peer_->waitForLine("VALUE " + name + " ", 5s);
        return line.empty() ? json() : json::parse(line.substr(7 + name.size()));
    }

    kordo::test::TempDir dir_{"opcua-stack"};
    std::uint16_t port_ = 0;
    std::unique_ptr<kordo::test::ChildProcess> peer_;
    json ready_;
    std::shared_ptr<TagManager> tm_;
    DeviceTagRegistry registry_;
    std::shared_ptr<DeviceConnection> connection_;
};

TEST_F(StackClientPeerTest, FollowsWritesAndBrowsesWithoutSecurity) {
    tagAt("speed", "Objects/Plant/Line1/Speed", 0.0);
    tagAt("setpoint", "Objects/Plant/Line1/Setpoint", std::int32_t{0});
    tagAt("counter", "ns=2;s=Line1.Counter", std::int64_t{0});
    OpcUaSecurityConfig none;
    none.mode = "None";
    start(none);
    ASSERT_TRUE(waitFor([&] { return connection_->isConnected(); }, 20s)) << connection_->lastError();
    double first = -1;
    ASSERT_TRUE(waitFor([&] {
        const auto s = tm_->readTag("[DEFAULT]speed");
        if (!s || s->quality != TagQuality::Good || s->value.index() != 4) return false;
        if (first < 0) first = std::get<double>(s->value);
        return std::get<double>(s->value) > first + 0.9;
    }, 20s));
    ASSERT_TRUE(waitFor([&] {
        const auto s = tm_->readTag("[DEFAULT]counter");
        return s && s->quality == TagQuality::Good && s->value.index() == 2 && std::get<std::int64_t>(s->value) > 3;
    }, 20s));

    tm_->writeTag("[DEFAULT]setpoint", TagSample{std::int32_t{42}, TagQuality::Good, wallClockNow()},
                  WriteContext{ChangeOrigin::User, nullptr});
    EXPECT_TRUE(waitFor([&] { return peerValue("Setpoint") == json{{"dataType", "Int16"}, {"value", 42}}; }, 10s));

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
    kordo::test::LogCapture log;
    // The check runs before the secure channel is asked for, over the
    // server's endpoint list.
    start(OpcUaSecurityConfig{});
    EXPECT_TRUE(log.contains("TRUSTING server certificate on FIRST USE — fingerprint=" +
                             ready_["fingerprint"].get<std::string>()));
    std::ifstream in(dir_ / "certs" / kServerPinFileName);
    const auto pins = json::parse(in);
    const auto key = "opc.tcp://127.0.0.1:" + std::to_string(port_) + "|urn:kordo:test:device";
    ASSERT_TRUE(pins.contains(key)) << pins.dump();
    EXPECT_EQ(pins[key]["fingerprintSha256"], ready_["fingerprint"]);
    connection_->disconnect();

    peer_->stop();
    peer_ = std::make_unique<kordo::test::ChildProcess>(
        std::vector<std::string>{"/usr/bin/node", kordo::test::peersDir() + "/opcua_device_server.js", "--port",
                                 std::to_string(port_), "--pki", (dir_ / "pki-renewed").string()},
        true);
    const auto line = peer_->waitForLine("READY ", 60s);
    ASSERT_FALSE(line.empty());
    const auto renewed = json::parse(line.substr(6))["fingerprint"].get<std::string>();
    ASSERT_NE(renewed, ready_["fingerprint"]);
    start(OpcUaSecurityConfig{});
    EXPECT_EQ(connection_->lastError(),
              "secure transport unavailable — check certificate and security-mode configuration");
    EXPECT_TRUE(log.contains("the server's certificate has CHANGED since it was first trusted — refusing to connect. "
                             "Pinned fingerprint=" + ready_["fingerprint"].get<std::string>() +
                             ", offered fingerprint=" + renewed));
    EXPECT_FALSE(connection_->isConnected());
}

}  // namespace
