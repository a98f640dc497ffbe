// Routes whose work waits on the disk (saves, deletes, uploads, folder walks)
// hand it to their controller's workers: with those workers held, the web
// threads still answer, the held request is answered once its work runs, and
// a refused hand-off is a clear 503. An audit row or a token-file write made
// on a web thread holds back only its own request's reply, never the thread.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "api/RequestWorkers.h"
#include "api/support/HttpClient.h"
#include "api/support/ServerFixture.h"
#include "api/support/TestControllers.h"
#include "core/base/AtomicFile.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "maps/MapService.h"
#include "security/AuditLogger.h"
#include "security/CryptoUtils.h"
#include "security/auth/AuthManager.h"

namespace arvane::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Workers that run nothing until the test lets them, as a disk that does
// not answer would; or that refuse everything, as a full queue does.
class HeldWorkers final : public api::IRequestWorkers {
public:
    // Called by the controllers in place of a real pool. Work is only stored here, so nothing a
    // route hands over has run by the time submit returns.
    bool submit(std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        // Refusal comes before the push, so refused work never enters the queue and held() stays
        // at 0 however many requests are turned away.
        if (refusing) return false;
        held_.push_back(std::move(work));
        arrived_.notify_all();
        return true;
    }
    // True once `count` pieces of work wait.
    bool waitForHeld(std::size_t count) {
        // The predicate is checked before sleeping, so work that was submitted before this call
        // counts too. After 30 seconds without enough work it returns false, which lets a test
        // fail instead of hanging.
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, 30s, [&] { return held_.size() >= count; });
    }
    // Runs the waiting work on the caller's thread, oldest first, and returns once it has all run.
    // Work submitted meanwhile goes into the emptied queue and waits for the next release.
    void releaseAll() {
        std::deque<std::function<void()>> work;
        {
            // The lock covers only the swap. Running the work under it would deadlock as soon as a
            // piece of work called submit, and would block web threads that are handing over their
            // own.
            std::lock_guard lock(mutex_);
            work.swap(held_);
        }
        for (auto& w : work) w();
    }
    std::size_t held() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    // Set it before the first request goes out: submit reads it under the lock, but the test's own
    // write takes none.
    bool refusing = false;

private:
    // Guards held_, which the server's threads fill while the test's threads count and drain it.
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::function<void()>> held_;
};

// Renames onto one file name that wait while held, as the sync of a disk
// that does not answer would.
class HeldRename final {
public:
    // The name is a bare file name such as "refresh.json", compared without its folder, so a
    // rename onto that name is caught in whatever folder it lands.
    explicit HeldRename(std::string name) : name_(std::move(name)) {}
    // The returned function keeps a pointer to this object, so the object has to outlive whoever
    // was given the function. The fixture declares it before the AuthManager for that reason.
    core::RenameFn fn() {
        return [this](const char* from, const char* to) { return rename(from, to); };
    }
    // Needs no notify: it only affects renames that reach their wait after this point, and nobody
    // waits for the flag to become true.
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    // Clears the flag under the lock so that a rename between its check and its sleep cannot miss
    // the change, then wakes every waiter. One condition variable serves both the held renames and
    // waitForWaiting, hence notify_all.
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }
    // True once a rename waits.
    bool waitForWaiting() {
        // Gives up with false after 30 seconds, so a route that never writes the file shows up as
        // a failed assertion rather than a stuck test.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return waiting_ > 0; });
    }

private:
    // Stands in for the system call of the same name, takes the same arguments and returns its
    // result, so the caller sees an ordinary rename that is merely late.
    int rename(const char* from, const char* to) {
        // The destination is what counts, since a file published atomically is written under
        // another name first. Renames onto other names skip the wait entirely.
        if (fs::path(to).filename() == name_) {
            std::unique_lock lock(mutex_);
            // Raised and announced before sleeping, so waitForWaiting can see this rename. When
            // nothing is held the wait below ends at once and the count drops straight back.
            ++waiting_;
            changed_.notify_all();
            // Waiting gives up the mutex, which is what lets release and waitForWaiting take it
            // while a rename is parked here.
            changed_.wait(lock, [&] { return !held_; });
            --waiting_;
        }
        // The lock's scope has ended, so the real rename runs without it. The leading colons pick
        // the C library's function; a plain call would recurse into this method.
        return ::rename(from, to);
    }

    const std::string name_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    // A count rather than a flag, so that one rename leaving does not hide another that still
    // waits.
    int waiting_ = 0;
};

