// The system routes over a real web server, behind the route's own access
// stage, with a real authentication manager, a real SQLite audit trail and a
// real log file.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/controllers/SystemController.h"
#include "api/support/HttpClient.h"
#include "api/support/ServerFixture.h"
#include "api/system/SystemEndpoints.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"

namespace arvane::api {
namespace {

namespace fs = std::filesystem;
namespace se = system_endpoints;

struct Reply {
    int status = 0;
    nlohmann::json body;
};

// The routes as a client names them.
struct Route {
    const char* method;
    const char* path;
};
constexpr Route kShutdown{"POST", "/api/system/shutdown"};
constexpr Route kLogs{"GET", "/api/logs"};
constexpr Route kLogLevel{"POST", "/api/logs/level"};
constexpr Route kAuditLog{"GET", "/api/audit/log"};
constexpr Route kChainVerify{"GET", "/api/audit/esign/verify"};

class SystemEndpointsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kordo-sysep-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        auth_ = std::make_unique<security::auth::AuthManager>(
            std::string(64, 'k'), 1800, (dir_ / "users.json").string(), 3600, (dir_ / "refresh.json").string());
        ASSERT_TRUE(auth_->addUser("ada", "Correct-Horse-42", "Admin"));
        ASSERT_TRUE(auth_->addUser("vic", "Correct-Horse-43", "Viewer"));
        admin_ = "Bearer " + auth_->issueTokenFor("ada", "Admin").value();
        viewer_ = "Bearer " + auth_->issueTokenFor("vic", "Viewer").value();
        audit_ = std::make_unique<security::AuditLogger>((dir_ / "audit.db").string());
        deps_.audit = audit_.get();
        deps_.logPath = (dir_ / "kordo.log").string();
        serve(deps_);
    }
    void TearDown() override {
        server_.reset();
        audit_.reset();
        auth_.reset();
        fs::remove_all(dir_);
    }

    // A server of its own whose system routes run over `deps`, in place of
    // the one before.
    void serve(se::SystemEndpoints::Deps deps) {
        server_.reset();
        server_ = std::make_unique<test::RunningServer>();
        ControllerProviders providers;
        test::RunningServer& gw = *server_;
        providers.add(kSystemControllerRow, [this, &gw, deps](const ControllerConfig&) {
            return std::make_unique<SystemController>(SystemController::Deps{.gate = gw.server().startupGate(),
                                                                             .statusBoard = gw.server().statusBoard(),
                                                                             .auth = auth_.get(),
                                                                             .endpoints = deps});
        });
        gw.server().activate(std::move(providers), {.authManager = auth_.get()});
        gw.gate().open();
    }

    Reply call(const Route& route, const std::string& token, const std::map<std::string, std::string>& params = {},
               const std::string& body = {}) {
        return call(route.method, route, token, params, body);
    }
    Reply call(const std::string& method, const Route& route, const std::string& token,
               const std::map<std::string, std::string>& params = {}, const std::string& body = {}) {
        std::string target = route.path;
        char separator = '?';
        for (const auto& [k, v] : params) {
            target += separator + k + "=" + v;
            separator = '&';
        }
        std::map<std::string, std::string> headers;
        if (!token.empty()) headers["Authorization"] = token;
        if (!body.empty()) headers["Content-Type"] = "application/json";
        const test::HttpReply reply = test::request(server_->port(), method, target, headers, body);
        Reply r;
        r.status = reply.status;
        r.body = nlohmann::json::parse(reply.body, nullptr, false);
        if (reply.body.empty() || r.body.is_discarded()) r.body = nlohmann::json();
        return r;
    }

    fs::path dir_;
    se::SystemEndpoints::Deps deps_;
    std::unique_ptr<security::auth::AuthManager> auth_;
    std::unique_ptr<security::AuditLogger> audit_;
    std::unique_ptr<test::RunningServer> server_;
    std::string admin_;
    std::string viewer_;
};

TEST(SystemEndpointLimits, ParseLimitFallsBackAndCaps) {
    const std::pair<std::string, int> cases[] = {{"", 200},   {"abc", 200},    {"12x", 200},
                                                 {"10", 10},  {"10000", 5000}, {"0", 200},
                                                 {"-3", 200}, {" 7", 200},     {"99999999999999999999", 5000}};
    for (const auto& [text, expected] : cases) EXPECT_EQ(se::parseLimit(text, 200, 5000), expected) << text;
}

