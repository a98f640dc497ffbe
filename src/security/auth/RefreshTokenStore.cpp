/*
 * Holds refresh-token chains and logged-out access tokens in memory and mirrors them to one JSON
 * file as whole snapshots. A rotation takes two steps: judge() decides on the presented hash, then
 * commit() checks that the record has not moved on and links the new token to it. Those two save
 * what they change; add(), the erase methods and rememberLogout() touch memory only and leave
 * saving to the caller. A save takes fileMutex_ and, inside it, mutex_, so nothing may save while
 * holding mutex_.
 */
#include "security/auth/RefreshTokenStore.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/base/ReplyFence.h"
#include "security/CryptoUtils.h"
#include "security/auth/AuthManagerDetail.h"

namespace arvane::security::auth {

namespace fs = std::filesystem;
using namespace auth_detail;
using nlohmann::json;

namespace {

// Raised when a field is present with the wrong type. load() catches it as a std::exception and
// then treats the whole store as lost.
struct StoreFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string storeText(const json& obj, const char* key, const char* fallback) {
    const auto it = obj.find(key);
    // An absent field is tolerated and gets the fallback, but a present one of another type, JSON
    // null included, throws.
    if (it == obj.end()) return fallback;
    if (!it->is_string()) throw StoreFault(std::string("'") + key + "' is not a text");
    return it->get<std::string>();
}

std::int64_t storeSeconds(const json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end()) return 0;
    // Fractions pass this check too and lose their fractional part in the conversion: 12.9 is read
    // as 12.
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

// Touches no file. load() has to run before the first save, because a save writes the maps as they
// are and would replace an existing file with an empty store.
RefreshTokenStore::RefreshTokenStore(std::string path, std::string markerPath, core::RenameFn rename,
                                     std::function<SysTime()> clock)
    : path_(std::move(path)), markerPath_(std::move(markerPath)), rename_(std::move(rename)), clock_(std::move(clock)) {}

RefreshTokenStore::~RefreshTokenStore() {
    {
        // The flag is set under the queue lock so that the writer cannot test it, find it false
        // and fall asleep just after the notification below.
        std::lock_guard lock(queueMutex_);
        queueStopping_ = true;
    }
    queueWake_.notify_all();
    // No thread exists when no write was ever queued. Otherwise the join waits until the writer
    // has emptied the queue.
    if (writer_.joinable()) writer_.join();
}

SysTime RefreshTokenStore::now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }

// ---- the file -------------------------------------------------------------

void RefreshTokenStore::noteLost(const std::string& reason) {
    storeCutoff_ = std::chrono::system_clock::now();
    dirty_ = true;
    spdlog::warn(
        "[AuthManager] The refresh/logout store '{}' {}. Access tokens issued before this start are refused (users "
        "sign in once), because logouts recorded in it cannot be honored.",
        path_, reason);
}

void RefreshTokenStore::load(bool accountsExist) {
    if (path_.empty()) return;
    {
        // This lock has to end before save() below, since writing the file locks mutex_ again and
        // the mutex is not recursive.
        std::lock_guard lock(mutex_);
        std::error_code ec;
        const bool exists = fs::exists(path_, ec);
        // A failed existence check is handled like a missing file. With neither marker nor
        // accounts this is a first start: no cutoff is set, and dirty_ only makes the empty file
        // get created.
        if (ec || !exists) {
            std::error_code markerEc;
            if (fs::exists(markerPath_, markerEc) || accountsExist) noteLost("is missing");
            else dirty_ = true;
        } else if (std::ifstream in(path_, std::ios::binary); !in) {
            noteLost("could not be opened");
        } else {
            std::stringstream buffer;
            buffer << in.rdbuf();
            json doc;
            bool parsed = false;
            try {
                doc = json::parse(buffer.str());
                parsed = true;
            } catch (const json::exception& e) {
                spdlog::error("[AuthManager] Malformed refresh tokens file '{}': {}", path_, e.what());
                // Leaves a null document, so the object branch below is skipped, and `parsed`
                // stays false, so the loss is noted once.
                doc = json();
                noteLost("is malformed");
            }
            // `null`, a list or a bare value hold no logouts we could honour:
            // the store is as lost as a file that does not parse.
            if (parsed && !doc.is_object()) noteLost("is not a JSON object");
            std::size_t count = 0;
            if (doc.is_object()) {
                try {
                    if (const auto revoked = doc.find("revokedAccessTokens"); revoked != doc.end()) {
                        if (!revoked->is_array()) {
                            noteLost("has a malformed list of logged-out tokens");
                        } else {
                            const SysTime now = std::chrono::system_clock::now();
                            for (const auto& entry : *revoked) {
                                // An entry that is not an object is skipped on its own, whereas a
                                // mistyped field inside an entry throws and marks the whole store
                                // as lost.
                                if (!entry.is_object()) continue;
                                const std::string jti = storeText(entry, "jti", "");
                                const SysTime exp = fromUnixSeconds(storeSeconds(entry, "exp"));
                                // Logouts of tokens that have expired by now are not loaded, since
                                // the list covers tokens logged out before their expiry.
                                if (!jti.empty() && exp > now && loggedOut_.size() < kMaxRevokedAccessTokens)
                                    loggedOut_[jti] = exp;
                            }
                        }
                    }
                    const auto tokens = doc.find("refreshTokens");
                    if (tokens != doc.end() && !tokens->is_array()) noteLost("has a malformed list of refresh tokens");
                    if (tokens != doc.end() && tokens->is_array()) {
                        for (const auto& entry : *tokens) {
                            if (!entry.is_object()) continue;
                            const std::string hash = storeText(entry, "tokenHash", "");
                            // The hash is the key under which a record is found, so an entry
                            // without one could never be presented.
                            if (hash.empty()) continue;
                            Record r;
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
                            records_[hash] = std::move(r);
                            ++count;
                        }
                    }
                } catch (const std::exception& e) {
                    // Entries read before the throw stay in the maps. The logouts that were not
                    // reached are covered by the cutoff that noteLost() sets.
                    spdlog::error("[AuthManager] Malformed refresh tokens file '{}': {}", path_, e.what());
                    noteLost("is malformed");
                }
                prune(std::chrono::system_clock::now());
                if (count > 0)
                    spdlog::info("[AuthManager] Loaded {} refresh token record(s) from '{}'.", count, path_);
            }
        }
    }
    // The file is written before the marker. A stop between the two then leaves a file without a
    // marker, which loads normally; the other order would leave a marker without a file, which the
    // next start reads as a lost store.
    if (dirty_) save();
    writeMarker();
}

// The caller holds mutex_. The grace successors are left out because they hold tokens in clear, so
// after a restart a replay inside the grace window finds no cached successor and judge() answers
// Invalid.
std::string RefreshTokenStore::serialize() const {
    json doc;
    doc["revokedAccessTokens"] = json::array();
    const SysTime at = now();
    for (const auto& [jti, exp] : loggedOut_)
        if (exp > at) doc["revokedAccessTokens"].push_back(json{{"jti", jti}, {"exp", unixSeconds(exp)}});
    doc["refreshTokens"] = json::array();
    for (const auto& [hash, r] : records_) {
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

bool RefreshTokenStore::save() { return write(false); }

void RefreshTokenStore::saveAfterLogout() { write(true); }

bool RefreshTokenStore::write(bool afterLogout) {
    if (path_.empty()) return true;
    // With a fence, true means only that the write was queued. The hold is taken here, on the
    // handler's own thread, and its release travels with the queued write.
    if (const auto fence = core::ReplyFence::current()) {
        queueWrite(afterLogout, fence->hold());
        return true;
    }
    return writeNow(afterLogout);
}

bool RefreshTokenStore::writeNow(bool afterLogout) {
    // Held across both the write and the removal. If it were released after a failed write,
    // another thread could publish a good file in between and this one would then delete it.
    std::lock_guard fileLock(fileMutex_);
    if (writeLocked()) return true;
    if (afterLogout) removeStaleFileLocked();
    return false;
}

void RefreshTokenStore::queueWrite(bool afterLogout, std::function<void()> release) {
    bool queued = false;
    {
        std::lock_guard lock(queueMutex_);
        try {
            // The thread is started before `release` is moved into the queue, so if starting it
            // throws, `release` is still intact for the direct write below.
            if (!writer_.joinable()) writer_ = std::thread([this] { writerLoop(); });
            queuedReleases_.push_back(std::move(release));
            // Stays set once a logout is among the waiting writes. A plain save and a logout save
            // that share one write therefore get the logout's treatment if it fails.
            queuedAfterLogout_ = queuedAfterLogout_ || afterLogout;
            queued = true;
        } catch (const std::exception& e) {
            spdlog::warn("[AuthManager] The refresh/logout store could not queue a write ({}); writing it at once.",
                         e.what());
        }
    }
    if (queued) {
        queueWake_.notify_one();
        return;
    }
    // Written here instead: the reply still follows its file.
    writeNow(afterLogout);
    release();
}

void RefreshTokenStore::writerLoop() {
    std::unique_lock lock(queueMutex_);
    for (;;) {
        queueWake_.wait(lock, [&] { return queueStopping_ || !queuedReleases_.empty(); });
        // Reached with an empty queue only when stopping. If releases are still waiting at that
        // point, the loop writes and calls them first, which is how the destructor drains the
        // queue.
        if (queuedReleases_.empty()) return;
        // Every change queued so far is in the records already: one write
        // carries them all.
        auto releases = std::move(queuedReleases_);
        // A moved-from vector has no guaranteed content, so it is emptied explicitly before new
        // releases are added.
        queuedReleases_.clear();
        const bool afterLogout = std::exchange(queuedAfterLogout_, false);
        // Unlocked during the file write so that other threads can go on queueing; what they add
        // is picked up by the next round.
        lock.unlock();
        writeNow(afterLogout);
        for (auto& release : releases) {
            // Caught one by one, so that a failing release neither keeps the remaining replies
            // waiting nor ends the process by escaping the thread.
            try {
                release();
            } catch (const std::exception& e) {
                spdlog::error("[AuthManager] A reply waiting for the refresh/logout store failed: {}", e.what());
            }
        }
        lock.lock();
    }
}

bool RefreshTokenStore::writeLocked() {
    try {
        std::string text;
        {
            // The snapshot is taken while fileMutex_ is held, so files are published in the order
            // of their snapshots and an older state cannot overwrite a newer one. mutex_ is
            // dropped before the disk work, which keeps token checks from waiting on it.
            std::lock_guard lock(mutex_);
            text = serialize();
        }
        const fs::path path(path_);
        if (path.has_parent_path()) {
            // The error is not examined here: if the directory is really unusable, the write below
            // fails and is logged.
            std::error_code ignored;
            fs::create_directories(path.parent_path(), ignored);
        }
        core::atomicWriteFile(path, text, /*ownerOnly=*/true, rename_);
        core::restrictOwnerOnly(path);
        return true;
    } catch (const std::exception& e) {
        spdlog::error("[AuthManager] Failed to persist refresh tokens file '{}': {}", path_, e.what());
        return false;
    }
}

void RefreshTokenStore::removeStaleFileLocked() {
    // The file on disk still lists what was just logged out. Without it the
    // next start treats the store as lost and refuses every earlier token,
    // which is the safe side; removing a file also works on a full disk.
    std::error_code ec;
    fs::remove(path_, ec);
    if (ec) {
        spdlog::critical(
            "[AuthManager] Could not remove the refresh/logout store '{}' after a failed save: {}. A logout made now "
            "may be undone by a restart.",
            path_, ec.message());
        return;
    }
    spdlog::warn(
        "[AuthManager] Removed the refresh/logout store '{}' after a failed save, so that a restart cannot undo a "
        "logout; tokens issued before the next start will be refused there.",
        path_);
}

void RefreshTokenStore::writeMarker() {
    std::error_code ec;
    // Only the marker's existence counts; load() does not read its content, so an existing one is
    // never rewritten.
    if (fs::exists(markerPath_, ec)) return;
    try {
        core::atomicWriteFile(markerPath_, R"({"refreshStoreCreated":true})", /*ownerOnly=*/true, rename_);
        core::restrictOwnerOnly(markerPath_);
    } catch (const std::exception& e) {
        spdlog::warn(
            "[AuthManager] Could not write the auth-state marker '{}': {}. A lost token store on an SSO-only gateway "
            "will not be noticed until it can.",
            markerPath_, e.what());
    }
}

// ---- logged-out access tokens ---------------------------------------------

bool RefreshTokenStore::refuses(const TokenClaims& claims) const {
    std::lock_guard lock(mutex_);
    // A token without a jti cannot be looked up in the list, so only the cutoff applies to it.
    if (!claims.jti.empty() && loggedOut_.count(claims.jti)) return true;
    return isSet(storeCutoff_) && claims.issuedAt <= storeCutoff_;
}

// Changes memory only; saveAfterLogout() has to follow for the logout to survive a restart.
void RefreshTokenStore::rememberLogout(const std::string& jti, SysTime expiresAt) {
    std::lock_guard lock(mutex_);
    const SysTime at = now();
    for (auto it = loggedOut_.begin(); it != loggedOut_.end();)
        it = it->second <= at ? loggedOut_.erase(it) : std::next(it);
    if (loggedOut_.size() >= kMaxRevokedAccessTokens) {
        // At the cap, the entry closest to its expiry gives way, as it would have been the first
        // to be dropped anyway.
        auto earliest = std::min_element(loggedOut_.begin(), loggedOut_.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
        loggedOut_.erase(earliest);
    }
    loggedOut_[jti] = expiresAt;
}

// ---- chains ---------------------------------------------------------------

void RefreshTokenStore::prune(SysTime at) {
    for (auto it = records_.begin(); it != records_.end();)
        it = it->second.chainExpiresAt <= at ? records_.erase(it) : std::next(it);
    for (auto it = graceSuccessors_.begin(); it != graceSuccessors_.end();)
        it = (it->second.until < at || !records_.count(it->first)) ? graceSuccessors_.erase(it) : std::next(it);
}

// Erases used and unused records alike. `chainId` must not refer to a string inside records_,
// since the loop destroys the records while still comparing against it.
void RefreshTokenStore::eraseChain(const std::string& chainId) {
    for (auto it = records_.begin(); it != records_.end();) {
        if (it->second.chainId == chainId) {
            graceSuccessors_.erase(it->first);
            it = records_.erase(it);
        } else {
            ++it;
        }
    }
}

void RefreshTokenStore::add(const std::string& tokenHash, Record record) {
    std::lock_guard lock(mutex_);
    prune(now());
    records_[tokenHash] = std::move(record);
}

std::optional<RefreshTokenStore::Record> RefreshTokenStore::find(const std::string& tokenHash) const {
    std::lock_guard lock(mutex_);
    const auto it = records_.find(tokenHash);
    if (it == records_.end()) return std::nullopt;
    return it->second;
}

void RefreshTokenStore::erase(const std::string& tokenHash) {
    std::lock_guard lock(mutex_);
    graceSuccessors_.erase(tokenHash);
    records_.erase(tokenHash);
}

std::optional<std::string> RefreshTokenStore::eraseChainOf(const std::string& tokenHash) {
    std::lock_guard lock(mutex_);
    const auto it = records_.find(tokenHash);
    if (it == records_.end()) return std::nullopt;
    std::string username = it->second.username;
    // Passes a copy, because the original string lives in a record that eraseChain() is about to
    // destroy.
    eraseChain(std::string(it->second.chainId));
    return username;
}

void RefreshTokenStore::eraseLocalRecordsOf(const std::string& username) {
    std::lock_guard lock(mutex_);
    for (auto it = records_.begin(); it != records_.end();) {
        // Whatever is not "oidc" counts as local, including records that got the default source in
        // load().
        if (it->second.username == username && it->second.authSource != "oidc") {
            graceSuccessors_.erase(it->first);
            it = records_.erase(it);
        } else {
            ++it;
        }
    }
}

Outcome<RefreshTokenStore::Presented, RefreshFailure> RefreshTokenStore::judge(const std::string& presented) {
    std::unique_lock lock(mutex_);
    const SysTime at = now();
    auto it = records_.find(presented);
    if (it == records_.end()) {
        lock.unlock();
        spdlog::warn("[AuthManager] refresh rotation presented an unrecognized token");
        return RefreshFailure::Invalid;
    }
    // Tested before prune(), which would erase this record and leave nothing to tell an expired
    // chain from an unknown token.
    if (it->second.chainExpiresAt <= at) {
        graceSuccessors_.erase(presented);
        records_.erase(it);
        // Released first because save() may write on this very thread and lock mutex_ again.
        lock.unlock();
        save();
        return RefreshFailure::Rejected;
    }
    prune(at);
    // Cannot miss: the record's chain ends after `at`, so prune() has kept it.
    it = records_.find(presented);
    const Record& rec = it->second;
    Presented out{rec, std::nullopt};
    if (rec.used) {
        // A used record whose successor is unnamed or no longer stored falls outside the grace
        // window, whatever the time.
        const auto successor = rec.successorHash.empty() ? records_.end() : records_.find(rec.successorHash);
        // Say A was rotated to B. Presenting A again soon after is taken as a lost reply and can
        // be answered with B. Once B has itself been rotated to C, its holder has evidently
        // received it, so A counts as reuse however recent, and the chain is erased. Were the
        // window 10 s, an A used at 100 s would still pass at 110 s, but not later.
        const bool inGrace =
            successor != records_.end() && !successor->second.used && at - rec.usedAt <= kRefreshGraceWindow;
        if (!inGrace) {
            // Copied before the erase, which destroys the record that `rec` refers to.
            const std::string user = rec.username;
            const std::string chain = rec.chainId;
            eraseChain(chain);
            lock.unlock();
            save();
            spdlog::warn("[AuthManager] REFRESH TOKEN REUSE DETECTED for user '{}' — chain '{}' revoked", user, chain);
            return RefreshFailure::ReuseDetected;
        }
        // A replay inside the grace window must not fork the chain: it gets
        // the successor already handed out, or nothing.
        const auto cached = graceSuccessors_.find(presented);
        // The hash comparison makes sure the cached token is the very successor on record. A
        // mismatch refuses this request but leaves the chain alone, unlike reuse.
        if (cached == graceSuccessors_.end() || cached->second.until < at ||
            CryptoUtils::sha256Hex(cached->second.token) != rec.successorHash) {
            const std::string user = rec.username;
            lock.unlock();
            spdlog::warn(
                "[AuthManager] refresh token of user '{}' presented again within the grace window, but its "
                "successor is no longer at hand — refused",
                user);
            return RefreshFailure::Invalid;
        }
        out.replaySuccessor = cached->second.token;
    }
    return out;
}

RefreshTokenStore::Commit RefreshTokenStore::commit(const Rotation& rotation,
                                                    const std::function<bool(const Record&)>& accountHolds) {
    const std::string newHash = CryptoUtils::sha256Hex(rotation.newToken);
    {
        std::lock_guard lock(mutex_);
        const auto it = records_.find(rotation.presentedHash);
        // The lock was free between judge() and here, so the successor seen then is compared
        // again. If two requests present the same fresh token, both expect an empty successor; the
        // first commit fills it in, and the second finds a difference and loses.
        if (it == records_.end() || it->second.successorHash != rotation.expectedSuccessor) return Commit::LostRace;
        // Runs with mutex_ held, so the callback must not call back into this store.
        if (!accountHolds(it->second)) return Commit::AccountChanged;
        // A replay hands out a token that is already on record, so it changes nothing and needs no
        // save.
        if (rotation.replay) {
            const auto successor = records_.find(newHash);
            if (successor == records_.end() || successor->second.used) return Commit::LostRace;
            return Commit::Done;
        }
        // One reading serves as the use time, the successor's issue time and the start of the
        // grace period, so the three agree.
        const SysTime at = now();
        it->second.used = true;
        it->second.usedAt = at;
        it->second.successorHash = newHash;
        // The chain's id, owner and expiry are taken from the caller as they stand; only the issue
        // time is set here.
        Record next = rotation.next;
        next.issuedAt = at;
        // Inserting may rehash the map and invalidate `it`, so the old record is fully updated
        // before this line.
        records_[newHash] = std::move(next);
        // The presented token's own predecessor may still hold it for a
        // grace replay; now that it is used, that copy is of no use.
        for (auto g = graceSuccessors_.begin(); g != graceSuccessors_.end();)
            g = g->second.token == rotation.presentedToken ? graceSuccessors_.erase(g) : std::next(g);
        // Kept under the presented token's hash, where judge() looks for it on a replay.
        graceSuccessors_[rotation.presentedHash] = GraceSuccessor{rotation.newToken, at + kRefreshGraceWindow};
    }
    save();
    return Commit::Done;
}

}  // namespace arvane::security::auth