// Reads the bytes as they are. A file that is missing or cannot be opened gives an empty string,
// not an error.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes the parent folders first, as an output stream would not. The temporary stream closes at
// the end of its statement, so the text is written out before the function returns.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The explicit length keeps the string to 12 bytes: the 8 of the PNG signature and the 4 of
// "rest". It can pass a check of the signature but holds no picture to decode.
const std::string kPng("\x89PNG\r\n\x1A\nrest", 12);

// The header of a vector pack with no tiles: enough to be stored as one.
std::string pmtilesPack() {
    std::string bytes(200, '\0');
    // Overwrites seven bytes with seven, so the pack stays 200 bytes long and the two index writes
    // below land inside it, the first directly after the name.
    bytes.replace(0, 7, "PMTiles");
    bytes[7] = 3;
    bytes[99] = 1;
    return bytes;
}

// The smallest screen these tests store: a name and an empty root object. Callers put it in the
// "screens" array of a template.
json oneScreen(const std::string& name) { return {{"name", name}, {"root", json::object()}}; }

// One request and what it should lead to. The rows are filled by position, so a new field or a
// changed order has to be carried through the whole table.
struct Route {
    std::string method;
    std::string target;
    // Multipart when it begins with "--".
    std::string body;
    // The status once the work has run. A refused hand-off gives 503 instead, whatever stands
    // here.
    int status;
    // What is on disk once the route has answered; empty: nothing to check.
    std::string present;
    // Like the path above it, relative to the server's folder. The file must exist before the
    // route runs and be gone afterwards, so each such row needs a file seeded in SetUp.
    std::string absent;
};

class DiskWorkOffWebThread : public ::testing::Test {
protected:
    // The project is named "Plant" because the asset and trend routes in the tables address it by
    // that name.
    DiskWorkOffWebThread() : gw_(json{{"projects", json::array({{{"name", "Plant"}}})}}) {}

    // Files and the environment variable come first, then the controllers' parts, then activation,
    // and the gate opens last, so no request is let in before the controllers and the files they
    // read are there.
    void SetUp() override {
        // The shipped templates, read through ARVANE_TEMPLATES_DIR. The file stems are the ids in
        // the routes: plant.json answers for /api/project-templates/plant, and screens/gauge.json
        // for the gauge rows of both screens and palettes.
        const fs::path shipped = gw_.dir() / "shipped";
        writeFile(shipped / "plant.json",
                  json{{"name", "Plant"}, {"screens", json::array({oneScreen("Main")})}}.dump());
        writeFile(shipped / "thumbnails" / "plant.png", kPng);
        writeFile(shipped / "screens" / "gauge.json",
                  json{{"name", "Gauge"}, {"screens", json::array({oneScreen("G")})}}.dump());
        writeFile(shipped / "screens" / "thumbnails" / "gauge.png", kPng);
        // Company templates that exist only to be deleted: the "old-line" and "old-pump" rows
        // expect these two files to be there beforehand.
        const fs::path company = gw_.dir() / "templates" / "company";
        writeFile(company / "old-line.json", json{{"name", "Old"}, {"screens", json::array({oneScreen("A")})}}.dump());
        writeFile(company / "components" / "old-pump.json",
                  json{{"name", "Old pump"}, {"screens", json::array({oneScreen("P")})}}.dump());
        writeFile(gw_.dir() / "assets" / "Plant" / "old.png", kPng);
        writeFile(gw_.dir() / "maps" / "old.pmtiles", pmtilesPack());
        ::setenv("ARVANE_TEMPLATES_DIR", shipped.c_str(), 1);

        // The parts hold plain addresses of fixture members and must all be set before
        // everyController reads them below. The workers are the held ones, which is how the tests
        // come to control the hand-off.
        every_.parts.config = &config_;
        every_.parts.auth = &auth_;
        every_.parts.audit = &audit_;
        every_.parts.workers = &held_;
        maps::MapServiceOptions options;
        options.mapsFolder = gw_.dir() / "maps";
        // A callback instead of a copy, so the map service asks the configuration for its document
        // whenever it calls this.
        options.loadDocument = [this] { return config_.document(); };
        maps_ = std::make_unique<maps::MapService>(std::move(options));
        every_.parts.maps = maps_.get();
        api::ControllerProviders providers = everyController(every_);
        gw_.server().activate(std::move(providers), {.authManager = &auth_});
        gw_.gate().open();
    }
    // Work may be left in the queue when an assertion ends a test early. Running it here happens
    // while the fixture's members still exist, as they are destroyed only after TearDown.
    void TearDown() override {
        held_.releaseAll();
        ::unsetenv("ARVANE_TEMPLATES_DIR");
    }