TEST_F(SystemEndpointsTest, EveryRouteChecksTheCallerAndAnswersPreflightsFirst) {
    for (const Route& route : {kShutdown, kLogs, kLogLevel, kAuditLog, kChainVerify}) {
        EXPECT_EQ(call(route, "").status, 401) << route.path;
        EXPECT_EQ(call(route, "").body["error"], "Missing or malformed Authorization header") << route.path;
        EXPECT_EQ(call(route, "Bearer nope").body["error"], "Invalid or expired token") << route.path;
        const Reply forbidden = call(route, viewer_);
        EXPECT_EQ(forbidden.status, 403) << route.path;
        EXPECT_EQ(forbidden.body["error"], "Insufficient capability") << route.path;
        const Reply preflight = call("OPTIONS", route, "");
        EXPECT_EQ(preflight.status, 200) << route.path;
        EXPECT_TRUE(preflight.body.is_null()) << route.path;
    }
}

TEST_F(SystemEndpointsTest, AuditLogIsNewestFirstWithLimitsAndFilters) {
    for (int i = 0; i < 7; ++i)
        audit_->log(i % 2 ? "ada" : "bob", "Admin", "TAG_WRITE", "t" + std::to_string(i), "success", "10.0.0.1");
    Reply r = call(kAuditLog, admin_, {{"limit", "3"}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body["count"], 3);
    EXPECT_EQ(r.body["entries"][0]["target"], "t6");
    EXPECT_EQ(r.body["writeFailures"], 0);
    for (const char* key :
         {"timestamp", "username", "role", "action", "target", "result", "ip", "oldValue", "newValue"}) {
        EXPECT_TRUE(r.body["entries"][0][key].is_string()) << key;
    }
    EXPECT_EQ(call(kAuditLog, admin_, {{"limit", "abc"}}).body["count"], 7);
    EXPECT_EQ(call(kAuditLog, admin_, {{"limit", "0"}}).body["count"], 7);
    EXPECT_EQ(call(kAuditLog, admin_, {{"user", "ada"}}).body["count"], 3);

    serve(se::SystemEndpoints::Deps{});
    r = call(kAuditLog, admin_);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body["error"], "Audit log not available");
}

TEST_F(SystemEndpointsTest, LogTailKeepsTheLastLinesInOrder) {
    Reply r = call(kLogs, admin_);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body["error"], "Log file not found");

    std::ofstream log(dir_ / "kordo.log");
    for (int i = 1; i <= 10; ++i) log << "line " << i << (i == 10 ? "" : "\n");
    log.close();
    r = call(kLogs, admin_, {{"limit", "3"}});
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(r.body["entries"].size(), 3u);
    EXPECT_EQ(r.body["entries"][0]["raw"], "line 8");
    EXPECT_EQ(r.body["entries"][2]["raw"], "line 10");
    EXPECT_EQ(call(kLogs, admin_, {{"limit", "5000"}}).body["entries"].size(), 10u);
}

TEST_F(SystemEndpointsTest, LogLevelLowersTheFileSinkAndTheLoggerAndReportsTheEffectiveLevel) {
    auto previous = spdlog::default_logger();
    auto console = std::make_shared<spdlog::sinks::null_sink_mt>();
    console->set_level(spdlog::level::warn);
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((dir_ / "kordo.log").string(), 1 << 20, 1);
    file->set_level(spdlog::level::warn);
    auto logger = std::make_shared<spdlog::logger>("kordo", spdlog::sinks_init_list{console, file});
    logger->set_level(spdlog::level::warn);
    spdlog::register_logger(logger);

    Reply r = call(kLogLevel, admin_, {}, R"({"level":"DEBUG"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body["error"], "Invalid level: DEBUG");
    r = call(kLogLevel, admin_);
    EXPECT_EQ(r.body["error"], "Required: level (debug|info|warn|error)");
    r = call(kLogLevel, admin_, {}, R"({"other":1})");
    EXPECT_EQ(r.status, 400);

    r = call(kLogLevel, admin_, {}, R"({"level":"debug"})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body["level"], "debug");
    EXPECT_EQ(r.body["effectiveLevel"], "debug");
    EXPECT_EQ(file->level(), spdlog::level::debug);
    EXPECT_EQ(logger->level(), spdlog::level::debug);
    EXPECT_EQ(console->level(), spdlog::level::warn);
    logger->debug("a debug line reaches the file");
    logger->flush();
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(dir_ / "kordo.log")), {})
                  .find("a debug line reaches the file"),
              std::string::npos);

    // Raising the file sink leaves the logger where it is.
    r = call(kLogLevel, admin_, {}, R"({"level":"error"})");
    EXPECT_EQ(r.body["effectiveLevel"], "error");
    EXPECT_EQ(file->level(), spdlog::level::err);
    spdlog::drop("kordo");
    spdlog::flush_on(spdlog::level::warn);
    spdlog::set_default_logger(previous);
}

