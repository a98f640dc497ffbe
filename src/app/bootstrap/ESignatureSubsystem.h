#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "api/system/SystemEndpoints.h"

namespace arvane::services {
struct WriteServices;
}

namespace arvane::api {
class AuthManager;
class AuditLogger;
class SecurityLiveState;
}  // namespace arvane::api

namespace arvane::security {
class TamperEvidentAuditLog;
class ESignatureService;
}  // namespace arvane::security

namespace arvane::core {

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
                        const services::WriteServices& writes,
                        api::AuthManager* auth, api::AuditLogger* audit, bool auditSuccessfulBootCheck,
                        api::SecurityLiveState& live);
    // Joins the boot verification. The web server must be stopped first.
    ~ESignatureSubsystem();
    ESignatureSubsystem(const ESignatureSubsystem&) = delete;
    ESignatureSubsystem& operator=(const ESignatureSubsystem&) = delete;

    security::ESignatureService* service() const { return service_.get(); }
    // Null when the chain could not start.
    const std::shared_ptr<security::TamperEvidentAuditLog>& chain() const { return chain_; }
    // The chain as the system routes check it; null when the chain could not start.
    const api::system_endpoints::AuditChainAccess* chainAccess() const { return chain_ ? &chainAccess_ : nullptr; }

private:
    void verifyAtBoot(api::AuditLogger* audit, bool auditSuccess);

    api::SecurityLiveState& live_;

    std::shared_ptr<security::TamperEvidentAuditLog> chain_;
    std::unique_ptr<security::ESignatureService> service_;
    api::system_endpoints::AuditChainAccess chainAccess_;
    std::jthread bootCheck_;
};

}  // namespace arvane::core