    // Sends the request as the admin and blocks until the reply, so a test that holds the route
    // has to call it from another thread.
    HttpReply call(const Route& route) {
        std::map<std::string, std::string> headers{{"Authorization", admin_}};
        // The body alone decides the header: "--" at the start means multipart, other text means
        // JSON, and an empty body gets no Content-Type. Raw uploads such as the PNG therefore go
        // out labelled as JSON too.
        if (route.body.starts_with("--"))
            headers["Content-Type"] = "multipart/form-data; boundary=XyZ";
        else if (!route.body.empty())
            headers["Content-Type"] = "application/json";
        return request(gw_.port(), route.method, route.target, headers, route.body);
    }

    // The rows run top to bottom against one server and lean on each other: plc2, bob and Watcher
    // are created, changed and then deleted, and the Mem2 provider must exist before the [MEM2]
    // tags and go after them. Keep that order when adding a row.
    static std::vector<Route> movedRoutes() {
        // The "component" kind goes with a file under templates/company/components, where the row
        // below looks for pump.json, rather than beside the project templates.
        const std::string pump = json{{"id", "pump"},
                                      {"name", "Pump"},
                                      {"template", {{"kind", "component"}}},
                                      {"screens", json::array({oneScreen("P")})}}
                                     .dump();
        // The boundary XyZ must match the one that call() puts in the header. The upload is named
        // icon.svg, but the row expects it on disk as web/favicon.svg.
        const std::string icon =
            "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"icon.svg\"\r\n"
            "Content-Type: image/svg+xml\r\n\r\n<svg/>\r\n--XyZ--\r\n";
        // Rows that expect 503 or a 4xx still count: their work is handed over and held like the
        // others, and the refusal is only sent once it has run.
        return {
            {"POST", "/api/project-templates",
             json{{"id", "line"}, {"name", "Line"}, {"screens", json::array({oneScreen("L")})}}.dump(), 201,
             "templates/company/line.json", ""},
            {"DELETE", "/api/project-templates/old-line", "", 200, "", "templates/company/old-line.json"},
            {"POST", "/api/palette-templates", pump, 201, "templates/company/components/pump.json", ""},
            {"DELETE", "/api/palette-templates/old-pump", "", 200, "", "templates/company/components/old-pump.json"},
            {"GET", "/api/project-templates", "", 200, "", ""},
            {"GET", "/api/project-templates/plant", "", 200, "", ""},
            {"GET", "/api/project-templates/plant/thumbnail", "", 200, "", ""},
            {"GET", "/api/screen-templates", "", 200, "", ""},
            {"GET", "/api/screen-templates/gauge", "", 200, "", ""},
            {"GET", "/api/palette-templates", "", 200, "", ""},
            {"GET", "/api/palette-templates/gauge", "", 200, "", ""},
            {"GET", "/api/palette-templates/gauge/thumbnail", "", 200, "", ""},
            {"PUT", "/api/projects/Plant/assets/logo.png", kPng, 200, "assets/Plant/logo.png", ""},
            {"DELETE", "/api/projects/Plant/assets/old.png", "", 200, "", "assets/Plant/old.png"},
            {"GET", "/api/projects/Plant/assets", "", 200, "", ""},
            {"POST", "/api/settings/favicon", icon, 200, "web/favicon.svg", ""},
            // The project file, the accounts and the secrets: the whole route
            // runs on the workers, its refusals too.
            {"POST", "/api/config/kordo", "{}", 200, "", ""},
            {"PUT", "/api/config/tag-access", R"({"defaultTagAccess":"open"})", 200, "", ""},
            {"PUT", "/api/config/password-policy", R"({"minLength":12})", 200, "", ""},
            {"PUT", "/api/config/lockout-policy", R"({"maxFailures":5})", 200, "", ""},
            {"PUT", "/api/config/backup-policy", R"({"secrets":"exclude"})", 200, "", ""},
            {"PUT", "/api/config/allowed-origins", R"({"allowedOrigins":[]})", 503, "", ""},
            {"POST", "/api/config/devices", R"({"name":"plc2","protocol":"modbus-tcp","endpoint":"127.0.0.1:502"})",
             201, "", ""},
            {"PATCH", "/api/config/devices/plc2", R"({"enabled":false})", 200, "", ""},
            {"DELETE", "/api/config/devices/plc2", "", 200, "", ""},
            {"POST", "/api/config/device-settings", "{}", 200, "", ""},
            {"POST", "/api/config/providers", R"({"name":"Mem2"})", 200, "", ""},
            {"POST", "/api/config/tags", R"({"path":"[MEM2]a","dataType":"int"})", 200, "", ""},
            {"PATCH", "/api/config/tags/[MEM2]a", R"({"description":"A"})", 200, "", ""},
            {"DELETE", "/api/config/tags/[MEM2]a", "", 200, "", ""},
            {"POST", "/api/config/tags/import", R"({"tags":[]})", 400, "", ""},
            {"PATCH", "/api/config/scripts/main", R"({"enabled":false})", 404, "", ""},
            // A user's own preferences, each change a commit of their database.
            {"PUT", "/api/auth/preferences", R"({"theme":"dark"})", 200, "", ""},
            {"PUT", "/api/auth/preferences", R"({"nope":"x"})", 400, "", ""},
            // Trend notes and charts, each change a rewrite of their file.
            {"POST", "/api/projects/Plant/trend-explorer/notes", R"({"ts":1,"text":"pump noisy"})", 200, "", ""},
            {"DELETE", "/api/projects/Plant/trend-explorer/notes/none", "", 404, "", ""},
            {"PUT", "/api/projects/Plant/trend-explorer/charts/main", R"({"config":{"pens":[]}})", 200, "", ""},
            {"DELETE", "/api/projects/Plant/trend-explorer/charts/main", "", 200, "", ""},
            // The two-step routes that rewrite the users file, refusals too.
            {"POST", "/api/auth/mfa/verify", "{}", 400, "", ""},
            {"POST", "/api/auth/mfa/enroll/confirm", "{}", 400, "", ""},
            {"POST", "/api/auth/mfa/disable", "{}", 400, "", ""},
            {"POST", "/api/auth/mfa/recovery-codes", "{}", 400, "", ""},
            {"POST", "/api/config/users", R"({"username":"bob","password":"Correct-Horse-42","role":"Viewer"})", 200,
             "", ""},
            {"PATCH", "/api/config/users/bob", R"({"role":"Operator"})", 200, "", ""},
            {"POST", "/api/config/users/bob/revoke", "", 200, "", ""},
            {"DELETE", "/api/config/users/bob/mfa", "", 409, "", ""},
            {"DELETE", "/api/config/users/bob", "", 200, "", ""},
            {"POST", "/api/config/roles", R"({"name":"Watcher","capabilities":["RuntimeAccess"]})", 200, "", ""},
            {"PUT", "/api/config/roles/Watcher", R"({"capabilities":["RuntimeAccess"]})", 200, "", ""},
            {"DELETE", "/api/config/roles/Watcher", "", 200, "", ""},
            {"POST", "/api/config/opcua", "{}", 200, "", ""},
            {"GET", "/api/config/backup", "", 200, "", ""},
            {"POST", "/api/config/backup", "{}", 200, "", ""},
            {"POST", "/api/config/restore", R"({"projects":[{"name":"Plant"}]})", 400, "", ""},
            {"PUT", "/api/config/sso", R"({"enabled":false})", 200, "", ""},
            {"POST", "/api/config/security-profile/apply", "{}", 400, "", ""},
            {"PUT", "/api/config/https-only", R"({"httpsOnly":false})", 200, "", ""},
            {"PUT", "/api/config/anonymous-access", R"({"anonymousRuntime":false})", 200, "", ""},
            {"PUT", "/api/config/audit-chain", R"({"verifyChainAtBoot":false})", 200, "", ""},
            {"PUT", "/api/config/report-limits", "{}", 200, "", ""},
            {"PUT", "/api/config/mfa-policy", R"({"requireForLocalAccounts":false})", 200, "", ""},
            // Tags, tag groups, UDTs, cameras and agents live in the project file too.
            {"POST", "/api/tags", R"({"provider":"MEM2","path":"b","dataType":"Integer"})", 200, "", ""},
            {"POST", "/api/tags/rename", R"({"oldPath":"[MEM2]b","newPath":"[MEM2]c"})", 200, "", ""},
            {"DELETE", "/api/tags/[MEM2]c", "", 200, "", ""},
            {"DELETE", "/api/config/providers/Mem2", "", 200, "", ""},
            {"PUT", "/api/config/tag-groups", R"({"groups":[]})", 200, "", ""},
            {"POST", "/api/config/tag-groups/assign", R"({"paths":[],"group":"Default"})", 404, "", ""},
            {"POST", "/api/udts", "{}", 503, "", ""},
            {"PUT", "/api/udts/Motor", "{}", 503, "", ""},
            {"DELETE", "/api/udts/Motor", "", 503, "", ""},
            {"POST", "/api/udts/instances", "{}", 503, "", ""},
            {"DELETE", "/api/udts/instances", "{}", 503, "", ""},
            {"POST", "/api/udts/instances/rename", "{}", 503, "", ""},
            {"PUT", "/api/udts/instances/overrides", "{}", 503, "", ""},
            {"POST", "/api/udts/from-folder", "{}", 503, "", ""},
            {"PUT", "/api/config/cameras", R"({"cameras":[]})", 503, "", ""},
            {"PUT", "/api/ai/agents/watcher", "{}", 503, "", ""},
            // Settings files, keys and certificates.
            {"PUT", "/api/config/opcua-server", "{}", 200, "", ""},
            {"POST", "/api/opcua-server/client-certificates/ab12/accept", "", 503, "", ""},
            {"POST", "/api/opcua-server/client-certificates/ab12/reject", "", 503, "", ""},
            {"PUT", "/api/config/outbound-http", "{}", 200, "", ""},
            {"PUT", "/api/config/smtp", "{}", 400, "", ""},
            {"PUT", "/api/config/sms", "{}", 400, "", ""},
            {"PUT", "/api/config/notifications", "{}", 200, "", ""},
            {"PUT", "/api/ai/settings", "{}", 503, "", ""},
            {"POST", "/api/ai/providers", "{}", 503, "", ""},
            {"PUT", "/api/ai/providers/p1", "{}", 503, "", ""},
            {"DELETE", "/api/ai/providers/p1", "", 503, "", ""},
            {"DELETE", "/api/ai/transcripts", "", 503, "", ""},
            {"PUT", "/api/ai/mcp/settings", "{}", 503, "", ""},
            {"POST", "/api/ai/mcp/keys", "{}", 503, "", ""},
            {"PATCH", "/api/ai/mcp/keys/k1", "{}", 503, "", ""},
            {"DELETE", "/api/ai/mcp/keys/k1", "", 503, "", ""},
            {"PUT", "/api/ai/tools/user/probe", "{}", 503, "", ""},
            {"DELETE", "/api/ai/tools/user/probe", "", 503, "", ""},
            // Map packs and the map settings.
            {"PUT", "/api/maps/packs/base.pmtiles", pmtilesPack(), 200, "maps/base.pmtiles", ""},
            {"DELETE", "/api/maps/packs/old.pmtiles", "", 200, "", "maps/old.pmtiles"},
            {"PUT", "/api/config/maps", R"({"source":"none"})", 200, "", ""},
            // The workspace selection and the discovery's first-run state.
            {"PUT", "/api/workspaces", R"({"workspaces":{}})", 200, "arvane_install.json", ""},
            {"DELETE", "/api/workspaces/override", "", 200, "", ""},
            {"PUT", "/api/config/device-discovery/state", R"({"dismissed":true})", 503, "", ""},
            {"GET", "/api/config/device-discovery/state", "", 503, "", ""},
            // The first account, once the rows above have left none (from this
            // machine, so no first-run token is asked for).
            {"POST", "/api/commissioning/admin", R"({"username":"first","password":"Correct-Horse-42"})", 201, "", ""},
        };
    }

