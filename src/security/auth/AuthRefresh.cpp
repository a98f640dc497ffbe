// Refresh chains and the refresh and logout store.

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "security/CryptoUtils.h"
#include "security/auth/AuthManager.h"
#include "security/auth/AuthManagerDetail.h"
#include "core/base/AtomicFile.h"

namespace arvane::security::auth {

namespace fs = std::filesystem;
using namespace auth_detail;
using nlohmann::json;

namespace {

struct StoreFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string storeText(const json& obj, const char* key, const char* fallback) {
    const auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    if (!it->is_string()) throw StoreFault(std::string("'") + key + "' is not a text");
    return it->get<std::string>();
}

std::int64_t storeSeconds(const json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end()) return 0;
    if (!it->is_number()) throw StoreFault(std::string("'") + key + "' is not a number");
    return it->get<std::int64_t>();
}

bool storeBool(const json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end()) return false;
    if (!it->is_boolean()) throw StoreFault(std::string("'") + key + "' is not a boolean");
    return it->get<bool>();
}

}  // namespace

// ---- the store ------------------------------------------------------------

void AuthManager::noteLostRefreshStore(const std::string& reason) {
    storeCutoff_ = std::chrono::system_clock::now();
    refreshStoreDirty_ = true;
    spdlog::warn(
        "[AuthManager] The refresh/logout store '{}' {}. Access tokens issued before this start are refused (users "
        "sign in once), because logouts recorded in it cannot be honored.",
        refreshStorePath_, reason);
}

void AuthManager::loadRefreshStore() {
    std::error_code ec;
    const bool exists = fs::exists(refreshStorePath_, ec);
    if (ec || !exists) {
        std::error_code markerEc;
        if (fs::exists(authStateMarkerPath(), markerEc) || !users_.empty()) noteLostRefreshStore("is missing");
        else refreshStoreDirty_ = true;
        return;
    }
    std::ifstream in(refreshStorePath_, std::ios::binary);
    if (!in) return noteLostRefreshStore("could not be opened");
    std::stringstream buffer;
    buffer << in.rdbuf();
    json doc;
    try {
        doc = json::parse(buffer.str());
    } catch (const json::exception& e) {
        spdlog::error("[AuthManager] Malformed refresh tokens file '{}': {}", refreshStorePath_, e.what());
        return noteLostRefreshStore("is malformed");
    }
    if (!doc.is_object()) return noteLostRefreshStore("is not a JSON object");

    std::size_t count = 0;
    try {
        if (const auto revoked = doc.find("revokedAccessTokens"); revoked != doc.end()) {
            if (!revoked->is_array()) {
                noteLostRefreshStore("has a malformed list of logged-out tokens");
            } else {
                const SysTime now = std::chrono::system_clock::now();
                for (const auto& entry : *revoked) {
                    if (!entry.is_object()) continue;
                    const std::string jti = storeText(entry, "jti", "");
                    const SysTime exp = fromUnixSeconds(storeSeconds(entry, "exp"));
                    if (!jti.empty() && exp > now && revokedAccessTokens_.size() < kMaxRevokedAccessTokens)
                        revokedAccessTokens_[jti] = exp;
                }
            }
        }
        if (const auto tokens = doc.find("refreshTokens"); tokens != doc.end() && tokens->is_array()) {
            for (const auto& entry : *tokens) {
                if (!entry.is_object()) continue;
                const std::string hash = storeText(entry, "tokenHash", "");
                if (hash.empty()) continue;
                RefreshRecord r;
                r.username = storeText(entry, "username", "");
                r.role = storeText(entry, "role", "");
                r.authSource = storeText(entry, "authSource", "local");
                r.userBindingId = storeText(entry, "userBindingId", "");
                r.chainId = storeText(entry, "chainId", "");
                r.chainIssuedAt = fromUnixSeconds(storeSeconds(entry, "chainIssuedAt"));
                r.issuedAt = fromUnixSeconds(storeSeconds(entry, "issuedAt"));
                r.chainExpiresAt = fromUnixSeconds(storeSeconds(entry, "chainExpiresAt"));
                r.usedAt = fromUnixSeconds(storeSeconds(entry, "usedAt"));
                r.used = storeBool(entry, "used");
                r.successorHash = storeText(entry, "successorHash", "");
                refreshRecords_[hash] = std::move(r);
                ++count;
            }
        }
    } catch (const std::exception& e) {
        spdlog::error("[AuthManager] Malformed refresh tokens file '{}': {}", refreshStorePath_, e.what());
        noteLostRefreshStore("is malformed");
    }
    pruneRefreshRecords(std::chrono::system_clock::now());
    if (count > 0)
        spdlog::info("[AuthManager] Loaded {} refresh token record(s) from '{}'.", count, refreshStorePath_);
}

