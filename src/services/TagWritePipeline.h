#pragma once

#include <functional>
#include <optional>
#include <string>

#include "security/auth/TokenClaims.h"
#include "core/base/TagValue.h"
#include "core/tags/ChangeOrigin.h"

namespace arvane::core {
class TagManager;
class TagGroupManager;
}  // namespace arvane::core

namespace arvane::api {
class AuthManager;
class AuditLogger;
}  // namespace arvane::api

namespace arvane::services {

class TagAccessPolicy;

struct WriteOutcome {
    int status = 200;
    std::string code;
    std::string message;
    std::optional<core::TagValue> value;
    bool pending = false;
    // False when a persistent memory tag holds the value but could not save
    // it: a restart would bring back the previous value.
    bool saved = true;
    std::optional<core::TagValue> previous;
    std::string oldValueText;
    std::string newValueText;
    std::string bound;
    double limit = 0.0;
    double attempted = 0.0;
    std::string unit;
};

struct WriteRequest {
    std::string path;
    core::TagValue value{false};
    api::TokenClaims caller;
    std::string clientAddress;
    bool signedWrite = false;
    bool audit = true;
    bool enforcePolicy = true;
    bool anonymous = false;
    bool checkCallerCapability = false;
    std::function<bool(const WriteOutcome&)> beforeWrite;
    std::function<void(const std::string&)> onWriteFailed;
    // Who the change comes from, carried on its event: device forwarding and
    // subscribers tell users, scripts and other writers apart by it.
    core::ChangeOrigin origin = core::ChangeOrigin::User;
};

struct WriteServices {
    core::TagManager* tagManager = nullptr;
    const api::AuthManager* authManager = nullptr;
    api::AuditLogger* auditLogger = nullptr;
    core::TagGroupManager* tagGroupManager = nullptr;
    // Who may write which tag; without one, the policy as it stands before
    // its first rebuild.
    const TagAccessPolicy* policy = nullptr;
};

struct CoerceResult {
    bool ok = false;
    core::TagValue value{false};
    std::string code;
    std::string message;
    std::string bound;
    double limit = 0.0;
    double attempted = 0.0;
};

struct NumericView {
    bool ok = false;
    double number = 0.0;
    bool integral = false;
    std::int64_t integer = 0;
};

// The one road of a value write on behalf of a caller: access, tag state,
// conversion and limits, rate cap, the write itself (stored or commanded),
// then the audit record. Never throws for a refusal.
// The caller waits until the write's audit row is committed.
WriteOutcome authorizeAndWrite(const WriteServices& services, const WriteRequest& request);
// The same road for a caller that must not wait on the audit database: `done`
// runs once the write's audit row is committed (or counted as a gap), on the
// audit writer thread, or at once on this thread when there is no row to
// write. It must not block.
using WriteDone = std::function<void(WriteOutcome)>;
void authorizeAndWriteAsync(const WriteServices& services, const WriteRequest& request, WriteDone done);

CoerceResult coerceWriteValue(const core::TagValue& requested, const core::TagValue& current,
                              const WriteRequest& request, std::optional<double> engLow,
                              std::optional<double> engHigh);
NumericView numericView(const core::TagValue& value);
bool usesCommandWrite(const core::TagGroupManager* groups, const std::string& path);

// Exact text that reads back to the same value (shortest round-trip numbers).
std::string tagValueText(const core::TagValue& value);
// The same with the type in front ("int:5", "string:5"), for idempotency
// keys and audit rows, where 5 and "5" must stay apart.
std::string typedValueText(const core::TagValue& value);
// Message form: numbers as printf "%f" for floating types, strings quoted.
std::string quotedValueText(const core::TagValue& value);

}  // namespace arvane::services
