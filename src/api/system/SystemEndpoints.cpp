/*
 * Serves the gateway's operator requests: stopping the process, querying the audit log, changing
 * the log level, reading the log's tail and verifying the e-signature chain. The handlers answer
 * OPTIONS first; log reads and chain walks then go to the bounded workers, and the rest is
 * answered on the calling thread. A chain result is cached and shared between requests:
 * verificationMutex_ lets one walk run at a time and is taken before cacheMutex_, which guards the
 * cached values. The shutdown timer has a mutex of its own.
 */
#include "api/system/SystemEndpoints.h"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/BoundedWorkers.h"
#include "api/RequestAuth.h"
#include "core/base/Shutdown.h"
#include "security/AuditLogger.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::api::system_endpoints {
namespace {

using Clock = std::chrono::steady_clock;
// Age alone does not keep a result: the chain's state must also be the same as before the walk.
constexpr auto kChainCacheAge = std::chrono::seconds(30);
constexpr const char* kChainNote =
    "Detects a record changed, reordered or removed anywhere in the chain: records deleted from the end, or all of "
    "them, are found against the chain's head (its last entry and hash), kept under a MAC beside the chain key.";

// The cache's age is stored and checked through this one function, so both readings come from the
// same clock.
Clock::time_point now(const AuditChainAccess& chain) { return chain.clock ? chain.clock() : Clock::now(); }

// A return of true means the callback has been used, and the handler must return without replying
// again.
bool answeredOptions(const web::HttpRequestPtr& req, web::ResponseCallback& callback) {
    if (req->method() != web::HttpMethod::Options) return false;
    callback(web::HttpResponse::newResponse(200));
    return true;
}

// Folds spdlog's levels into the four names that postLogLevel accepts: trace reads as "debug", and
// critical and off read as "error".
std::string levelName(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug: return "debug";
        case spdlog::level::info: return "info";
        case spdlog::level::warn: return "warn";
        default: return "error";
    }
}

// Two fields depend on the case: refreshRefused appears just when it is true, and
// auditWriteFailures just when there is an audit logger.
nlohmann::json chainReply(const ChainVerification& result, bool cached, bool refreshRefused,
                          const security::AuditLogger* audit) {
    nlohmann::json body;
    body["ok"] = result.ok();
    body["recordsChecked"] = result.recordsVerified;
    body["readFailed"] = result.readFailed;
    body["cached"] = cached;
    if (refreshRefused) body["refreshRefused"] = true;
    body["note"] = kChainNote;
    // Set explicitly so that a chain without violations yields an empty array; otherwise the field
    // would be absent.
    body["violations"] = nlohmann::json::array();
    for (const auto& v : result.violations) {
        body["violations"].push_back({{"kind", v.kind}, {"entryId", v.entryId}, {"detail", v.detail}});
    }
    if (audit != nullptr) body["auditWriteFailures"] = audit->writeFailures();
    return body;
}

}  // namespace

SystemEndpoints::SystemEndpoints(Deps deps)
    : audit_(deps.audit),
      logPath_(deps.logPath.empty() ? "logs/arvane_kordo.log" : std::move(deps.logPath)),
      chain_(std::move(deps.chain)),
      shutdownAction_(std::move(deps.shutdownAction)) {
    // Started in the body, after the members initialised above that the jobs read.
    workers_.start();
}

SystemEndpoints::~SystemEndpoints() {
    // The work queued here uses this object; it must be done before it goes.
    workers_.stop();
}

// Slow work (file reads, chain walks) must not hold an event loop; it runs
// on the bounded workers, and is refused with 503 when they are saturated.
void SystemEndpoints::runOffLoop(web::ResponseCallback&& callback,
                                 std::function<void(const web::ResponseCallback&)> work) {
    // Shared between the queued job and the 503 below, since the callback has to survive whichever
    // way submit turns out.
    auto reply = std::make_shared<web::ResponseCallback>(std::move(callback));
    if (!workers_.submit([reply, work = std::move(work)] { work(*reply); }))
        (*reply)(jsonErrorReply(503, "Too many requests of this kind are running; try again shortly"));
}

// Turns a query parameter into a row count from 1 to cap, given a positive fallback no larger than
// cap. With fallback 200 and cap 5000: "50" gives 50, "9000" gives 5000, "99999999999" overflows
// and gives 5000, while "", "abc", "50x", "0" and "-5" give 200.
int parseLimit(const std::string& text, int fallback, int cap) {
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) {
        // Digits too many for an int still mean "a lot".
        if (ec == std::errc::result_out_of_range && ptr == end && text.front() != '-') return cap;
        return fallback;
    }
    // No rows at all, or every row of a huge file, is never what a caller wants.
    if (value <= 0) return fallback;
    return std::min(value, cap);
}

