// The real kordo binary against a Modbus device that answers every request
// correctly but one byte every 0.8 s. Each exchange, a poll read or a REST
// write, must end at its one transaction deadline however the reply is cut,
// while the process lives on and /health and device browse answer at once
// throughout.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kordo::testsupport::ChildProcess;
using kordo::testsupport::httpRequest;

using kordo::testsupport::kKordo;
const std::string kPeer = KORDO_SOURCE_DIR "/tests/peers/modbus_server.py";
using kordo::testsupport::kJwtSecret;
// The poll loop's and the device write's time-out for one exchange.
constexpr double kTransactionSeconds = 2.0;

// The peer's "hangup <fc> <seconds>" and "sent <fc> <seconds>" lines.
struct Exchange {
    std::string end;
    int functionCode = 0;
    double seconds = 0;
};

std::vector<Exchange> exchangesIn(const fs::path& log) {
    std::vector<Exchange> out;
    std::istringstream lines(kordo::testsupport::readFile(log));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        Exchange e;
        words >> e.end;
        if (e.end != "hangup" && e.end != "sent") continue;
        words >> e.functionCode >> e.seconds;
        out.push_back(e);
    }
    return out;
}

int countOf(const std::vector<Exchange>& exchanges, int functionCode) {
    return static_cast<int>(std::count_if(exchanges.begin(), exchanges.end(),
                                          [&](const Exchange& e) { return e.functionCode == functionCode; }));
}

class ModbusTrickleProcessTest : public kordo::testsupport::DataDirTest {
protected:
    ModbusTrickleProcessTest() : DataDirTest("kordo-trickle") {}
    std::string adminBearer() const { return kordo::testsupport::adminBearer(data(), kJwtSecret); }
};

TEST_F(ModbusTrickleProcessTest, ATricklingDeviceCannotStretchAnExchangePastItsDeadline) {
    std::ofstream(dir_ / "layout.json") << R"([{"area": "hr", "offset": 5, "type": "int16", "value": 42}])";
    const fs::path peerLog = dir_ / "requests.log";
    ChildProcess peer(dir_,
                      {"/usr/bin/python3", kPeer, "--tcp", "0", "--layout", (dir_ / "layout.json").string(), "--log",
                       peerLog.string(), "--trickle", "0.8"},
                      {}, "peer");
    ASSERT_TRUE(peer.waitForOutput("READY", 30s)) << peer.output();
    const std::uint16_t devicePort = kordo::testsupport::boundPort(peer.output(), "READY");
    ASSERT_NE(devicePort, 0);

    const nlohmann::json project = {
        {"schemaVersion", 5},
        {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}},
        {"deviceConnections",
         {{{"name", "plc"},
           {"driver", "modbus-tcp"},
           {"pollRateMs", 200},
           {"reconnectDelayMs", 200},
           {"timeoutMs", 1000},
           {"endpoint", "modbus-tcp://127.0.0.1:" + std::to_string(devicePort)}}}},
        {"providers",
         {{{"name", "DEFAULT"},
           {"tags", {{{"path", "Level"}, {"type", "device"}, {"device", "plc"}, {"address", "HR5"},
                      {"dataType", "int"}}}}}}}};
    std::ofstream(data() / "arvane_project.json") << project.dump();
    const std::string bearer = adminBearer();
    ASSERT_FALSE(bearer.empty());

    ChildProcess kordo(dir_, {kKordo, "--data-dir", data().string()}, {{"ARVANE_JWT_SECRET", kJwtSecret}}, "kordo");
    ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
    const std::uint16_t port = kordo::testsupport::boundPort(kordo.output());
    ASSERT_NE(port, 0) << kordo.output();

    // /health is asked every 100 ms for the whole test.
    std::atomic<bool> watching{true};
    std::atomic<int> healthAsked{0};
    std::atomic<int> healthFailed{0};
    std::atomic<long long> slowestHealthMs{0};
    std::thread watcher([&] {
        while (watching) {
            const auto begin = std::chrono::steady_clock::now();
            const auto reply = httpRequest(port, "GET", "/health");
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
            ++healthAsked;
            if (!reply || reply->status != 200) ++healthFailed;
            if (ms > slowestHealthMs) slowestHealthMs = ms;
            std::this_thread::sleep_for(100ms);
        }
    });
    struct StopWatching {
        std::atomic<bool>& flag;
        std::thread& thread;
        ~StopWatching() {
            flag = false;
            if (thread.joinable()) thread.join();
        }
    } stopWatching{watching, watcher};

    // Poll reads give up at their deadline; the gateway reconnects and tries again.
    const auto readsCut = [&] { return countOf(exchangesIn(peerLog), 3) >= 2; };
    for (auto until = std::chrono::steady_clock::now() + 30s; !readsCut() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(readsCut()) << kordo::testsupport::readFile(peerLog) << kordo.output();

    // A browse of the device, while its poll thread sits in a trickled read,
    // answers at once with what is bound to it (409 only in the moment the
    // gateway reconnects).
    int browsed = 0;
    for (int round = 0; round < 5; ++round) {
        const auto asked = std::chrono::steady_clock::now();
        const auto reply = httpRequest(port, "GET", "/api/devices/plc/browse", {{"Authorization", bearer}});
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms) << "round " << round;
        ASSERT_TRUE(reply);
        if (reply->status == 409) continue;
        ASSERT_EQ(reply->status, 200) << reply->body;
        const auto nodes = nlohmann::json::parse(reply->body).at("nodes");
        ASSERT_EQ(nodes.size(), 1u) << reply->body;
        EXPECT_EQ(nodes[0].value("path", std::string()), "HR5");
        ++browsed;
    }
    EXPECT_GT(browsed, 0);

    // The REST write is answered at once; the device write behind it ends at
    // its own deadline and is recorded as failed.
    const auto begin = std::chrono::steady_clock::now();
    const auto write = httpRequest(port, "POST", "/api/tags/[DEFAULT]Level",
                                   {{"Authorization", bearer}, {"Content-Type", "application/json"}},
                                   nlohmann::json{{"value", 7}}.dump());
    const auto writeTook = std::chrono::steady_clock::now() - begin;
    ASSERT_TRUE(write);
    EXPECT_EQ(write->status, 200) << write->body;
    EXPECT_LT(writeTook, 1s);
    EXPECT_TRUE(kordo.waitForOutput(
        "[PolledDeviceConnection] Device 'plc': write to address 'HR5' (tag '[DEFAULT]Level') failed.", 30s))
        << kordo.output();
    const auto writeCut = [&] { return countOf(exchangesIn(peerLog), 6) >= 1; };
    for (auto until = std::chrono::steady_clock::now() + 10s; !writeCut() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(writeCut()) << kordo::testsupport::readFile(peerLog);

    // Every exchange was cut at one deadline; none sat through the whole
    // trickled reply (11 or 12 bytes, about 9 s).
    for (const auto& e : exchangesIn(peerLog)) {
        EXPECT_EQ(e.end, "hangup") << "fc " << e.functionCode << " after " << e.seconds << " s";
        EXPECT_LT(e.seconds, kTransactionSeconds + 0.7) << "fc " << e.functionCode;
    }

    watching = false;
    watcher.join();
    EXPECT_GT(healthAsked.load(), 20);
    EXPECT_EQ(healthFailed.load(), 0);
    EXPECT_LT(slowestHealthMs.load(), 500);
    EXPECT_TRUE(kordo.running());
    kordo.signal(SIGINT);
    EXPECT_EQ(kordo.wait(std::chrono::seconds(120)), 0) << kordo.output();
}

}  // namespace
