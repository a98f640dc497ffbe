/*
 * Runs a real server and checks over HTTP what activation brings to life: the status report, the
 * installer catalogue with its downloads, the configuration hooks and the gateway's name. Tests
 * that send requests first build their dependencies, hand them to activate(), and then open the
 * gate. The status test needs no access to the worker, because its fake source returns a higher
 * tag count on each call and so numbers the refresh passes. Listener planning and the historian
 * path are checked by direct calls, with no request made.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/config/ConfigController.h"
#include "api/server/IStatusSource.h"
#include "api/server/StatusSnapshot.h"
#include "api/support/TestControllers.h"
#include "security/auth/AuthManager.h"
#include "stores/DownloadManager.h"
#include "support/HttpClient.h"
#include "support/Process.h"
#include "support/ServerFixture.h"
#include "web/HttpRequest.h"

namespace arvane::api {
namespace {

namespace fs = std::filesystem;
using test::request;
using test::RunningServer;

class CountingSource final : public IStatusSource {
public:
    // Mutable because tagCount() is const, and atomic because the server may call it from a thread
    // other than the test's.
    mutable std::atomic<int> calls{0};
    // The first call gives 1, so a reported count of 0 means that no pass has sampled the source
    // yet.
    std::int32_t tagCount() const override { return ++calls; }
    std::optional<core::TagValue> readTag(const std::string& path) const override {
        if (path == "[SYSTEM]HandleCount") return std::int32_t{42};
        if (path == "[SYSTEM]MemoryTrendMbPerHour") return std::int32_t{7};  // wrong type: ignored
        if (path == "[SYSTEM]ResourceHealth") return std::string("warn");
        return std::nullopt;
    }
    bool historianRunning() const override { return true; }
    bool scriptEngineRunning() const override { return false; }
    std::map<std::string, bool> historianConnections() const override { return {{"local", true}}; }
    std::optional<nlohmann::json> deviceStatus() const override {
        // Two of the three are connected, which the full status must report as deviceTotal 3 and
        // devicesConnected 2.
        return nlohmann::json::parse(R"([{"connected":true},{"connected":false},{"connected":true}])");
    }
};

TEST(ActivationHttp, StatusRefreshesEveryTwoSeconds) {
    RunningServer gw(nlohmann::json{{"kordo", {{"name", "Kordo-test0001"}}}});
    CountingSource source;
    security::auth::AuthManager auth(std::string(64, 'k'), 1800, (gw.dir() / "users.json").string(), 3600,
                                     (gw.dir() / "refresh.json").string());
    ASSERT_TRUE(auth.addUser("ada", "Correct-Horse-42", "Viewer"));
    const std::string bearer = "Bearer " + auth.issueTokenFor("ada", "Viewer").value();
    ControllerProviders providers;
    test::addSystemController(providers, gw.server(), &auth);
    gw.server().activate(std::move(providers), RestServerServices{.authManager = &auth, .statusSource = &source});
    gw.gate().open();

    // Without a token the answer is only the summary, and the size check makes sure no further
    // field slips into it.
    auto summary = nlohmann::json::parse(request(gw.port(), "GET", "/api/status").body);
    EXPECT_EQ(summary["detail"], "summary");
    EXPECT_EQ(summary.size(), 3u);
    EXPECT_TRUE(summary["commissioned"].get<bool>());

    // Watch the tag count (one sample per pass) change for a while.
    std::vector<std::pair<int, std::chrono::steady_clock::time_point>> changes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // No count is negative, so the first answer always registers as a change, even a 0 from before
    // the first pass.
    int last = -1;
    bool checkedFull = false;
    while (changes.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        const auto full =
            nlohmann::json::parse(request(gw.port(), "GET", "/api/status", {{"Authorization", bearer}}).body);
        const int count = full["tagCount"].get<int>();
        if (count != last) {
            changes.emplace_back(count, std::chrono::steady_clock::now());
            last = count;
        }
        // The fields are compared once, and only after a pass has filled them; before that the
        // source's values would be absent.
        if (count > 0 && !checkedFull) {
            checkedFull = true;
            EXPECT_EQ(full["detail"], "full");
            EXPECT_EQ(full["name"], "Kordo-test0001");
            EXPECT_EQ(full["version"], "2026.25");
            EXPECT_EQ(full["handleCount"], 42);
            // The source offers 7 as an integer here, which is ignored, so the value stays at 0.0.
            EXPECT_EQ(full["memoryTrendMbPerHour"], 0.0);
            EXPECT_EQ(full["resourceHealth"], "warn");
            EXPECT_EQ(full["memoryGrowthState"], "learning");
            EXPECT_EQ(full["deviceTotal"], 3);
            EXPECT_EQ(full["devicesConnected"], 2);
            EXPECT_EQ(full["historianConnections"], nlohmann::json({{"local", true}}));
            EXPECT_EQ(full["osName"], "Linux");
            EXPECT_GT(full["memoryMb"].get<int>(), 0);
            EXPECT_GT(full["threadCount"].get<int>(), 1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(checkedFull);
    // Must stop the test on failure, since the lines below index the third change.
    ASSERT_GE(changes.size(), 3u);
    // Each pass is 2 s apart; allow generous slack on a loaded machine.
    const auto gap = std::chrono::duration<double>(changes[2].second - changes[1].second).count();
    // Measured from the second change to the third, because the first only marks when polling
    // began. Polling every 100 ms blurs both ends a little, so the bound lies below 2 s.
    EXPECT_GT(gap, 1.5);
    // Consecutive counts show that the source is asked once per pass and that no pass went by
    // unseen.
    EXPECT_EQ(changes[2].first, changes[1].first + 1);
}

TEST(ActivationHttp, StatusWorkerStopsOnceAndTheHistorianHookReadsSixtyFourBits) {
    RunningServer gw;
    std::vector<std::int64_t> applied;
    // The hook records the value before clamping it, so the list shows exactly what the server
    // passed on: 10 stays 10 there, although 50 is returned.
    gw.server().setHooks({[&](std::int64_t ms) {
                              applied.push_back(ms);
                              return std::clamp<std::int64_t>(ms, 50, 3'600'000);
                          },
                          {}});
    gw.server().activate({});
    const auto& historianChanged = gw.server().configHooks().historianChanged;
    ASSERT_TRUE(historianChanged);
    historianChanged(nlohmann::json{{"flushIntervalMs", 10}});
    // A fraction is not taken as an interval, and neither is the array below, which has no such
    // key; the hook is called for neither.
    historianChanged(nlohmann::json{{"flushIntervalMs", 1500.5}});
    // This is 2^32 + 100. Cut to 32 bits it would arrive as 100, so finding it whole proves the
    // wide type is kept all the way.
    historianChanged(nlohmann::json{{"flushIntervalMs", 4294967396LL}});
    historianChanged(nlohmann::json::array());
    EXPECT_EQ(applied, (std::vector<std::int64_t>{10, 4294967396LL}));
    gw.server().stopStatusWorker();
    gw.server().stopStatusWorker();  // harmless
}

TEST(ActivationHttp, InstallerCatalogueAndDownloadCarryTheDigest) {
    RunningServer gw;
    const auto downloads = gw.dir() / "downloads";
    const auto leaf = downloads / "brisal" / "windows";
    fs::create_directories(leaf);
    // The line ending must be stripped, since the catalogue is expected to give plain 1.4.2.
    std::ofstream(leaf / "version.txt") << "1.4.2\r\n";
    // 3 MiB and 17 bytes, 3'145'745 in all, so reading in blocks of any usual size ends with a
    // short one.
    std::string payload(3 * 1024 * 1024 + 17, '\0');
    // The pattern runs 0, 31, 62 and so on and repeats only every 251 bytes, which is no power of
    // two, so a swapped or repeated block would change the body.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31 % 251);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // sha256sum reads it.
    std::ofstream(leaf / "Brisal_1.4.2_x64.msi", std::ios::binary) << payload;
    // The tool prints 64 hex digits followed by the file name; only the digits are kept. The
    // expected digest thus comes from outside the code under test.
    const auto expected = test::runCommand("sha256sum " + test::shellQuote((leaf / "Brisal_1.4.2_x64.msi").string()))
                              .output.substr(0, 64);

    stores::DownloadManager manager(downloads);
    // Nothing waits for the hashing to finish, yet the very first catalogue request must already
    // carry the digest.
    manager.warmHashesInBackground();
    ControllerProviders providers;
    providers.add(api::kDownloadControllerRow, [&manager](const ControllerConfig&) {
        return std::make_unique<DownloadController>(DownloadController::Deps{.downloads = manager});
    });
    gw.server().activate(std::move(providers));
    gw.gate().open();

    auto info =
        request(gw.port(), "GET", "/api/downloads/info", {{"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)"}});
    ASSERT_EQ(info.status, 200);
    const auto catalogue = nlohmann::json::parse(info.body);
    EXPECT_EQ(catalogue["detected_os"], "windows");
    EXPECT_EQ(catalogue["brisal"]["windows"], nlohmann::json({{"available", true},
                                                              {"version", "1.4.2"},
                                                              {"filename", "Brisal_1.4.2_x64.msi"},
                                                              {"size_bytes", payload.size()},
                                                              {"sha256", expected}}));
    EXPECT_FALSE(catalogue["zorv"]["mac"]["available"].get<bool>());

    // The client offers gzip, but the body must still be the raw installer, because the digest in
    // the header is that of the file's own bytes.
    auto file = request(gw.port(), "GET", "/api/downloads/brisal/windows", {{"Accept-Encoding", "gzip"}});
    ASSERT_EQ(file.status, 200);
    EXPECT_EQ(file.body, payload);
    EXPECT_EQ(file.header("x-arvane-sha256"), expected);
    EXPECT_EQ(file.header("content-type"), "application/octet-stream");
    EXPECT_EQ(file.header("content-disposition"), "attachment; filename=\"Brisal_1.4.2_x64.msi\"");

    // A wrong letter case, an unknown system name and an installer that was never placed there all
    // give the same 404 and body.
    for (const char* target :
         {"/api/downloads/Brisal/windows", "/api/downloads/brisal/macos", "/api/downloads/zorv/linux"}) {
        auto missing = request(gw.port(), "GET", target);
        EXPECT_EQ(missing.status, 404) << target;
        EXPECT_EQ(missing.body, R"({"error":"Installer not available"})");
    }
    EXPECT_EQ(request(gw.port(), "OPTIONS", "/api/downloads/info").status, 200);
}

TEST(ActivationHttp, FirstStartNamesTheGatewayOnce) {
    RunningServer gw;
    std::ifstream in(gw.configPath());
    const auto doc = nlohmann::json::parse(in);
    const std::string name = doc["kordo"]["name"];
    // The prefix Kordo- takes 6 characters and leaves 8 for the part that follows.
    EXPECT_EQ(name.size(), 14u);
    EXPECT_EQ(name.rfind("Kordo-", 0), 0u);
    // A second call must find the stored name and keep it, or the gateway would change its
    // identity at each start.
    gw.server().ensureGatewayName();
    std::ifstream again(gw.configPath());
    EXPECT_EQ(nlohmann::json::parse(again)["kordo"]["name"], name);
}

TEST(ListenerPlan, Table) {
    struct Case {
        const char* name;
        std::uint16_t port, httpsPort;
        bool tlsDisable, httpDisable, devMode;
        ListenerPlan plan;
    };
    // Plans read as https, http, httpsPort, httpPort, with port 0 for a listener that stays
    // closed. Without an httpsPort, HTTPS takes the main port itself; with a different one, the
    // main port serves HTTP beside it. If both are equal, HTTPS wins and HTTP is dropped.
    const Case cases[] = {
        {"default", 7070, 0, false, false, false, {true, false, 7070, 0}},
        {"both", 8080, 8443, false, false, false, {true, true, 8443, 8080}},
        {"same port", 8443, 8443, false, false, false, {true, false, 8443, 0}},
        {"httpDisable", 8080, 8443, false, true, false, {true, false, 8443, 0}},
        {"tlsDisable", 8080, 8443, true, false, false, {false, true, 0, 8080}},
        {"devMode alone", 8080, 0, false, false, true, {false, true, 0, 8080}},
        {"devMode with https", 8080, 8443, false, false, true, {true, true, 8443, 8080}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RestServerOptions o;
        o.httpsPort = c.httpsPort;
        o.tlsDisable = c.tlsDisable;
        o.httpDisable = c.httpDisable;
        o.devMode = c.devMode;
        StartupGate gate;
        // The server is only constructed, never started, so the table needs none of these ports to
        // be free.
        RestServer server(o, gate);
        const auto plan = server.planListeners(c.port);
        EXPECT_EQ(plan.https, c.plan.https);
        EXPECT_EQ(plan.http, c.plan.http);
        EXPECT_EQ(plan.httpsPort, c.plan.httpsPort);
        EXPECT_EQ(plan.httpPort, c.plan.httpPort);
    }
}

TEST(ListenerPlan, HistorianDatabasePath) {
    using nlohmann::json;
    // The postgres entry and the one with an empty path are passed over, and the third counts as
    // SQLite although it names no type.
    EXPECT_EQ(RestServer::historianDbPathFromConfig(json::parse(R"({"historian":{"connections":[
      {"type":"postgres","dbPath":"pg"},{"type":"sqlite","dbPath":""},{"dbPath":"/data/h.db"}]}})")),
              "/data/h.db");
    // An entry that is not an object empties the whole result, even though a usable one follows
    // it.
    EXPECT_EQ(
        RestServer::historianDbPathFromConfig(json::parse(R"({"historian":{"connections":["x",{"dbPath":"/h.db"}]}})")),
        "");
    EXPECT_EQ(RestServer::historianDbPathFromConfig(json::object()), "");
}

}  // namespace
}  // namespace arvane::api
