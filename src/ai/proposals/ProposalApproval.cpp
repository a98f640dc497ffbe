// Approving, applying and restoring proposals.

#include <spdlog/spdlog.h>

#include "ai/AiSettingsStore.h"
#include "ai/proposals/ProposalPaths.h"
#include "ai/proposals/ProposalService.h"
#include "ai/proposals/ProposalStore.h"
#include "ai/proposals/ProposalText.h"
#include "ai/proposals/UnifiedDiff.h"
#include "core/base/ValueJson.h"
#include "core/vcs/GitRepository.h"
#include "security/CryptoUtils.h"
#include "services/Caller.h"
#include "services/TagAddress.h"
#include "services/TagService.h"
#include "signatures/ESignatureService.h"

namespace arvane::ai::proposals {

using json = nlohmann::json;
using security::auth::Capability;
using services::Outcome;
using signatures::SignatureStatus;

namespace {

const char* kSignatureRequiredText =
    "Approving needs your password: this gateway requires an e-signature for AI changes.";
const char* kSignatureUnavailableText = "E-signature is required but not available. Nothing was applied.";
const char* kReauthFailedText = "Re-authentication failed. Nothing was applied.";
const char* kDecidedElsewhere = "Someone else decided this proposal first.";

std::string signatureComment(const ChangeProposal& proposal) {
    return "Vyra proposal #" + std::to_string(proposal.id) + " proposed by " + sanitizeAuditText(proposal.proposer, 128);
}

// How a proposal reply says a write the pipeline refused: a caller the
// pipeline found unsigned was signed in to decide, so it stands refused.
Outcome refusedAs(Outcome outcome) {
    switch (outcome) {
        // This is used where a write was refused, so a success outcome must not pass through: the
        // reply would carry an error but read as applied.
        case Outcome::Ok:
        case Outcome::Replayed: return Outcome::Failed;
        case Outcome::SignInRequired: return Outcome::Forbidden;
        default: return outcome;
    }
}

// The write's refusal in the proposal reply's terms, whether or not it reached the pipeline.
struct WriteRefusal {
    Outcome outcome;
    std::string code;
    std::string message;
};

// When the pipeline itself refused, its code and message are kept. Otherwise the code comes from
// the outer outcome and the text from the reason: a throttled write that did not reach the
// pipeline becomes E_THROTTLED.
WriteRefusal refusalOf(const services::TagService::WriteResult& written) {
    if (written.fromPipeline && written.detail.outcome != Outcome::Ok)
        return {refusedAs(written.detail.outcome), written.detail.code, written.detail.message};
    switch (written.outcome) {
        case Outcome::Forbidden:
        case Outcome::SignInRequired: return {Outcome::Forbidden, "E_FORBIDDEN", written.reason};
        case Outcome::NotFound: return {Outcome::NotFound, "E_NOT_FOUND", written.reason};
        case Outcome::Invalid: return {Outcome::Invalid, "E_TYPE", written.reason};
        case Outcome::Throttled: return {Outcome::Throttled, "E_THROTTLED", written.reason};
        case Outcome::Unavailable: return {Outcome::Unavailable, "UNAVAILABLE", written.reason};
        case Outcome::Conflict: return {Outcome::Conflict, "CONFLICT", written.reason};
        default: return {Outcome::Failed, "E_WRITE_FAILED", written.reason};
    }
}

// Without a configured mutex this returns an empty lock, so callers need no second path. The mutex
// is not recursive: a function called while the lock is held must not lock it again on the same
// thread.
std::unique_lock<std::mutex> lockConfig(const ProposalServices& services) {
    return services.configWriteMutex != nullptr ? std::unique_lock(*services.configWriteMutex)
                                                : std::unique_lock<std::mutex>();
}

}  // namespace

// A summary line, a blank line and then "Key: value" lines, the layout git reads as trailers. The
// proposal id appears in the summary and in its own trailer, so it can be found either way.
std::string commitMessage(const ChangeProposal& p, const std::string& approver) {
    const std::string id = std::to_string(p.id);
    return "Apply Vyra proposal #" + id + " to " + sanitizeAuditText(p.target, 200) + "\n\nProposed-by: Vyra (" +
           sanitizeAuditText(p.model.empty() ? std::string("unknown model") : p.model, 96) + ") for " +
           sanitizeAuditText(p.proposer, 128) + "\nApproved-by: " + sanitizeAuditText(approver, 128) +
           "\nVyra-Proposal: " + id + "\n";
}

// Claims the proposal, checks that it is still open, checks two rights of the actor, and then
// hands over to approveTagWrite or approveResource. The claim is held in this scope across the
// whole approval, including the write itself, so a second decision on the same proposal is
// answered with IN_PROGRESS.
ProposalReply ProposalService::approve(std::int64_t id, const Actor& actor, const ApproveOptions& options) {
    // Runs before the proposal is loaded, so the checks below see any state it changes.
    expireDue();
    const auto held = claim(id);
    if (!held) return proposalErrorJson(Outcome::Conflict, "IN_PROGRESS", "This proposal is being decided right now.", nullptr);
    // Loading after the claim matters: a copy read earlier could still say pending although
    // another decision had just finished.
    auto proposal = store_.get(id);
    if (!proposal) return proposalErrorJson(Outcome::NotFound, "NOT_FOUND", "No such proposal.", nullptr);
    if (proposal->state == ProposalState::Expired)
        return proposalErrorJson(Outcome::Conflict, "PROPOSAL_EXPIRED", "This proposal has expired.", &*proposal);
    if (proposal->state != ProposalState::Pending) {
        return proposalErrorJson(Outcome::Conflict, "ALREADY_DECIDED",
                                 "This proposal is already " + proposalStateName(proposal->state) + ".", &*proposal);
    }
    // The denial is audited, and the reply carries no proposal, so someone without the right
    // learns nothing of its content from it.
    if (!allowed(actor, Capability::AiApprove)) {
        writeAudit(actor.name, actor.role, "AI_PROPOSAL_DENIED", *proposal, "denied", actor.origin,
                   "missing=AiApprove");
        return proposalErrorJson(Outcome::Forbidden, "FORBIDDEN", "Approving an Vyra proposal needs the AiApprove capability.",
                                 nullptr);
    }
    // AiApprove alone is not enough. The second right depends on the kind and target, so approving
    // cannot give a person a change they could not make themselves.
    const Capability byHand = requiredCapability(proposal->kind, proposal->target);
    if (!allowed(actor, byHand)) {
        const std::string name = security::auth::capabilityName(byHand);
        writeAudit(actor.name, actor.role, "AI_PROPOSAL_DENIED", *proposal, "denied", actor.origin, "missing=" + name);
        return proposalErrorJson(Outcome::Forbidden, "FORBIDDEN",
                                 "Approving this change needs the " + name +
                                     " capability, the same as making it by hand.",
                                 nullptr);
    }
    // The times are compared as text, which works only while both have the same fixed-width
    // format, largest unit first. A proposal is still open at the exact moment it expires. The
    // time is checked here again because the limit can pass after expireDue has run.
    if (nowText() <= proposal->expires) {
        const AiSettings settings = settings_.snapshot();
        const ProposalServices services = servicesSnapshot();
        return proposal->kind == ProposalKind::TagWrite
                   ? approveTagWrite(*proposal, actor, options, settings, services)
                   : approveResource(*proposal, actor, options, settings, services);
    }
    // A dry run reports the expiry but records no decision.
    if (options.dryRun) return proposalErrorJson(Outcome::Conflict, "PROPOSAL_EXPIRED", "This proposal has expired.", &*proposal);
    // decide works on a copy, so the loaded proposal is still there for the reply when no decision
    // comes back.
    ChangeProposal copy = *proposal;
    // The expiry is recorded under "system", because the person who tried to approve did not
    // decide it.
    const auto expired = decide(copy, ProposalState::Expired, Actor{"system", "", ""},
                                "Not approved within its time limit.", json::object());
    return proposalErrorJson(Outcome::Conflict, "PROPOSAL_EXPIRED", "This proposal has expired.", expired ? &*expired : &*proposal);
}

// Checks the setting, the tag and the stored value, then either previews the write, has it signed
// and executed, or writes it directly. A problem with the value itself decides the proposal as
// Failed, which closes it for good; obstacles that may pass, such as bad quality or a missing
// right, do not call decide here.
ProposalReply ProposalService::approveTagWrite(ChangeProposal proposal, const Actor& actor,
                                               const ApproveOptions& options, const AiSettings& settings,
                                               const ProposalServices& services) {
    // The setting is read at approval time, so switching it off also stops proposals filed while
    // it was on.
    if (!settings.proposeTagWrites) {
        return auditDenied(proposal, actor, Outcome::Forbidden, "TAG_PROPOSALS_OFF",
                           "AI tag writes are switched off on this gateway (Vyra settings: AI may propose tag writes).");
    }
    if (services.tags == nullptr)
        return proposalErrorJson(Outcome::Unavailable, "UNAVAILABLE", "The tag engine is not available.", &proposal);
    // The approver reads the tag as REST lets them: a tag they may not read
    // is missing to them, and nothing of its value goes into a reply.
    const services::Caller approver = actorCaller(actor);
    const auto read = services.tags->sample(approver, proposal.target);
    // A successful read without a sample counts as missing too, so the sample can be used without
    // a check further down.
    if (read.outcome == services::Outcome::NotFound || (read.outcome == services::Outcome::Ok && !read.sample)) {
        return auditDenied(proposal, actor, Outcome::Conflict, "TAG_MISSING", "The tag no longer exists.",
                           json{{"current", json{{"exists", false}}}});
    }
    if (read.outcome != services::Outcome::Ok) {
        return auditDenied(proposal, actor, Outcome::Forbidden, "FORBIDDEN",
                           "Approving this change needs the right to read the tag, the same as making it by hand.");
    }
    const auto& sample = read.sample;
    const json current = tagSnapshotJson(*services.tags, approver, proposal.target);
    // The approver judges the change against the current value, so any quality but Good stops the
    // approval.
    if (sample->quality != core::TagQuality::Good) {
        return auditDenied(proposal, actor, Outcome::Conflict, "TAG_QUALITY_BAD",
                           "The tag's quality is " + current.value("quality", std::string("Unknown")) +
                               ", so its current value cannot be trusted. Not applied.",
                           json{{"current", current}});
    }
    // The stored value does not change between attempts, so a failed conversion would fail each
    // time; that is why the proposal is closed here.
    const auto value = core::tagValueFromJson(proposal.newValue);
    if (!value) {
        const std::string text = "The stored value is not a valid tag value.";
        ChangeProposal copy = proposal;
        const auto failed = decide(copy, ProposalState::Failed, actor, text, json::object());
        return proposalErrorJson(Outcome::Unprocessable, "INVALID_VALUE", text, failed ? &*failed : &proposal);
    }
    const bool requiresSignature = settings.requireESignatureToApprove;
    // The preview returns before the password check and before any write. It reports
    // requiresSignature so that the caller can ask for the password ahead of the real approval.
    if (options.dryRun) {
        // The check may hand back a value of its own; wouldWrite shows that one, or the proposed
        // value when there is none.
        const auto checked = services.tags->checkWriteValue(proposal.target, *value);
        if (checked.outcome != services::Outcome::Ok)
            return proposalErrorJson(refusedAs(checked.outcome), checked.code, checked.message, &proposal, json{{"current", current}});
        ProposalReply reply;
        reply.body = json{{"dryRun", true},
                          {"kind", "tagWrite"},
                          {"target", proposal.target},
                          {"current", current},
                          {"proposed", proposal.newValue},
                          {"wouldWrite", valueDisplayText(checked.value.value_or(*value))},
                          {"requiresSignature", requiresSignature},
                          {"proposal", proposalToJson(proposal)}};
        return reply;
    }

    // Both branches fill the same members: oldValue, newValue, pending and dataType. The signed
    // one adds "signed" and the entry number of its signature record.
    json result;
    if (requiresSignature) {
        if (services.eSignature == nullptr)
            return proposalErrorJson(Outcome::Unavailable, "ESIGNATURE_UNAVAILABLE", kSignatureUnavailableText, &proposal);
        // The reply flags requiresSignature, so the caller can ask for a password and try again.
        // The proposal is not decided.
        if (options.password.empty()) {
            return proposalErrorJson(Outcome::Invalid, "SIGNATURE_REQUIRED", kSignatureRequiredText, &proposal,
                                     json{{"requiresSignature", true}});
        }
        // The signature service carries out the tag write itself, so this branch must not also
        // call write on the tag service. The signer is the approver, confirmed with their own
        // password.
        signatures::SignatureRequest request;
        request.action = signatures::SignedActionKind::tagWrite;
        request.targetPath = proposal.target;
        request.value = *value;
        request.meaning = signatures::SignatureMeaning::approved;
        request.comment = signatureComment(proposal);
        request.signerUsername = actor.name;
        request.signerPassword = options.password;
        request.clientAddress = actor.origin;
        const auto outcome = services.eSignature->signAndExecute(request);
        // Only Executed goes on past the switch; each other status returns. InvalidRequest closes
        // the proposal as Failed, since it would be refused the same way again. A rejected signer
        // gets the fixed re-authentication text, and the audit entry holds only a code.
        switch (outcome.status) {
            case SignatureStatus::Executed: break;
            case SignatureStatus::SignerRejected:
                writeAudit(actor.name, actor.role, "AI_PROPOSAL_DENIED", proposal, "denied", actor.origin,
                           "code=SIGNATURE_FAILED");
                return proposalErrorJson(Outcome::SignInRequired, "SIGNATURE_FAILED", kReauthFailedText, &proposal);
            case SignatureStatus::NotFound: return auditDenied(proposal, actor, Outcome::Conflict, "TAG_MISSING", outcome.message);
            case SignatureStatus::Forbidden: return auditDenied(proposal, actor, Outcome::Forbidden, "FORBIDDEN", outcome.message);
            case SignatureStatus::InvalidRequest: {
                ChangeProposal copy = proposal;
                const auto failed = decide(copy, ProposalState::Failed, actor, outcome.message, json::object());
                return proposalErrorJson(Outcome::Invalid, outcome.code.empty() ? "INVALID_VALUE" : outcome.code, outcome.message,
                                         failed ? &*failed : &proposal);
            }
            case SignatureStatus::TooManyAttempts:
                return auditDenied(proposal, actor, Outcome::Throttled, "THROTTLED", outcome.message);
            default: return auditDenied(proposal, actor, Outcome::Failed, "SIGNATURE_FAILED", outcome.message);
        }
        const core::TagValue written = outcome.value.value_or(*value);
        // The record may be absent: oldValue is then empty and chainEntry is 0.
        result = json{{"newValue", valueDisplayText(written)},
                      {"oldValue", outcome.record ? outcome.record->oldValue : std::string()},
                      {"pending", outcome.pending},
                      {"signed", true},
                      {"chainEntry", outcome.record ? outcome.record->entryId : 0},
                      {"dataType", dataTypeName(written)}};
    } else {
        const auto written = services.tags->write(approver, services::TagAddress(proposal.target), *value);
        // Replayed counts as success here, just as Ok does.
        if (written.outcome != services::Outcome::Ok && written.outcome != services::Outcome::Replayed) {
            const WriteRefusal refusal = refusalOf(written);
            // These two outcomes are about the value, which is fixed in the proposal, so it is
            // decided as Failed. Other refusals, such as throttling or a missing right, depend on
            // the moment or the person.
            if (refusal.outcome == Outcome::Invalid || refusal.outcome == Outcome::OutOfRange) {
                ChangeProposal copy = proposal;
                const auto failed = decide(copy, ProposalState::Failed, actor, refusal.message, json::object());
                return proposalErrorJson(refusal.outcome, refusal.code, refusal.message, failed ? &*failed : &proposal,
                                         json{{"current", current}});
            }
            return auditDenied(proposal, actor, refusal.outcome, refusal.code, refusal.message,
                               json{{"current", current}});
        }
        const core::TagValue newValue = written.detail.value.value_or(*value);
        // The value reported by the write is closer to the moment of change than the sample read
        // above, which serves only as a fallback.
        const core::TagValue oldValue = written.detail.previous.value_or(sample->value);
        result = json{{"oldValue", valueDisplayText(oldValue)},
                      {"newValue", valueDisplayText(newValue)},
                      {"pending", written.detail.pending},
                      {"dataType", dataTypeName(newValue)}};
    }
    // The decision is recorded after the write has been accepted. A write still under way is
    // marked by "pending" in the result.
    auto decided = decide(proposal, ProposalState::Approved, actor, "", result);
    if (!decided) return proposalErrorJson(Outcome::Conflict, "ALREADY_DECIDED", kDecidedElsewhere, nullptr);
    ProposalReply reply;
    reply.body = json{{"applied", true}, {"proposal", proposalToJson(*decided)}, {"result", result}};
    return reply;
}

// ---- resource changes -------------------------------------------------------

ProposeOutcome ProposalService::proposeResourceChange(const Principal& principal, const std::string& path,
                                                      const std::string& content, const std::string& rationale,
                                                      bool create) {
    // Checks the path, size, encoding and JSON syntax first, and reads the current file only for
    // an edit. Nothing in the project is changed here: the new content is stored in the proposal
    // with a diff, and an edit also stores the hash of the file it was based on.
    const auto services = servicesSnapshot();
    if (services.repository == nullptr || services.configPath.empty())
        return ProposeOutcome::refusal("UNAVAILABLE", "Source control is not available, so project files cannot be changed.");
    if (auto refusal = checkProposedPath(path)) return ProposeOutcome::refusal("BAD_ARGUMENT", std::move(*refusal));
    const std::string configName = std::filesystem::path(services.configPath).filename().string();
    if (!core::vcs::GitRepository::isVersionControlledPath(path, configName))
        return ProposeOutcome::refusal("BAD_ARGUMENT", "'" + path + "' is not a tracked project file.");
    if (content.size() > kMaxContentBytes) return ProposeOutcome::refusal("BAD_ARGUMENT", "The new content is over 1 MB.");
    if (!isValidUtf8(content)) return ProposeOutcome::refusal("BAD_ARGUMENT", "The new content is not valid UTF-8 text.");
    // The length test comes first because size() - 5 would wrap for a shorter path. The comparison
    // is case-sensitive, so ".JSON" is not parsed.
    if (path.size() >= 5 && path.compare(path.size() - 5, 5, ".json") == 0) {
        try {
            // An edit may hold any valid JSON value; only a new file must be an object. The parsed
            // form is dropped and the original text is stored, so its layout is kept.
            const json parsed = json::parse(content);
            if (create && !parsed.is_object())
                return ProposeOutcome::refusal("INVALID_CONTENT", "A new project resource file must hold a JSON object.");
        } catch (const json::exception& e) {
            return ProposeOutcome::refusal("INVALID_CONTENT", std::string("The new content is not valid JSON: ") + e.what());
        }
    }
    const std::filesystem::path root = parentDirectory(services.configPath);
    ChangeProposal proposal;
    proposal.kind = ProposalKind::ResourceChange;
    proposal.target = path;
    proposal.newValue = content;
    proposal.rationale = truncateUtf8(rationale, 4000);
    // The base hash stays empty on this path, which is what later marks the proposal as a new
    // file.
    if (create) {
        // A file of only spaces, tabs and line breaks counts as empty.
        if (content.find_first_not_of(" \t\r\n") == std::string::npos)
            return ProposeOutcome::refusal("INVALID_CONTENT", "A new file cannot be empty.");
        if (auto refusal = checkNewFilePath(path, root)) {
            ProposeOutcome o;
            o.error = refusal->code;
            o.message = refusal->message;
            return o;
        }
        proposal.diff = unifiedDiff("", content, path);
        return fileProposal(proposal, principal);
    }
    const auto file = regularFileUnderRoot(root, path);
    if (!file) {
        return ProposeOutcome::refusal(
            "NOT_FOUND", "No existing file '" + path +
                             "'. Only changes to existing files can be proposed (to add a new screen, script or named "
                             "query, use op \"create\").");
    }
    const auto current = readFileText(*file);
    if (!current) return ProposeOutcome::refusal("UNAVAILABLE", "The current file could not be read.");
    if (!isValidUtf8(*current)) return ProposeOutcome::refusal("INVALID_CONTENT", "The current file is not UTF-8 text.");
    // The comparison is byte for byte, so a change in white space or line endings is still a
    // change.
    if (*current == content)
        return ProposeOutcome::refusal("NO_CHANGE", "The proposed content is identical to the current file.");
    proposal.diff = unifiedDiff(*current, content, path);
    // The hash covers the exact bytes the diff was made from. approveResource hashes the file
    // again and refuses the change if the two differ.
    proposal.baseHash = security::CryptoUtils::sha256Hex(*current);
    return fileProposal(proposal, principal);
}

// Writes the file and then commits it; approveResource holds the config lock meanwhile. The result
// separates three cases: refused (written is false), written and committed, and written with a
// commitError. A failed commit does not undo the write.
ApplyResult ProposalService::applyResourceChange(const ProposalServices& services, const ChangeProposal& proposal,
                                                 const std::string& content, const Actor& actor, bool newFile) {
    ApplyResult apply;
    // Set before the write is tried, so approveResource can tell a write that was refused from a
    // signature that never led to one.
    apply.ran = true;
    WorkingCopyReply reply;
    if (services.writeWorkingCopyFile) reply = services.writeWorkingCopyFile(actor, proposal.target, content, false);
    apply.outcome = reply.outcome;
    apply.reply = reply.body.is_object() ? reply.body : json::object();
    if (apply.outcome != Outcome::Ok) {
        apply.code = apply.reply.value("code", std::string("REFUSED"));
        apply.message = apply.reply.value("error", std::string("The change was refused."));
        return apply;
    }
    apply.written = true;
    // Creating a file also touches the project's manifest, so both go into one commit. Naming the
    // paths keeps other changes in the working copy out of the request.
    std::vector<std::string> paths{proposal.target};
    if (newFile) paths.push_back(projectFileOf(proposal.target));
    auto committed = services.repository->commitPaths(paths, commitMessage(proposal, actor.name),
                                                      core::vcs::CommitAuthor{actor.name, ""});
    if (committed) apply.commit = committed.value();
    else apply.commitError = committed.error().message;
    return apply;
}

// Checks the project files under the config lock, then previews or applies the change, with or
// without a signature. After the lock is released it records the decision. The file is compared
// with what the proposer saw, and a difference is refused, not merged.
ProposalReply ProposalService::approveResource(ChangeProposal proposal, const Actor& actor,
                                               const ApproveOptions& options, const AiSettings& settings,
                                               const ProposalServices& services) {
    if (services.repository == nullptr || services.configPath.empty() || !services.writeWorkingCopyFile) {
        return proposalErrorJson(Outcome::Unavailable, "UNAVAILABLE", "Source control is not available, so this change cannot be applied.",
                                 &proposal);
    }
    const bool requiresSignature = settings.requireESignatureToApprove;
    // These checks need no file access, so they run before the lock is taken. A dry run skips them
    // and only reports that a signature will be needed.
    if (requiresSignature && !options.dryRun) {
        if (services.eSignature == nullptr)
            return proposalErrorJson(Outcome::Unavailable, "ESIGNATURE_UNAVAILABLE", kSignatureUnavailableText, &proposal);
        if (options.password.empty()) {
            return proposalErrorJson(Outcome::Invalid, "SIGNATURE_REQUIRED", kSignatureRequiredText, &proposal,
                                     json{{"requiresSignature", true}});
        }
    }
    const std::string content = proposal.newValue.is_string() ? proposal.newValue.get<std::string>() : std::string();
    const std::filesystem::path root = parentDirectory(services.configPath);
    const bool newFile = proposal.baseHash.empty();
    json current = json{{"exists", false}};

    // The lock spans the checks and the write, so other code using the same mutex cannot change
    // the file between the hash comparison and the new content. Each refusal below releases it
    // first, which keeps audit and reply work outside it.
    auto lock = lockConfig(services);
    if (newFile) {
        // The path was checked when the proposal was filed, but the file may have appeared or its
        // folder gone since then.
        if (auto refusal = checkNewFilePath(proposal.target, root)) {
            lock = {};
            const bool exists = refusal->code == "ALREADY_EXISTS";
            // An existing file or a missing place means that the project has moved on, hence
            // Conflict; other refusals concern the path itself.
            const Outcome outcome = exists || refusal->code == "NOT_FOUND" ? Outcome::Conflict : Outcome::Unprocessable;
            return auditDenied(proposal, actor, outcome, refusal->code, refusal->message,
                               json{{"current", json{{"exists", exists}}}});
        }
        // The manifest is committed together with the new file. Edits already waiting in it would
        // slip into this commit under the approver's name, so they must be dealt with first.
        const std::string manifest = projectFileOf(proposal.target);
        if (auto status = services.repository->status()) {
            bool dirty = false;
            for (const auto& c : status.value().uncommitted) dirty = dirty || c.path == manifest;
            for (const auto& c : status.value().outOfBand) dirty = dirty || c.path == manifest;
            if (dirty) {
                lock = {};
                return auditDenied(proposal, actor, Outcome::Conflict, "WORKING_COPY_DIRTY",
                                   "The project's manifest (" + manifest +
                                       ") has changes that are not committed. Commit them or restore them first.",
                                   json{{"current", current}, {"paths", json::array({manifest})}});
            }
        }
    } else {
        const auto file = regularFileUnderRoot(root, proposal.target);
        // A missing file and one that cannot be read both give no text. "exists" is therefore true
        // in the reply only when the text was read but is not UTF-8.
        const auto text = file ? readFileText(*file) : std::nullopt;
        if (!text || !isValidUtf8(*text)) {
            lock = {};
            return auditDenied(proposal, actor, Outcome::Conflict, "RESOURCE_MISSING", "The file no longer exists or is not text.",
                               json{{"current", json{{"exists", text.has_value()}}}});
        }
        const std::string hash = security::CryptoUtils::sha256Hex(*text);
        current = json{{"exists", true}, {"content", *text}, {"hash", hash}};
        // The approver judged a diff against particular bytes. Any other content, even if only a
        // space differs, makes that diff wrong, so no attempt is made to fit the change in.
        if (hash != proposal.baseHash) {
            lock = {};
            return auditDenied(proposal, actor, Outcome::Conflict, "RESOURCE_CHANGED",
                               "The file has changed since this was proposed. Ask for a new proposal.",
                               json{{"current", current}});
        }
    }
    // The same working copy function is called with true as its last argument, and
    // applyResourceChange passes false. The preview still runs under the lock, against the file
    // that was just checked.
    if (options.dryRun) {
        WorkingCopyReply preview = services.writeWorkingCopyFile(actor, proposal.target, content, true);
        lock = {};
        json body = preview.body.is_object() ? preview.body : json::object();
        ProposalReply reply;
        reply.outcome = preview.outcome;
        if (preview.outcome == Outcome::Ok) {
            body["kind"] = "resourceChange";
            body["newFile"] = newFile;
            body["target"] = proposal.target;
            body["current"] = current;
            body["proposed"] = proposal.newValue;
            body["diff"] = proposal.diff;
            body["requiresSignature"] = requiresSignature;
            body["proposal"] = proposalToJson(proposal);
        } else {
            // The working copy reply has its code in "code" and its text in "error", while a
            // proposal reply has the code in "error" and the text in "message". The text must be
            // moved before "error" is overwritten.
            const std::string code = body.value("code", std::string("REFUSED"));
            body["message"] = body.value("error", std::string("The change would be refused."));
            body["error"] = code;
            body["current"] = current;
            body["proposal"] = proposalToJson(proposal);
        }
        reply.body = std::move(body);
        return reply;
    }

    // Declared outside the signature branch because the executor fills it by reference and the
    // code after both branches reads it.
    ApplyResult apply;
    json signatureMembers = json::object();
    if (requiresSignature) {
        signatures::SignatureRequest request;
        request.action = signatures::SignedActionKind::resourceChange;
        request.targetPath = proposal.target;
        request.meaning = signatures::SignatureMeaning::approved;
        request.comment = signatureComment(proposal);
        request.signerUsername = actor.name;
        request.signerPassword = options.password;
        request.clientAddress = actor.origin;
        // The write runs inside the signature call, which ties it to the signature. The lambda
        // captures locals by reference, so it must run before signAndExecute returns and must not
        // be kept.
        request.executor = [&] {
            apply = applyResourceChange(services, proposal, content, actor, newFile);
            signatures::SignedActionResult r;
            r.ok = apply.written;
            r.message = apply.written ? (apply.commit.empty() ? std::string("Applied")
                                                              : "Applied as commit " + apply.commit.substr(0, 12))
                                      : apply.message;
            // The signature request holds hashes in place of the file content. For an edit the old
            // hash is the base hash, which was checked above to match the file.
            r.oldValue = newFile ? std::string("(new file)") : "sha256:" + proposal.baseHash;
            r.newValue = "sha256:" + security::CryptoUtils::sha256Hex(content);
            return r;
        };
        const auto outcome = services.eSignature->signAndExecute(request);
        // The executor never ran, so no file was touched. Each such failure is audited; only a
        // rejected signer is asked to sign in again.
        if (!apply.ran) {
            lock = {};
            writeAudit(actor.name, actor.role, "AI_PROPOSAL_DENIED", proposal, "denied", actor.origin,
                       "code=SIGNATURE_FAILED");
            if (outcome.status == SignatureStatus::SignerRejected)
                return proposalErrorJson(Outcome::SignInRequired, "SIGNATURE_FAILED", kReauthFailedText, &proposal);
            return proposalErrorJson(Outcome::Failed, "SIGNATURE_FAILED", outcome.message, &proposal);
        }
        // Reached whenever the executor ran, even if the write was refused; that case is sorted
        // out below through apply.written.
        signatureMembers = json{{"signed", true}, {"chainEntry", outcome.record ? outcome.record->entryId : 0}};
    } else {
        apply = applyResourceChange(services, proposal, content, actor, newFile);
    }
    lock = {};

    if (!apply.written) {
        // Unprocessable means that the content was refused, and the content is fixed in the
        // proposal, so it is closed as Failed. Other refusals go through auditDenied with the
        // files and paths from the reply.
        if (apply.outcome == Outcome::Unprocessable) {
            ChangeProposal copy = proposal;
            const auto failed = decide(copy, ProposalState::Failed, actor, apply.message, json::object());
            return proposalErrorJson(Outcome::Unprocessable, apply.code, apply.message, failed ? &*failed : &proposal,
                                     json{{"current", current}});
        }
        return auditDenied(proposal, actor, apply.outcome, apply.code, apply.message,
                           json{{"current", current},
                                {"files", apply.reply.value("files", json::array())},
                                {"paths", apply.reply.value("paths", json::array())}});
    }
    json result = json{{"commit", apply.commit},
                       {"files", apply.reply.value("files", json::array())},
                       {"normalised", apply.reply.value("normalised", json::array())}};
    // The file is already changed at this point, so the proposal is still recorded as approved,
    // with the error in its result. Its commit stays empty, so restore will refuse it later.
    if (!apply.commitError.empty()) {
        result["commitError"] = apply.commitError;
        spdlog::error("[Vyra] Proposal #{} was applied to '{}' but could not be committed: {}", proposal.id,
                      proposal.target, apply.commitError);
    }
    // Adds the signature members; the object is empty when no signature was required.
    for (auto& [key, value] : signatureMembers.items()) result[key] = value;
    auto decided = decide(proposal, ProposalState::Approved, actor, "", result);
    if (!decided) return proposalErrorJson(Outcome::Conflict, "ALREADY_DECIDED", kDecidedElsewhere, nullptr);
    // The audit entry names the commit, or says "uncommitted" when the file was written without
    // one.
    writeAudit(actor.name, actor.role, "AI_PROPOSAL_APPLIED", *decided, "success", actor.origin,
               apply.commit.empty() ? std::string("uncommitted") : "commit=" + apply.commit);
    ProposalReply reply;
    reply.body = json{{"applied", true}, {"proposal", proposalToJson(*decided)}, {"result", result}};
    return reply;
}

// Takes an applied file change back to the state before its commit, provided that the file has not
// been edited since. The restore is a new commit on top, and the proposal keeps its Approved
// state; the restore is noted in its result.
ProposalReply ProposalService::restore(std::int64_t id, const Actor& actor, bool dryRun) {
    auto proposal = store_.get(id);
    if (!proposal) return proposalErrorJson(Outcome::NotFound, "NOT_FOUND", "No such proposal.", nullptr);
    if (proposal->kind != ProposalKind::ResourceChange) {
        return proposalErrorJson(Outcome::Conflict, "NOT_RESTORABLE", "A tag write has no restore. Propose the old value instead.",
                                 &*proposal);
    }
    // approveResource stored this id. It is empty when the commit failed, and then there is no
    // point in the history to go back to.
    const std::string commit = proposal->result.value("commit", std::string());
    if (proposal->state != ProposalState::Approved || commit.empty()) {
        return proposalErrorJson(Outcome::Conflict, "NOT_RESTORABLE", "Only an approved and committed change can be restored.",
                                 &*proposal);
    }
    // Restoring asks for SourceControl, not for the rights that approving needs, so an approver
    // cannot always restore.
    if (!allowed(actor, Capability::SourceControl)) {
        writeAudit(actor.name, actor.role, "AI_PROPOSAL_DENIED", *proposal, "denied", actor.origin,
                   "missing=SourceControl action=restore");
        return proposalErrorJson(Outcome::Forbidden, "FORBIDDEN", "Restoring needs the SourceControl capability.", nullptr);
    }
    const auto services = servicesSnapshot();
    if (services.repository == nullptr || services.configPath.empty() || !services.restoreFile)
        return proposalErrorJson(Outcome::Unavailable, "UNAVAILABLE", "Source control is not available.", &*proposal);

    // In git the caret means the parent: for the commit "4f2a", "4f2a^" is the state just before
    // the change went in.
    const std::string point = commit + "^";
    WorkingCopyReply reply;
    std::string restoreCommit;
    {
        // The comparison, the restore and its commit share one lock, so no other holder of the
        // mutex can edit the file in between. It is released at the end of the block, or by the
        // early return.
        auto lock = lockConfig(services);
        // A later edit of the file would be lost without a trace; the person
        // restores by hand instead.
        const auto applied = services.repository->readFile(commit, proposal->target);
        const auto file = regularFileUnderRoot(parentDirectory(services.configPath), proposal->target);
        const auto now = file ? readFileText(*file) : std::nullopt;
        // This also refuses when the file has been deleted or the committed version cannot be
        // read, since it then cannot be shown that nothing would be lost.
        if (!applied || !now || *now != applied.value()) {
            return proposalErrorJson(Outcome::Conflict, "RESOURCE_CHANGED",
                                     "The file has changed since this proposal was applied, so restoring it would "
                                     "discard that later change.",
                                     &*proposal);
        }
        reply = services.restoreFile(actor, point, proposal->target, dryRun);
        // A dry run stops after the preview. If the commit fails, the file stays restored, the
        // error is logged, and restoreCommit is left empty in the reply and the stored result.
        if (reply.outcome == Outcome::Ok && !dryRun) {
            const std::string message = "Restore " + sanitizeAuditText(proposal->target, 200) +
                                        " to before Vyra proposal #" + std::to_string(id) +
                                        "\n\nRestored-by: " + sanitizeAuditText(actor.name, 128) +
                                        "\nVyra-Proposal: " + std::to_string(id) + "\n";
            auto committed = services.repository->commitPaths({proposal->target}, message,
                                                              core::vcs::CommitAuthor{actor.name, ""});
            if (committed) restoreCommit = committed.value();
            else spdlog::error("[Vyra] The restore of proposal #{} could not be committed: {}", id, committed.error().message);
        }
    }
    json body = reply.body.is_object() ? reply.body : json::object();
    if (reply.outcome != Outcome::Ok) {
        // The same exchange of members as in the dry run of approveResource: the text moves to
        // "message" before the code takes its place in "error".
        const std::string code = body.value("code", std::string("REFUSED"));
        body["message"] = body.value("error", std::string("Restore was refused."));
        body["error"] = code;
        return ProposalReply{reply.outcome, std::move(body)};
    }
    if (!dryRun) {
        store_.mergeResult(id, json{{"restoredAt", nowText()}, {"restoredBy", actor.name}, {"restoreCommit", restoreCommit}});
        writeAudit(actor.name, actor.role, "AI_PROPOSAL_RESTORED", *proposal, "success", actor.origin,
                   "to=" + commit.substr(0, 12) + "^");
        // The proposal is loaded again so that the notification and the reply show the restore
        // members just stored. If it can no longer be loaded, the reply uses the earlier copy and
        // no notification goes out.
        if (auto reloaded = store_.get(id)) {
            proposal = std::move(reloaded);
            notifyChanged(*proposal);
        }
        body["restoreCommit"] = restoreCommit;
    }
    body["restoredTo"] = point;
    body["proposal"] = proposalToJson(*proposal);
    return ProposalReply{Outcome::Ok, std::move(body)};
}

}  // namespace arvane::ai::proposals