// Reads the file from front to back and keeps a sliding window of lines, so memory is bounded by
// the limit and line length, while time grows with the file. With limit 2 and lines a, b, c,
// adding c pushes a out and leaves b, c. False means that the file could not be opened; an empty
// file gives true and no lines.
bool tailLines(const std::string& path, int limit, std::vector<std::string>& lines) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // A negative limit must become 0 before the cast, or it would turn into a huge unsigned number
    // and keep the whole file.
    const auto keep = static_cast<std::size_t>(std::max(limit, 0));
    std::deque<std::string> window;
    std::string line;
    while (std::getline(in, line)) {
        // Moving the line out is fine here, because std::getline clears the string before filling
        // it again.
        window.push_back(std::move(line));
        if (window.size() > keep) window.pop_front();
    }
    lines.assign(std::make_move_iterator(window.begin()), std::make_move_iterator(window.end()));
    return true;
}

// The order matters: the request is audited and answered first, and the stop is scheduled last, so
// neither has to race the process going down.
void SystemEndpoints::postShutdown(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    if (answeredOptions(req, callback)) return;
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    spdlog::warn("[SystemController] Shutdown requested by '{}' ({}) from {}.", caller.username, caller.role,
                 req->peerAddress());
    if (security::AuditLogger* audit = audit_) {
        audit->log(caller.username, caller.role, "SYSTEM_SHUTDOWN", "kordo", "success", req->peerAddress());
    }
    callback(web::HttpResponse::newJsonResponse(
        {{"status", "accepted"}, {"message", "Kordo shutdown initiated. The service will exit gracefully."}}, 202));

    // A std::jthread stays joinable after its function has ended, so one timer at most is started
    // in this object's lifetime. Later requests still get their 202 but do not run the action
    // again.
    std::lock_guard lock(shutdownMutex_);
    if (shutdownTimer_.joinable()) return;  // a stop is already on its way
    // Copied into the timer thread, which therefore does not touch this object.
    auto action = shutdownAction_ ? shutdownAction_ : std::function<void()>([] { core::requestShutdown(); });
    shutdownTimer_ = std::jthread([action = std::move(action)](std::stop_token stop) {
        // The mutex and condition variable are local and nobody notifies them; they give a sleep
        // that a stop request can cut short.
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock wait(m);
        // Lets the reply leave before the process starts to stop.
        if (cv.wait_for(wait, stop, std::chrono::milliseconds(250), [] { return false; })) return;
        // The predicate above is constantly false, so wait_for returns false for a timeout and for
        // a stop alike, and this check tells them apart. Destroying the std::jthread requests a
        // stop, so an object destroyed during the 250 ms does not run the action.
        if (!stop.stop_requested()) action();
    });
}

void SystemEndpoints::getAuditLog(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    if (answeredOptions(req, callback)) return;
    security::AuditLogger* audit = audit_;
    if (audit == nullptr) {
        callback(jsonErrorReply(503, "Audit log not available"));
        return;
    }
    const int limit = parseLimit(req->getParameter("limit"), 200, 5000);
    const auto entries =
        audit->query(req->getParameter("from"), req->getParameter("to"), req->getParameter("user"), limit);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : entries) {
        list.push_back({{"timestamp", e.timestamp},
                        {"username", e.username},
                        {"role", e.role},
                        {"action", e.action},
                        {"target", e.target},
                        {"result", e.result},
                        {"ip", e.ip},
                        {"oldValue", e.oldValue},
                        {"newValue", e.newValue}});
    }
    // The count is the number of entries in this reply after the limit, not of all that match.
    // writeFailures tells the reader whether records may be missing from the log.
    callback(web::HttpResponse::newJsonResponse(
        {{"entries", list}, {"count", list.size()}, {"writeFailures", audit->writeFailures()}}));
}

