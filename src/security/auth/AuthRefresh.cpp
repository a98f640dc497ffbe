// Refresh chains: what the refresh-token store holds, checked against the
// account it was issued to.

#include <spdlog/spdlog.h>

#include "security/CryptoUtils.h"
#include "security/auth/AuthManager.h"
#include "security/auth/AuthManagerDetail.h"

namespace arvane::security::auth {

using namespace auth_detail;

// Passes on the store's own result, so false tells the caller the store did not report a
// successful write.
bool AuthManager::saveRefreshStore() { return refresh_.save(); }

std::string AuthManager::issueRefreshChain(const std::string& username, const std::string& role,
                                           const std::string& authSource) {
    // The store is given the SHA-256 of this token as its key, not the token, so the string
    // returned here is what the client must keep: it cannot be read back from the hash.
    const std::string token = CryptoUtils::randomHex(32);
    const SysTime now = systemNow();
    RefreshTokenStore::Record r;
    r.username = username;
    r.role = role;
    r.authSource = authSource;
    r.chainId = CryptoUtils::randomHex(32);
    // The chain fields are set once, at sign-in. rotateRefreshToken copies them into each next
    // record untouched, so rotating does not itself push back the cap or move the instant that
    // revocations are compared with.
    r.chainIssuedAt = now;
    r.issuedAt = now;
    r.chainExpiresAt = now + std::chrono::seconds(refreshChainCapSeconds_);
    // Ties the chain to the account id and not just the name, so rotation can tell this account
    // from a later one that has the same name and another id. Federated sign-ins have no local
    // account to bind to.
    if (authSource != "oidc")
        if (const auto account = users_.find(username)) r.userBindingId = account->id;
    refresh_.add(CryptoUtils::sha256Hex(token), std::move(r));
    refresh_.save();
    spdlog::info("[AuthManager] issued refresh chain for user '{}' (authSource={})", username, authSource);
    return token;
}

// Judges, mints, then commits. The account can change while the token is being minted, so the
// local-account test of phase one is run again inside the commit.
Outcome<RefreshRotation, RefreshFailure> AuthManager::rotateRefreshToken(const std::string& refreshToken) {
    if (refreshToken.empty()) return RefreshFailure::Invalid;
    const std::string presented = CryptoUtils::sha256Hex(refreshToken);

    // Phase one: judge the presented token, then the account it belongs to.
    auto judged = refresh_.judge(presented);
    if (!judged) return judged.error();
    // Both references point into `judged`, which must therefore stay alive and unmodified to the
    // end of the method.
    const RefreshTokenStore::Record& rec = judged.value().record;
    const std::optional<std::string>& replaySuccessor = judged.value().replaySuccessor;
    // Drops the presented record and saves at once, so a refused token is also gone from the saved
    // store. It hands the failure back so that a branch can return it directly.
    auto erasePresented = [&](RefreshFailure failure) {
        refresh_.erase(presented);
        refresh_.save();
        return failure;
    };
    std::string role = rec.role;
    if (rec.authSource == "oidc") {
        const SysTime cutoff = users_.federatedCutoff();
        // A cut-off at the very instant of issue counts as revoked: for a chain begun at 1000,
        // cut-offs of 1000 and later reject it and 999 does not. The chain's start is compared,
        // not the last rotation, so rotating cannot carry a chain past a revocation. An unset
        // cut-off means none was made.
        if (isSet(cutoff) && cutoff >= rec.chainIssuedAt) {
            erasePresented(RefreshFailure::Rejected);
            spdlog::debug("[AuthManager] refresh chain rejected — federated revocation");
            return RefreshFailure::Rejected;
        }
    } else {
        const auto account = users_.find(rec.username);
        // A missing account and an account with another id are treated alike: the chain belongs to
        // nobody who can still use it, hence Invalid and not Rejected.
        if (!account || account->id != rec.userBindingId) return erasePresented(RefreshFailure::Invalid);
        if (isSet(account->tokensInvalidBefore) && account->tokensInvalidBefore >= rec.chainIssuedAt) {
            erasePresented(RefreshFailure::Rejected);
            spdlog::debug("[AuthManager] refresh chain rejected — revoked for user '{}'", rec.username);
            return RefreshFailure::Rejected;
        }
        // Local users get the role the account has now, while a federated chain goes on with the
        // role recorded at sign-in.
        role = account->role;
    }

    // Phase two: mint with no lock held.
    auto access = issueToken(rec.username, role, rec.authSource, std::nullopt, &role);
    if (!access) {
        spdlog::error("[AuthManager] refresh rotation could not mint a new access token for '{}'", rec.username);
        // Nothing has been committed at this point, so the presented token's record is left as it
        // was.
        return RefreshFailure::Invalid;
    }

    // Phase three: commit unless the chain or the account moved meanwhile.
    RefreshTokenStore::Rotation rotation;
    rotation.presentedToken = refreshToken;
    rotation.presentedHash = presented;
    // The successor hash as read in phase one, which gives commit the state this rotation was
    // based on.
    rotation.expectedSuccessor = rec.successorHash;
    // A replay accepted by judge gets the successor already handed out, not a fresh one, so
    // repeating a request does not split the chain into two live tokens.
    rotation.newToken = replaySuccessor ? *replaySuccessor : CryptoUtils::randomHex(32);
    rotation.replay = replaySuccessor.has_value();
    rotation.next = rec;
    rotation.next.role = role;
    // The copy brings the old record's usage marks with it; they are reset because the next token
    // has not been presented yet.
    rotation.next.used = false;
    rotation.next.successorHash.clear();
    rotation.next.usedAt = SysTime{};
    const bool federated = rec.authSource == "oidc";
    const SysTime chainIssuedAt = rec.chainIssuedAt;
    // The commit runs this test on the stored record. For a local user it repeats the id and
    // cut-off checks of phase one, catching a removal or revocation that came during minting.
    const auto committed = refresh_.commit(rotation, [&](const RefreshTokenStore::Record& stored) {
        if (federated) return true;
        const auto account = users_.find(stored.username);
        return account && account->id == stored.userBindingId &&
               !(isSet(account->tokensInvalidBefore) && account->tokensInvalidBefore >= chainIssuedAt);
    });
    if (committed == RefreshTokenStore::Commit::LostRace) {
        spdlog::warn("[AuthManager] refresh rotation lost a race for the presented token for user '{}' — discarding",
                     rec.username);
        // The access token from phase two is dropped here and in the next branch; the caller
        // receives neither token.
        return RefreshFailure::Invalid;
    }
    if (committed == RefreshTokenStore::Commit::AccountChanged) {
        spdlog::warn(
            "[AuthManager] refresh rotation for '{}' dropped: the account changed while the token was being issued",
            rec.username);
        return RefreshFailure::Rejected;
    }
    spdlog::info("[AuthManager] rotated refresh token for user '{}'", rec.username);
    return RefreshRotation{*access, rotation.newToken, rec.username, role, tokens_.lifetimeSeconds()};
}

// Logout by refresh token: the whole chain goes, not just the presented record. An empty or
// unknown token gives false, and nothing is saved.
bool AuthManager::revokeRefreshChain(const std::string& refreshToken) {
    if (refreshToken.empty()) return false;
    const auto username = refresh_.eraseChainOf(CryptoUtils::sha256Hex(refreshToken));
    if (!username) return false;
    refresh_.saveAfterLogout();
    spdlog::info("[AuthManager] refresh chain revoked (logout) for user '{}'", *username);
    return true;
}

}  // namespace arvane::security::auth
