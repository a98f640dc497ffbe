/*
 * Answers the alarm REST routes by working out who is asking, having AlarmActionService admit the
 * read or action, and turning the result into JSON or an error status. Reads fetch from the alarm
 * manager after admission, and the lists of alarms, journal rows and shelves are then filtered tag
 * by tag. Acknowledge, shelve and unshelve go through the action service, which shares this
 * controller's audit log and reads the anonymous-acknowledge setting through a callback. When a
 * request is refused before its handler runs, callerRefusal repeats the same caller and admission
 * checks, so the reply and audit rows follow the handlers' order.
 */
#include "api/alarms/AlarmController.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "alarms/AlarmManager.h"
#include "alarms/actions/AlarmActionService.h"
#include "api/OutcomeStatus.h"
#include "api/ProjectDocument.h"
#include "api/RequestAuth.h"
#include "api/workspaces/WorkspaceGate.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"

namespace arvane::api {

namespace {

using json = nlohmann::json;
using services::Caller;
using services::CallerSource;

constexpr std::int32_t kDefaultLimit = 500;
constexpr std::int32_t kMaxLimit = 5000;

web::HttpResponsePtr okReply() { return web::HttpResponse::newJsonResponse(json{{"ok", true}}); }

// A leading base-10 number after optional blanks and a sign; nothing when
// there is no digit or the number does not fit.
template <class T>
std::optional<T> leadingInteger(const std::string& text) {
    // The plus sign is skipped by hand because std::from_chars accepts only a minus. Text after
    // the digits is ignored: " +42abc" gives 42, while "abc" and an empty text give nothing.
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i < text.size() && text[i] == '+') ++i;
    T value{};
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data() + i) return std::nullopt;
    return value;
}

// Bad input never fails the request: "abc" or a number too large for 32 bits gives 500, "0" and
// "-3" give 1, and "9000" gives 5000. The upper bound also keeps the multiplication by four in
// getJournal far from overflow.
std::int32_t limitParameter(const std::string& text) {
    if (text.empty()) return kDefaultLimit;
    const auto n = leadingInteger<std::int32_t>(text);
    if (!n) return kDefaultLimit;
    return std::clamp(*n, 1, kMaxLimit);
}

// A missing, unreadable or negative bound becomes 0, so the journal query never receives a
// negative time.
std::int64_t boundParameter(const std::string& text) {
    const auto n = leadingInteger<std::int64_t>(text);
    return n ? std::max<std::int64_t>(*n, 0) : 0;
}

// A caller whose token does not verify leaves a row naming the action.
void auditUnverified(const AlarmController::Deps& deps, std::string_view action, const std::string& address) {
    // The row carries the anonymous identity because a token that did not verify proves no user
    // name; the peer address is what tells such rows apart.
    const Caller anonymous = Caller::anonymous(CallerSource::Rest);
    deps.audit.log(anonymous.identity.username, anonymous.identity.role, std::string(action), "alarm", "failure",
                   address);
}

// On the routes that also let a caller without a token ask: callers with no
// Authorization header at all are anonymous; any header must verify. The
// routes that ask for a token take the caller their stage admitted.
std::optional<web::HttpResponsePtr> callerOf(const AlarmController::Deps& deps, const web::HttpRequestPtr& req,
                                             std::string_view action, Caller& caller) {
    if (req->getHeader("Authorization").empty()) {
        caller = Caller::anonymous(CallerSource::Rest, req->peerAddress());
        return std::nullopt;
    }
    security::auth::TokenClaims claims;
    // A reply comes back only on refusal. The claims are used, and moved into the caller, only
    // once there is none.
    if (auto refused = resolveCaller(&deps.auth, req, claims)) {
        auditUnverified(deps, action, req->peerAddress());
        return refused;
    }
    caller = Caller::signedInAs(std::move(claims), CallerSource::Rest, req->peerAddress());
    return std::nullopt;
}

// Meant for outcomes other than Ok: the status follows the outcome, but the text knows just two
// cases, and everything except Forbidden reads as a missing alarm manager.
web::HttpResponsePtr readRefusal(services::Outcome outcome) {
    return jsonErrorReply(httpStatusOf(outcome),
                          outcome == services::Outcome::Forbidden ? "Forbidden" : "AlarmManager not available");
}

// What each route asks of its caller: the audit action a caller who does
// not verify is named under, whether a caller without a token may ask, and
// the action whose admission decides (none: a read).
struct AlarmRouteAccess {
    std::string_view action;
    bool anonymousAllowed = true;
    std::optional<alarms::AlarmActionService::Action> act;
};

