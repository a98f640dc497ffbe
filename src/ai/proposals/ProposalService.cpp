/*
 * Keeps change proposals moving from filing to a decision: a proposal is checked, stored as
 * pending, then rejected, expired or otherwise decided, with an audit entry and a change notice
 * after each stored step. New tag writes pass through the tag checks into the common filing step,
 * which applies the pending limits. Overdue proposals are expired on demand, when proposals are
 * filed, listed, described or rejected. A set of claimed ids keeps two decisions on one proposal
 * apart, and has to be entered before the proposal is read. The outside services and the notifier
 * can be swapped at run time, so methods work on copies taken under a lock.
 */
#include "ai/proposals/ProposalService.h"

#include <spdlog/spdlog.h>

#include <cmath>
#include <limits>

#include "ai/AiSettingsStore.h"
#include "ai/AiStore.h"
#include "ai/proposals/ProposalPaths.h"
#include "ai/proposals/ProposalStore.h"
#include "ai/proposals/ProposalText.h"
#include "ai/tools/ReadToolSupport.h"
#include "core/base/ValueJson.h"
#include "core/tags/TagPath.h"
#include "security/AuditLogger.h"
#include "security/CryptoUtils.h"
#include "services/Caller.h"
#include "services/TagAccessPolicy.h"
#include "services/TagService.h"

