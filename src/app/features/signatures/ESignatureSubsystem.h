#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "api/system/SystemEndpoints.h"

namespace arvane::services {
class TagService;
}

namespace arvane::security::auth {
class AuthManager;
}

namespace arvane::security {
class AuditLogger;
}

namespace arvane::settings {
class SecurityLiveState;
}

namespace arvane::signatures {
class TamperEvidentAuditLog;
class ESignatureService;
}  // namespace arvane::signatures

namespace arvane::app {

// The e-signature chain and service for the life of the gateway: key, chain
// and service are made at start, the chain is verified on a thread of its
// own, and the system routes reach it for on-demand verification.
class ESignatureSubsystem final {
public:
    // Never throws: a chain that cannot start leaves the gateway running
    // without e-signatures (service() is then null).
    // Verifications are recorded in `live`, which must outlive this.
    // `environmentKey`: ARVANE_ESIGNATURE_HMAC_KEY as taken at start.
    ESignatureSubsystem(const std::filesystem::path& dataDir, const std::optional<std::string>& environmentKey,
                        services::TagService& tags,
                        security::auth::AuthManager* auth, security::AuditLogger* audit, bool auditSuccessfulBootCheck,
                        settings::SecurityLiveState& live);
    // Joins the boot verification. The web server must be stopped first.
    ~ESignatureSubsystem();
    ESignatureSubsystem(const ESignatureSubsystem&) = delete;
    ESignatureSubsystem& operator=(const ESignatureSubsystem&) = delete;

    signatures::ESignatureService* service() const { return service_.get(); }
    // Null when the chain could not start.
    const std::shared_ptr<signatures::TamperEvidentAuditLog>& chain() const { return chain_; }
    // The chain as the system routes check it; null when the chain could not start.
    const api::system_endpoints::AuditChainAccess* chainAccess() const { return chain_ ? &chainAccess_ : nullptr; }

private:
    void verifyAtBoot(security::AuditLogger* audit, bool auditSuccess);

    settings::SecurityLiveState& live_;

    std::shared_ptr<signatures::TamperEvidentAuditLog> chain_;
    std::unique_ptr<signatures::ESignatureService> service_;
    api::system_endpoints::AuditChainAccess chainAccess_;
    std::jthread bootCheck_;
};

}  // namespace arvane::app
