#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "outbound/OutboundPolicy.h"
#include "outbound/OutboundTransfer.h"

namespace arvane::core {
class ISecretStore;
}

namespace arvane::security {
class AuditLogger;
}

namespace arvane::outbound {

enum class OutboundBodyType : std::int32_t { Raw = 0, Json = 1 };

// One HTTP call made for a script or an alarm pipeline. The URL (outside its
// host), header values, credentials and body may hold secret placeholders.
struct OutboundRequest {
    std::string method = "GET";
    std::string url;
    outbound::HeaderList headers;
    std::string body;
    OutboundBodyType bodyType = OutboundBodyType::Raw;
    std::optional<std::pair<std::string, std::string>> auth;
    std::int32_t timeoutMs = 0;  // 0 or less: the policy's limit
    bool verifyTls = true;
    std::string caller;
    std::string auditUser = "system";
    std::string auditRole = "Gateway";
};

// `ok` means an HTTP answer came back, whatever its status; otherwise `code`
// is one of DISABLED, INVALID, SECRET, BLOCKED, BUSY, TIMEOUT, TOO_LARGE,
// TLS, NETWORK, STOPPING, TOO_MANY_REDIRECTS.
struct OutboundResult {
    bool ok = false;
    std::string code;
    std::string message;
    std::int64_t status = 0;
    outbound::HeaderList headers;
    std::string body;
    std::int32_t redirects = 0;
    std::int64_t elapsedMs = 0;
    std::string host;
};

// The one guarded client for the gateway's own HTTP calls: every call is
// checked against the current policy, secrets are filled in only for their
// hosts, every hop and every address connected to is checked, and each call
// leaves one log line and one OUTBOUND_HTTP audit row. Never throws for a
// request, policy or network problem. Blocks its caller's thread.
class OutboundHttp final {
public:
    explicit OutboundHttp(outbound::OutboundPolicy policy = {});
    ~OutboundHttp();
    OutboundHttp(const OutboundHttp&) = delete;
    OutboundHttp& operator=(const OutboundHttp&) = delete;

    void setSecretsManager(core::ISecretStore* store) { secrets_ = store; }
    void setAuditLogger(security::AuditLogger* audit) { audit_ = audit; }
    void setPolicy(outbound::OutboundPolicy policy);
    outbound::OutboundPolicy currentPolicy() const;
    // The policy in force, shared read-only; a later change replaces it, never alters it.
    std::shared_ptr<const outbound::OutboundPolicy> policySnapshot() const;

    OutboundResult send(const OutboundRequest& request) const;
    // One-way: later calls get STOPPING and calls in flight end soon.
    void stop();

    // Installs the section's policy; an invalid section installs a policy
    // that refuses every call. True when the section was valid.
    bool reloadFromConfig(const nlohmann::json& section);
    // Re-applies only when the section differs from the last one applied.
    bool onConfigChangedOnDisk(const nlohmann::json& section);

private:
    OutboundResult sendWith(const outbound::OutboundPolicy& policy, const OutboundRequest& request) const;

    mutable std::mutex mutex_;
    std::shared_ptr<const outbound::OutboundPolicy> policy_;
    core::ISecretStore* secrets_ = nullptr;
    security::AuditLogger* audit_ = nullptr;
    std::atomic<bool> stopping_{false};
    mutable std::atomic<std::int32_t> inFlight_{0};
    // The last section applied, so that a save seen again on disk is not applied twice.
    std::mutex appliedMutex_;
    std::string lastApplied_;
};

}  // namespace arvane::outbound
