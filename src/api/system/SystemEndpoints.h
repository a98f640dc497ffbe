#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/BoundedWorkers.h"
#include "api/ControllerConfig.h"
#include "web/HttpTypes.h"

namespace arvane::security {
class AuditLogger;
}

// The system routes beyond health and status: shutdown on request, the audit
// trail, the log file's level and tail, and the e-signature chain check.
namespace arvane::api::system_endpoints {

struct ChainViolation {
    std::string kind;  // "ChainBreak", "SequenceGap", "HashMismatch", "Unknown"
    std::int64_t entryId = 0;
    std::string detail;
};

struct ChainVerification {
    std::vector<ChainViolation> violations;
    std::uint64_t recordsVerified = 0;
    bool readFailed = false;
    bool ok() const { return violations.empty() && !readFailed; }
};

// The chain as the endpoints reach it: a whole-chain verification and the
// chain's own report of a result ("on-demand"). An empty verifier means no
// chain runs on this gateway.
struct AuditChainAccess {
    std::function<ChainVerification()> verify;
    std::function<void(const ChainVerification&, const std::string& trigger)> report;
    std::function<void(bool ok, std::uint64_t records)> recordOutcome;
    // The clock a cached verification ages by; empty means the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
    // The chain's state: a cached verification answers only while it is the
    // one the verification saw. Empty: the cache ages by time alone.
    std::function<std::string()> state;
};

// "limit" as the routes read it: absent, empty or not a decimal integer gives
// `fallback`; above `cap` gives `cap`.
int parseLimit(const std::string& text, int fallback, int cap);
// The last `limit` lines of a text file, oldest first; nothing when unreadable.
bool tailLines(const std::string& path, int limit, std::vector<std::string>& lines);

// The routes with what they answer from: the services they were made with,
// the chain and its cached verification, a stop on its way, and the workers
// that serve log tails and chain checks. Destroying it joins the workers
// (queued requests are dropped) and calls off a stop not yet made.
class SystemEndpoints final {
public:
    struct Deps {
        // None: the audit log routes answer 503.
        security::AuditLogger* audit = nullptr;
        // The e-signature chain; empty: no chain runs on this gateway.
        AuditChainAccess chain = {};
        // The gateway's log file (empty: logs/arvane_kordo.log).
        std::string logPath = {};
        // What the shutdown route calls 0.25 s after its reply (empty:
        // requestShutdown).
        std::function<void()> shutdownAction = {};
    };

    explicit SystemEndpoints(Deps deps);
    ~SystemEndpoints();
    SystemEndpoints(const SystemEndpoints&) = delete;
    SystemEndpoints& operator=(const SystemEndpoints&) = delete;

    void postShutdown(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    void getLogs(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    void postLogLevel(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    void getAuditLog(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    void getEsignChainVerify(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);

private:
    void runOffLoop(web::ResponseCallback&& callback, std::function<void(const web::ResponseCallback&)> work);

    security::AuditLogger* const audit_;
    const std::string logPath_;
    const AuditChainAccess chain_;
    const std::function<void()> shutdownAction_;

    std::mutex verificationMutex_;
    std::mutex cacheMutex_;
    std::optional<ChainVerification> cached_;
    std::chrono::steady_clock::time_point cachedAt_{};
    std::string cachedState_;

    std::mutex shutdownMutex_;
    std::jthread shutdownTimer_;

    // Log tails and chain walks: two at a time, a few waiting, the rest refused.
    BoundedWorkers workers_{2, 16};
};

}  // namespace arvane::api::system_endpoints
