#pragma once

// Refresh-token chains and the access tokens logged out before they expire,
// and the file they live in (arvane_refresh_tokens.json), with the marker
// (arvane_auth_state.json) that tells a lost store from a first start. Only
// hashes of refresh tokens are kept. Safe to call from any thread: one lock
// guards the records, a second orders the writes of the file.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/base/AtomicFile.h"
#include "security/auth/AuthTypes.h"
#include "security/auth/TokenClaims.h"

namespace arvane::security::auth {

class RefreshTokenStore final {
public:
    struct Record {
        std::string username;
        std::string role;
        std::string authSource;
        std::string userBindingId;
        std::string chainId;
        SysTime chainIssuedAt{};
        SysTime issuedAt{};
        SysTime chainExpiresAt{};
        bool used = false;
        std::string successorHash;
        SysTime usedAt{};
    };

    // An empty path keeps everything in memory; an empty clock is the real one;
    // `rename` publishes each new version of the file (empty: rename(2)).
    RefreshTokenStore(std::string path, std::string markerPath, core::RenameFn rename,
                      std::function<SysTime()> clock = {});
    // Writes what is still asked for before it returns.
    ~RefreshTokenStore();
    RefreshTokenStore(const RefreshTokenStore&) = delete;
    RefreshTokenStore& operator=(const RefreshTokenStore&) = delete;

    // Reads the file once, before the store is shared. A missing file where
    // the marker exists or `accountsExist` counts as lost: every access token
    // issued before now is refused, since its logouts cannot be honoured.
    void load(bool accountsExist);
    // On a thread whose reply may wait (a web handler's, see
    // core::ReplyFence), the write is queued and the reply held until it has
    // ended, so the thread goes on serving while the file syncs; writes
    // queued meanwhile share one. The failure of a queued write is logged,
    // and save() answers true for it.
    bool save();
    // After a logout: when the save fails, removes the stale file so that a
    // restart refuses earlier tokens rather than forget the logout.
    void saveAfterLogout();

    // ---- logged-out access tokens ----
    bool refuses(const TokenClaims& claims) const;
    void rememberLogout(const std::string& jti, SysTime expiresAt);

    // ---- chains ----
    void add(const std::string& tokenHash, Record record);
    std::optional<Record> find(const std::string& tokenHash) const;
    // Drops one record (and its grace copy); nothing else of its chain.
    void erase(const std::string& tokenHash);
    // The chain's owner when the token was known; the whole chain is gone.
    std::optional<std::string> eraseChainOf(const std::string& tokenHash);
    void eraseLocalRecordsOf(const std::string& username);

    // A token presented for rotation, judged on the records alone.
    struct Presented {
        Record record;
        // Set for a replay within the grace window: hand back this successor.
        std::optional<std::string> replaySuccessor;
    };
    // Refused when unknown (Invalid), past its chain's cap (Rejected, erased),
    // used outside the grace window (ReuseDetected, chain erased) or replayed
    // with its successor no longer at hand (Invalid). Saves what it erased.
    Outcome<Presented, RefreshFailure> judge(const std::string& presentedHash);

    // One rotation to record: the presented token is marked used and `next`
    // (issued now, under the hash of `newToken`) follows it, unless this is a
    // grace replay, which only confirms the successor is still unused.
    struct Rotation {
        std::string presentedToken;
        std::string presentedHash;
        std::string expectedSuccessor;  // the presented record's successor when judged
        std::string newToken;
        Record next;
        bool replay = false;
    };
    enum class Commit { Done, LostRace, AccountChanged };
    // Records the rotation unless the presented token moved on meanwhile.
    // `accountHolds` is asked under the store's lock (the store's lock, then
    // the users lock, never the other way), so that a change to the account
    // cannot slip between the check and the new record.
    Commit commit(const Rotation& rotation, const std::function<bool(const Record&)>& accountHolds);

private:
    // The successor handed out for a token, kept in memory for the grace
    // window so a client that lost the reply gets the same successor back.
    struct GraceSuccessor {
        std::string token;
        SysTime until{};
    };

    SysTime now() const;
    // The caller holds mutex_ for all of these.
    void noteLost(const std::string& reason);
    void prune(SysTime now);
    void eraseChain(const std::string& chainId);
    std::string serialize() const;
    // A save now or, on a thread whose reply may wait, queued.
    bool write(bool afterLogout);
    // Takes fileMutex_; after a logout, a failed write removes the stale file.
    bool writeNow(bool afterLogout);
    bool writeLocked();            // the caller holds fileMutex_
    void removeStaleFileLocked();  // the caller holds fileMutex_
    void writeMarker();
    // Queues a write on the writer thread; `release` is called once it ended.
    void queueWrite(bool afterLogout, std::function<void()> release);
    void writerLoop();

    const std::string path_;
    const std::string markerPath_;
    const core::RenameFn rename_;
    const std::function<SysTime()> clock_;

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Record> records_;
    std::unordered_map<std::string, GraceSuccessor> graceSuccessors_;
    std::unordered_map<std::string, SysTime> loggedOut_;  // jti -> its expiry
    SysTime storeCutoff_{};
    bool dirty_ = false;

    std::mutex fileMutex_;

    std::mutex queueMutex_;
    std::condition_variable queueWake_;
    std::vector<std::function<void()>> queuedReleases_;
    bool queuedAfterLogout_ = false;
    bool queueStopping_ = false;
    std::thread writer_;  // started by the first queued write
};

}  // namespace arvane::security::auth
