#pragma once

#include <array>
#include <mutex>

#include "services/WriteOutcome.h"
#include "signatures/SignatureTypes.h"

namespace arvane::security::auth {
class AuthManager;
}

namespace arvane::security {
class AuditLogger;
}

namespace arvane::services {
class TagService;
}

namespace arvane::signatures {

class TamperEvidentAuditLog;

// Performs an action only after its signer, and a witness where one is
// demanded, typed their passwords again. Every attempt, granted or refused,
// is a chain record before anything is reported; a tag write happens only
// after its record is stored.
class ESignatureService final {
public:
    // Signed tag writes go through `tags` as the signer's signed write; its
    // authentication manager must be `auth` (or null with it).
    ESignatureService(services::TagService& tags, security::auth::AuthManager* auth, security::AuditLogger* audit,
                      TamperEvidentAuditLog* chain);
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

    services::TagService& tags_;
    security::auth::AuthManager* auth_;
    security::AuditLogger* audit_;
    TamperEvidentAuditLog* chain_;
    std::array<std::mutex, 64> targetLocks_;
};

}  // namespace arvane::signatures