std::string AuthManager::serializeRefreshStore() const {
    json doc;
    doc["revokedAccessTokens"] = json::array();
    const SysTime now = systemNow();
    for (const auto& [jti, exp] : revokedAccessTokens_)
        if (exp > now) doc["revokedAccessTokens"].push_back(json{{"jti", jti}, {"exp", unixSeconds(exp)}});
    doc["refreshTokens"] = json::array();
    for (const auto& [hash, r] : refreshRecords_) {
        doc["refreshTokens"].push_back(json{{"tokenHash", hash},
                                            {"username", r.username},
                                            {"role", r.role},
                                            {"authSource", r.authSource},
                                            {"userBindingId", r.userBindingId},
                                            {"chainId", r.chainId},
                                            {"chainIssuedAt", unixSeconds(r.chainIssuedAt)},
                                            {"issuedAt", unixSeconds(r.issuedAt)},
                                            {"chainExpiresAt", unixSeconds(r.chainExpiresAt)},
                                            {"used", r.used},
                                            {"successorHash", r.successorHash},
                                            {"usedAt", unixSeconds(r.usedAt)}});
    }
    return doc.dump(2);
}

bool AuthManager::saveRefreshStore() {
    if (refreshStorePath_.empty()) return true;
    std::lock_guard storeLock(refreshStoreMutex_);
    return writeRefreshStoreLocked();
}

bool AuthManager::writeRefreshStoreLocked() {
    try {
        std::string text;
        {
            std::shared_lock lock(usersMutex_);
            text = serializeRefreshStore();
        }
        const fs::path path(refreshStorePath_);
        if (path.has_parent_path()) {
            std::error_code ignored;
            fs::create_directories(path.parent_path(), ignored);
        }
        core::atomicWriteFile(path, text, /*ownerOnly=*/true, rename_);
        core::restrictOwnerOnly(path);
        return true;
    } catch (const std::exception& e) {
        spdlog::error("[AuthManager] Failed to persist refresh tokens file '{}': {}", refreshStorePath_, e.what());
        return false;
    }
}

void AuthManager::saveLogout() {
    if (refreshStorePath_.empty()) return;
    std::lock_guard storeLock(refreshStoreMutex_);
    if (writeRefreshStoreLocked()) return;
    // The file on disk still lists what was just logged out. Without it the
    // next start treats the store as lost and refuses every earlier token,
    // which is the safe side; removing a file also works on a full disk.
    std::error_code ec;
    fs::remove(refreshStorePath_, ec);
    if (ec) {
        spdlog::critical(
            "[AuthManager] Could not remove the refresh/logout store '{}' after a failed save: {}. A logout made now "
            "may be undone by a restart.",
            refreshStorePath_, ec.message());
        return;
    }
    spdlog::warn(
        "[AuthManager] Removed the refresh/logout store '{}' after a failed save, so that a restart cannot undo a "
        "logout; tokens issued before the next start will be refused there.",
        refreshStorePath_);
}

std::string AuthManager::authStateMarkerPath() const {
    const fs::path base(usersFilePath_.empty() ? refreshStorePath_ : usersFilePath_);
    return (base.parent_path() / "arvane_auth_state.json").string();
}

void AuthManager::writeAuthStateMarker() {
    const std::string marker = authStateMarkerPath();
    std::error_code ec;
    if (fs::exists(marker, ec)) return;
    try {
        core::atomicWriteFile(marker, R"({"refreshStoreCreated":true})", /*ownerOnly=*/true, rename_);
        core::restrictOwnerOnly(marker);
    } catch (const std::exception& e) {
        spdlog::warn(
            "[AuthManager] Could not write the auth-state marker '{}': {}. A lost token store on an SSO-only gateway "
            "will not be noticed until it can.",
            marker, e.what());
    }
}

// ---- chains ---------------------------------------------------------------

void AuthManager::pruneRefreshRecords(SysTime now) {
    for (auto it = refreshRecords_.begin(); it != refreshRecords_.end();)
        it = it->second.chainExpiresAt <= now ? refreshRecords_.erase(it) : std::next(it);
    for (auto it = graceSuccessors_.begin(); it != graceSuccessors_.end();)
        it = (it->second.until < now || !refreshRecords_.count(it->first)) ? graceSuccessors_.erase(it)
                                                                           : std::next(it);
}

