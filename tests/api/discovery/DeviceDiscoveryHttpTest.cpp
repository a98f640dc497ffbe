// Device discovery over HTTP against real peers on loopback. The searches'
// interface lister is left out so that nothing but loopback is ever sent to.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "api/tags/TagApiFixture.h"
#include "drivers/TestPeers.h"
#include "drivers/discovery/DiscoverySearches.h"
#include "drivers/discovery/DiscoveryTransports.h"

namespace arvane::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace dd = drivers::discovery;

// The UDP transport is given the address of the pool's stop flag, which is how stop() can end a
// listen early. The pool must therefore outlive these transports.
dd::DiscoveryTransports loopbackTransports(const dd::DiscoverySearches& searches) {
    return dd::DiscoveryTransports{dd::udpBroadcastTransport(&searches.stopFlag()), nullptr, dd::tcpModbusConnector()};
}

// One Modbus peer process serves the whole suite, because starting it is slow compared with a
// scan. The search pool is new for each test, since a stopped pool takes no further searches. Each
// test builds its own server and passes it the pool through withSearches().
class DeviceDiscoveryHttp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        modbus_ = std::make_unique<kordo::test::ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", kordo::test::peersDir() + "/modbus_ident_server.py", "--host",
                                     "127.0.0.2", "--port", "0", "--vendor", "Acme Controls"});
        const auto line = modbus_->waitForLine("READY", 30s);
        // The number starts after "READY ", six characters in: "READY 40123" gives 40123. No line
        // within the wait gives 0, which SetUp() turns into a failure.
        modbusPort_ = line.empty() ? 0 : std::stoi(line.substr(6));
    }
    static void TearDownTestSuite() { modbus_.reset(); }
    void SetUp() override {
        // A failed ASSERT in SetUp() skips the test body, so a missing peer shows up as this one
        // clear failure and not as odd scan results.
        ASSERT_NE(modbusPort_, 0);
        searches_.setTransports(loopbackTransports(searches_));
    }
    // The test's server is a local of the test body and is already gone here, so the pool outlives
    // every request that used it. A test may have stopped the pool itself before this second call.
    void TearDown() override { searches_.stop(20000); }

    // The server with this test's search pool wired in.
    TagApiServer::Extension withSearches() { return withPool(&searches_); }
    // The server with the discovery routes over `pool`; none: no searches can run.
    static TagApiServer::Extension withPool(drivers::discovery::DiscoverySearches* pool) {
        return [pool](TagApiServer&, TestParts& parts, api::ControllerProviders& providers) {
            // The inner callback may run after the outer one has returned, so it takes its own
            // copies of the pool pointer and the parts. A reference to `parts` might by then point
            // to nothing.
            providers.add(api::kDeviceDiscoveryControllerRow, [pool, parts](const api::ControllerConfig& config) {
                return std::make_unique<api::DeviceDiscoveryController>(
                    api::DeviceDiscoveryController::Deps{.audit = *parts.audit,
                                                         .devices = nullptr,
                                                         .config = *parts.config,
                                                         .searches = pool,
                                                         .configPath = config.configPath});
            });
        };
    }

    // The configured device has the peer's own address and port, so a scan finds something that
    // the project already knows.
    json project(bool withDevice) const {
        json p{{"providers", json::array({json{{"name", "DEFAULT"}, {"tags", json::array()}}})}};
        if (withDevice)
            p["deviceConnections"] =
                json::array({json{{"name", "Known"},
                                  {"driver", "modbus-tcp"},
                                  {"endpoint", "modbus-tcp://127.0.0.2:" + std::to_string(modbusPort_)}}});
        return p;
    }
    json scanBody() const {
        return json{{"protocols", {"modbus-tcp"}}, {"cidr", "127.0.0.0/29"}, {"ports", {{"modbus-tcp", modbusPort_}}}};
    }
    static std::filesystem::path stateFile(TagApiServer& gw) {
        // Beside the project file, in the server's folder.
        return gw.auditPath().parent_path() / "device_discovery_state.json";
    }

    // Static, because the suite-level setup runs without a fixture object and the process is
    // shared by all the tests.
    static inline std::unique_ptr<kordo::test::ChildProcess> modbus_;
    static inline int modbusPort_ = 0;
    dd::DiscoverySearches searches_;
};