    // Outlives the server's controllers, as the gateway's own does.
    std::unique_ptr<maps::MapService> maps_;
    // Members are built in the order they are declared, and the ones below take their paths from
    // this server's folder, so it has to stay ahead of them.
    RunningServer gw_;
    HeldWorkers held_;
    core::ConfigStore store_;
    core::ConfigService config_{store_, gw_.configPath()};
    // The same file name as the refresh-token path given to the AuthManager below. If one changes
    // without the other, nothing is held and the token-file test times out.
    HeldRename tokenFileRenames_{"refresh.json"};
    // Built after tokenFileRenames_ because it is handed that object's rename function, through
    // which refresh.json is published.
    security::auth::AuthManager auth_{std::string(48, 'k'),
                                      3600,
                                      (gw_.dir() / "users.json").string(),
                                      86400,
                                      (gw_.dir() / "refresh.json").string(),
                                      {},
                                      tokenFileRenames_.fn()};
    // The audit test opens this same audit.db through a connection of its own to block its writes,
    // so the two paths have to agree.
    security::AuditLogger audit_{(gw_.dir() / "audit.db").string()};
    EveryControllerParts every_;
    // Issued once, by the AuthManager above, and shared by every call(). If no token were issued,
    // this would be a bare "Bearer " and the rows expecting success would fail.
    const std::string admin_ = "Bearer " + auth_.issueTokenFor("ada", "Admin").value_or("");
};

