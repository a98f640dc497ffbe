// The real kordo binary with a Modbus device that takes every connection and
// never answers: tag writes to it are made on the device's own thread, so the
// web threads stay free for everyone else, and each refused write is recorded
// as a failure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/PortReservation.h"
#include "support/ProcessSupport.h"
#include "support/WaitFor.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kordo::testsupport::boundPort;
using kordo::testsupport::ChildProcess;
using kordo::testsupport::commandOutput;
using kordo::testsupport::httpRequest;

using kordo::testsupport::kKordo;
using kordo::testsupport::kJwtSecret;

// Accepts every connection and keeps it open without ever answering.
class MutePeer {
public:
    // Binds to port 0 on loopback and reads the chosen port back with getsockname. If a step
    // fails, the constructor returns early with port_ still 0 and no thread started, so a test
    // must check port() before using the peer.
    MutePeer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        // The accept loop waits at most 100 ms in poll before it looks at stop_ again. A plain
        // blocking accept would leave the destructor's join waiting for a connection that may not
        // come.
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{listener_, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                // The descriptor is kept rather than closed, because closing it would tell the
                // device driver that the connection had ended instead of leaving it without an
                // answer.
                if (fd >= 0) clients_.push_back(fd);
                ++accepted_;
            }
        });
    }
    ~MutePeer() {
        // The order matters: the thread is told to stop and joined before any descriptor is
        // closed, so the loop cannot poll a closed listener or add to clients_ while it is being
        // walked. joinable() is false when the constructor gave up early.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (const int fd : clients_) ::close(fd);
        if (listener_ >= 0) ::close(listener_);
    }
    // The object owns raw descriptors and its thread holds this, so a copy would close the same
    // descriptors a second time.
    MutePeer(const MutePeer&) = delete;
    MutePeer& operator=(const MutePeer&) = delete;
    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_; }

private:
    // -1 means no socket was opened, and the destructor then has nothing to close.
    int listener_ = -1;
    std::uint16_t port_ = 0;
    // Written by the thread that destroys the peer and read by the accept thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    // Has no lock: the accept thread alone fills it, and the destructor reads it after joining
    // that thread.
    std::vector<int> clients_;
    std::thread thread_;
};

// Gives both tests a data folder and a token signed with the secret that is also passed to kordo
// in ARVANE_JWT_SECRET.
class DeviceWriteProcessTest : public kordo::testsupport::DataDirTest {
protected:
    DeviceWriteProcessTest() : DataDirTest("kordo-devwrite") {}
    std::string adminBearer() const { return kordo::testsupport::adminBearer(data(), kJwtSecret); }
};

