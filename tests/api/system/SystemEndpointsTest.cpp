// The system routes called directly with requests built in memory, over a
// real authentication manager, a real SQLite audit trail and a real log file.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/system/SystemEndpoints.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::api {
namespace {

namespace fs = std::filesystem;
namespace se = system_endpoints;
using Handler = void (se::SystemEndpoints::*)(const web::HttpRequestPtr&, web::ResponseCallback&&);

struct Reply {
    int status = 0;
    nlohmann::json body;
    std::string cacheControl;
};

// Handlers may answer later from another thread.
Reply call(se::SystemEndpoints& endpoints, Handler handler, const web::HttpRequestPtr& req) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    (endpoints.*handler)(req, [promise](const web::HttpResponsePtr& response) {
        Reply r;
        r.status = response->status();
        r.body = response->body().empty() ? nlohmann::json() : nlohmann::json::parse(response->body());
        r.cacheControl = response->getHeader("Cache-Control");
        promise->set_value(std::move(r));
    });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) throw std::runtime_error("no reply");
    return future.get();
}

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
        deps_.auth = auth_.get();
        deps_.audit = audit_.get();
        deps_.logPath = (dir_ / "kordo.log").string();
        endpoints_ = std::make_unique<se::SystemEndpoints>(deps_);
    }
    void TearDown() override {
        endpoints_.reset();
        audit_.reset();
        auth_.reset();
        fs::remove_all(dir_);
    }

    Reply call(Handler handler, const web::HttpRequestPtr& req) { return api::call(*endpoints_, handler, req); }

    web::HttpRequestPtr request(web::HttpMethod method, const std::string& token,
                                const std::map<std::string, std::string>& params = {}, const std::string& body = {}) {
        auto req = web::HttpRequest::newRequest();
        req->setMethod(method);
        if (!token.empty()) req->addHeader("Authorization", token);
        for (const auto& [k, v] : params) req->setParameter(k, v);
        if (!body.empty()) {
            req->addHeader("Content-Type", "application/json");
            req->setBody(body);
        }
        req->setPeer("127.0.0.1", 40000);
        return req;
    }

    fs::path dir_;
    se::SystemEndpoints::Deps deps_;
    std::unique_ptr<se::SystemEndpoints> endpoints_;
    std::unique_ptr<security::auth::AuthManager> auth_;
    std::unique_ptr<security::AuditLogger> audit_;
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
    const std::pair<Handler, web::HttpMethod> routes[] = {
        {&se::SystemEndpoints::postShutdown, web::HttpMethod::Post},
        {&se::SystemEndpoints::getLogs, web::HttpMethod::Get},
        {&se::SystemEndpoints::postLogLevel, web::HttpMethod::Post},
        {&se::SystemEndpoints::getAuditLog, web::HttpMethod::Get},
        {&se::SystemEndpoints::getEsignChainVerify, web::HttpMethod::Get}};
    for (const auto& [handler, method] : routes) {
        EXPECT_EQ(call(handler, request(method, "")).status, 401);
        EXPECT_EQ(call(handler, request(method, "")).body["error"], "Missing or malformed Authorization header");
        EXPECT_EQ(call(handler, request(method, "Bearer nope")).body["error"], "Invalid or expired token");
        const Reply forbidden = call(handler, request(method, viewer_));
        EXPECT_EQ(forbidden.status, 403);
        EXPECT_EQ(forbidden.body["error"], "Insufficient capability");
        const Reply preflight = call(handler, request(web::HttpMethod::Options, ""));
        EXPECT_EQ(preflight.status, 200);
        EXPECT_TRUE(preflight.body.is_null());
    }
}

TEST_F(SystemEndpointsTest, AuditLogIsNewestFirstWithLimitsAndFilters) {
    for (int i = 0; i < 7; ++i)
        audit_->log(i % 2 ? "ada" : "bob", "Admin", "TAG_WRITE", "t" + std::to_string(i), "success", "10.0.0.1");
    Reply r = call(&se::SystemEndpoints::getAuditLog, request(web::HttpMethod::Get, admin_, {{"limit", "3"}}));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body["count"], 3);
    EXPECT_EQ(r.body["entries"][0]["target"], "t6");
    EXPECT_EQ(r.body["writeFailures"], 0);
    for (const char* key :
         {"timestamp", "username", "role", "action", "target", "result", "ip", "oldValue", "newValue"}) {
        EXPECT_TRUE(r.body["entries"][0][key].is_string()) << key;
    }
    EXPECT_EQ(call(&se::SystemEndpoints::getAuditLog, request(web::HttpMethod::Get, admin_, {{"limit", "abc"}}))
                  .body["count"],
              7);
    EXPECT_EQ(
        call(&se::SystemEndpoints::getAuditLog, request(web::HttpMethod::Get, admin_, {{"limit", "0"}})).body["count"],
        7);
    EXPECT_EQ(
        call(&se::SystemEndpoints::getAuditLog, request(web::HttpMethod::Get, admin_, {{"user", "ada"}})).body["count"],
        3);

    endpoints_ = std::make_unique<se::SystemEndpoints>(se::SystemEndpoints::Deps{.auth = auth_.get()});
    r = call(&se::SystemEndpoints::getAuditLog, request(web::HttpMethod::Get, admin_));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body["error"], "Audit log not available");
}

