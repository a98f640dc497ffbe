#pragma once

// The two-step sign-ins under way: challenges handed out after a correct
// password, waiting for their code, and enrolments started but not yet
// confirmed. Held in memory only and bounded; each entry ends at its own
// expiry. Challenges are kept under the hash of their id. Safe to call from
// any thread.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "security/auth/AuthTypes.h"

namespace arvane::security::auth {

class MfaPendingState final {
public:
    struct Challenge {
        std::string userName;
        std::string userId;
        std::string passwordHash;
        MfaChallengeKind kind = MfaChallengeKind::Code;
        std::vector<unsigned char> secret;  // enrolment challenges only
        MonoTime expiresAt{};
        std::int32_t failedAttempts = 0;
    };
    struct Enrollment {
        std::vector<unsigned char> secret;
        std::string userId;
        MonoTime expiresAt{};
    };

    // An empty clock is the real steady clock.
    explicit MfaPendingState(std::function<MonoTime()> steadyClock = {});
    MfaPendingState(const MfaPendingState&) = delete;
    MfaPendingState& operator=(const MfaPendingState&) = delete;

    // Sets the expiry; past the cap the challenge nearest its end gives way.
    void addChallenge(const std::string& key, Challenge challenge);
    // Removes it, so two presentations of one challenge never both proceed.
    std::optional<Challenge> takeChallenge(const std::string& key);
    // Returns a taken challenge (its expiry unchanged).
    void putBack(const std::string& key, Challenge challenge);

    void startEnrollment(const std::string& username, Enrollment enrollment);
    std::optional<Enrollment> enrollment(const std::string& username);
    void endEnrollment(const std::string& username);

    // Ends every enrolment and challenge of the account.
    void forget(const std::string& username);
    std::size_t challengeCount() const;

private:
    MonoTime now() const;
    void pruneLocked(MonoTime now);  // the caller holds mutex_

    const std::function<MonoTime()> clock_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Challenge> challenges_;
    std::unordered_map<std::string, Enrollment> enrollments_;
};

}  // namespace arvane::security::auth