// Each route goes through the same steps: send it, wait until its work is queued, check that the
// server still answers and the disk is untouched, then run the work and check reply and disk.
TEST_F(DiskWorkOffWebThread, WebThreadsAnswerWhileEachRouteWaitsOnItsWorkers) {
    for (const Route& route : movedRoutes()) {
        SCOPED_TRACE(route.method + " " + route.target);
        // Sent from its own thread because the reply cannot come until this thread releases the
        // work further down.
        auto pending = std::async(std::launch::async, [&] { return call(route); });
        // Every web thread at once: none of them is the one the route holds.
        ASSERT_TRUE(held_.waitForHeld(1)) << "the route did its work without handing it to the workers";
        std::vector<std::future<HttpReply>> health;
        for (int i = 0; i < 8; ++i)
            health.push_back(std::async(std::launch::async, [&] { return request(gw_.port(), "GET", "/health"); }));
        for (auto& h : health) EXPECT_EQ(h.get().status, 200);
        // A wait of zero only asks whether the reply is there already. "timeout" is the good
        // outcome here: the route is still open after all eight health replies came back.
        EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "answered before its work ran";
        // Checked while the work is still held, so a route that touched the disk first and then
        // queued the rest would be caught.
        if (!route.present.empty()) {
            EXPECT_FALSE(fs::exists(gw_.dir() / route.present));
        }
        if (!route.absent.empty()) {
            EXPECT_TRUE(fs::exists(gw_.dir() / route.absent));
        }

        // The work runs on this thread and is finished when the call returns, so the reply
        // collected next already reflects it.
        held_.releaseAll();
        const HttpReply reply = pending.get();
        EXPECT_EQ(reply.status, route.status) << reply.body;
        if (!route.present.empty()) {
            EXPECT_TRUE(fs::exists(gw_.dir() / route.present));
        }
        if (!route.absent.empty()) {
            EXPECT_FALSE(fs::exists(gw_.dir() / route.absent));
        }
    }
}

