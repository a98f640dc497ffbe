/*
 * Turns a signing request into a password check, an action and a record in the hash chain.
 * signAndExecute checks the signer, then any named witness, and hands the request to signTagWrite
 * or signResourceChange. Those branches and the refusals before them report through recordAttempt,
 * which stores the chain record first and replaces the intended status with NotRecorded if that
 * fails. A tag write is recorded from inside the tag service's hooks, between preparing and
 * writing, while a resource change is recorded after its executor has run. Attempt carries the
 * roles proven so far between these steps.
 */
#include "signatures/ESignatureService.h"

#include <algorithm>
#include <functional>

#include <spdlog/spdlog.h>

#include "core/base/Ascii.h"
#include "services/TagService.h"
#include "core/tags/TagPath.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"
#include "signatures/TamperEvidentAuditLog.h"

namespace arvane::signatures {

namespace {

constexpr const char* kThrottled = "Too many failed password attempts; try again in a few minutes";

// Serves both people: the signer's claims become the caller of the signed write, and the witness's
// claims go into the capability check.
security::auth::TokenClaims claimsOf(const security::auth::VerifiedAccount& account) {
    security::auth::TokenClaims claims;
    claims.username = account.username;
    claims.role = account.role;
    claims.authSource = "local";
    return claims;
}

// Used for writes that ended without an approval or failure record. Outcomes not listed,
// Unavailable among them, become Failed, so a newly added Outcome lands there until it gets its
// own case.
SignatureStatus statusOfPipeline(services::Outcome outcome) {
    switch (outcome) {
        case services::Outcome::Invalid:
        case services::Outcome::OutOfRange: return SignatureStatus::InvalidRequest;
        case services::Outcome::Forbidden: return SignatureStatus::Forbidden;
        case services::Outcome::NotFound: return SignatureStatus::NotFound;
        case services::Outcome::Throttled: return SignatureStatus::TooManyAttempts;
        default: return SignatureStatus::Failed;
    }
}

}  // namespace

// Who has signed so far; roles stay empty until their password check passed.
struct ESignatureService::Attempt {
    std::string signerRole;
    std::string witnessRole;
    // Filled together with signerRole once the signer's password passed; signTagWrite needs it to
    // act as that user.
    security::auth::TokenClaims signer;
};

// Keeps a reference and raw pointers without owning them, so the four objects must outlive the
// service. A null auth refuses each request, a null audit skips only the audit trail, and a null
// chain turns each attempt into NotRecorded.
ESignatureService::ESignatureService(services::TagService& tags, security::auth::AuthManager* auth, security::AuditLogger* audit,
                                     TamperEvidentAuditLog* chain)
    : tags_(tags), auth_(auth), audit_(audit), chain_(chain) {}

// Builds the record from the request and the roles proven so far, appends it to the chain, and
// only then writes the audit trail and the outcome. Callers must return this outcome rather than
// their own status, because a failed append changes it.
SignatureOutcome ESignatureService::recordAttempt(const SignatureRequest& request, SignatureStatus status,
                                                  const std::string& message, const Attempt& attempt,
                                                  ValueTexts values, bool pending) {
    const bool executed = status == SignatureStatus::Executed;
    ChainRecord record;
    record.signerUsername = request.signerUsername;
    record.signerRole = attempt.signerRole;
    record.witnessUsername = request.witnessUsername;
    record.witnessRole = attempt.witnessRole;
    record.action = signedActionKindName(request.action);
    record.targetPath = request.targetPath;
    record.meaning = signatureMeaningName(request.meaning);
    record.comment = request.comment;
    // Must come before the moves below, since the defaults are copied from the chain texts that
    // those moves empty.
    if (values.auditOld.empty()) values.auditOld = values.chainOld;
    if (values.auditNew.empty()) values.auditNew = values.chainNew;
    record.oldValue = std::move(values.chainOld);
    record.newValue = std::move(values.chainNew);
    // Pending counts only for an executed action: Executed with pending true gives "pending",
    // Executed alone gives "success", and any other status gives "failure" whatever the flag says.
    record.result = !executed ? "failure" : (pending ? "pending" : "success");
    record.failureReason = executed ? std::string() : message;

    SignatureOutcome outcome;
    if (chain_ == nullptr) {
        spdlog::error(
            "[ESignature] No TamperEvidentAuditLog wired \xE2\x80\x94 refusing to report a signing attempt with no "
            "cryptographic proof it happened.");
        outcome.status = SignatureStatus::NotRecorded;
        outcome.message = "Audit chain unavailable \xE2\x80\x94 action was not recorded.";
        return outcome;
    }
    // The record is moved away here, so later code reads the stored copy, which also carries the
    // entry number and hashes filled in by append.
    auto stored = chain_->append(std::move(record));
    if (!stored) {
        outcome.status = SignatureStatus::NotRecorded;
        outcome.message = "Failed to write the tamper-evident audit record \xE2\x80\x94 action was not recorded.";
        return outcome;
    }
    // Reached only when the chain holds the record, so the audit trail gets no signing entry that
    // the chain lacks.
    if (audit_ != nullptr) {
        audit_->logChange(request.signerUsername, attempt.signerRole,
                                       executed ? "ESIGNATURE_SIGN_SUCCESS" : "ESIGNATURE_SIGN_FAILED",
                                       request.targetPath, stored->result, "", values.auditOld, values.auditNew);
    }
    outcome.status = status;
    outcome.message = message;
    outcome.record = std::move(stored);
    outcome.pending = executed && pending;
    return outcome;
}

SignatureOutcome ESignatureService::signAndExecute(const SignatureRequest& request) {
    Attempt attempt;
    // Captures attempt by reference, so a refusal records the roles proven up to that moment: none
    // after a bad signer password, the signer's once that check passed, and both when the witness
    // lacks the capability.
    const auto refuse = [&](SignatureStatus status, const std::string& message) {
        return recordAttempt(request, status, message, attempt, {});
    };
    if (auth_ == nullptr) return refuse(SignatureStatus::Failed, "AuthManager not available");

    auto signer = auth_->checkPassword(request.signerUsername, request.signerPassword, request.clientAddress);
    if (!signer) {
        if (signer.error() == security::auth::PasswordCheckError::Throttled)
            return refuse(SignatureStatus::TooManyAttempts, kThrottled);
        return refuse(SignatureStatus::SignerRejected, "Signer re-authentication failed");
    }
    attempt.signerRole = signer.value().role;
    attempt.signer = claimsOf(signer.value());

    // The request can ask for a witness but cannot waive one: for a tag write, a false flag still
    // leads to the tag service's own rule for the normalised path.
    bool witnessRequired = request.requireWitness;
    if (request.action == SignedActionKind::tagWrite && !witnessRequired)
        witnessRequired = tags_.requiresWitness(core::normaliseTagPath(request.targetPath));
    if (witnessRequired && request.witnessUsername.empty())
        return refuse(SignatureStatus::WitnessRequired, "This action requires a witness signature");

    // A witness who is named is checked in full even when none was required, so an optional
    // witness cannot end up in a successful record without a password check.
    if (!request.witnessUsername.empty()) {
        // One account under two spellings is still one person.
        const auto sameAccount = [&](const std::string& witness) {
            // Compares with both the name typed by the signer and the name the account check
            // returned. With signer "Anna" and witness "ANNA", both sides become "anna" and the
            // witness is refused.
            return core::lowerAscii(witness) == core::lowerAscii(signer.value().username) ||
                   core::lowerAscii(witness) == core::lowerAscii(request.signerUsername);
        };
        // Done before the password check, so naming oneself costs no password attempt for the
        // witness.
        if (sameAccount(request.witnessUsername))
            return refuse(SignatureStatus::WitnessIsSigner, "Witness must be a different user from the signer");
        auto witness = auth_->checkPassword(request.witnessUsername, request.witnessPassword, request.clientAddress);
        if (!witness) {
            if (witness.error() == security::auth::PasswordCheckError::Throttled)
                return refuse(SignatureStatus::TooManyAttempts, kThrottled);
            return refuse(SignatureStatus::WitnessRejected, "Witness re-authentication failed");
        }
        // Repeated with the verified name, because the account found may be spelled differently
        // from the name that was typed.
        if (sameAccount(witness.value().username))
            return refuse(SignatureStatus::WitnessIsSigner, "Witness must be a different user from the signer");
        // Set before the capability check so that a refusal there still records which role the
        // witness held.
        attempt.witnessRole = witness.value().role;
        if (!auth_->hasCapability(claimsOf(witness.value()), security::auth::Capability::AdminTagWrite))
            return refuse(SignatureStatus::WitnessNotPermitted,
                          "Witness does not hold the required supervisor-tier capability");
    }

    // There is no default on purpose of the flow: an action number outside the enum, say 7, falls
    // through to the recorded refusal below.
    switch (request.action) {
        case SignedActionKind::tagWrite: return signTagWrite(request, attempt);
        case SignedActionKind::resourceChange: return signResourceChange(request, attempt);
    }
    return refuse(SignatureStatus::Failed, "Unknown action kind");
}

SignatureOutcome ESignatureService::signTagWrite(const SignatureRequest& request, const Attempt& attempt) {
    // Normalising first makes different spellings of one tag pick the same lock and reach the tag
    // service as the same address.
    const std::string path = core::normaliseTagPath(request.targetPath);
    // Held until the function returns, so the record and the write of one tag are not interleaved
    // with another signed write to it. Paths share 64 locks by hash: a hash of 130 picks lock 2,
    // and two tags that meet there merely wait for each other. The mutex is not recursive, so the
    // hooks must not start another signed write.
    std::lock_guard target(targetLocks_[std::hash<std::string>{}(path) % targetLocks_.size()]);

    // Filled by the hooks, which capture these locals by reference; they must therefore run before
    // this function returns.
    std::optional<SignatureOutcome> approval;
    std::optional<SignatureOutcome> failure;
    std::string auditOld;
    services::TagService::SignedWriteHooks hooks;
    // Stores the approval record before the value is written. The result tells the tag service
    // whether to go on: true only if recordAttempt kept the status Executed, so a failed append
    // stops the write.
    hooks.beforeWrite = [&](const services::WriteOutcome& prepared) {
        const char* message =
            prepared.pending ? "Signed action sent; awaiting device confirmation" : "Signed action executed";
        // Kept outside the hook because onWriteFailed receives only an error text and needs the
        // old value again.
        auditOld = prepared.oldValueText;
        ValueTexts values{prepared.previous ? services::tagValueText(*prepared.previous) : std::string(),
                          prepared.value ? services::tagValueText(*prepared.value) : std::string(),
                          prepared.oldValueText, prepared.newValueText};
        approval = recordAttempt(request, SignatureStatus::Executed, message, attempt, std::move(values),
                                 prepared.pending);
        return approval->status == SignatureStatus::Executed;
    };
    // The approval record is not altered when the write fails; a second record follows it. The
    // chain then shows "success" or "pending" and after it "failure", with the same old value and
    // no new one.
    hooks.onWriteFailed = [&](const std::string& error) {
        ValueTexts values;
        if (approval && approval->record) values.chainOld = approval->record->oldValue;
        values.auditOld = auditOld;
        failure = recordAttempt(request, SignatureStatus::Failed,
                                "The signed write failed after it was recorded: " + error, attempt, std::move(values));
    };
    const auto written = tags_.writeSigned(services::Caller::signedBy(attempt.signer, request.clientAddress),
                                           services::TagAddress(path), request.value, std::move(hooks));
    if (written.outcome == services::Outcome::Unavailable)
        return recordAttempt(request, SignatureStatus::Failed, "TagManager not available", attempt, {});
    const services::WriteOutcome& answer = written.detail;

    // The approval outcome already describes the write, so only the value is added. The branches
    // after it make sure that an Ok without an approval is still answered from a record.
    if (answer.outcome == services::Outcome::Ok) {
        if (approval) {
            approval->value = answer.value;
            return std::move(*approval);
        }
        if (failure) {
            failure->code = answer.code;
            return std::move(*failure);
        }
        return recordAttempt(request, SignatureStatus::Failed, "Signed write finished without a record", attempt, {});
    }
    // Tested before failure: the chain has just refused a record, and this outcome says so without
    // trying to append another.
    if (approval && approval->status == SignatureStatus::NotRecorded) return std::move(*approval);
    if (failure) {
        failure->code = answer.code;
        return std::move(*failure);
    }
    // Here neither hook produced a result to return, so the refusal gets its first record now,
    // with the previous value if the pipeline had read it.
    ValueTexts values;
    if (answer.previous) {
        values.chainOld = services::tagValueText(*answer.previous);
        values.auditOld = services::typedValueText(*answer.previous);
    }
    SignatureOutcome refused =
        recordAttempt(request, statusOfPipeline(answer.outcome), answer.message, attempt, std::move(values));
    refused.code = answer.code;
    return refused;
}

// Runs the caller's function first and records afterwards, because the old and new values come
// from its result.
SignatureOutcome ESignatureService::signResourceChange(const SignatureRequest& request, const Attempt& attempt) {
    if (!request.executor)
        return recordAttempt(request, SignatureStatus::Failed, "No executor for this action", attempt, {});
    SignedActionResult result;
    // An exception becomes a failed result, so the attempt still reaches the chain with the
    // exception's text as its reason.
    try {
        result = request.executor();
    } catch (const std::exception& e) {
        result = SignedActionResult{false, e.what(), {}, {}};
    }
    if (result.ok) {
        // The two audit texts stay empty, which makes recordAttempt reuse the chain texts for
        // them.
        return recordAttempt(request, SignatureStatus::Executed,
                             result.message.empty() ? "Signed action executed" : result.message, attempt,
                             {result.oldValue, result.newValue, {}, {}});
    }
    // Only the old value is kept, since a failed action has no new value to claim.
    return recordAttempt(request, SignatureStatus::Failed, result.message.empty() ? "The action failed" : result.message,
                         attempt, {result.oldValue, {}, {}, {}});
}

}  // namespace arvane::signatures