namespace arvane::ai::proposals {

using json = nlohmann::json;
using security::auth::Capability;
using services::Outcome;


namespace {

const char* kInProgress = "This proposal is being decided right now.";
// Stored as the reason of an expired proposal, in the place where a rejection keeps the person's
// own text.
const char* kExpiredReason = "Not approved within its time limit.";

std::string qualityText(core::TagQuality quality) {
    switch (quality) {
        case core::TagQuality::Good: return "Good";
        case core::TagQuality::Bad: return "Bad";
        case core::TagQuality::Uncertain: return "Uncertain";
        case core::TagQuality::Stale: return "Stale";
    }
    // Reached when the value matches none of the cases, so the function still returns a text.
    return "Unknown";
}

}  // namespace

// A failed read and an Ok read without a sample give the same {"exists": false}, so the reply does
// not tell a missing tag from an unreadable one.
json tagSnapshotJson(const services::TagService& tags, const services::Caller& caller, const std::string& path) {
    const auto read = tags.sample(caller, path);
    if (read.outcome != services::Outcome::Ok || !read.sample) return json{{"exists", false}};
    const auto& sample = read.sample;
    return json{{"exists", true},
                {"value", core::tagValueToJson(sample->value)},
                {"display", valueDisplayText(sample->value)},
                {"quality", qualityText(sample->quality)},
                {"dataType", dataTypeName(sample->value)}};
}

// Builds claims from the actor's name and role, so tag reads made while describing a proposal are
// judged by that person's rights and not by the proposer's.
services::Caller actorCaller(const Actor& actor) {
    security::auth::TokenClaims claims;
    claims.username = actor.name;
    claims.role = actor.role;
    claims.authSource = "local";
    return services::Caller::signedInAs(std::move(claims), services::CallerSource::Rest, actor.origin);
}

// The proposal is added when the pointer is not null. The keys of extra are merged last, so an
// extra key named "error", "message" or "proposal" replaces the one set here; an extra that is not
// an object is ignored.
ProposalReply proposalErrorJson(services::Outcome outcome, const std::string& code, const std::string& message,
                                const ChangeProposal* proposal, json extra) {
    ProposalReply reply;
    reply.outcome = outcome;
    reply.body = json{{"error", code}, {"message", message}};
    if (proposal != nullptr) reply.body["proposal"] = proposalToJson(*proposal);
    if (extra.is_object())
        for (auto& [key, value] : extra.items()) reply.body[key] = std::move(value);
    return reply;
}

// An empty clock falls back to the system clock, so clock_ can be called without a check. Passing
// a clock lets a caller control creation, expiry and purge times.
ProposalService::ProposalService(ProposalStore& store, AiSettingsStore& settings, ToolGates gates,
                                 security::AuditLogger* audit, Clock clock)
    : store_(store),
      settings_(settings),
      gates_(std::move(gates)),
      audit_(audit),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

// Replaces the whole set at once under the lock, so a snapshot never mixes old and new members.
// The pointers in it are not owned: a snapshot taken earlier may still use the old services after
// this returns.
void ProposalService::setServices(ProposalServices services) {
    const std::lock_guard lock(servicesMutex_);
    services_ = std::move(services);
}

// Returns a copy so that callers can make slow service calls without holding servicesMutex_.
ProposalServices ProposalService::servicesSnapshot() const {
    const std::lock_guard lock(servicesMutex_);
    return services_;
}

void ProposalService::setChangeNotifier(ChangeNotifier notifier) {
    const std::lock_guard lock(servicesMutex_);
    notifier_ = std::move(notifier);
}

// The notifier is copied under the lock and called after it is released, so a callback may call
// servicesSnapshot() without a deadlock. During a rejection or an expiry the id is still claimed
// at this point, so a callback that tries to reject the same proposal gets IN_PROGRESS.
void ProposalService::notifyChanged(const ChangeProposal& proposal) {
    ChangeNotifier notifier;
    {
        const std::lock_guard lock(servicesMutex_);
        notifier = notifier_;
    }
    if (!notifier) return;
    // The change is already stored when the methods here announce it, so a failing listener is
    // logged and does not turn a finished decision into an error.
    try {
        notifier(proposal.id, proposalStateName(proposal.state));
    } catch (const std::exception& e) {
        spdlog::warn("[Vyra] A proposal change could not be announced: {}", e.what());
    }
}

std::string ProposalService::nowText() const { return formatUtcTimestamp(clock_()); }

// A resource change needs DesignerAccess whatever its target. For a tag write the path is
// normalised before the policy is asked, so another spelling of an admin tag still needs
// AdminTagWrite; with no policy set, TagWrite is enough.
Capability ProposalService::requiredCapability(ProposalKind kind, const std::string& target) const {
    if (kind == ProposalKind::ResourceChange) return Capability::DesignerAccess;
    const auto services = servicesSnapshot();
    if (services.tagPolicy != nullptr && services.tagPolicy->isAdminWriteTag(core::normaliseTagPath(target)))
        return Capability::AdminTagWrite;
    return Capability::TagWrite;
}

bool ProposalService::allowed(const Actor& actor, Capability capability) const {
    // Without a capability gate everybody is refused, so a service set up without one cannot
    // approve or reject by accident.
    if (!gates_.hasCapability) return false;
    Principal principal;
    principal.kind = PrincipalKind::User;
    principal.name = actor.name;
    principal.role = actor.role;
    return gates_.hasCapability(principal, capability);
}

// Both rights are needed: the general right to approve, and the right the change itself would
// need. A person with AiApprove but without TagWrite cannot decide an ordinary tag write.
// Rejecting uses the same test.
bool ProposalService::canApprove(const Actor& actor, const ChangeProposal& proposal) const {
    return allowed(actor, Capability::AiApprove) &&
           allowed(actor, requiredCapability(proposal.kind, proposal.target));
}

std::int64_t ProposalService::purgeOlderThanDays(std::int32_t days) {
    // Zero and negative values count as one day, so a bad setting cannot purge proposals decided a
    // moment ago. The 64-bit type matters for the product below: 30 days give 2,592,000 seconds,
    // but from 24,856 days on the result no longer fits 32 bits.
    const std::int64_t kept = std::max<std::int32_t>(days, 1);
    return store_.purgeDecidedBefore(formatUtcTimestamp(clock_() - std::chrono::seconds(kept * 86400)));
}

// Does not wait: if the id is already in the set, the caller gets an empty result at once. The
// mutex guards the set and not the decision; the returned guard keeps the id claimed until it is
// destroyed, so the caller must keep it in a variable for the whole decision.
std::optional<ProposalService::Claim> ProposalService::claim(std::int64_t id) {
    const std::lock_guard lock(decidingMutex_);
    if (!deciding_.insert(id).second) return std::nullopt;
    return std::optional<Claim>(std::in_place, *this, id);
}

// ---- filing, expiry, decisions, audit ---------------------------------------

ProposeOutcome ProposalService::fileProposal(ChangeProposal& proposal, const Principal& principal) {
    // Expiring first frees places held by overdue proposals, so they do not count against the
    // limits below.
    expireDue();
    proposal.proposer = principalLabel(principal);
    proposal.proposerRole = principal.role;
    proposal.surface = principal.surface;
    proposal.created = nowText();
    // The lifetime is set in minutes and fixed at filing: 90 minutes become 5,400 seconds.
    // Changing the setting later does not move the expiry of proposals already stored.
    const std::int64_t ttl = settings_.snapshot().proposalTtlMinutes;
    proposal.expires = formatUtcTimestamp(clock_() + std::chrono::seconds(ttl * 60));
    proposal.state = ProposalState::Pending;
    if (!store_.openError().empty())
        return ProposeOutcome::refusal("UNAVAILABLE", "Change proposals cannot be stored right now.");
    {
        const std::lock_guard lock(filingMutex_);
        // The page size of 500 must stay above kMaxPendingProposals. With a smaller page the total
        // could never reach the limit, and a proposer's own entries could be missed.
        const auto pending = store_.list("pending", 500, 0);
        std::size_t mine = 0;
        for (const auto& p : pending)
            if (p.proposer == proposal.proposer) ++mine;
        // The new proposal is not counted yet, so reaching a limit already refuses: with 25
        // pending from one proposer the 26th is turned away, and with 200 in total so is the next
        // from anyone.
        if (pending.size() >= kMaxPendingProposals || mine >= kMaxPendingPerProposer) {
            return ProposeOutcome::refusal(
                "TOO_MANY_PENDING",
                "Too many proposals are waiting for approval. Ask a person to approve or reject some first.");
        }
        proposal.id = store_.insert(proposal);
    }
    // An id of 0 means the insert failed. Nothing has been audited or announced at this point, so
    // the refusal leaves no trace of a proposal that does not exist.
    if (proposal.id == 0) return ProposeOutcome::refusal("UNAVAILABLE", "The proposal could not be stored.");
    // Runs after the insert because the entry carries the new id, and outside filingMutex_ so that
    // logging and listeners do not hold up other filings.
    writeAudit(principalLabel(principal), principal.role, "AI_PROPOSAL_CREATED", proposal, "success",
               principal.clientAddress, "");
    notifyChanged(proposal);
    ProposeOutcome outcome;
    outcome.ok = true;
    // Moves the caller's proposal into the outcome; the caller must read it from there afterwards.
    outcome.proposal = std::move(proposal);
    return outcome;
}

// Returns how many proposals this call expired itself. Those claimed by a running decision, or
// whose expiry could not be recorded, are not counted.
std::int64_t ProposalService::expireDue() {
    std::int64_t count = 0;
    for (auto& proposal : store_.listDueForExpiry(nowText())) {
        // Expiry claims the id like a decision does, so an approval cannot
        // run alongside it.
        const auto held = claim(proposal.id);
        // Somebody is deciding this proposal now. It is left alone, and a later call picks it up
        // if it is still due.
        if (!held) continue;
        proposal.state = ProposalState::Expired;
        proposal.decided = nowText();
        proposal.reason = kExpiredReason;
        // Audit and notice follow only a recorded expiry, so one proposal is not reported as
        // expired twice.
        if (!store_.recordDecision(proposal.id, ProposalState::Expired, proposal)) continue;
        writeAudit("system", "", "AI_PROPOSAL_EXPIRED", proposal, "success", "", "");
        notifyChanged(proposal);
        ++count;
    }
    return count;
}

// Records a final state and then audits and announces it. The caller should hold the claim on the
// id, as reject() does. The fields are filled in before the store is asked, so on an empty result
// the caller's object already shows a decision that was not recorded and must not be used as the
// stored state.
std::optional<ChangeProposal> ProposalService::decide(ChangeProposal& proposal, ProposalState state,
                                                      const Actor& actor, std::string reason, json result) {
    proposal.state = state;
    proposal.approver = actor.name;
    proposal.approverRole = actor.role;
    proposal.decided = nowText();
    proposal.reason = std::move(reason);
    proposal.result = std::move(result);
    if (!store_.recordDecision(proposal.id, state, proposal)) return std::nullopt;
    const char* action = "AI_PROPOSAL_APPROVED";
    std::string extra;
    if (state != ProposalState::Approved) {
        // The audit result says whether the action itself went through, so a rejection is logged
        // as AI_PROPOSAL_REJECTED with "success" and its reason; "failure" is kept for the Failed
        // state.
        action = state == ProposalState::Rejected ? "AI_PROPOSAL_REJECTED"
                 : state == ProposalState::Expired ? "AI_PROPOSAL_EXPIRED"
                                                   : "AI_PROPOSAL_FAILED";
        if (!proposal.reason.empty()) extra = "reason=" + proposal.reason;
    }
    writeAudit(actor.name, actor.role, action, proposal, state == ProposalState::Failed ? "failure" : "success",
               actor.origin, extra);
    notifyChanged(proposal);
    // The parameter is a reference, so without the move the whole record, content included, would
    // be copied into the result.
    return std::move(proposal);
}

// Writes one line of key=value pairs, starting for example with "proposal=7". Free text goes
// through sanitizeAuditText with a length limit for each field, so new fields holding outside text
// should do the same. Without an audit logger nothing is written.
void ProposalService::writeAudit(const std::string& user, const std::string& role, const char* action,
                                 const ChangeProposal& p, const std::string& result, const std::string& origin,
                                 const std::string& extra) {
    if (audit_ == nullptr) return;
    std::string detail = "proposal=" + std::to_string(p.id);
    detail += " kind=" + proposalKindName(p.kind);
    detail += " target=" + sanitizeAuditText(p.target, 200);
    detail += " proposer=" + sanitizeAuditText(p.proposer, 128);
    detail += " proposerRole=" + sanitizeAuditText(p.proposerRole, 64);
    detail += " approver=" + sanitizeAuditText(p.approver, 128);
    detail += " approverRole=" + sanitizeAuditText(p.approverRole, 64);
    detail += " surface=" + sanitizeAuditText(p.surface, 64);
    // An empty base hash on a resource change marks a new file, as there was no earlier content to
    // hash.
    if (p.kind == ProposalKind::ResourceChange && p.baseHash.empty()) detail += " op=create";
    if (!p.model.empty()) detail += " model=" + sanitizeAuditText(p.model, 96);
    if (!extra.empty()) detail += " " + sanitizeAuditText(extra, 400);
    audit_->log(user, role, action, detail, result, origin);
}

// Records a refused attempt without deciding the proposal: the state stays as it is and no change
// notice is sent. The message is stored as the pending reason and set on the object too, so that
// the reply shows it.
ProposalReply ProposalService::auditDenied(ChangeProposal& proposal, const Actor& actor, services::Outcome outcome,
                                           const std::string& code, const std::string& message, json extra) {
    store_.setPendingReason(proposal.id, message);
    proposal.reason = message;
    writeAudit(actor.name, actor.role, "AI_PROPOSAL_DENIED", proposal, "denied", actor.origin, "code=" + code);
    return proposalErrorJson(outcome, code, message, &proposal, std::move(extra));
}

// ---- list, describe, reject -------------------------------------------------

json ProposalService::list(const std::string& state, std::uint64_t limit, std::int64_t beforeId) {
    expireDue();
    json items = json::array();
    for (const auto& p : store_.list(state, limit, beforeId)) {
        json item = proposalToJson(p);
        // Long string values are cut to about 200 bytes plus an ellipsis to keep the list small.
        // Numbers and booleans pass unchanged, and describe() returns the full value.
        if (item["newValue"].is_string()) {
            const auto& text = item["newValue"].get_ref<const std::string&>();
            if (text.size() > 200) item["newValue"] = truncateUtf8(text, 200) + "\xE2\x80\xA6";
        }
        item.erase("diff");
        items.push_back(std::move(item));
    }
    // The count covers all pending proposals, whatever state filter, limit or starting id was used
    // for the list.
    return json{{"proposals", std::move(items)}, {"pendingCount", store_.count("pending")}};
}

// Returns the stored proposal, the target as it is now, and what this person may do with it. When
// the service needed to look up the target is not set, "current" is left out instead of claiming
// that the target is absent.
ProposalReply ProposalService::describe(std::int64_t id, const Actor& actor) {
    expireDue();
    const auto proposal = store_.get(id);
    if (!proposal) return proposalErrorJson(Outcome::NotFound, "NOT_FOUND", "No such proposal.", nullptr);
    ProposalReply reply;
    reply.body = json{{"proposal", proposalToJson(*proposal)}};
    const auto services = servicesSnapshot();
    if (proposal->kind == ProposalKind::TagWrite) {
        if (services.tags != nullptr)
            reply.body["current"] = tagSnapshotJson(*services.tags, actorCaller(actor), proposal->target);
    } else if (!services.configPath.empty()) {
        // The proposal's target is relative to the folder that holds the config file. A path that
        // leads through a link below that folder is reported as not existing.
        const auto file = regularFileUnderRoot(parentDirectory(services.configPath), proposal->target);
        if (!file) {
            reply.body["current"] = json{{"exists", false}};
        } else {
            const auto text = readFileText(*file);
            // JSON text must be valid UTF-8, and the library throws when asked to write out
            // anything else, so such a file is reported as unreadable without its content.
            if (!text || !isValidUtf8(*text)) {
                reply.body["current"] = json{{"exists", true}, {"unreadable", true}};
            } else {
                const std::string hash = security::CryptoUtils::sha256Hex(*text);
                // The hash is compared with the one kept in the proposal. For a new file that one
                // is empty, so if the file has appeared since, changedSinceProposal is true.
                reply.body["current"] = json{{"exists", true},
                                             {"content", *text},
                                             {"hash", hash},
                                             {"changedSinceProposal", hash != proposal->baseHash}};
            }
        }
    }
    const AiSettings settings = settings_.snapshot();
    const bool pending = proposal->state == ProposalState::Pending;
    const bool approvable = pending && canApprove(actor, *proposal);
    // The order of these tests matters: reading a missing key of a const JSON object is undefined,
    // and get<std::string>() throws on another type, so contains() and is_string() must come
    // first.
    const bool restorable = proposal->kind == ProposalKind::ResourceChange &&
                            proposal->state == ProposalState::Approved && proposal->result.contains("commit") &&
                            proposal->result["commit"].is_string() &&
                            !proposal->result["commit"].get<std::string>().empty() &&
                            allowed(actor, Capability::SourceControl);
    // Repeats the conditions that proposeOldValue() and proposeTagWrite() check, so the button is
    // not offered where the call would be refused for these reasons. Keep them in step.
    const bool oldValue = proposal->kind == ProposalKind::TagWrite && proposal->state == ProposalState::Approved &&
                          proposal->result.contains("oldValue") && allowed(actor, Capability::AiApprove) &&
                          settings.proposeTagWrites;
    // Approve and reject share one flag because reject() also demands canApprove(). These flags
    // guide the display; each action checks the rights again.
    reply.body["can"] = json{{"approve", approvable}, {"reject", approvable}, {"restore", restorable},
                             {"proposeOldValue", oldValue}};
    reply.body["requiresSignature"] = settings.requireESignatureToApprove;
    reply.body["tagWritesEnabled"] = settings.proposeTagWrites;
    return reply;
}

ProposalReply ProposalService::reject(std::int64_t id, const Actor& actor, const std::string& reason) {
    // Must run before the claim: expireDue() skips claimed ids, so an overdue proposal claimed
    // first would stay pending and could be rejected after its time. In this order it is found
    // expired and answered with ALREADY_DECIDED.
    expireDue();
    const auto held = claim(id);
    if (!held) return proposalErrorJson(Outcome::Conflict, "IN_PROGRESS", kInProgress, nullptr);
    // Read after the claim, so the state tested below cannot be changed by another decision that
    // goes through claim().
    auto proposal = store_.get(id);
    if (!proposal) return proposalErrorJson(Outcome::NotFound, "NOT_FOUND", "No such proposal.", nullptr);
    if (proposal->state != ProposalState::Pending) {
        return proposalErrorJson(Outcome::Conflict, "ALREADY_DECIDED",
                                 "This proposal is already " + proposalStateName(proposal->state) + ".", &*proposal);
    }
    if (!canApprove(actor, *proposal)) {
        // The refused attempt is audited, but the proposal stays pending and is left out of the
        // reply.
        writeAudit(actor.name, actor.role, "AI_PROPOSAL_DENIED", *proposal, "denied", actor.origin, "action=reject");
        return proposalErrorJson(Outcome::Forbidden, "FORBIDDEN", "Rejecting needs the same rights as approving this change.",
                                 nullptr);
    }
    // decide() changes its argument and moves it into the result, so it works on a copy.
    ChangeProposal copy = *proposal;
    auto decided = decide(copy, ProposalState::Rejected, actor, sanitizeAuditText(reason, 500), json::object());
    if (!decided) return proposalErrorJson(Outcome::Conflict, "ALREADY_DECIDED", "Someone else decided this proposal first.", nullptr);
    ProposalReply reply;
    reply.body = json{{"proposal", proposalToJson(*decided)}};
    return reply;
}

// ---- tag-write proposals ----------------------------------------------------

ProposeOutcome ProposalService::proposeTagWrite(const Principal& principal, const std::string& path,
                                                const json& value, const std::string& rationale) {
    if (!settings_.snapshot().proposeTagWrites)
        return ProposeOutcome::refusal("TAG_PROPOSALS_OFF", "Tag-write proposals are switched off on this gateway.");
    const auto services = servicesSnapshot();
    if (services.tags == nullptr) return ProposeOutcome::refusal("UNAVAILABLE", "The tag engine is not available.");
    // All checks below and the stored target use the normalised path, so the length limit applies
    // to that form and not to the text as typed.
    const std::string target = core::normaliseTagPath(path);
    if (target.empty() || target.size() > 512)
        return ProposeOutcome::refusal("BAD_ARGUMENT", "The tag path must be 1-512 characters.");
    if (core::isSystemTagPath(target)) return ProposeOutcome::refusal("READ_ONLY", "[SYSTEM] tags are read-only.");
    // A proposal holds whole numbers exactly: one past int64 would be filed
    // as the nearest double, so it is not taken.
    const bool pastInt64 = value.is_number_unsigned() &&
                           value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The JSON library parses a plain 5 as unsigned too, so the test compares the size and not
    // just the type: 9223372036854775807 is accepted and 9223372036854775808 is refused.
    const auto tagValue = pastInt64 ? std::nullopt : core::tagValueFromJson(value);
    if (!tagValue)
        return ProposeOutcome::refusal("BAD_ARGUMENT", "The value must be a boolean, a number or a string.");
    // The limit counts bytes, not characters, and applies to string values alone.
    if (const auto* text = std::get_if<std::string>(&*tagValue); text != nullptr && text->size() > 4096)
        return ProposeOutcome::refusal("BAD_ARGUMENT", "A string value is limited to 4096 bytes.");
    // A path the tag engine cannot parse names no tag, and a tag this caller
    // may not read is refused as if it were not there, as REST answers it.
    if (!services.tags->current(target)) return ProposeOutcome::refusal("NOT_FOUND", "No tag '" + target + "'.");
    if (services.tags->hidden(target) ||
        services.tags->sample(tools::callerFor(principal), target).outcome == services::Outcome::NotFound)
        return ProposeOutcome::refusal("NOT_FOUND", "No tag '" + target + "'.");
    // The value is checked at filing, so an unsuitable one is refused to the proposer with the tag
    // service's own message instead of waiting for a person's approval.
    const auto checked = services.tags->checkWriteValue(target, *tagValue);
    if (checked.outcome == services::Outcome::NotFound)
        return ProposeOutcome::refusal("NOT_FOUND", "No tag '" + target + "'.");
    if (checked.outcome != services::Outcome::Ok) return ProposeOutcome::refusal("INVALID_VALUE", checked.message);
    ChangeProposal proposal;
    proposal.kind = ProposalKind::TagWrite;
    proposal.target = target;
    // Stores the converted value and not the raw input, so the approver sees what the tag engine's
    // value type made of it.
    proposal.newValue = core::tagValueToJson(*tagValue);
    proposal.rationale = truncateUtf8(rationale, 4000);
    return fileProposal(proposal, principal);
}

// Does not write the tag. It files a new pending proposal with the old value, which needs its own
// approval and passes the same checks and limits as any other tag write. The earlier proposal is
// only read, so its id is not claimed.
ProposalReply ProposalService::proposeOldValue(std::int64_t id, const Actor& actor) {
    const auto proposal = store_.get(id);
    if (!proposal) return proposalErrorJson(Outcome::NotFound, "NOT_FOUND", "No such proposal.", nullptr);
    // The is_object() test also protects the value() call below, which throws on anything but an
    // object.
    if (proposal->kind != ProposalKind::TagWrite || proposal->state != ProposalState::Approved ||
        !proposal->result.is_object() || !proposal->result.contains("oldValue")) {
        return proposalErrorJson(Outcome::Conflict, "NOT_RESTORABLE",
                                 "Only an approved tag write has an old value to propose again.", &*proposal);
    }
    if (!allowed(actor, Capability::AiApprove))
        return proposalErrorJson(Outcome::Forbidden, "FORBIDDEN", "This needs the AiApprove capability.", nullptr);
    // Old values are kept as display text; the written value's type rebuilds
    // them, so 5 of an int tag is 5 again and "5" of a string tag stays "5".
    // A typed value stored by an earlier version is taken as it is.
    const json& stored = proposal->result["oldValue"];
    const std::string dataType = proposal->result.value("dataType", std::string());
    json value;
    if (!stored.is_string() || dataType == "string") {
        value = stored;
    } else {
        const std::string text = stored.get<std::string>();
        // Text that is no number, such as an empty string for an int tag, or a number out of range
        // makes the conversion throw, which becomes NOT_RESTORABLE. With an unknown data type the
        // text is kept as a string, and proposeTagWrite() judges whether it fits.
        try {
            if (dataType == "bool") value = text == "true";
            else if (dataType == "int" || dataType == "int64") value = std::stoll(text);
            else if (dataType == "float" || dataType == "double") value = std::stod(text);
            else value = text;
        } catch (const std::exception&) {
            return proposalErrorJson(Outcome::Conflict, "NOT_RESTORABLE", "The old value could not be read back.", &*proposal);
        }
    }
    // A null stored as the old value gets this far because it is not a string; there is nothing to
    // write back then.
    if (value.is_null())
        return proposalErrorJson(Outcome::Conflict, "NOT_RESTORABLE", "The old value could not be read back.", &*proposal);
    // The person asking becomes the proposer, so the new proposal counts against that person's
    // pending limit, and the surface text shows how it came about.
    Principal principal;
    principal.kind = PrincipalKind::User;
    principal.name = actor.name;
    principal.role = actor.role;
    principal.clientAddress = actor.origin;
    principal.surface = "rest:propose-old-value";
    auto outcome = proposeTagWrite(principal, proposal->target, value,
                                   "Restore the value this tag held before proposal #" + std::to_string(id) + ".");
    // Whatever the refusal was, the outcome is Conflict; the exact cause, such as
    // TAG_PROPOSALS_OFF or TOO_MANY_PENDING, stays in the body's error code.
    if (!outcome.ok) return proposalErrorJson(Outcome::Conflict, outcome.error, outcome.message, &*proposal);
    ProposalReply reply;
    reply.outcome = Outcome::Created;
    reply.body = json{{"proposal", proposalToJson(*outcome.proposal)}};
    return reply;
}

}  // namespace arvane::ai::proposals
