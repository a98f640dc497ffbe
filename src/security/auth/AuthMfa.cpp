// Two-step sign-in: challenges after the password, code and recovery-code
// checks, enrolment, turning it off, new recovery codes and clearing. The
// records live in the user store, the sign-ins under way in the pending state.

#include <algorithm>
#include <thread>

#include <spdlog/spdlog.h>

#include "security/CryptoUtils.h"
#include "security/auth/AuthCrypto.h"
#include "security/auth/AuthManager.h"
#include "security/auth/AuthManagerDetail.h"
#include "security/auth/Totp.h"
#include "core/base/ISecretStore.h"

namespace arvane::security::auth {

using namespace auth_detail;

// WrongCode has no text here and would give "error"; completeMfaSignIn logs that case itself
// before it reaches this function.
std::string mfaErrorLogText(MfaErrorCode code) {
    switch (code) {
        case MfaErrorCode::Unavailable: return "unavailable";
        case MfaErrorCode::NotEnrolled: return "not enrolled";
        case MfaErrorCode::AlreadyEnrolled: return "already enrolled";
        case MfaErrorCode::NoPendingEnrollment: return "no pending enrollment";
        case MfaErrorCode::UnknownChallenge: return "unknown challenge";
        case MfaErrorCode::Throttled: return "throttled";
        case MfaErrorCode::AccountChanged: return "account changed";
        case MfaErrorCode::RequiredByPolicy: return "required by policy";
        case MfaErrorCode::NoSuchUser: return "no such user";
        default: return "error";
    }
}

// The same code and salt give the same hash, so one derivation is enough to compare a typed code
// with a whole set. Throws when PBKDF2 fails.
std::string hashRecoveryCode(std::string_view normalizedCode, std::string_view saltHex) {
    unsigned char key[32];
    if (!authcrypto::pbkdf2Sha256(normalizedCode, authcrypto::fromHex(saltHex), key))
        throw std::runtime_error("[AuthManager] PBKDF2 hashing failed");
    return CryptoUtils::toHex(key, sizeof key);
}

namespace {

// One new set of recovery codes. The plain codes go to the user, while the salt and hashes go into
// the record; codes[i] belongs to hashes[i], and one salt serves the whole set.
struct RecoverySet {
    std::string salt;
    std::vector<std::string> codes;
    std::vector<std::string> hashes;
};

RecoverySet makeRecoverySet() {
    RecoverySet set;
    set.salt = CryptoUtils::randomHex(16);
    for (int i = 0; i < kRecoveryCodeCount; ++i) {
        std::string code = totp::generateRecoveryCode();
        // The normalised form is hashed because verifySecondFactor normalises what the user types
        // before hashing it. The dereference relies on the normaliser accepting each code that
        // generateRecoveryCode makes.
        set.hashes.push_back(hashRecoveryCode(*totp::normalizeRecoveryCode(code), set.salt));
        set.codes.push_back(std::move(code));
    }
    return set;
}

}  // namespace

// Only the pointer is kept, so the store must outlive its use here. Null means no store, and
// enrolment then answers Unavailable.
void AuthManager::setSecretStore(core::ISecretStore* store) { secretStore_.store(store); }

std::int64_t AuthManager::twoStepNow() const { return unixSeconds(systemNow()); }

// Best effort: a failing store never fails the caller, since no record refers to the secret by the
// time this is called. `warn` decides only whether the failure is logged.
void AuthManager::removeSecretQuietly(const std::string& secretName, const std::string& username, bool warn) {
    core::ISecretStore* store = secretStore_.load();
    if (!store || secretName.empty()) return;
    try {
        store->remove(secretName);
    } catch (const std::exception& e) {
        if (warn) spdlog::warn("[AuthManager] the two-step secret of '{}' could not be erased: {}", username, e.what());
    }
}

// Decides what follows an accepted password. An error refuses the sign-in, an empty optional means
// that no second step is needed, and a value carries the challenge the client must answer through
// completeMfaSignIn.
Outcome<std::optional<MfaChallengeStart>, MfaErrorCode> AuthManager::beginMfaChallenge(
    const VerifiedAccount& account) {
    const auto view = users_.mfaView(account.username);
    if (!view) return MfaErrorCode::AccountChanged;
    const bool enrolled = view->record.has_value();
    MfaPendingState::Challenge challenge;
    challenge.userName = account.username;
    // The id ties the challenge to this very account, so an account removed and created again
    // under the same name cannot finish it.
    challenge.userId = view->userId;
    // Kept for completeMfaSignIn, which hands it to issueToken as the password hash the account is
    // expected to have still.
    challenge.passwordHash = account.passwordHash;
    MfaChallengeStart start;
    if (!enrolled) {
        if (!requireMfa_.load()) return std::optional<MfaChallengeStart>{};
        if (!secretStore_.load()) {
            // Policy says two steps; without a store no second step can be set
            // up, and letting the password alone in would defeat the policy.
            spdlog::error(
                "[AuthManager] two-step sign-in is required but no secret store is available; sign-in of '{}' is "
                "refused",
                account.username);
            return MfaErrorCode::Unavailable;
        }
        challenge.kind = MfaChallengeKind::Enrollment;
        // The new secret lives only in the pending challenge until a correct code proves that the
        // user has set it up; only then does finishMfaEnrollment store it.
        challenge.secret = totp::generateSecret();
        start.kind = MfaChallengeKind::Enrollment;
        start.secret = totp::base32Encode(challenge.secret);
        start.otpauthUri = totp::otpauthUri(kTotpIssuer, account.username, start.secret);
    }
    start.challengeId = CryptoUtils::randomHex(32);
    start.expiresInSeconds = kChallengeLifetime.count();
    // The pending state is keyed by the hash of the id, and the id itself goes only to the client.
    // completeMfaSignIn hashes what it receives to find the entry again.
    pending_.addChallenge(CryptoUtils::sha256Hex(start.challengeId), std::move(challenge));
    spdlog::info("[AuthManager] password accepted for '{}'; two-step {} pending", account.username,
                 start.kind == MfaChallengeKind::Enrollment ? "enrollment" : "code");
    return std::optional<MfaChallengeStart>(std::move(start));
}

// Finishes a sign-in begun by beginMfaChallenge. The challenge is taken out while its code is
// checked, so that two requests cannot work on it at once. It goes back only when the caller is
// throttled or after a wrong code with attempts left; any other result uses it up.
Outcome<MfaSignInResult, MfaError> AuthManager::completeMfaSignIn(const std::string& challengeId,
                                                                  const std::string& code,
                                                                  const std::string& clientAddress) {
    const std::string key = CryptoUtils::sha256Hex(challengeId);
    auto taken = challengeId.empty() ? std::nullopt : pending_.takeChallenge(key);
    if (!taken) return MfaError{MfaErrorCode::UnknownChallenge, 0, 0, {}};
    MfaPendingState::Challenge challenge = std::move(*taken);
    const std::string& user = challenge.userName;
    // The lambda refers to `challenge`, so it puts back the raised failure count. It must pass a
    // copy and not move, because `user` refers to the name inside.
    auto putBack = [&] { pending_.putBack(key, challenge); };
    if (auto throttled = checkMfaThrottle(user, clientAddress)) {
        // A throttled request did not test a code, so it costs no attempt.
        putBack();
        return *throttled;
    }
    MfaCodeCheck check;
    std::vector<std::string> recoveryCodes;
    bool enrolledNow = false;
    std::optional<MfaErrorCode> refusal;
    if (challenge.kind == MfaChallengeKind::Code) {
        auto r = verifySecondFactor(user, code, CodeUse::CodeOrRecovery, challenge.userId);
        if (r) check = r.value();
        else refusal = r.error();
    } else {
        // The last step is 0 because no code of this new secret has been accepted yet. The step
        // found here becomes the record's first lastStep, which keeps the enrolment code from
        // being used again.
        const auto step = totp::verifyTotp(challenge.secret, code, twoStepNow(), 0);
        if (!step) {
            refusal = MfaErrorCode::WrongCode;
        } else {
            auto finished = finishMfaEnrollment(user, challenge.userId, challenge.secret, *step);
            if (finished) {
                recoveryCodes = std::move(finished.value());
                enrolledNow = true;
                check = MfaCodeCheck{false, recoveryCodes.size()};
            } else {
                refusal = finished.error();
            }
        }
    }
    if (refusal == MfaErrorCode::WrongCode) {
        recordMfaFailure(user, clientAddress);
        ++challenge.failedAttempts;
        // With 5 attempts, the first wrong code leaves 4 and puts the challenge back. The fifth
        // leaves 0, and the user must start again from the password.
        const std::int32_t remaining = kChallengeAttempts - challenge.failedAttempts;
        if (remaining > 0) putBack();
        spdlog::warn("[AuthManager] wrong two-step code for '{}' ({} attempt(s) left on this sign-in)", user,
                     std::max(remaining, 0));
        return MfaError{MfaErrorCode::WrongCode, 0, std::max(remaining, 0), user};
    }
    // The other refusals are not guesses, so they are not counted as failures, but they do end the
    // challenge.
    if (refusal) {
        spdlog::warn("[AuthManager] two-step sign-in for '{}' ended: {}", user, mfaErrorLogText(*refusal));
        return MfaError{*refusal, 0, 0, user};
    }

    clearMfaFailures(user);
    if (enrolledNow) {
        // The revocation must come before issueToken, or it would also hit the token made below.
        // If it fails, that is logged and the sign-in goes on.
        if (!revokeAllTokens(user))
            spdlog::error("[AuthManager] earlier tokens of '{}' could not be revoked after two-step enrolment", user);
        // The pause keeps the new token's issue time apart from the moment of the revocation.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::string role;
    // No role is passed in; the one that was used comes back through the last argument. A refusal
    // here is reported as a changed account.
    auto token = issueToken(user, {}, "local", challenge.passwordHash, &role);
    if (!token) return MfaError{MfaErrorCode::AccountChanged, 0, 0, user};
    MfaSignInResult result;
    result.token = std::move(*token);
    result.username = user;
    result.role = std::move(role);
    result.recoveryCodeUsed = check.recoveryCodeUsed;
    result.recoveryCodesRemaining = check.recoveryCodesRemaining;
    result.recoveryCodes = std::move(recoveryCodes);
    result.enrolled = enrolledNow;
    return result;
}

// Checks a code against the account's record and marks it as used. The form of the text chooses
// the path: a text that normalizeCode accepts is only tried as a two-step code, and others are
// tried as a recovery code if `use` allows it. Failures are not counted here; that is left to the
// callers, which call recordMfaFailure on WrongCode.
Outcome<MfaCodeCheck, MfaErrorCode> AuthManager::verifySecondFactor(const std::string& username,
                                                                    const std::string& code, CodeUse use,
                                                                    const std::string& expectedUserId) {
    const auto view = users_.mfaView(username);
    // An empty expected id means that the caller holds no challenge, so a missing account is
    // simply unknown. With an id, the account was there at the password step and has changed
    // since.
    if (!view) return expectedUserId.empty() ? MfaErrorCode::NoSuchUser : MfaErrorCode::AccountChanged;
    if (!expectedUserId.empty() && view->userId != expectedUserId) return MfaErrorCode::AccountChanged;
    if (!view->record) return MfaErrorCode::NotEnrolled;
    // Names the account id and secret seen in this view, so that the later change applies to this
    // enrolment and not to one that has replaced it. The salt stays unset for two-step codes,
    // which do not depend on the recovery set.
    UserStore::MfaKey key{view->userId, view->record->secretName, std::nullopt};
    const std::string salt = view->record->recoverySalt;
    auto outcome = [&](UserStore::MfaChange change, bool recovery, std::size_t remaining,
                       const char* what) -> Outcome<MfaCodeCheck, MfaErrorCode> {
        // Refused means that the callback returned false, so the code did not match. A matching
        // code whose use could not be saved is not accepted either, because it could then be used
        // again.
        switch (change) {
            case UserStore::MfaChange::Saved: return MfaCodeCheck{recovery, remaining};
            case UserStore::MfaChange::Gone: return MfaErrorCode::AccountChanged;
            case UserStore::MfaChange::Refused: return MfaErrorCode::WrongCode;
            case UserStore::MfaChange::NotSaved: break;
        }
        spdlog::error("[AuthManager] {} for '{}' not accepted: the users file could not be saved", what, username);
        return MfaErrorCode::Unavailable;
    };

    if (totp::normalizeCode(code)) {
        std::optional<totp::Bytes> secret;
        if (core::ISecretStore* store = secretStore_.load(); store && !key.secretName.empty())
            if (auto text = store->get(key.secretName)) secret = totp::base32Decode(*text);
        if (!secret || secret->empty()) {
            spdlog::error(
                "[AuthManager] the two-step secret of '{}' is not in the secret store; only a recovery code or an "
                "administrator reset can get this account in",
                username);
            // The caller sees an ordinary wrong code, and only the log tells the real cause.
            return MfaErrorCode::WrongCode;
        }
        const std::int64_t now = twoStepNow();
        std::size_t remaining = 0;
        // The step is checked against the stored last step under the store's
        // lock, so one code cannot be accepted twice by racing requests.
        const auto change = users_.changeMfa(username, &key, [&](MfaRecord& record) {
            const auto step = totp::verifyTotp(*secret, code, now, record.lastStep);
            if (!step) return false;
            record.lastStep = *step;
            remaining = record.recoveryHashes.size();
            return true;
        });
        return outcome(change, false, remaining, "two-step code");
    }
    if (use == CodeUse::CodeOrRecovery) {
        const auto normalized = totp::normalizeRecoveryCode(code);
        if (!normalized || salt.empty()) return MfaErrorCode::WrongCode;
        // The slow derivation is done before changeMfa, whose callback runs under the store's
        // lock.
        const std::string hash = hashRecoveryCode(*normalized, salt);
        // The hash is only meaningful with this salt, so the key now names the salt as well, in
        // case the recovery codes are replaced in between.
        key.recoverySalt = salt;
        std::size_t remaining = 0;
        const auto change = users_.changeMfa(username, &key, [&](MfaRecord& record) {
            std::optional<std::size_t> match;
            // The loop does not stop at a match, and the comparison stands before the test of
            // `match`, so each stored hash is compared and timing does not show which one fitted.
            for (std::size_t i = 0; i < record.recoveryHashes.size(); ++i)
                if (CryptoUtils::constantTimeEquals(record.recoveryHashes[i], hash) && !match) match = i;
            if (!match) return false;
            // Removing the hash makes the code work once: from a full set of 10, the first use
            // leaves 9.
            record.recoveryHashes.erase(record.recoveryHashes.begin() + static_cast<std::ptrdiff_t>(*match));
            remaining = record.recoveryHashes.size();
            return true;
        });
        return outcome(change, true, remaining, "recovery code");
    }
    return MfaErrorCode::WrongCode;
}

// The last part of both ways to enrol, at sign-in and from a signed-in account. The caller has
// already checked a code against `secret`; this stores the secret, then the record, and returns
// the plain recovery codes.
Outcome<std::vector<std::string>, MfaErrorCode> AuthManager::finishMfaEnrollment(
    const std::string& username, const std::string& userId, const std::vector<unsigned char>& secret,
    std::uint64_t acceptedStep) {
    core::ISecretStore* store = secretStore_.load();
    if (!store) return MfaErrorCode::Unavailable;
    {
        // An early check that spares the recovery hashes and a stored secret when enrolment cannot
        // succeed. The account may still change after it, so the answer of enrolMfa below is the
        // one that counts.
        const auto view = users_.mfaView(username);
        if (!view || view->userId != userId) return MfaErrorCode::AccountChanged;
        if (view->record) return MfaErrorCode::AlreadyEnrolled;
    }
    RecoverySet recovery = makeRecoverySet();
    MfaRecord record;
    record.recoverySalt = recovery.salt;
    record.recoveryHashes = recovery.hashes;
    // The random part gives each attempt its own name, so when two run at once, the refused one
    // erases its own secret and not the one in use.
    record.secretName = "mfa-totp-" + userId + "-" + CryptoUtils::randomHex(4);
    record.enrolledAtMs = unixMillis(systemNow());
    record.lastStep = acceptedStep;
    try {
        // The secret is stored before the record, so a saved record does not name a secret that
        // was never stored.
        store->put(record.secretName, totp::base32Encode(secret));
    } catch (const std::exception& e) {
        spdlog::error("[AuthManager] the two-step secret for '{}' could not be stored: {}", username, e.what());
        return MfaErrorCode::Unavailable;
    }
    if (const auto refusal = users_.enrolMfa(username, userId, record)) {
        // No record names this secret now, so it is erased again; a failure to do so is not
        // logged.
        removeSecretQuietly(record.secretName, username, false);
        return *refusal;
    }
    spdlog::info("[AuthManager] two-step sign-in enrolled for '{}'", username);
    // A member of a local object is not moved on return by itself, hence the explicit move.
    return std::move(recovery.codes);
}

// Starts enrolment for an account without a challenge. The secret is only held as pending until
// confirmMfaEnrollment sees a correct code. The third value of an MfaError is the attempts left;
// there is no such count here, so these functions give -1.
Outcome<MfaEnrollmentStart, MfaError> AuthManager::beginMfaEnrollment(const std::string& username) {
    if (!secretStore_.load()) return MfaError{MfaErrorCode::Unavailable, 0, -1, username};
    const auto view = users_.mfaView(username);
    if (!view) return MfaError{MfaErrorCode::NoSuchUser, 0, -1, username};
    if (view->record) return MfaError{MfaErrorCode::AlreadyEnrolled, 0, -1, username};
    MfaPendingState::Enrollment pending;
    pending.secret = totp::generateSecret();
    pending.userId = view->userId;
    MfaEnrollmentStart start;
    start.secret = totp::base32Encode(pending.secret);
    start.otpauthUri = totp::otpauthUri(kTotpIssuer, username, start.secret);
    start.expiresInSeconds = kEnrollmentLifetime.count();
    pending_.startEnrollment(username, std::move(pending));
    return start;
}

Outcome<std::vector<std::string>, MfaError> AuthManager::confirmMfaEnrollment(const std::string& username,
                                                                              const std::string& code,
                                                                              const std::string& clientAddress) {
    if (auto throttled = checkMfaThrottle(username, clientAddress)) return *throttled;
    const auto pending = pending_.enrollment(username);
    if (!pending) return MfaError{MfaErrorCode::NoPendingEnrollment, 0, -1, username};
    const auto step = totp::verifyTotp(pending->secret, code, twoStepNow(), 0);
    // A wrong code leaves the pending enrolment in place, so the user can try again with the same
    // secret.
    if (!step) {
        recordMfaFailure(username, clientAddress);
        return MfaError{MfaErrorCode::WrongCode, 0, -1, username};
    }
    auto finished = finishMfaEnrollment(username, pending->userId, pending->secret, *step);
    if (!finished) return MfaError{finished.error(), 0, -1, username};
    clearMfaFailures(username);
    // Ended only after success, so an enrolment that failed, say because the secret could not be
    // stored, can be confirmed again.
    pending_.endEnrollment(username);
    return std::move(finished.value());
}

// Turns two-step sign-in off after a valid code of either kind. The recovery count returned is the
// one from before the record was cleared.
Outcome<MfaCodeCheck, MfaError> AuthManager::disableMfa(const std::string& username, const std::string& code,
                                                        const std::string& clientAddress) {
    // Under the policy the next sign-in would only demand enrolment again, so the request is
    // refused before a code is checked or used up.
    if (requireMfa_.load()) return MfaError{MfaErrorCode::RequiredByPolicy, 0, -1, username};
    if (auto throttled = checkMfaThrottle(username, clientAddress)) return *throttled;
    auto check = verifySecondFactor(username, code, CodeUse::CodeOrRecovery, {});
    if (!check) {
        // Only a wrong code is a guess; a missing account or a failed save does not count towards
        // the throttle.
        if (check.error() == MfaErrorCode::WrongCode) recordMfaFailure(username, clientAddress);
        return MfaError{check.error(), 0, -1, username};
    }
    clearMfaFailures(username);
    if (!clearMfa(username)) return MfaError{MfaErrorCode::Unavailable, 0, -1, username};
    return check.value();
}

Outcome<std::vector<std::string>, MfaError> AuthManager::regenerateRecoveryCodes(const std::string& username,
                                                                                 const std::string& code,
                                                                                 const std::string& clientAddress) {
    if (auto throttled = checkMfaThrottle(username, clientAddress)) return *throttled;
    // Only a two-step code may replace the recovery codes. Text of another form, such as a
    // recovery code, counts as a wrong code at once, without a look at the account.
    if (!totp::normalizeCode(code)) {
        recordMfaFailure(username, clientAddress);
        return MfaError{MfaErrorCode::WrongCode, 0, -1, username};
    }
    {
        const auto view = users_.mfaView(username);
        if (!view) return MfaError{MfaErrorCode::NoSuchUser, 0, -1, username};
        if (!view->record) return MfaError{MfaErrorCode::NotEnrolled, 0, -1, username};
    }
    // Made before the code is checked, because this takes 10 slow derivations and may throw. A
    // failure here leaves the user's code unused, and little time passes between accepting the
    // code and saving the new set.
    RecoverySet fresh = makeRecoverySet();
    auto check = verifySecondFactor(username, code, CodeUse::CodeOnly, {});
    if (!check) {
        if (check.error() == MfaErrorCode::WrongCode) recordMfaFailure(username, clientAddress);
        return MfaError{check.error(), 0, -1, username};
    }
    clearMfaFailures(username);
    // Salt and hashes are replaced in one change because the hashes match only with their own
    // salt. The old codes stop working, while lastStep stays, so the code just used remains used.
    const auto change = users_.changeMfa(username, nullptr, [&](MfaRecord& record) {
        record.recoverySalt = fresh.salt;
        record.recoveryHashes = fresh.hashes;
        return true;
    });
    if (change == UserStore::MfaChange::Gone) return MfaError{MfaErrorCode::NotEnrolled, 0, -1, username};
    if (change != UserStore::MfaChange::Saved) return MfaError{MfaErrorCode::Unavailable, 0, -1, username};
    // The record keeps only hashes, so the plain codes cannot be shown again later.
    return std::move(fresh.codes);
}

// Clears the record without asking for a code; disableMfa does that check first. False means that
// nothing was cleared.
bool AuthManager::clearMfa(const std::string& username) {
    const auto secretName = users_.clearMfa(username);
    if (!secretName) return false;
    // Drops what is pending for the user, so that a sign-in or enrolment begun before the clearing
    // does not carry on after it.
    pending_.forget(username);
    // The record is gone already, so a secret that cannot be erased is only logged and the result
    // is still true.
    removeSecretQuietly(*secretName, username, true);
    spdlog::info("[AuthManager] two-step sign-in cleared for '{}'", username);
    return true;
}

// Nothing means an unknown account. An account that is not enrolled still gets a status, which
// tells whether the policy requires enrolment.
std::optional<MfaStatus> AuthManager::mfaStatus(const std::string& username) const {
    const auto view = users_.mfaView(username);
    if (!view) return std::nullopt;
    MfaStatus status;
    status.requiredByPolicy = requireMfa_.load();
    if (view->record) {
        status.enrolled = true;
        status.enrolledAtMs = view->record->enrolledAtMs;
        status.recoveryCodesRemaining = view->record->recoveryHashes.size();
    }
    return status;
}

}  // namespace arvane::security::auth