// The names must match the keys set in bind and in the route table, and the audit actions must
// match those the handlers pass. Shelve and unshelve allow an anonymous caller here although their
// routes ask for a token: callerRefusal then lets the action's own admission judge that caller and
// give its reason. An unknown name gives nothing, which leaves the original refusal as it is.
std::optional<AlarmRouteAccess> alarmRouteAccess(std::string_view handler) {
    using Action = alarms::AlarmActionService::Action;
    if (handler == "getActive") return AlarmRouteAccess{"ALARM_READ", true, {}};
    if (handler == "getJournal") return AlarmRouteAccess{"ALARM_JOURNAL_READ", true, {}};
    if (handler == "getShelved") return AlarmRouteAccess{"ALARM_SHELVED_READ", true, {}};
    if (handler == "getShelveLog") return AlarmRouteAccess{"ALARM_SHELVE_LOG_READ", false, {}};
    if (handler == "ackAlarm") return AlarmRouteAccess{"ALARM_ACK", true, Action::Acknowledge};
    if (handler == "shelveAlarm") return AlarmRouteAccess{"ALARM_SHELVE", true, Action::Shelve};
    if (handler == "unshelveAlarm") return AlarmRouteAccess{"ALARM_UNSHELVE", true, Action::Unshelve};
    return std::nullopt;
}

json shelfToJson(const alarms::AlarmShelf& s) {
    return {{"alarmId", s.alarmId},
            {"tagPath", s.tagPath},
            {"limitKey", s.limitKey},
            {"message", s.message},
            {"priority", alarms::alarmPriorityName(s.priority)},
            {"shelvedBy", s.shelvedBy},
            {"reason", s.reason},
            {"shelvedAt", alarms::alarmTimeToMillis(s.shelvedAt)},
            {"expiresAt", alarms::alarmTimeToMillis(s.expiresAt)}};
}

json shelveLogToJson(const alarms::AlarmShelveLogEntry& e) {
    return {{"time", alarms::alarmTimeToMillis(e.time)},
            {"event", e.event},
            {"alarmId", e.alarmId},
            {"tagPath", e.tagPath},
            {"limitKey", e.limitKey},
            {"user", e.user},
            {"reason", e.reason},
            {"durationMs", e.durationMs},
            {"automatic", e.automatic}};
}

}  // namespace

// The action service keeps a callback holding a plain pointer to the project document. That is
// sound because actions_ is declared after document_ and so is destroyed first; swapping the two
// members would break it.
AlarmController::AlarmController(Deps deps)
    : deps_(std::move(deps)), document_(std::make_unique<ProjectDocument>(&deps_.config)) {
    alarms::AlarmActionDeps actionDeps;
    actionDeps.alarms = deps_.alarms;
    actionDeps.auth = &deps_.auth;
    actionDeps.audit = &deps_.audit;
    // Runs whenever the service asks, not once at construction, so the setting is read from the
    // document each time.
    actionDeps.anonymousAckAllowed = [document = document_.get()] {
        try {
            return alarms::anonymousAlarmAckSetting(*document->read());
        } catch (const std::exception& e) {
            spdlog::warn("[AlarmController] Anonymous acknowledgement refused: the setting could not be read: {}",
                         e.what());
            // An unreadable setting counts as "not allowed", so a configuration error cannot open
            // acknowledgement to callers without a token.
            return false;
        }
    };
    actionDeps.tags = &deps_.tags;
    actions_ = std::make_unique<alarms::AlarmActionService>(std::move(actionDeps));
}

// Defined here because the header only forward-declares the types held by the two unique_ptr
// members, and deleting them needs the full definitions.
AlarmController::~AlarmController() = default;

void AlarmController::bind(ControllerHandlers& handlers) {
    handlers["getActive"] = web::RouteHandler::member(this, &AlarmController::getActive);
    handlers["getJournal"] = web::RouteHandler::member(this, &AlarmController::getJournal);
    handlers["getShelved"] = web::RouteHandler::member(this, &AlarmController::getShelved);
    handlers["getShelveLog"] = web::RouteHandler::member(this, &AlarmController::getShelveLog);
    handlers["ackAlarm"] = web::RouteHandler::member(this, &AlarmController::ackAlarm);
    handlers["shelveAlarm"] = web::RouteHandler::member(this, &AlarmController::shelveAlarm);
    handlers["unshelveAlarm"] = web::RouteHandler::member(this, &AlarmController::unshelveAlarm);
    // Comes last, when the map already holds all the handlers the gate has to cover.
    gateHandlers(handlers, &deps_.workspaceGate, "alarms");
}

