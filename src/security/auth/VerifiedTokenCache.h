#pragma once

// Access tokens whose signature and claims were already checked, so that a
// client sending the same token on every request costs one lookup instead of
// an HMAC, two base64 decodes and a JSON parse. Only what the signature
// proves is kept; revocation is not, and callers check it on every use.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "security/auth/TokenClaims.h"

namespace arvane::security::auth {

class VerifiedTokenCache final {
public:
    using SysTime = std::chrono::system_clock::time_point;

    struct Entry {
        TokenClaims claims;
        bool uidPresent = false;
        // The last instant the token is still valid (its expiry, never later).
        SysTime validUntil{};
    };

    // Tokens longer than this are verified every time rather than kept.
    static constexpr std::size_t kMaxTokenBytes = 4096;

    explicit VerifiedTokenCache(std::size_t capacity = 2048);

    // The entry for exactly these token bytes while `now` is not past its
    // validity; an entry found expired is left for the next prune.
    std::optional<Entry> find(std::string_view token, SysTime now) const;
    void remember(std::string_view token, Entry entry, SysTime now);
    std::size_t size() const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };

    const std::size_t capacity_;
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
};

}  // namespace arvane::security::auth