void AuthManager::eraseRefreshChain(const std::string& chainId) {
    for (auto it = refreshRecords_.begin(); it != refreshRecords_.end();) {
        if (it->second.chainId == chainId) {
            graceSuccessors_.erase(it->first);
            it = refreshRecords_.erase(it);
        } else {
            ++it;
        }
    }
}

void AuthManager::eraseLocalRefreshRecordsOf(const std::string& username) {
    for (auto it = refreshRecords_.begin(); it != refreshRecords_.end();) {
        if (it->second.username == username && it->second.authSource != "oidc") {
            graceSuccessors_.erase(it->first);
            it = refreshRecords_.erase(it);
        } else {
            ++it;
        }
    }
}

std::string AuthManager::issueRefreshChain(const std::string& username, const std::string& role,
                                           const std::string& authSource) {
    const std::string token = CryptoUtils::randomHex(32);
    const std::string chainId = CryptoUtils::randomHex(32);
    const SysTime now = systemNow();
    RefreshRecord r;
    r.username = username;
    r.role = role;
    r.authSource = authSource;
    r.chainId = chainId;
    r.chainIssuedAt = now;
    r.issuedAt = now;
    r.chainExpiresAt = now + std::chrono::seconds(refreshChainCapSeconds_);
    {
        std::unique_lock lock(usersMutex_);
        if (authSource != "oidc")
            if (const auto it = users_.find(username); it != users_.end()) r.userBindingId = it->second.id;
        pruneRefreshRecords(now);
        refreshRecords_[CryptoUtils::sha256Hex(token)] = std::move(r);
    }
    saveRefreshStore();
    spdlog::info("[AuthManager] issued refresh chain for user '{}' (authSource={})", username, authSource);
    return token;
}

