// Device discovery through the real kordo: a Modbus TCP scan of loopback
// finds two pymodbus servers (one answering Device Identification), a third
// search while two run is refused, and a stop during two running scans ends
// them early with their partial results and a clean exit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/fixtures/GatewayFixture.h"
#include "drivers/cip/LogixSimulator.h"
#include "support/PortReservation.h"
#include "support/ProcessSupport.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A listening socket that never accepts and never answers: a host whose
// Modbus port is open but silent.
class SilentListener {
public:
    SilentListener(const std::string& host, std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 && ::listen(fd_, 4) == 0;
    }
    ~SilentListener() {
        for (const int fd : accepted_) ::close(fd);
        ::close(fd_);
    }
    // Takes the connections that arrive within `limit`, until there are
    // `count`; they are kept open and never answered.
    bool acceptUntil(std::size_t count, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (accepted_.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) == 1) {
                const int fd = ::accept(fd_, nullptr, nullptr);
                if (fd >= 0) accepted_.push_back(fd);
            }
        }
        return accepted_.size() >= count;
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    bool ok() const { return ok_; }

private:
    int fd_;
    bool ok_ = false;
    std::vector<int> accepted_;
};

class DiscoveryProcessTest : public kordo_test::RunningGatewayTest {
protected:
    DiscoveryProcessTest() : RunningGatewayTest("kordo-discovery") {}

    kordo::testsupport::HttpReply discover(const json& body) const {
        return requestAs(bearer_, "POST", "/api/config/device-discovery", body);
    }
};

TEST_F(DiscoveryProcessTest, ModbusScanOverRestFindsBothServers) {
    const auto port = kordo::testsupport::reserveTcpPort();
    ASSERT_NE(port, 0);
    kordo::testsupport::ChildProcess identified(
        dir_, {"/usr/bin/python3", kordo_test::kPeersDir + "/modbus_ident_server.py", "--host", "127.0.0.18", "--port",
               std::to_string(port), "--vendor", "Acme Controls", "--product", "P-100", "--revision", "2.1"},
        {}, "modbus-a");
    kordo::testsupport::ChildProcess plain(dir_, {"/usr/bin/python3", kordo_test::kPeersDir + "/modbus_ident_server.py",
                                          "--host", "127.0.0.23", "--port", std::to_string(port)},
                                   {}, "modbus-b");
    ASSERT_TRUE(identified.waitForOutput("READY", 30s)) << identified.output();
    ASSERT_TRUE(plain.waitForOutput("READY", 30s)) << plain.output();
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(kordo_test::loopbackProject()));

    // Off 127.0.0.1, where the other suites' peers listen and one may hold
    // the same port number as these two.
    const json body{{"protocols", {"modbus-tcp"}}, {"cidr", "127.0.0.16/28"}, {"ports", {{"modbus-tcp", port}}}};
    EXPECT_EQ(requestAs("", "POST", "/api/config/device-discovery", body).status, 401);
    const auto reply = discover(body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto result = json::parse(reply.body);
    EXPECT_EQ(result["hostsScanned"], 14);
    EXPECT_EQ(result["truncated"], false);
    ASSERT_EQ(result["devices"].size(), 2u) << result.dump();
    const auto& a = result["devices"][0];
    EXPECT_EQ(a["address"], "127.0.0.18");
    EXPECT_EQ(a["suggestedName"], "Acme_Controls_18");
    EXPECT_EQ(a["identity"]["productCode"], "P-100");
    EXPECT_EQ(a["note"], "Answered Read Device Identification");
    EXPECT_EQ(a["device"]["endpoint"], "modbus-tcp://127.0.0.18:" + std::to_string(port));
    const auto& b = result["devices"][1];
    EXPECT_EQ(b["address"], "127.0.0.23");
    EXPECT_EQ(b["suggestedName"], "Modbus_127_0_0_23");
    EXPECT_EQ(b["recommended"], true);

    // The search settled the console's first-run offer.
    const auto state = requestAs(bearer_, "GET", "/api/config/device-discovery/state");
    EXPECT_EQ(json::parse(state.body), (json{{"firstRunPending", false}}));
    EXPECT_TRUE(std::filesystem::exists(data() / "device_discovery_state.json"));
    ASSERT_NO_FATAL_FAILURE(stopGateway());
}

