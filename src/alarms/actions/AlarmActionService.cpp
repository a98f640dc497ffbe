/*
 * Decides who may read, acknowledge, shelve or unshelve alarms, passes admitted actions to the
 * alarm manager and turns its answers into outcomes with a reason text. Each action runs admit
 * first and returns its refusal unchanged; otherwise it calls the manager and audits success or
 * failure. Signed-in callers are judged by capability, anonymous ones by the acknowledge setting
 * and by whether the tag is publicly visible. The service keeps no state of its own beyond the
 * dependencies it was given, several of which may be null.
 */
#include "alarms/actions/AlarmActionService.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "alarms/AlarmManager.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"

namespace arvane::alarms {

namespace {

// These codes go into the audit log as the action name.
const char* actionCode(AlarmActionService::Action action) {
    switch (action) {
        case AlarmActionService::Action::Acknowledge: return "ALARM_ACK";
        case AlarmActionService::Action::Shelve: return "ALARM_SHELVE";
        case AlarmActionService::Action::Unshelve: return "ALARM_UNSHELVE";
    }
    // Reached only by a value outside the enumerators.
    return "ALARM_ACK";
}

const char* signInText(AlarmActionService::Action action) {
    switch (action) {
        case AlarmActionService::Action::Acknowledge: return "Alarm acknowledge from anonymous sessions is disabled - sign in";
        case AlarmActionService::Action::Shelve: return "Sign in to shelve an alarm";
        case AlarmActionService::Action::Unshelve: return "Sign in to unshelve an alarm";
    }
    return "Sign in";
}

std::string alarmTarget(const std::string& id) { return "alarm:" + id; }

}  // namespace

bool anonymousAlarmAckSetting(const nlohmann::json& document) {
    if (!document.is_object()) return false;
    bool sawTrue = false;
    // Returns false as a veto, not as "not found": a holder that is no object or lacks the flag
    // raises no objection, while a flag that is false or not a boolean ends the search.
    const auto consider = [&](const nlohmann::json& holder) {
        if (!holder.is_object()) return true;
        const auto it = holder.find("allowAnonymousAlarmAck");
        if (it == holder.end()) return true;
        if (!it->is_boolean() || !it->get<bool>()) return false;
        sawTrue = true;
        return true;
    };
    // A single veto outweighs any number of true flags: true in "kordo" and false in one project's
    // "sharedPageSettings" gives false.
    if (const auto kordo = document.find("kordo"); kordo != document.end() && !consider(*kordo)) return false;
    if (const auto projects = document.find("projects"); projects != document.end() && projects->is_array()) {
        for (const auto& project : *projects) {
            if (!project.is_object()) continue;
            const auto shared = project.find("sharedPageSettings");
            if (shared != project.end() && !consider(*shared)) return false;
        }
    }
    // Without a veto at least one true must have been seen, so a document that never mentions the
    // flag gives false.
    return sawTrue;
}

AlarmActionService::AlarmActionService(AlarmActionDeps deps) : deps_(std::move(deps)) {}

// Without an audit logger the entry is dropped and the action goes on.
void AlarmActionService::audit(const services::Caller& caller, std::string_view action, const std::string& target,
                               std::string_view result) const {
    if (deps_.audit == nullptr) return;
    deps_.audit->log(caller.identity.username, caller.identity.role, std::string(action), target, std::string(result),
                     caller.address);
}

// A hidden tag is refused before the sign-in is looked at, so signing in does not reveal it.
// Without a tag service only signed-in callers are shown alarms.
bool AlarmActionService::shows(const services::Caller& caller, const std::string& tagPath) const {
    if (deps_.tags == nullptr) return caller.signedIn;
    if (deps_.tags->hidden(tagPath)) return false;
    return caller.signedIn || deps_.tags->visible(caller, tagPath);
}

// Asks on behalf of a made-up anonymous caller, so the answer does not depend on who is really
// calling.
bool AlarmActionService::publicReadable(const std::string& tagPath) const {
    return deps_.tags != nullptr && deps_.tags->visible(services::Caller::anonymous(services::CallerSource::Rest), tagPath);
}

// The caller's rights are checked before the manager's presence, so a refused caller gets
// SignInRequired or Forbidden even when there is no manager. Refusals are audited, Unavailable is
// not.
AlarmActionService::ReadAccess AlarmActionService::admitRead(const services::Caller& caller, std::string_view action,
                                                             bool anonymousAllowed) const {
    if (!caller.signedIn) {
        // The `true` is publicOnly: the caller of this method has to limit what it returns to
        // public tags.
        if (anonymousAllowed) return {deps_.alarms != nullptr ? services::Outcome::Ok : services::Outcome::Unavailable, true};
        audit(caller, action, "alarm", "failure");
        return {services::Outcome::SignInRequired, true};
    }
    if (deps_.auth == nullptr || !deps_.auth->hasCapability(caller.identity, security::auth::Capability::RuntimeAccess)) {
        audit(caller, action, "alarm", "failure");
        return {services::Outcome::Forbidden, false};
    }
    return {deps_.alarms != nullptr ? services::Outcome::Ok : services::Outcome::Unavailable, false};
}

// An empty result also promises that deps_.alarms is not null, which the three actions rely on
// when they use the pointer unchecked.
std::optional<AlarmActionService::Result> AlarmActionService::admit(const services::Caller& caller, Action action,
                                                                    const std::string& alarmId) const {
    const char* code = actionCode(action);
    if (!caller.signedIn) {
        // Off unless the setting says so, and then only for alarms anyone may see.
        bool allowed = action == Action::Acknowledge && deps_.anonymousAckAllowed && deps_.anonymousAckAllowed();
        if (allowed && deps_.alarms != nullptr) {
            const auto alarm = deps_.alarms->findAlarm(alarmId);
            // An unknown id passes here, so that acknowledge can answer NotFound.
            allowed = !alarm || publicReadable(alarm->tagPath);
        }
        if (!allowed) {
            audit(caller, code, alarmTarget(alarmId), "denied");
            return Result{services::Outcome::SignInRequired, signInText(action)};
        }
    } else if (deps_.auth == nullptr || !deps_.auth->hasCapability(caller.identity, security::auth::Capability::TagWrite)) {
        audit(caller, code, "alarm", "failure");
        return Result{services::Outcome::Forbidden, "Forbidden"};
    }
    // Only callers who passed the checks above get this far; with no manager, an anonymous
    // acknowledge that the setting allows ends here as well.
    if (deps_.alarms == nullptr) return Result{services::Outcome::Unavailable, "AlarmManager not available"};
    return std::nullopt;
}

// The manager's false becomes NotFound and is audited as a failure, like any other attempt that
// got past admission.
AlarmActionService::Result AlarmActionService::acknowledge(const services::Caller& caller, const std::string& alarmId) {
    if (auto refused = admit(caller, Action::Acknowledge, alarmId)) return *refused;
    const std::string& user = caller.identity.username;
    if (deps_.alarms->acknowledge(alarmId, user)) {
        audit(caller, "ALARM_ACK", alarmTarget(alarmId), "success");
        return {};
    }
    audit(caller, "ALARM_ACK", alarmTarget(alarmId), "failure");
    spdlog::warn("[AlarmController] Ack failed — alarm '{}' not found (user '{}')", alarmId, user);
    return {services::Outcome::NotFound, "Alarm not found or not active"};
}

// Duration and reason are left for the manager to check, so bad input from an admitted caller is
// audited too: a duration of 0 passes admit, comes back as InvalidDuration, is logged as "failure"
// and returned as Invalid.
AlarmActionService::Result AlarmActionService::shelve(const services::Caller& caller, const std::string& alarmId,
                                                      const std::string& reason, std::int64_t durationMs) {
    if (auto refused = admit(caller, Action::Shelve, alarmId)) return *refused;
    const auto result = deps_.alarms->shelve(alarmId, caller.identity.username, reason, durationMs);
    audit(caller, "ALARM_SHELVE", alarmTarget(alarmId), result == alarms::ShelveResult::Shelved ? "success" : "failure");
    switch (result) {
        case alarms::ShelveResult::Shelved: return {};
        case alarms::ShelveResult::NotFound: return {services::Outcome::NotFound, "Alarm not found"};
        // Conflict means the alarm exists but its present state rules out shelving, unlike
        // NotFound for an unknown id.
        case alarms::ShelveResult::NotActive: return {services::Outcome::Conflict, "Only an alarm that is in alarm can be shelved"};
        case alarms::ShelveResult::AlreadyShelved: return {services::Outcome::Conflict, "Alarm is already shelved"};
        case alarms::ShelveResult::InvalidDuration: return {services::Outcome::Invalid, "Invalid shelve duration"};
        case alarms::ShelveResult::InvalidReason:
            return {services::Outcome::Invalid, "reason is required and at most " +
                                          std::to_string(alarms::AlarmManager::kMaxShelveReasonBytes) + " characters"};
    }
    // Reached only if the manager returns a value without a case above.
    return {services::Outcome::Failed, "Shelving failed"};
}

// The id may be that of the shelved alarm or of the record now held for the same limit, since the
// manager matches both. NotFound therefore means that no shelf belongs to the id, even if the
// alarm itself exists.
AlarmActionService::Result AlarmActionService::unshelve(const services::Caller& caller, const std::string& alarmId) {
    if (auto refused = admit(caller, Action::Unshelve, alarmId)) return *refused;
    const bool done = deps_.alarms->unshelve(alarmId, caller.identity.username);
    audit(caller, "ALARM_UNSHELVE", alarmTarget(alarmId), done ? "success" : "failure");
    if (done) return {};
    return {services::Outcome::NotFound, "Alarm is not shelved"};
}

}  // namespace arvane::alarms
