// The bootstrap in this process: a whole start-up over a loopback listener,
// the teardown that runs once, and a refused start-up that leaves nothing running.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/server/StartupGate.h"
#include "app/bootstrap/KordoBootstrap.h"
#include "support/ProcessSupport.h"
#include "support/LogCapture.h"

namespace arvane::app {
namespace {

namespace fs = std::filesystem;

// A loopback peer that takes connections into its backlog and never answers;
// returns the socket and sets the port.
int silentPeer(std::uint16_t& port) {
    // The close-on-exec flag keeps this descriptor out of any child process, which could otherwise
    // hold the port open after the test closes it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The zeroed port in addr asks the kernel for a free one, and getsockname then overwrites addr
    // with the port actually bound. The chain stops at the first call that fails, so each call
    // relies on the ones before it having succeeded.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // Port 0 is the failure signal, which callers assert on before using the peer. The
        // returned descriptor may be -1 or an open socket here.
        port = 0;
        return fd;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// The tag definitions refer to this device by its name, plc, so the two must stay the same.
nlohmann::json modbusDevice(std::uint16_t port) {
    return {{"name", "plc"},
            {"driver", "modbus-tcp"},
            {"pollRateMs", 100},
            {"endpoint", "modbus-tcp://127.0.0.1:" + std::to_string(port)}};
}

class KordoBootstrapTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name together keep test runs that share the temporary
        // directory apart.
        dir_ = fs::temp_directory_path() / ("kordo-boot-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A directory left by an earlier process with the same id would bring its old databases
        // into this start-up, so it is emptied first.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    RuntimePaths pathsWith(const nlohmann::json& project) const {
        // The stream is a temporary, closed at the end of this statement, so the whole document is
        // on disk before the paths are handed to a bootstrap.
        std::ofstream(dir_ / "arvane_project.json") << project.dump();
        return buildRuntimePaths(dir_, dir_ / "arvane_project.json", dir_ / "logs" / "arvane_kordo.log");
    }
    static nlohmann::json loopback() {
        // Port 0 lets the kernel choose the listener's port, so tests must ask boundPlainPort()
        // for it after run().
        return {{"schemaVersion", 5}, {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}}};
    }

