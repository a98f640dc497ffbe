#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "services/Caller.h"
#include "services/TagService.h"

namespace arvane::alarms {
class AlarmManager;
}

namespace arvane::security::auth {
class AuthManager;
}

namespace arvane::security {
class AuditLogger;
}

namespace arvane::alarms {

// Whether the project lets callers without a sign-in acknowledge alarms: only
// when `allowAnonymousAlarmAck` is true (in "kordo" or a project's
// "sharedPageSettings") and nowhere false or of another type.
bool anonymousAlarmAckSetting(const nlohmann::json& document);

struct AlarmActionDeps {
    alarms::AlarmManager* alarms = nullptr;
    const security::auth::AuthManager* auth = nullptr;
    security::AuditLogger* audit = nullptr;
    // Whether callers without a sign-in may acknowledge; false whenever the
    // setting cannot be read.
    std::function<bool()> anonymousAckAllowed;
    // Who may see which alarm's tag; without it no alarm is public.
    const services::TagService* tags = nullptr;
};

// Acknowledge, shelve and unshelve for every door alike: who may act on which
// alarm is decided here, and every outcome that reaches the alarm manager is
// audited with the target "alarm:<id>".
class AlarmActionService final {
public:
    explicit AlarmActionService(AlarmActionDeps deps);

    struct Result {
        services::Outcome outcome = services::Outcome::Ok;
        std::string reason;  // the refusal in the system's own words
    };

    // Reading alarms: signed-in callers need RuntimeAccess; anonymous callers
    // are admitted and see only publicly readable tags (`publicOnly`).
    struct ReadAccess {
        services::Outcome outcome = services::Outcome::Ok;
        bool publicOnly = false;
    };
    ReadAccess admitRead(const services::Caller& caller, std::string_view action, bool anonymousAllowed = true) const;

    enum class Action { Acknowledge, Shelve, Unshelve };
    // The admission of one action, as the action itself runs it first: a door
    // that must check its own input after admission and before acting calls
    // this, then the action. Empty when the caller may go on.
    std::optional<Result> admit(const services::Caller& caller, Action action, const std::string& alarmId) const;

    Result acknowledge(const services::Caller& caller, const std::string& alarmId);
    Result shelve(const services::Caller& caller, const std::string& alarmId, const std::string& reason, std::int64_t durationMs);
    Result unshelve(const services::Caller& caller, const std::string& alarmId);

    bool publicReadable(const std::string& tagPath) const;
    // Whether the caller is shown the alarms of a tag: never those of a tag
    // whose CanRead is false; to anonymous callers only those of tags they may read.
    bool shows(const services::Caller& caller, const std::string& tagPath) const;
    const AlarmActionDeps& deps() const noexcept { return deps_; }

private:
    void audit(const services::Caller& caller, std::string_view action, const std::string& target, std::string_view result) const;

    AlarmActionDeps deps_;
};

}  // namespace arvane::alarms