// The set of members is the same for each alarm: shelvedUntil is sent as 0 rather than left out
// when the alarm is not shelved, so clients should test shelved first.
json AlarmController::alarmToJson(const alarms::AlarmRecord& r) {
    return {{"id", r.id},
            {"tagPath", r.tagPath},
            {"limitKey", r.limitKey},
            {"message", r.message},
            {"priority", alarms::alarmPriorityName(r.priority)},
            {"state", alarms::alarmStateName(r.state)},
            {"active", r.active},
            {"activeTime", alarms::alarmTimeToMillis(r.activeTime)},
            {"ackTime", alarms::alarmTimeToMillis(r.ackTime)},
            {"ackedBy", r.ackedBy},
            {"shelved", r.shelved},
            {"shelvedUntil", r.shelved ? alarms::alarmTimeToMillis(r.shelvedUntil) : 0},
            {"shelvedBy", r.shelvedBy},
            {"shelveReason", r.shelveReason}};
}

// Chooses the reply for a request that was turned away before its handler ran. The refusal passed
// in is the fallback; it is replaced only when the alarm service itself denies this caller, since
// that answer is more precise. For example, a POST to shelve without a token is judged as the
// anonymous caller, whereas one with a bad token leaves an audit row and gets the original
// refusal.
web::HttpResponsePtr AlarmController::callerRefusal(std::string_view handler, const std::vector<std::string>& args,
                                                    const web::HttpRequest& request,
                                                    const VerifiedRequestCaller& verified,
                                                    web::HttpResponsePtr refusal) {
    // The handlers' own order: the caller, then the admission of the read or
    // the action (which leaves its own row of a denial).
    const auto access = alarmRouteAccess(handler);
    if (!access) return refusal;
    Caller caller;
    if (verified.verified()) {
        caller = verified.caller;
    } else if (verified.token == VerifiedRequestCaller::Token::Absent && access->anonymousAllowed) {
        // Only a token that is truly absent makes the caller anonymous. A token that was sent but
        // failed falls through to the audit row, as in callerOf.
        caller = Caller::anonymous(CallerSource::Rest, request.peerAddress());
    } else {
        auditUnverified(deps_, access->action, request.peerAddress());
        return refusal;
    }
    if (!access->act) {
        const auto read = actions_->admitRead(caller, access->action, access->anonymousAllowed);
        return read.outcome != services::Outcome::Ok ? readRefusal(read.outcome) : refusal;
    }
    // The first route argument is the alarm id, the {1} of the path; without one the admission is
    // asked with an empty id.
    if (auto refused = actions_->admit(caller, *access->act, args.empty() ? std::string() : args.front()))
        return jsonErrorReply(httpStatusOf(refused->outcome), refused->reason);
    return refusal;
}

void AlarmController::getActive(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    Caller caller;
    if (auto refused = callerOf(deps_, req, "ALARM_READ", caller)) return cb(*refused);
    const auto access = actions_->admitRead(caller, "ALARM_READ");
    if (access.outcome != services::Outcome::Ok) return cb(readRefusal(access.outcome));
    // Only the exact text "true" includes shelved alarms; "1" or "TRUE" counts as false.
    const auto records = deps_.alarms->getActiveAlarms(req->getParameter("includeShelved") == "true");
    json out = json::array();
    std::size_t filtered = 0;
    for (const auto& r : records) {
        // Admission covers the read as a whole; this check decides for each alarm whether the
        // caller may see its tag.
        if (!actions_->shows(caller, r.tagPath)) {
            ++filtered;
            continue;
        }
        out.push_back(alarmToJson(r));
    }
    if (access.publicOnly) {
        spdlog::debug(
            "[AlarmController] Anonymous active-alarm read: {} of {} visible under the public-read policy ({} "
            "filtered out).",
            out.size(), records.size(), filtered);
    }
    cb(web::HttpResponse::newJsonResponse(out));
}

void AlarmController::getJournal(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    Caller caller;
    if (auto refused = callerOf(deps_, req, "ALARM_JOURNAL_READ", caller)) return cb(*refused);
    const auto access = actions_->admitRead(caller, "ALARM_JOURNAL_READ");
    if (access.outcome != services::Outcome::Ok) return cb(readRefusal(access.outcome));
    const std::int32_t limit = limitParameter(req->getParameter("limit"));
    const std::int64_t from = boundParameter(req->getParameter("from"));
    const std::int64_t to = boundParameter(req->getParameter("to"));
    // Anonymous pages are over-fetched so the filtered page can still fill up.
    const std::int32_t fetch = access.publicOnly ? std::min(limit * 4, kMaxLimit) : limit;
    const auto rows = deps_.alarms->queryJournal(fetch, from, to);
    json out = json::array();
    std::size_t filtered = 0;
    for (const auto& r : rows) {
        // Needed only where more rows than the limit were fetched; it cuts the page back to the
        // requested size.
        if (access.publicOnly && out.size() >= static_cast<std::size_t>(limit)) break;
        if (!actions_->shows(caller, r.tagPath)) {
            ++filtered;
            continue;
        }
        out.push_back(alarmToJson(r));
    }
    if (access.publicOnly) {
        spdlog::debug(
            "[AlarmController] Anonymous alarm-journal read: {} of {} fetched visible under the public-read "
            "policy ({} filtered out).",
            out.size(), rows.size(), filtered);
    }
    cb(web::HttpResponse::newJsonResponse(out));
}