TEST_F(DeviceDiscoveryHttp, ScanAnswersWithMarkedCandidatesAndRecordsIt) {
    TagApiServer gw(project(true), withSearches());
    EXPECT_EQ(bodyOf(gw.call("GET", "/api/config/device-discovery/state", "Admin")),
              (json{{"firstRunPending", false}}));
    // Devices in the project settle the first run by themselves.
    const auto state = json::parse(std::ifstream(stateFile(gw)));
    // The GET above wrote this file itself: no user was involved, hence "system".
    EXPECT_EQ(state["how"], "hasDevices");
    EXPECT_EQ(state["by"], "system");

    const auto reply = gw.call("POST", "/api/config/device-discovery", "Admin", scanBody());
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.headers.at("cache-control"), "no-store");
    const auto result = bodyOf(reply);
    ASSERT_EQ(result["devices"].size(), 1u) << result.dump();
    const auto& device = result["devices"][0];
    // Built from the vendor name that the peer was started with, its space replaced by an
    // underscore.
    EXPECT_EQ(device["suggestedName"], "Acme_Controls_2");
    // The project calls this device "Known", so the match does not rest on the suggested name.
    EXPECT_EQ(device["alreadyConfigured"], true);
    EXPECT_EQ(device["protocol"], "modbus-tcp");
    EXPECT_EQ(result["hostsScanned"], 6);
    EXPECT_EQ(result["truncated"], false);
    EXPECT_EQ(result["failures"], json::array());
    // Searches for a part of the row, so columns after the result do not matter. results=1 agrees
    // with the single device in the reply.
    EXPECT_NE(gw.auditRows("action = 'DEVICE_DISCOVERY'")
                  .find("DEVICE_DISCOVERY|user-Admin|protocols=modbus-tcp cidr=127.0.0.0/29 results=1|success"),
              std::string::npos);
    // The scan replaced the earlier record: "hasDevices" by "system" has become "scan" by the user
    // who ran it.
    const auto after = json::parse(std::ifstream(stateFile(gw)));
    EXPECT_EQ(after["how"], "scan");
    EXPECT_EQ(after["by"], "user-Admin");
    EXPECT_EQ(after["firstRunHandled"], true);
}

TEST_F(DeviceDiscoveryHttp, RefusalsAndTheFirstRunOffer) {
    TagApiServer gw(project(false), withSearches());
    for (const char* path : {"/api/config/device-discovery", "/api/config/device-discovery/state"})
        EXPECT_EQ(gw.call("OPTIONS", path).status, 200) << path;
    // The body is the one that succeeds for an Admin, so the role alone causes the refusal.
    EXPECT_EQ(gw.call("POST", "/api/config/device-discovery", "Viewer", scanBody()).status, 403);
    struct Case {
        json body;
        std::string error;
    };
    // The last range is outside loopback and must be refused before any probing. A /16 holds
    // 65,534 hosts, far over the limit of 254.
    const Case cases[] = {
        {json::array(), "Body must be a JSON object"},
        {nullptr, "Body must be a JSON object"},
        {json{{"protocols", {"modbus-tcp"}}, {"cidr", "10.0.0.0/16"}},
         "A Modbus scan covers at most a /24 (254 addresses). Use /24 to /32, for example 192.168.1.0/24."},
    };
    for (const auto& c : cases) {
        const auto r = gw.call("POST", "/api/config/device-discovery", "Admin", c.body);
        EXPECT_EQ(r.status, 400) << c.body.dump();
        EXPECT_EQ(bodyOf(r)["error"], c.error);
    }

    EXPECT_EQ(bodyOf(gw.call("GET", "/api/config/device-discovery/state", "Admin")), (json{{"firstRunPending", true}}));
    // With no devices in the project, asking for the state settles nothing and leaves no file, so
    // the offer stays open.
    EXPECT_FALSE(std::filesystem::exists(stateFile(gw)));
    // Only the boolean true counts: false, the string "true" and a missing member are all turned
    // down.
    for (const json& refused : {json{{"dismissed", false}}, json{{"dismissed", "true"}}, json::object()}) {
        const auto r = gw.call("PUT", "/api/config/device-discovery/state", "Admin", refused);
        EXPECT_EQ(r.status, 400) << refused.dump();
        EXPECT_EQ(bodyOf(r)["error"], "Body must be {\"dismissed\": true}");
    }
    // The extra member shows that unknown fields are ignored here, not refused.
    const auto dismissed =
        gw.call("PUT", "/api/config/device-discovery/state", "Admin", json{{"dismissed", true}, {"note", "x"}});
    EXPECT_EQ(dismissed.status, 200);
    EXPECT_EQ(bodyOf(dismissed), (json{{"firstRunPending", false}}));
    EXPECT_EQ(json::parse(std::ifstream(stateFile(gw)))["how"], "dismissed");
    // A state file that does not say "handled" with a boolean counts as no file.
    std::ofstream(stateFile(gw)) << R"({"firstRunHandled":"yes"})";
    EXPECT_EQ(bodyOf(gw.call("GET", "/api/config/device-discovery/state", "Admin")), (json{{"firstRunPending", true}}));
}