// Runs the same table with a pool that takes nothing. As no row has any effect, rows that depend
// on earlier ones need nothing from them here.
TEST_F(DiskWorkOffWebThread, ARefusedHandOffIsABusyReplyAndTouchesNothing) {
    held_.refusing = true;
    for (const Route& route : movedRoutes()) {
        SCOPED_TRACE(route.method + " " + route.target);
        const HttpReply reply = call(route);
        EXPECT_EQ(reply.status, 503) << reply.body;
        // Parsing without exceptions turns a malformed body into a discarded value. That is no
        // object, so the check below fails cleanly and prints the body.
        const json body = json::parse(reply.body, nullptr, false);
        // The wording matters as much as the status: some rows, such as POST /api/udts, answer 503
        // even when their work runs, and only this ending shows that the hand-off was what failed.
        EXPECT_TRUE(body.is_object() && body.value("error", std::string()).ends_with("are waiting; try again shortly"))
            << reply.body;
        // The expectations are the reverse of a successful run: a file to be created is still
        // missing, and one to be deleted is still there.
        if (!route.present.empty()) {
            EXPECT_FALSE(fs::exists(gw_.dir() / route.present));
        }
        if (!route.absent.empty()) {
            EXPECT_TRUE(fs::exists(gw_.dir() / route.absent));
        }
    }
    EXPECT_EQ(held_.held(), 0u);
}

