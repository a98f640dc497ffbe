#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/ControllerConfig.h"
#include "api/KordoServices.h"
#include "web/HttpTypes.h"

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
};

// Takes the services (absent ones are dropped) and starts the workers again
// after a stopWorkers.
void wire(const core::KordoServices& services, const ControllerConfig& config);
// Joins the workers that serve log tails and chain checks (queued requests
// are dropped); the server calls it when it stops, before the services go.
void stopWorkers();
// Also discards a cached verification.
void setAuditChain(AuditChainAccess chain);
// What the shutdown route calls 0.25 s after its reply (empty:
// requestShutdown). A stop already on its way is called off first.
void setShutdownAction(std::function<void()> action);

// "limit" as the routes read it: absent, empty or not a decimal integer gives
// `fallback`; above `cap` gives `cap`.
int parseLimit(const std::string& text, int fallback, int cap);
// The last `limit` lines of a text file, oldest first; nothing when unreadable.
bool tailLines(const std::string& path, int limit, std::vector<std::string>& lines);

void postShutdown(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
void getLogs(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
void postLogLevel(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
void getAuditLog(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
void getEsignChainVerify(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);

}  // namespace arvane::api::system_endpoints
