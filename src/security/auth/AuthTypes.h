/*
 * Carries results between the authentication manager, its stores and its callers. Outcome holds
 * either a value or an error; the rest are plain records and enumerations without behaviour of
 * their own. A password sign-in goes from UserRecord to VerifiedAccount to LoginResult, and a
 * refresh ends in RefreshRotation or RefreshFailure. The two clocks are kept apart by type:
 * SysTime for instants compared with tokens and cut-offs, MonoTime for measuring elapsed time.
 */
#pragma once

// Records exchanged with the authentication manager.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "security/auth/Capability.h"

namespace arvane::security::auth {

using SysTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

// Either a result or the reason there is none.
template <class T, class E>
class Outcome {
public:
    // Both constructors are implicit, so a function can return a value or an error directly. T and
    // E must be different types, or the two would clash.
    Outcome(T value) : v_(std::move(value)) {}  // NOLINT: reads like a return of the value
    Outcome(E error) : v_(std::move(error)) {}  // NOLINT
    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    // Asking for the side that is not held throws std::bad_variant_access, so test ok() before
    // calling value() or error().
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    const E& error() const { return std::get<1>(v_); }

private:
    std::variant<T, E> v_;
};

struct UserRecord {
    std::string username;
    std::string passwordHash;
    std::string role;
    // Refresh chains begun at or before this instant are refused, the equal instant included.
    SysTime tokensInvalidBefore{};  // epoch = none
    // Tells accounts apart where the name cannot: refresh chains are bound to it, and it goes into
    // access tokens as the uid.
    std::string id;
};

// A snapshot from the moment the password was verified. The role and hash may be out of date when
// a token is issued, so issueToken compares the hash and reads the role again.
struct VerifiedAccount {
    std::string username;
    std::string role;
    std::string passwordHash;
};

enum class PasswordCheckError { BadCredentials = 0, Throttled = 1 };

enum class LoginFailure { BadCredentials = 0, Throttled = 1, TwoStepPending = 2 };

enum class MfaChallengeKind { Code = 0, Enrollment = 1 };

struct MfaChallengeStart {
    std::string challengeId;
    MfaChallengeKind kind = MfaChallengeKind::Code;
    std::int64_t expiresInSeconds = 300;
    std::string secret;      // base-32, enrolment only
    std::string otpauthUri;  // enrolment only
};

// As login fills it, either `token` or `failure` is set. The wait is non-zero only with Throttled,
// and `challenge` is present only with TwoStepPending, where `role` is filled as well.
struct LoginResult {
    std::optional<std::string> token;
    std::optional<LoginFailure> failure;
    std::string role;
    std::int32_t retryAfterSeconds = 0;
    std::optional<MfaChallengeStart> challenge;
};

struct RefreshRotation {
    std::string accessToken;
    std::string refreshToken;
    std::string username;
    std::string role;
    // Lifetime of the access token, not of the refresh token or its chain.
    unsigned expiresInSeconds = 0;
};

// In rotateRefreshToken, Rejected stands for a revocation or an account that changed during the
// rotation; Invalid also covers an empty token, a lost race and a token that could not be minted.
enum class RefreshFailure { Invalid = 0, Rejected = 1, ReuseDetected = 2 };

enum class MfaErrorCode {
    Unavailable = 0,
    NotEnrolled = 1,
    AlreadyEnrolled = 2,
    NoPendingEnrollment = 3,
    WrongCode = 4,
    UnknownChallenge = 5,
    Throttled = 6,
    AccountChanged = 7,
    RequiredByPolicy = 8,
    NoSuchUser = 9,
};
std::string mfaErrorLogText(MfaErrorCode code);

struct MfaError {
    MfaErrorCode code = MfaErrorCode::Unavailable;
    std::int32_t retryAfterSeconds = 0;
    // Stays at -1 when no count applies, as in a throttled reply; 0 would read as no attempts
    // left.
    std::int32_t attemptsRemaining = -1;
    std::string username;
};

struct MfaRecord {
    std::int64_t enrolledAtMs = 0;
    std::string secretName;
    std::string recoverySalt;
    std::vector<std::string> recoveryHashes;
    std::uint64_t lastStep = 0;
};

struct MfaEnrollmentStart {
    std::string secret;
    std::string otpauthUri;
    std::int64_t expiresInSeconds = 600;
};

struct MfaCodeCheck {
    bool recoveryCodeUsed = false;
    std::size_t recoveryCodesRemaining = 0;
};

struct MfaSignInResult {
    std::string token;
    std::string username;
    std::string role;
    bool recoveryCodeUsed = false;
    std::size_t recoveryCodesRemaining = 0;
    std::vector<std::string> recoveryCodes;
    bool enrolled = false;
};

struct UserSummary {
    std::string username;
    std::string role;
    bool mfaEnabled = false;
};

struct RoleSummary {
    std::string name;
    CapabilitySet capabilities;
};

struct MfaStatus {
    bool enrolled = false;
    std::int64_t enrolledAtMs = 0;
    std::size_t recoveryCodesRemaining = 0;
    bool requiredByPolicy = false;
};

}  // namespace arvane::security::auth