TEST_F(SystemEndpointsTest, LogTailKeepsTheLastLinesInOrder) {
    Reply r = call(&se::SystemEndpoints::getLogs, request(web::HttpMethod::Get, admin_));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body["error"], "Log file not found");

    std::ofstream log(dir_ / "kordo.log");
    for (int i = 1; i <= 10; ++i) log << "line " << i << (i == 10 ? "" : "\n");
    log.close();
    r = call(&se::SystemEndpoints::getLogs, request(web::HttpMethod::Get, admin_, {{"limit", "3"}}));
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(r.body["entries"].size(), 3u);
    EXPECT_EQ(r.body["entries"][0]["raw"], "line 8");
    EXPECT_EQ(r.body["entries"][2]["raw"], "line 10");
    EXPECT_EQ(call(&se::SystemEndpoints::getLogs, request(web::HttpMethod::Get, admin_, {{"limit", "5000"}}))
                  .body["entries"]
                  .size(),
              10u);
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

    Reply r =
        call(&se::SystemEndpoints::postLogLevel, request(web::HttpMethod::Post, admin_, {}, R"({"level":"DEBUG"})"));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body["error"], "Invalid level: DEBUG");
    r = call(&se::SystemEndpoints::postLogLevel, request(web::HttpMethod::Post, admin_));
    EXPECT_EQ(r.body["error"], "Required: level (debug|info|warn|error)");
    r = call(&se::SystemEndpoints::postLogLevel, request(web::HttpMethod::Post, admin_, {}, R"({"other":1})"));
    EXPECT_EQ(r.status, 400);

    r = call(&se::SystemEndpoints::postLogLevel, request(web::HttpMethod::Post, admin_, {}, R"({"level":"debug"})"));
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
    r = call(&se::SystemEndpoints::postLogLevel, request(web::HttpMethod::Post, admin_, {}, R"({"level":"error"})"));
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
    endpoints_ = std::make_unique<se::SystemEndpoints>(deps_);
    EXPECT_EQ(call(&se::SystemEndpoints::getEsignChainVerify, request(web::HttpMethod::Get, admin_)).body["cached"],
              false);
    EXPECT_EQ(call(&se::SystemEndpoints::getEsignChainVerify, request(web::HttpMethod::Get, admin_)).body["cached"],
              true);
    // A record appended, or rows deleted by another writer: the clock has not moved, the chain has.
    for (const char* changed : {"6:1", "6:2"}) {
        state = changed;
        EXPECT_EQ(call(&se::SystemEndpoints::getEsignChainVerify, request(web::HttpMethod::Get, admin_)).body["cached"],
                  false)
            << changed;
        EXPECT_EQ(call(&se::SystemEndpoints::getEsignChainVerify, request(web::HttpMethod::Get, admin_)).body["cached"],
                  true)
            << changed;
    }
    EXPECT_EQ(verifications.load(), 3);
}

TEST_F(SystemEndpointsTest, ChainVerificationIsCachedForThirtySecondsAndAudited) {
    Reply r = call(&se::SystemEndpoints::getEsignChainVerify, request(web::HttpMethod::Get, admin_));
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
    endpoints_ = std::make_unique<se::SystemEndpoints>(deps_);
    r = call(&se::SystemEndpoints::getEsignChainVerify, request(web::HttpMethod::Get, admin_));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body["ok"], true);
    EXPECT_EQ(r.body["recordsChecked"], 12);
    EXPECT_EQ(r.body["cached"], false);
    EXPECT_FALSE(r.body.contains("refreshRefused"));
    EXPECT_EQ(r.body["auditWriteFailures"], 0);
    EXPECT_EQ(r.body["violations"], nlohmann::json::array());

    now += std::chrono::seconds(29);
    r = call(&se::SystemEndpoints::getEsignChainVerify, request(web::HttpMethod::Get, admin_, {{"refresh", "true"}}));
    EXPECT_EQ(r.body["cached"], true);
    EXPECT_EQ(r.body["refreshRefused"], true);
    EXPECT_EQ(verifications.load(), 1);

    broken = true;
    now += std::chrono::seconds(1);
    r = call(&se::SystemEndpoints::getEsignChainVerify, request(web::HttpMethod::Get, admin_));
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
    endpoints_ = std::make_unique<se::SystemEndpoints>(std::move(deps));
    const auto before = std::chrono::steady_clock::now();
    const Reply r = call(&se::SystemEndpoints::postShutdown, request(web::HttpMethod::Post, admin_));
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

    EXPECT_EQ(call(&se::SystemEndpoints::postShutdown, request(web::HttpMethod::Post, admin_)).status, 202);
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