// Routes that write an audit row on the web thread: while no row can
// commit (another connection holds the audit database, as a stalled disk
// would hold its sync), every web thread goes on answering, and the route's
// own reply waits for its row, so an answered request always has its row.
TEST_F(DiskWorkOffWebThread, WebThreadsAnswerWhileEachRoutesAuditRowWaitsForTheDisk) {
    // The account that the login row signs in with. The other rows use tokens issued directly or
    // none at all.
    ASSERT_TRUE(auth_.addUser("bob", "Correct-Horse-42", "Operator"));
    struct Audited {
        std::string method;
        std::string target;
        std::string body;
        // Empty: no token; otherwise the role a fresh token is issued for.
        std::string role;
        int status;
        // What the newest audit row must be called once the route has answered.
        std::string action;
        // The route runs on the workers; its row still holds its reply.
        bool onWorkers = false;
    };
    const std::vector<Audited> routes = {
        {"POST", "/api/auth/login", R"({"username":"bob","password":"Correct-Horse-42"})", "", 200, "LOGIN"},
        {"POST", "/api/auth/logout", "", "Operator", 204, "LOGOUT"},
        {"POST", "/api/projects/Plant/trend-explorer/notes", R"({"ts":1,"text":"pump noisy"})", "Admin", 200,
         "TREND_NOTE_ADD", true},
        {"DELETE", "/api/workspaces/override", "", "Admin", 200, "WORKSPACE_OVERRIDE_CLEARED", true},
        // A refusal's row, written by the route's gate before any handler runs.
        {"POST", "/api/audit/sign-and-execute", "{}", "", 401, "ESIGNATURE_SIGN_UNAUTHORIZED"},
    };
    // Goes up for each row that has a role, so the three tokens belong to user1, user2 and user3,
    // and the logout row ends a session that no later row uses.
    int user = 0;
    for (const Audited& route : routes) {
        SCOPED_TRACE(route.method + " " + route.target);
        std::map<std::string, std::string> headers;
        if (!route.body.empty()) headers["Content-Type"] = "application/json";
        if (!route.role.empty())
            headers["Authorization"] =
                "Bearer " + auth_.issueTokenFor("user" + std::to_string(++user), route.role).value_or("");
        // Counted after the token is issued and before the request, so the comparison at the end
        // sees only what the route itself added.
        const auto rowsBefore = audit_.query("", "", "", 0).size();

        SQLite::Database holder((gw_.dir() / "audit.db").string(), SQLite::OPEN_READWRITE);
        // IMMEDIATE takes SQLite's write lock at once, where a plain BEGIN would wait for its
        // first write. From here until the COMMIT no other connection can write to the file.
        holder.exec("BEGIN IMMEDIATE");
        auto pending = std::async(std::launch::async,
                                  [&] { return request(gw_.port(), route.method, route.target, headers, route.body); });
        // Declared outside the branch because the future from std::async waits in its destructor:
        // inside, it would block at the closing brace, before the COMMIT that the work may need.
        std::future<void> released;
        if (route.onWorkers) {
            ASSERT_TRUE(held_.waitForHeld(1));
            // The released work may itself wait for the audit row. Run on this thread, it could
            // never finish, since this thread is also the one that has to send the COMMIT.
            released = std::async(std::launch::async, [&] { held_.releaseAll(); });
        }
        // Time for the handler to reach its row; a thread it held would
        // leave some of these unanswered until the holder lets go.
        std::this_thread::sleep_for(300ms);
        std::vector<std::future<HttpReply>> health;
        for (int i = 0; i < 8; ++i)
            health.push_back(std::async(std::launch::async, [&] { return request(gw_.port(), "GET", "/health"); }));
        for (auto& h : health) EXPECT_EQ(h.get().status, 200);
        EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "answered before its audit row was in";

        // The holder changed nothing, so committing merely gives the write lock back and lets the
        // route's row go in.
        holder.exec("COMMIT");
        // Only rows on the workers started a release; for the others the future is empty, and
        // calling get on it would be an error.
        if (released.valid()) released.get();
        const HttpReply reply = pending.get();
        EXPECT_EQ(reply.status, route.status) << reply.body;
        const auto rows = audit_.query("", "", "", 0);
        // Exactly one more row: neither lost nor written twice. It is an ASSERT because the next
        // line reads front(), which also relies on query listing the newest row first.
        ASSERT_EQ(rows.size(), rowsBefore + 1);
        EXPECT_EQ(rows.front().action, route.action);
    }
    // Waiting for the lock must not have been counted as a failed write for any of the routes.
    EXPECT_EQ(audit_.writeFailures(), 0u);
}