void SystemEndpoints::postLogLevel(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    if (answeredOptions(req, callback)) return;
    const auto body = req->jsonObject();
    // The check for the key is needed: reading a missing key from a const JSON object with
    // operator[], as below, is undefined behaviour.
    if (!body || !body->is_object() || !body->contains("level")) {
        callback(jsonErrorReply(400, "Required: level (debug|info|warn|error)"));
        return;
    }
    const nlohmann::json& value = (*body)["level"];
    // A value that is not a string is dumped to text instead of raising a type error, so a level
    // of 5 ends in the reply "Invalid level: 5".
    const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    spdlog::level::level_enum level;
    if (text == "debug") {
        level = spdlog::level::debug;
    } else if (text == "info") {
        level = spdlog::level::info;
    } else if (text == "warn") {
        level = spdlog::level::warn;
    } else if (text == "error") {
        level = spdlog::level::err;
    } else {
        callback(jsonErrorReply(400, "Invalid level: " + text));
        return;
    }

    auto effective = level;
    // The level is applied to the rotating file sinks; other sinks keep theirs. The logger is
    // lowered when it would hold messages back, but not raised, because that would also silence
    // its other sinks.
    if (auto logger = spdlog::get("kordo")) {
        for (const auto& sink : logger->sinks()) {
            if (std::dynamic_pointer_cast<spdlog::sinks::rotating_file_sink_mt>(sink)) sink->set_level(level);
        }
        // A file sink lowered below its logger would still receive nothing.
        if (logger->level() > level) logger->set_level(level);
        // At debug, messages from debug up are flushed at once, so the file can be followed live;
        // at the other levels, flushing starts at warn, which costs less disk work.
        spdlog::flush_on(level == spdlog::level::debug ? spdlog::level::debug : spdlog::level::warn);
        // The logger is now at or below the requested level, so the sink's level decides what
        // reaches the file: a logger at info with a sink at warn gives warn.
        effective = std::max(logger->level(), level);
    }
    spdlog::info("[SystemController] Log level set to '{}' by admin request.", text);
    callback(web::HttpResponse::newJsonResponse({{"level", text}, {"effectiveLevel", levelName(effective)}}));
}

void SystemEndpoints::getLogs(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    if (answeredOptions(req, callback)) return;
    const int limit = parseLimit(req->getParameter("limit"), 200, 2000);
    // Captures copies of the path and limit, so the job needs nothing from the request.
    runOffLoop(std::move(callback), [path = logPath_, limit](const web::ResponseCallback& callback) {
        std::vector<std::string> lines;
        if (!tailLines(path, limit, lines)) {
            callback(jsonErrorReply(404, "Log file not found"));
            return;
        }
        nlohmann::json entries = nlohmann::json::array();
        for (auto& line : lines) entries.push_back({{"raw", std::move(line)}});
        callback(web::HttpResponse::newJsonResponse({{"entries", std::move(entries)}}));
    });
}

void SystemEndpoints::getEsignChainVerify(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
    if (answeredOptions(req, callback)) return;
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    // Checked before queueing, so a gateway without the chain answers at once and uses no worker.
    if (!chain_.verify) {
        callback(jsonErrorReply(503, "The e-signature audit chain is not running on this gateway"));
        return;
    }
    // Asks for a new walk but does not force one: while the cached result is still valid, the
    // reply is that result with refreshRefused set.
    const bool refresh = req->getParameter("refresh") == "true";
    // The caller's identity and address are copied because the job may outlive the request that
    // they came from.
    runOffLoop(std::move(callback),
               [this, refresh, caller, ip = req->peerAddress()](const web::ResponseCallback& callback) {
                   const AuditChainAccess& chain = chain_;
                   // Held for the whole walk, so requests arriving meanwhile wait and can then use
                   // the result just cached instead of walking the chain again.
                   std::unique_lock verification(verificationMutex_);
                   // Taken before the walk: a change during it makes the next request walk again.
                   const std::string state = chain.state ? chain.state() : std::string();
                   {
                       std::lock_guard cache(cacheMutex_);
                       // Both conditions must hold: a result 29 seconds old with the same state is
                       // reused, while one 30 seconds old, or one from before the chain changed,
                       // leads to a new walk.
                       if (cached_ && now(chain) - cachedAt_ < kChainCacheAge && state == cachedState_) {
                           const ChainVerification copy = *cached_;
                           verification.unlock();
                           callback(web::HttpResponse::newJsonResponse(chainReply(copy, true, refresh, audit_)));
                           return;
                       }
                   }
                   const ChainVerification result = chain.verify();
                   // Called while the verification lock is held, so outcomes are recorded in the
                   // order of the walks.
                   if (chain.recordOutcome) chain.recordOutcome(result.ok(), result.recordsVerified);
                   {
                       // Failed verifications are cached as well. The age counts from the end of
                       // the walk, but the state stored is the one read before it.
                       std::lock_guard cache(cacheMutex_);
                       cached_ = result;
                       cachedAt_ = now(chain);
                       cachedState_ = state;
                   }
                   // Released before reporting and auditing, so requests waiting for the result
                   // are not held up by those writes.
                   verification.unlock();
                   if (chain.report) chain.report(result, "on-demand");
                   security::AuditLogger* audit = audit_;
                   // Reached after a real walk; replies from the cache returned earlier and leave
                   // no audit record.
                   if (audit != nullptr) {
                       audit->log(caller.username, caller.role, "AUDIT_CHAIN_VERIFY", "esignature-chain",
                                  result.ok() ? "success" : "failure", ip);
                   }
                   callback(web::HttpResponse::newJsonResponse(chainReply(result, false, false, audit)));
               });
}

}  // namespace arvane::api::system_endpoints