TEST_F(SystemEndpointsTest, AChangedChainIsVerifiedAgainWithinTheThirtySeconds) {
    const auto now = std::chrono::steady_clock::now();
    std::atomic<int> verifications{0};
    std::string state = "5:1";
    const se::AuditChainAccess chain{[&] {
                                         ++verifications;
                                         return se::ChainVerification{};
                                     },
                                     {},
                                     {},
                                     [&now] { return now; },
                                     [&state] { return state; }};
    deps_.chain = chain;
    serve(deps_);
    EXPECT_EQ(call(kChainVerify, admin_).body["cached"], false);
    EXPECT_EQ(call(kChainVerify, admin_).body["cached"], true);
    // A record appended, or rows deleted by another writer: the clock has not moved, the chain has.
    for (const char* changed : {"6:1", "6:2"}) {
        state = changed;
        EXPECT_EQ(call(kChainVerify, admin_).body["cached"], false) << changed;
        EXPECT_EQ(call(kChainVerify, admin_).body["cached"], true) << changed;
    }
    EXPECT_EQ(verifications.load(), 3);
}

TEST_F(SystemEndpointsTest, ChainVerificationIsCachedForThirtySecondsAndAudited) {
    Reply r = call(kChainVerify, admin_);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body["error"], "The e-signature audit chain is not running on this gateway");

    auto now = std::chrono::steady_clock::now();
    std::atomic<int> verifications{0};
    bool broken = false;
    const se::AuditChainAccess chain{[&] {
                                         ++verifications;
                                         se::ChainVerification v;
                                         v.recordsVerified = 12;
                                         if (broken) v.violations.push_back({"HashMismatch", 7, "entry 7 was changed"});
                                         return v;
                                     },
                                     {},
                                     {},
                                     [&now] { return now; },
                                     {}};
    deps_.chain = chain;
    serve(deps_);
    r = call(kChainVerify, admin_);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body["ok"], true);
    EXPECT_EQ(r.body["recordsChecked"], 12);
    EXPECT_EQ(r.body["cached"], false);
    EXPECT_FALSE(r.body.contains("refreshRefused"));
    EXPECT_EQ(r.body["auditWriteFailures"], 0);
    EXPECT_EQ(r.body["violations"], nlohmann::json::array());

    now += std::chrono::seconds(29);
    r = call(kChainVerify, admin_, {{"refresh", "true"}});
    EXPECT_EQ(r.body["cached"], true);
    EXPECT_EQ(r.body["refreshRefused"], true);
    EXPECT_EQ(verifications.load(), 1);

    broken = true;
    now += std::chrono::seconds(1);
    r = call(kChainVerify, admin_);
    EXPECT_EQ(r.body["cached"], false);
    EXPECT_EQ(r.body["ok"], false);
    EXPECT_EQ(r.body["violations"][0]["kind"], "HashMismatch");
    EXPECT_EQ(r.body["violations"][0]["entryId"], 7);
    EXPECT_EQ(verifications.load(), 2);

    const auto rows = audit_->query("", "", "", 10);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].action, "AUDIT_CHAIN_VERIFY");
    EXPECT_EQ(rows[0].result, "failure");
    EXPECT_EQ(rows[1].result, "success");
    EXPECT_EQ(rows[1].target, "esignature-chain");
}

TEST_F(SystemEndpointsTest, ShutdownIsAuditedAnsweredThenRequestedOnce) {
    std::atomic<int> stops{0};
    auto deps = deps_;
    deps.shutdownAction = [&] { ++stops; };
    serve(std::move(deps));
    const auto before = std::chrono::steady_clock::now();
    const Reply r = call(kShutdown, admin_);
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.body["status"], "accepted");
    EXPECT_EQ(r.body["message"], "Kordo shutdown initiated. The service will exit gracefully.");
    EXPECT_EQ(stops.load(), 0);
    const auto rows = audit_->query("", "", "", 10);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].action, "SYSTEM_SHUTDOWN");
    EXPECT_EQ(rows[0].username, "ada");
    EXPECT_EQ(rows[0].target, "kordo");
    EXPECT_EQ(rows[0].ip, "127.0.0.1");

    EXPECT_EQ(call(kShutdown, admin_).status, 202);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (stops.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(stops.load(), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(250));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(stops.load(), 1);
}

}  // namespace
}  // namespace arvane::api