// Routes that write the refresh-token file on the web thread: while it
// cannot be published, every web thread goes on answering, and the route's
// reply waits until the file holds what the reply tells the caller.
TEST_F(DiskWorkOffWebThread, WebThreadsAnswerWhileEachRoutesTokenFileWaitsForTheDisk) {
    // Needed by both sign-ins below and by the sign-in row, which all use bob's password.
    ASSERT_TRUE(auth_.addUser("bob", "Correct-Horse-42", "Operator"));
    const std::map<std::string, std::string> jsonBody{{"Content-Type", "application/json"}};
    const std::string password = R"({"username":"bob","password":"Correct-Horse-42"})";
    const auto signIn = [&] {
        return json::parse(request(gw_.port(), "POST", "/api/auth/login", jsonBody, password).body);
    };
    // Both sign-ins happen before anything is held. The first supplies the refresh token for the
    // rotation row and the access token for the last row; the second is kept for the chain logout,
    // so the rotation does not touch it.
    const json first = signIn();
    const json second = signIn();
    // The file is searched for the SHA-256 of a refresh token in hex, not for the token itself, so
    // that is the form the expectations need.
    const auto hashOf = [](const json& reply) {
        return security::CryptoUtils::sha256Hex(reply.value("refreshToken", std::string()));
    };
    struct Tokened {
        // Labels the trace, as two of the rows share the logout path.
        std::string name;
        std::string target;
        std::string body;
        std::string bearer;
        int status;
        // The hash the file must hold once answered (the reply's own refresh
        // token when "reply"), or must no longer hold.
        std::string holds;
        // A hash that must be in the file before the request and gone after it; empty when the row
        // has none to check.
        std::string dropped;
    };
    // The last row names no hash at all: for a logout by access token, only the change of the
    // file's contents is checked.
    const std::vector<Tokened> routes = {
        {"sign-in", "/api/auth/login", password, "", 200, "reply", ""},
        {"rotation", "/api/auth/refresh", json{{"refreshToken", first["refreshToken"]}}.dump(), "", 200, "reply", ""},
        {"logout of a chain", "/api/auth/logout", json{{"refreshToken", second["refreshToken"]}}.dump(), "", 204, "",
         hashOf(second)},
        {"logout of an access token", "/api/auth/logout", "", first.value("token", std::string()), 204, "", ""},
    };
    for (const Tokened& route : routes) {
        SCOPED_TRACE(route.name);
        std::map<std::string, std::string> headers;
        if (!route.body.empty()) headers["Content-Type"] = "application/json";
        if (!route.bearer.empty()) headers["Authorization"] = "Bearer " + route.bearer;
        const std::string before = readText(gw_.dir() / "refresh.json");

        // Held before the request is sent; otherwise the rename could slip through before the test
        // looks.
        tokenFileRenames_.hold();
        auto pending = std::async(std::launch::async,
                                  [&] { return request(gw_.port(), "POST", route.target, headers, route.body); });
        ASSERT_TRUE(tokenFileRenames_.waitForWaiting()) << "the route wrote no token file";
        std::vector<std::future<HttpReply>> health;
        for (int i = 0; i < 8; ++i)
            health.push_back(std::async(std::launch::async, [&] { return request(gw_.port(), "GET", "/health"); }));
        for (auto& h : health) EXPECT_EQ(h.get().status, 200);
        EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "answered before its token file was written";
        // The new contents are not visible yet, because they replace the old file only through the
        // rename that is waiting.
        EXPECT_EQ(readText(gw_.dir() / "refresh.json"), before);

        tokenFileRenames_.release();
        // The file is read only after the reply has arrived, so the checks below show what was on
        // disk by the time the caller was told.
        const HttpReply reply = pending.get();
        ASSERT_EQ(reply.status, route.status) << reply.body;
        const std::string after = readText(gw_.dir() / "refresh.json");
        EXPECT_NE(after, before);
        if (route.holds == "reply") {
            // The refresh token that the caller just received must already be on record, or a
            // restart at this moment could lose it.
            EXPECT_NE(after.find(hashOf(json::parse(reply.body))), std::string::npos);
        }
        if (!route.dropped.empty()) {
            // Without this, a hash that had never been in the file would pass the check for its
            // removal.
            EXPECT_NE(before.find(route.dropped), std::string::npos);
            EXPECT_EQ(after.find(route.dropped), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace arvane::test
