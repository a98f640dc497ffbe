/*
 * Holds the limits and names shared by the sign-in code, and converts between system clock times
 * and whole seconds or milliseconds since the Unix epoch.
 */
#pragma once

// Constants and small helpers shared by the AuthManager source files.

#include <chrono>
#include <cstddef>
#include <string>

#include "core/base/Ascii.h"
#include "security/auth/AuthTypes.h"

namespace arvane::security::auth::auth_detail {

inline constexpr std::size_t kMinJwtSecretBytes = 32;
inline constexpr const char* kIssuer = "arvane-kordo";
inline constexpr const char* kAudience = "arvane-api";
inline constexpr std::size_t kMaxRevokedAccessTokens = 20000;
inline constexpr std::size_t kMaxFederatedUsers = 10000;
inline constexpr auto kRefreshGraceWindow = std::chrono::seconds(60);

inline constexpr std::chrono::seconds kChallengeLifetime{300};
// Wrong codes allowed on one challenge: the fifth leaves none, and the challenge is dropped.
inline constexpr int kChallengeAttempts = 5;
inline constexpr std::size_t kMaxChallenges = 10000;
inline constexpr std::chrono::seconds kEnrollmentLifetime{600};
inline constexpr int kRecoveryCodeCount = 10;
inline constexpr const char* kTotpIssuer = "Arvane";

// The epoch itself stands for "not set", so fromUnixSeconds(0) also counts as unset.
inline bool isSet(SysTime t) { return t != SysTime{}; }

// The cast drops the fraction: 1999 ms after the epoch gives 1.
inline std::int64_t unixSeconds(SysTime t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

inline std::int64_t unixMillis(SysTime t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The clock's tick length depends on the platform, hence the cast to its own duration.
inline SysTime fromUnixSeconds(std::int64_t s) {
    return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(s)));
}

}  // namespace arvane::security::auth::auth_detail