    fs::path dir_;
};

TEST_F(KordoBootstrapTest, StartsEveryStepAndTearsDownOnce) {
    KordoBootstrap bootstrap(CommandLineOptions{}, pathsWith(loopback()));
    // run() gives back an error text on refusal and nothing on success, hence the inverted check.
    ASSERT_FALSE(bootstrap.run());
    EXPECT_TRUE(bootstrap.running());
    const std::uint16_t port = bootstrap.boundPlainPort();
    ASSERT_NE(port, 0);
    // With tlsDisable set there is no TLS listener, which shows as port 0.
    EXPECT_EQ(bootstrap.boundTlsPort(), 0);
    const auto ready = kordo::testsupport::httpRequest(port, "GET", "/health/ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200);
    EXPECT_TRUE(fs::exists(dir_ / "arvane_system.db"));
    EXPECT_TRUE(fs::exists(dir_ / "arvane_audit.db"));

    bootstrap.shutdown();
    EXPECT_FALSE(kordo::testsupport::httpRequest(port, "GET", "/health"));  // the web server is gone
    bootstrap.shutdown();
}

TEST_F(KordoBootstrapTest, ARefusedStartUpReturnsTheStepTextAndStopsWhatStarted) {
    nlohmann::json project = loopback();
    project["tagGroups"] = nlohmann::json::array({{{"name", "slow"}, {"mode", "sometimes"}}});
    std::uint16_t port = 0;
    {
        // The inner scope destroys the bootstrap before the port is probed below, so the probe
        // sees what is left after a refused start-up and its destruction.
        KordoBootstrap bootstrap(CommandLineOptions{}, pathsWith(project));
        const auto failure = bootstrap.run();
        ASSERT_TRUE(failure);
        // rfind with position 0 matches only at the start, so the text must begin with this
        // sentence while details may follow it.
        EXPECT_EQ(failure->rfind("Tag group configuration is invalid — refusing to start.", 0), 0u) << *failure;
        EXPECT_FALSE(bootstrap.running());
        port = bootstrap.boundPlainPort();
    }
    // A real port proves the listener was already bound when the tag groups were refused. Without
    // that, the missing reply below would prove nothing.
    ASSERT_NE(port, 0);
    EXPECT_FALSE(kordo::testsupport::httpRequest(port, "GET", "/health"));
}

TEST_F(KordoBootstrapTest, ShutdownDrivesDeclaredSafeStatesBeforeTheDevicesStop) {
    std::uint16_t peerPort = 0;
    const int peer = silentPeer(peerPort);
    ASSERT_NE(peerPort, 0);
    nlohmann::json project = loopback();
    project["deviceConnections"] = nlohmann::json::array({modbusDevice(peerPort)});
    project["providers"] = nlohmann::json::array(
        {{{"name", "DEFAULT"},
          {"tags", nlohmann::json::array({{{"path", "Valve"}, {"type", "memory"}, {"dataType", "int"},
                                           {"initialValue", 1}, {"safeState", 0}}})}}});
    // The capture is set up ahead of the bootstrap so that lines from start-up are counted too.
    kordo::testsupport::LogCapture log;
    KordoBootstrap bootstrap(CommandLineOptions{}, pathsWith(project));
    ASSERT_FALSE(bootstrap.run());
    // A zero count here means the single line found later comes from the shutdown and not from
    // start-up.
    EXPECT_EQ(log.count("declared safe-state"), 0u);
    bootstrap.shutdown();
    EXPECT_EQ(log.count("[TagManager] Driving 1 output tag(s) to declared safe-state"), 1u);
    const auto lines = log.lines();
    const auto at = [&](const std::string& needle) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.find(needle) != std::string::npos; });
    };
    // The safe states go out while the device connections still run.
    const auto deviceStop = at("[DeviceConnectionManager] Disconnecting 1 device(s) for shutdown.");
    // A missing line would leave deviceStop at the end, and any line found would then compare as
    // earlier. This check keeps the order test below meaningful.
    ASSERT_NE(deviceStop, lines.end());
    EXPECT_LT(at("declared safe-state"), deviceStop);
    bootstrap.shutdown();
    // The count stays at one after the second shutdown, so the outputs are not driven twice.
    EXPECT_EQ(log.count("declared safe-state"), 1u);
    ::close(peer);
}

TEST_F(KordoBootstrapTest, TheFirstScanWaitsForDevicesThatHaveNotAnsweredYet) {
    // The device's first reading stays outstanding for its timeout.
    std::uint16_t peerPort = 0;
    const int peer = silentPeer(peerPort);
    ASSERT_NE(peerPort, 0);
    nlohmann::json project = loopback();
    project["deviceConnections"] = nlohmann::json::array({modbusDevice(peerPort)});
    project["providers"] = nlohmann::json::array(
        {{{"name", "DEFAULT"},
          {"tags", nlohmann::json::array(
                       {{{"path", "Level"}, {"type", "device"}, {"device", "plc"}, {"address", "HR5"},
                         {"dataType", "int"}}})}}});
    {
        KordoBootstrap bootstrap(CommandLineOptions{}, pathsWith(project));
        ASSERT_FALSE(bootstrap.run());
        const auto scan = bootstrap.startupGate().firstScan().snapshot();
        // Start-up succeeds although the peer has sent nothing: run() does not wait for the first
        // scan, and the one device is still reported as pending.
        EXPECT_FALSE(scan.complete);
        EXPECT_EQ(scan.devicesPending, 1u);
        // Nothing is asked of the devices once they are stopped.
        bootstrap.shutdown();
        EXPECT_TRUE(bootstrap.startupGate().firstScan().snapshot().complete);
    }
    ::close(peer);
}

}  // namespace
}  // namespace arvane::app