TEST_F(DiscoveryProcessTest, ThirdSearchRefusedAndAStopEndsRunningScans) {
    const auto port = kordo::testsupport::reserveTcpPort();
    ASSERT_NE(port, 0);
    std::vector<std::unique_ptr<SilentListener>> silent;
    for (int host = 1; host <= 254; ++host) {
        silent.push_back(std::make_unique<SilentListener>("127.0.1." + std::to_string(host), port));
        ASSERT_TRUE(silent.back()->ok()) << host;
    }
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(kordo_test::loopbackProject()));
    // Every host answers the connect and nothing else: each probe waits out
    // two 800 ms time-outs, so a /24 would need far longer than its budget.
    const json body{{"protocols", {"modbus-tcp"}}, {"cidr", "127.0.1.0/24"}, {"ports", {{"modbus-tcp", port}}}};
    auto first = std::async(std::launch::async, [&] { return discover(body); });
    auto second = std::async(std::launch::async, [&] { return discover(body); });
    // Each search probes the first address first: two connections there
    // mean both searches hold their places.
    ASSERT_TRUE(silent.front()->acceptUntil(2, 30000ms));
    const auto third = discover(body);
    ASSERT_EQ(third.status, 503) << third.body;
    EXPECT_EQ(json::parse(third.body)["error"], "Two searches are already running. Try again in a moment.");

    kordo_->signal(SIGTERM);
    for (auto* pending : {&first, &second}) {
        const auto r = pending->get();
        // The searches end before the web server stops, so each caller gets
        // its cut-short result, never a dropped connection or an error
        // dressed as success.
        ASSERT_EQ(r.status, 200) << r.body;
        const auto result = json::parse(r.body);
        EXPECT_EQ(result["truncated"], true);
        EXPECT_LT(result["hostsScanned"].get<int>(), 254);
        const std::string warning = "The scan stopped after " + std::to_string(result["hostsScanned"].get<int>()) +
                                    " of 254 addresses because it ran out of time. Try a smaller range.";
        EXPECT_NE(std::find(result["warnings"].begin(), result["warnings"].end(), warning), result["warnings"].end())
            << result["warnings"].dump();
    }
    EXPECT_EQ(kordo_->wait(60s), 0) << kordo_->output();
    // Both searches ended early, each with the addresses it had probed.
    const auto log = kordo_->output();
    const auto stop = log.find("[Kordo] Shutdown requested.");
    ASSERT_NE(stop, std::string::npos);
    std::size_t ended = 0;
    for (auto at = log.find("[DeviceDiscovery] admin found", stop); at != std::string::npos;
         at = log.find("[DeviceDiscovery] admin found", at + 1))
        ++ended;
    EXPECT_EQ(ended, 2u) << log.substr(stop);
    EXPECT_EQ(log.find("still running at shutdown"), std::string::npos);
    kordo_.reset();
}

TEST_F(DiscoveryProcessTest, AControllerTheProjectNamesByHostIsAlreadyConfigured) {
    if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
    kordo::test::LogixSimulator logix(0, 0, {"--host", "127.0.0.1", "--udp"});
    ASSERT_TRUE(logix.ready());
    // The entry gives the controller's address only in "host", which the
    // device connection manager reads after "gateway".
    const json devices = json::array({{{"name", "press"}, {"driver", "ab-eip"}, {"host", logix.gateway()},
                                       {"pollRateMs", 500}, {"reconnectDelayMs", 500}}});
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(kordo_test::loopbackProject({{"deviceConnections", devices}})));
    const json body{{"protocols", {"ab-eip"}}, {"broadcast", "127.0.0.1"}, {"ports", {{"ab-eip", logix.port()}}}};
    const auto reply = discover(body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto result = json::parse(reply.body);
    ASSERT_EQ(result["devices"].size(), 1u) << result.dump();
    EXPECT_EQ(result["devices"][0]["address"], "127.0.0.1");
    EXPECT_EQ(result["devices"][0]["alreadyConfigured"], true) << result.dump();
    ASSERT_NO_FATAL_FAILURE(stopGateway());
}

}  // namespace