Outcome<RefreshRotation, RefreshFailure> AuthManager::rotateRefreshToken(const std::string& refreshToken) {
    if (refreshToken.empty()) return RefreshFailure::Invalid;
    const std::string presented = CryptoUtils::sha256Hex(refreshToken);

    // Phase one: judge the presented token and copy what the new token needs.
    std::string username, role, authSource, chainId, copiedSuccessor, bindingId;
    SysTime chainIssuedAt{}, chainExpiresAt{};
    std::optional<std::string> replaySuccessor;  // grace replay: hand back this same successor
    {
        std::unique_lock lock(usersMutex_);
        const SysTime now = systemNow();
        auto it = refreshRecords_.find(presented);
        if (it == refreshRecords_.end()) {
            lock.unlock();
            spdlog::warn("[AuthManager] refresh rotation presented an unrecognized token");
            return RefreshFailure::Invalid;
        }
        auto erasePresentedAndSave = [&](RefreshFailure failure) -> Outcome<RefreshRotation, RefreshFailure> {
            graceSuccessors_.erase(presented);
            refreshRecords_.erase(presented);
            lock.unlock();
            saveRefreshStore();
            return failure;
        };
        if (it->second.chainExpiresAt <= now) return erasePresentedAndSave(RefreshFailure::Rejected);
        pruneRefreshRecords(now);
        it = refreshRecords_.find(presented);
        RefreshRecord& rec = it->second;
        if (rec.used) {
            const auto successor = rec.successorHash.empty() ? refreshRecords_.end()
                                                             : refreshRecords_.find(rec.successorHash);
            const bool inGrace = successor != refreshRecords_.end() && !successor->second.used &&
                                 now - rec.usedAt <= kRefreshGraceWindow;
            if (!inGrace) {
                const std::string user = rec.username;
                const std::string chain = rec.chainId;
                eraseRefreshChain(chain);
                lock.unlock();
                saveRefreshStore();
                spdlog::warn("[AuthManager] REFRESH TOKEN REUSE DETECTED for user '{}' — chain '{}' revoked", user,
                             chain);
                return RefreshFailure::ReuseDetected;
            }
            // A replay inside the grace window must not fork the chain: it gets
            // the successor already handed out, or nothing.
            const auto cached = graceSuccessors_.find(presented);
            if (cached == graceSuccessors_.end() || cached->second.until < now ||
                CryptoUtils::sha256Hex(cached->second.token) != rec.successorHash) {
                const std::string user = rec.username;
                lock.unlock();
                spdlog::warn(
                    "[AuthManager] refresh token of user '{}' presented again within the grace window, but its "
                    "successor is no longer at hand — refused",
                    user);
                return RefreshFailure::Invalid;
            }
            replaySuccessor = cached->second.token;
        }
        if (rec.authSource == "oidc") {
            if (isSet(federatedCutoff_) && federatedCutoff_ >= rec.chainIssuedAt) {
                auto out = erasePresentedAndSave(RefreshFailure::Rejected);
                spdlog::debug("[AuthManager] refresh chain rejected — federated revocation");
                return out;
            }
        } else {
            const auto account = users_.find(rec.username);
            if (account == users_.end() || account->second.id != rec.userBindingId)
                return erasePresentedAndSave(RefreshFailure::Invalid);
            if (isSet(account->second.tokensInvalidBefore) &&
                account->second.tokensInvalidBefore >= rec.chainIssuedAt) {
                const std::string user = rec.username;
                auto out = erasePresentedAndSave(RefreshFailure::Rejected);
                spdlog::debug("[AuthManager] refresh chain rejected — revoked for user '{}'", user);
                return out;
            }
            role = account->second.role;
        }
        username = rec.username;
        if (rec.authSource == "oidc") role = rec.role;
        authSource = rec.authSource;
        chainId = rec.chainId;
        chainIssuedAt = rec.chainIssuedAt;
        chainExpiresAt = rec.chainExpiresAt;
        copiedSuccessor = rec.successorHash;
        bindingId = rec.userBindingId;
    }

    // Phase two: mint with no lock held.
    auto access = issueToken(username, role, authSource, std::nullopt, &role);
    if (!access) {
        spdlog::error("[AuthManager] refresh rotation could not mint a new access token for '{}'", username);
        return RefreshFailure::Invalid;
    }
    const std::string newToken = replaySuccessor ? *replaySuccessor : CryptoUtils::randomHex(32);
    const std::string newHash = CryptoUtils::sha256Hex(newToken);

    // Phase three: commit unless the chain moved meanwhile.
    {
        std::unique_lock lock(usersMutex_);
        const auto it = refreshRecords_.find(presented);
        if (it == refreshRecords_.end() || it->second.successorHash != copiedSuccessor) {
            lock.unlock();
            spdlog::warn("[AuthManager] refresh rotation lost a race for the presented token for user '{}' — discarding",
                         username);
            return RefreshFailure::Invalid;
        }
        if (authSource != "oidc") {
            const auto account = users_.find(username);
            if (account == users_.end() || account->second.id != it->second.userBindingId ||
                (isSet(account->second.tokensInvalidBefore) && account->second.tokensInvalidBefore >= chainIssuedAt)) {
                lock.unlock();
                spdlog::warn(
                    "[AuthManager] refresh rotation for '{}' dropped: the account changed while the token was being "
                    "issued",
                    username);
                return RefreshFailure::Rejected;
            }
        }
        if (replaySuccessor) {
            const auto successor = refreshRecords_.find(newHash);
            if (successor == refreshRecords_.end() || successor->second.used) {
                lock.unlock();
                spdlog::warn(
                    "[AuthManager] refresh rotation lost a race for the presented token for user '{}' — discarding",
                    username);
                return RefreshFailure::Invalid;
            }
        } else {
            const SysTime now2 = systemNow();
            it->second.used = true;
            it->second.usedAt = now2;
            it->second.successorHash = newHash;
            RefreshRecord next;
            next.username = username;
            next.role = role;
            next.authSource = authSource;
            next.userBindingId = bindingId;
            next.chainId = chainId;
            next.chainIssuedAt = chainIssuedAt;
            next.chainExpiresAt = chainExpiresAt;
            next.issuedAt = now2;
            refreshRecords_[newHash] = std::move(next);
            // The presented token's own predecessor may still hold it for a
            // grace replay; now that it is used, that copy is of no use.
            for (auto g = graceSuccessors_.begin(); g != graceSuccessors_.end();)
                g = g->second.token == refreshToken ? graceSuccessors_.erase(g) : std::next(g);
            graceSuccessors_[presented] = GraceSuccessor{newToken, now2 + kRefreshGraceWindow};
        }
    }
    if (!replaySuccessor) saveRefreshStore();
    spdlog::info("[AuthManager] rotated refresh token for user '{}'", username);
    return RefreshRotation{*access, newToken, username, role, tokenLifetimeSeconds_};
}

bool AuthManager::revokeRefreshChain(const std::string& refreshToken) {
    if (refreshToken.empty()) return false;
    const std::string hash = CryptoUtils::sha256Hex(refreshToken);
    std::string username;
    {
        std::unique_lock lock(usersMutex_);
        const auto it = refreshRecords_.find(hash);
        if (it == refreshRecords_.end()) return false;
        username = it->second.username;
        eraseRefreshChain(std::string(it->second.chainId));
    }
    saveLogout();
    spdlog::info("[AuthManager] refresh chain revoked (logout) for user '{}'", username);
    return true;
}

}  // namespace arvane::security::auth