// Eight writes go out at once to a device that does not answer. The test then checks in turn that
// other requests are still served quickly, that the writers themselves get their replies early,
// and that the lost write shows up later in the log and in the tag's quality.
TEST_F(DeviceWriteProcessTest, WritesToASilentDeviceLeaveTheWebThreadsFree) {
    MutePeer peer;
    ASSERT_NE(peer.port(), 0);
    const nlohmann::json project = {
        {"schemaVersion", 5},
        {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}},
        {"deviceConnections",
         {{{"name", "plc"},
           {"driver", "modbus-tcp"},
           {"pollRateMs", 200},
           {"reconnectDelayMs", 200},
           {"endpoint", "modbus-tcp://127.0.0.1:" + std::to_string(peer.port())}}}},
        {"providers",
         {{{"name", "DEFAULT"},
           {"tags", {{{"path", "Level"}, {"type", "device"}, {"device", "plc"}, {"address", "HR5"},
                      {"dataType", "int"}}}}}}}};
    std::ofstream(data() / "arvane_project.json") << project.dump();
    const std::string bearer = adminBearer();
    ASSERT_FALSE(bearer.empty());

    ChildProcess kordo(dir_, {kKordo, "--data-dir", data().string()}, {{"ARVANE_JWT_SECRET", kJwtSecret}}, "kordo");
    ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
    // The project asks for port 0, so the real port is known only from the startup output, which
    // has to be complete first.
    const std::uint16_t port = boundPort(kordo.output());
    ASSERT_NE(port, 0) << kordo.output();
    // The device takes the connection, so writes are queued for it rather
    // than refused as "not connected".
    ASSERT_TRUE(kordo.waitForOutput("[PolledDeviceConnection] Device 'plc': connected.")) << kordo.output();

    const auto headers = std::map<std::string, std::string>{{"Authorization", bearer},
                                                            {"Content-Type", "application/json"}};
    std::vector<std::thread> writers;
    // Both vectors get their full size before the threads start. Each writer touches its own
    // index, so nothing is reallocated and no lock is needed.
    std::vector<int> statuses(8, 0);
    std::vector<std::chrono::milliseconds> took(8);
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop changes i while the threads run; the
        // rest is shared by reference and outlives them through the join below.
        writers.emplace_back([&, i] {
            const auto begin = std::chrono::steady_clock::now();
            const auto reply = httpRequest(port, "POST", "/api/tags/[DEFAULT]Level", headers,
                                           nlohmann::json{{"value", 100 + i}}.dump());
            took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
            // -1 marks a request without a reply, which keeps it apart from the initial 0 of a
            // writer that has not finished.
            statuses[i] = reply ? reply->status : -1;
        });
    }
    // While the device sits on them (2 s per write), the server answers.
    std::this_thread::sleep_for(100ms);
    // Both requests of a round together must stay under 1000 ms. A round that had to wait behind
    // even one 2 s device write would miss that bound.
    for (int round = 0; round < 3; ++round) {
        const auto begin = std::chrono::steady_clock::now();
        const auto health = httpRequest(port, "GET", "/health");
        const auto tag = httpRequest(port, "GET", "/api/tags/[DEFAULT]Level", {{"Authorization", bearer}});
        const auto elapsed = std::chrono::steady_clock::now() - begin;
        ASSERT_TRUE(health && tag);
        EXPECT_EQ(health->status, 200);
        EXPECT_EQ(tag->status, 200) << tag->body;
        EXPECT_LT(elapsed, 1000ms) << "round " << round;
    }
    for (auto& t : writers) t.join();
    // The 200 here means that the write was taken over for the device, not that the device
    // confirmed it. The failure is seen further down, in the log.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(statuses[i], 200) << i;
        EXPECT_LT(took[i], 1500ms) << i;  // well before the device's 2 s time-out
    }
    // Eight writes of 2 s each, one after another, would take 16 s, so finishing within 5 s shows
    // that the callers did not wait for the device.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    // Each write the device never confirmed is recorded as a failure.
    EXPECT_TRUE(kordo.waitForOutput(
        "[PolledDeviceConnection] Device 'plc': write to address 'HR5' (tag '[DEFAULT]Level') failed.", 60s))
        << kordo.output();
    // Read after the failure has been logged, so the tag must have lost its good quality by now.
    // The default of "Good" makes a reply without a quality fail the check as well.
    const auto tag = httpRequest(port, "GET", "/api/tags/[DEFAULT]Level", {{"Authorization", bearer}});
    ASSERT_TRUE(tag);
    EXPECT_NE(nlohmann::json::parse(tag->body).value("quality", std::string("Good")), "Good") << tag->body;

    // The peer still holds its connection open here, so the clean exit is checked with a silent
    // device attached.
    kordo.signal(SIGINT);
    EXPECT_EQ(kordo.wait(std::chrono::seconds(120)), 0) << kordo.output();
}