void AlarmController::getShelved(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    Caller caller;
    if (auto refused = callerOf(deps_, req, "ALARM_SHELVED_READ", caller)) return cb(*refused);
    const auto access = actions_->admitRead(caller, "ALARM_SHELVED_READ");
    if (access.outcome != services::Outcome::Ok) return cb(readRefusal(access.outcome));
    json out = json::array();
    for (const auto& shelf : deps_.alarms->listShelves()) {
        if (!actions_->shows(caller, shelf.tagPath)) continue;
        out.push_back(shelfToJson(shelf));
    }
    cb(web::HttpResponse::newJsonResponse(out));
}

void AlarmController::getShelveLog(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    const Caller& caller = admittedCaller(*req);
    // The false argument shuts out anonymous callers. Entries are not filtered by tag below, so
    // this admission alone decides who reads the log.
    const auto access = actions_->admitRead(caller, "ALARM_SHELVE_LOG_READ", false);
    if (access.outcome != services::Outcome::Ok) return cb(readRefusal(access.outcome));
    json out = json::array();
    for (const auto& entry : deps_.alarms->getShelveLog(limitParameter(req->getParameter("limit"))))
        out.push_back(shelveLogToJson(entry));
    cb(web::HttpResponse::newJsonResponse(out));
}

void AlarmController::ackAlarm(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string id) {
    Caller caller;
    // The route also accepts requests without a token, so the caller is worked out here instead of
    // being taken from the routing stage. Whether an anonymous caller may acknowledge is left to
    // the service, which has the setting's callback.
    if (auto refused = callerOf(deps_, req, "ALARM_ACK", caller)) return cb(*refused);
    const auto result = actions_->acknowledge(caller, id);
    if (result.outcome != services::Outcome::Ok) return cb(jsonErrorReply(httpStatusOf(result.outcome), result.reason));
    cb(okReply());
}

void AlarmController::shelveAlarm(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string id) {
    const Caller& caller = admittedCaller(*req);
    // Asked before the body is looked at, so a caller who may not shelve gets that refusal and not
    // a 400 about the body's contents.
    if (auto refused = actions_->admit(caller, alarms::AlarmActionService::Action::Shelve, id)) {
        return cb(jsonErrorReply(httpStatusOf(refused->outcome), refused->reason));
    }
    const auto body = req->jsonObject();
    if (!body || !body->is_object())
        return cb(jsonErrorReply(400, "Body must be a JSON object with minutes and reason"));
    const auto minutes = body->find("minutes");
    if (minutes == body->end() || !minutes->is_number()) {
        return cb(jsonErrorReply(400, "minutes is required and must be a number"));
    }
    const double m = minutes->get<double>();
    // Written as a negated comparison so that NaN is refused too. Fractions are allowed, and the
    // ceiling of 1440 minutes is one day.
    if (!(m > 0) || m > 1440) return cb(jsonErrorReply(400, "minutes must be more than 0 and at most 1440"));
    const auto reason = body->find("reason");
    // Only presence and type are checked here; an empty string passes on to the service.
    if (reason == body->end() || !reason->is_string()) return cb(jsonErrorReply(400, "reason is required"));
    // Minutes become whole milliseconds: 1.5 gives 90000, and the maximum of 1440 gives 86400000.
    const auto result = actions_->shelve(caller, id, reason->get<std::string>(), static_cast<std::int64_t>(m * 60000));
    if (result.outcome != services::Outcome::Ok) return cb(jsonErrorReply(httpStatusOf(result.outcome), result.reason));
    cb(okReply());
}

void AlarmController::unshelveAlarm(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string id) {
    const Caller& caller = admittedCaller(*req);
    // There is no separate admit call as in shelveAlarm: with no body to check first, the
    // service's result alone decides the reply.
    const auto result = actions_->unshelve(caller, id);
    if (result.outcome != services::Outcome::Ok) return cb(jsonErrorReply(httpStatusOf(result.outcome), result.reason));
    cb(okReply());
}

}  // namespace arvane::api