// Two searches listening for 5 s hold both places: a third is refused, and a
// shutdown cuts both listens short and joins their threads.
TEST_F(DeviceDiscoveryHttp, ThirdSearchRefusedAndShutdownCutsTheListens) {
    TagApiServer gw(project(false), withSearches());
    std::mutex m;
    std::condition_variable cv;
    int listening = 0;
    auto real = dd::udpBroadcastTransport(&searches_.stopFlag());
    // Wraps the real transport to count the listens as they begin. `real` is captured by copy,
    // while the counter and its lock are locals of this test.
    searches_.setTransports(dd::DiscoveryTransports{
        [&, real](const std::vector<std::string>& targets, std::uint16_t port, const std::vector<std::uint8_t>& payload,
                  std::chrono::milliseconds listen, std::uint16_t extra) {
            {
                // The lock is released before the real listen starts. Held for the full 5 s, it
                // would keep the second search from being counted.
                std::lock_guard lock(m);
                ++listening;
            }
            cv.notify_all();
            return real(targets, port, payload, listen, extra);
        },
        nullptr, dd::tcpModbusConnector()});
    const std::uint16_t silentPort = 9;  // nothing answers on loopback's discard port
    const json listen5s{{"protocols", {"bacnet-ip"}},
                        {"broadcast", "127.0.0.1"},
                        {"timeoutMs", 5000},
                        {"ports", {{"bacnet-ip", silentPort}}}};
    // The futures are declared after the server and the counter. A future from std::async waits in
    // its destructor, so even if an ASSERT below returns early, both calls end before the objects
    // they use are destroyed.
    auto first = std::async(std::launch::async,
                            [&] { return gw.call("POST", "/api/config/device-discovery", "Admin", listen5s); });
    auto second = std::async(std::launch::async,
                             [&] { return gw.call("POST", "/api/config/device-discovery", "Admin", listen5s); });
    {
        std::unique_lock lock(m);
        // Waiting for both listens to begin proves that both places are taken. A fixed sleep could
        // let the third request in too early.
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return listening == 2; }));
    }
    const auto third = gw.call("POST", "/api/config/device-discovery", "Admin", listen5s);
    EXPECT_EQ(third.status, 503);
    EXPECT_EQ(bodyOf(third)["error"], "Two searches are already running. Try again in a moment.");

    const auto start = std::chrono::steady_clock::now();
    searches_.stop(20000);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 3s);  // far short of the 5 s listens
    for (auto* pending : {&first, &second}) {
        // A search that is cut short still answers 200, with whatever it had found, and is not
        // treated as an error.
        const auto r = pending->get();
        EXPECT_EQ(r.status, 200) << r.body;
    }
    // Both places are free again by now, so this refusal comes from the pool being stopped, and a
    // stopped pool does not start again.
    EXPECT_EQ(gw.call("POST", "/api/config/device-discovery", "Admin", listen5s).status, 503);
    // Two audit events, none for the refused third.
    const auto rows = gw.auditRows("action = 'DEVICE_DISCOVERY'");
    // Each row ends in a newline, so counting newlines counts rows. The request made after the
    // stop leaves none either.
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 2) << rows;
}

// A server wired without a search pool serves none of the discovery routes.
TEST_F(DeviceDiscoveryHttp, WithoutASearchPoolEveryRouteAnswers503) {
    TagApiServer gw(project(false), withPool(nullptr));
    // These bodies are all well formed, so the missing pool is the only reason left for a 503.
    const struct {
        const char* method;
        const char* path;
        json body;
    } cases[] = {
        {"POST", "/api/config/device-discovery", scanBody()},
        {"GET", "/api/config/device-discovery/state", nullptr},
        {"PUT", "/api/config/device-discovery/state", json{{"dismissed", true}}},
    };
    for (const auto& c : cases) {
        const auto r = gw.call(c.method, c.path, "Admin", c.body);
        EXPECT_EQ(r.status, 503) << c.method << " " << c.path;
        EXPECT_EQ(bodyOf(r)["error"], "Device discovery is not available on this gateway.") << c.path;
    }
    // Even the dismissal was refused before it could write its state, and the refused search left
    // no audit row.
    EXPECT_FALSE(std::filesystem::exists(stateFile(gw)));
    EXPECT_EQ(gw.auditRows("action = 'DEVICE_DISCOVERY'"), "");
}

}  // namespace
}  // namespace arvane::test