// What a driver can refuse without the device (a value the address's type
// cannot hold, a read-only area, a device that is not connected) is answered
// with the reason and recorded as a failure; the tag keeps what it held.
TEST_F(DeviceWriteProcessTest, WritesRefusedBeforeSendingAnswerAnErrorAndAuditAFailure) {
    MutePeer peer;
    ASSERT_NE(peer.port(), 0);
    // Reserved and never bound: nothing answers on it.
    const int closedPort = kordo::testsupport::reserveTcpPort();
    // Two connections that differ in name and port alone, so the different outcomes below come
    // from what listens on the port.
    auto device = [](const std::string& name, int port) {
        return nlohmann::json{{"name", name},
                              {"driver", "modbus-tcp"},
                              {"pollRateMs", 200},
                              {"reconnectDelayMs", 200},
                              {"endpoint", "modbus-tcp://127.0.0.1:" + std::to_string(port)}};
    };
    auto tag = [](const std::string& path, const std::string& device, const std::string& address) {
        return nlohmann::json{{"path", path}, {"type", "device"}, {"device", device}, {"address", address},
                              {"dataType", "int"}};
    };
    // "plc" reaches the mute peer and counts as connected, while "gone" points at the port nobody
    // listens on. Two tags on "plc" can therefore be refused for their address, and one on "gone"
    // for its connection.
    const nlohmann::json project = {
        {"schemaVersion", 5},
        {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}},
        {"deviceConnections", {device("plc", peer.port()), device("gone", closedPort)}},
        {"providers",
         {{{"name", "DEFAULT"},
           {"tags",
            {tag("Small", "plc", "HR1:uint16"), tag("Input", "plc", "IR3"), tag("Far", "gone", "HR1")}}}}}};
    std::ofstream(data() / "arvane_project.json") << project.dump();
    const std::string bearer = adminBearer();
    ASSERT_FALSE(bearer.empty());

    ChildProcess kordo(dir_, {kKordo, "--data-dir", data().string()}, {{"ARVANE_JWT_SECRET", kJwtSecret}}, "kordo");
    ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
    const std::uint16_t port = boundPort(kordo.output());
    ASSERT_NE(port, 0) << kordo.output();
    // Both connection states must be settled before the cases run. Otherwise a write to "plc"
    // could be refused as not connected instead of for its range or its read-only area.
    ASSERT_TRUE(kordo.waitForOutput("[PolledDeviceConnection] Device 'plc': connected.")) << kordo.output();
    ASSERT_TRUE(kordo.waitForOutput("[PolledDeviceConnection] Device 'gone': connect attempt failed")) << kordo.output();

    const auto headers = std::map<std::string, std::string>{{"Authorization", bearer},
                                                            {"Content-Type", "application/json"}};
    // Returns the whole reply object instead of the bare value, because the checks below compare
    // both value and quality.
    auto valueOf = [&](const std::string& path) {
        const auto reply = httpRequest(port, "GET", "/api/tags/[DEFAULT]" + path, {{"Authorization", bearer}});
        return reply && reply->status == 200 ? nlohmann::json::parse(reply->body) : nlohmann::json();
    };
    // Neither device has given a value: every tag settles Bad first.
    for (const char* path : {"Small", "Input", "Far"})
        ASSERT_TRUE(kordo::testsupport::waitFor([&] { return valueOf(path).value("quality", std::string()) == "Bad"; }, 30s))
            << path << " " << valueOf(path).dump();
    // One row per refusal: the tag, the number to write, and the status, code and part of the
    // message expected back. 70000 is above 65535, the largest uint16; the other two rows send 5,
    // which would fit, so the value is not what gets them refused.
    struct Case {
        std::string path;
        int value;
        int status;
        std::string code;
        std::string reason;
    } cases[] = {
        {"Small", 70000, 400, "E_RANGE", "the value does not fit the type of 'HR1:uint16'"},
        {"Input", 5, 403, "E_READONLY", "'IR3' is an input register, which is read-only"},
        {"Far", 5, 503, "E_DEVICE_UNAVAILABLE", "the device is not connected"},
    };
    for (const auto& c : cases) {
        // Taken right before the write, so the comparison afterwards shows the effect of this one
        // request.
        const auto before = valueOf(c.path);
        const auto reply = httpRequest(port, "POST", "/api/tags/[DEFAULT]" + c.path, headers,
                                       nlohmann::json{{"value", c.value}}.dump());
        ASSERT_TRUE(reply) << c.path;
        EXPECT_EQ(reply->status, c.status) << c.path << " " << reply->body;
        const auto body = nlohmann::json::parse(reply->body, nullptr, false);
        EXPECT_EQ(body.value("code", std::string()), c.code) << reply->body;
        // The message is searched for the reason, not compared whole, so text around it may
        // change.
        EXPECT_NE(body.value("message", std::string()).find(c.reason), std::string::npos) << reply->body;
        // The tag still holds what it held, with the quality it had.
        const auto after = valueOf(c.path);
        // A tag that has no value yields null on both sides, so a refused value that had been
        // stored would show up as a difference.
        EXPECT_EQ(after.value("value", nlohmann::json()), before.value("value", nlohmann::json())) << c.path;
        EXPECT_EQ(after.value("quality", std::string()), before.value("quality", std::string())) << c.path;
        // Reads the audit database directly while kordo is running. The query is narrowed to this
        // tag's writes, so rows from the other cases do not appear.
        const std::string rows = commandOutput(
            "sqlite3 '" + (data() / "arvane_audit.db").string() +
            "' \"SELECT result FROM audit_events WHERE action = 'TAG_WRITE' AND target = '[DEFAULT]" + c.path + "';\"");
        // The exact match also checks the count: a second row for the same tag would give
        // "failure\nfailure\n".
        EXPECT_EQ(rows, "failure\n") << c.path;
    }
    kordo.signal(SIGINT);
    EXPECT_EQ(kordo.wait(std::chrono::seconds(120)), 0) << kordo.output();
}

}  // namespace
