#pragma once

#include <array>
#include <mutex>

#include "services/TagWritePipeline.h"
#include "signatures/SignatureTypes.h"

namespace arvane::api {
class AuthManager;
class AuditLogger;
}  // namespace arvane::api

namespace arvane::security {

class TamperEvidentAuditLog;

// Performs an action only after its signer, and a witness where one is
// demanded, typed their passwords again. Every attempt, granted or refused,
// is a chain record before anything is reported; a tag write happens only
// after its record is stored.
class ESignatureService final {
public:
    // `writes` is how the service reaches the tag write pipeline; its
    // authentication manager must be `auth` (or null with it).
    ESignatureService(services::WriteServices writes, api::AuthManager* auth, TamperEvidentAuditLog* chain);
    ESignatureService(const ESignatureService&) = delete;
    ESignatureService& operator=(const ESignatureService&) = delete;

    SignatureOutcome signAndExecute(const SignatureRequest& request);

private:
    struct Attempt;
    // The values as the chain stores them (plain text: 25, true, 2.5) and as
    // the audit trail does (its own typed form); the audit texts default to
    // the chain's when empty.
    struct ValueTexts {
        std::string chainOld;
        std::string chainNew;
        std::string auditOld;
        std::string auditNew;
    };
    SignatureOutcome recordAttempt(const SignatureRequest& request, SignatureStatus status, const std::string& message,
                                   const Attempt& attempt, ValueTexts values, bool pending = false);
    SignatureOutcome signTagWrite(const SignatureRequest& request, const Attempt& attempt);
    SignatureOutcome signResourceChange(const SignatureRequest& request, const Attempt& attempt);

    services::WriteServices writes_;
    api::AuthManager* auth_;
    TamperEvidentAuditLog* chain_;
    std::array<std::mutex, 64> targetLocks_;
};

}  // namespace arvane::security
