#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "security/auth/TokenClaims.h"
#include "services/WriteOutcome.h"
#include "core/base/TagValue.h"
#include "core/tags/ChangeOrigin.h"

namespace arvane::core {
class TagManager;
class TagGroupManager;
}  // namespace arvane::core

namespace arvane::security {
class AuditLogger;
}  // namespace arvane::security

namespace arvane::services {

struct WriteRequest {
    std::string path;
    core::TagValue value{false};
    security::auth::TokenClaims caller;
    std::string clientAddress;
    // The e-signature service checked the signer: the tag's signature
    // requirement is met, and the signature record is the write's record, so
    // the pipeline leaves no row of its own.
    bool signedWrite = false;
    std::function<bool(const WriteOutcome&)> beforeWrite;
    std::function<void(const std::string&)> onWriteFailed;
    // Who the change comes from, carried on its event: device forwarding and
    // subscribers tell users, scripts and other writers apart by it.
    core::ChangeOrigin origin = core::ChangeOrigin::User;
};

struct WriteServices {
    core::TagManager* tagManager = nullptr;
    security::AuditLogger* auditLogger = nullptr;
    core::TagGroupManager* tagGroupManager = nullptr;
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

// The one road of a value write once the tag service has admitted its
// caller: tag state, conversion and limits, rate cap, the write itself
// (stored or commanded), then the audit record. Never throws for a refusal.
// Only the tag service calls it.
// The caller waits until the write's audit row is committed; for a write
// whose device answers it (an OPC UA server), until that answer, and never
// past `answerBy` (then Deadline, E_ANSWER_TIMEOUT).
WriteOutcome authorizeAndWrite(const WriteServices& services, const WriteRequest& request,
                               std::chrono::steady_clock::time_point answerBy);
// The same road for a caller that must not wait on the audit database: `done`
// runs once the write's audit row is committed (or counted as a gap), on the
// audit writer's or completion thread, or at once on this thread when there is
// no row to write. It must not block.
using WriteDone = std::function<void(WriteOutcome)>;
void authorizeAndWriteAsync(const WriteServices& services, const WriteRequest& request, WriteDone done);

CoerceResult coerceWriteValue(const core::TagValue& requested, const core::TagValue& current,
                              const WriteRequest& request, std::optional<double> engLow,
                              std::optional<double> engHigh);
NumericView numericView(const core::TagValue& value);
bool usesCommandWrite(const core::TagGroupManager* groups, const std::string& path);

}  // namespace arvane::services
