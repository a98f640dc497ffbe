// The parts the authentication manager is made of, each on its own: the user
// store and the refresh-token store against real files (with the publishing
// rename failed on demand), the two-step sign-ins under way and the token
// issuer. The manager's own rules are in AuthManagerTest.

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "core/base/ReplyFence.h"
#include "security/CryptoUtils.h"
#include "security/auth/AuthTestSupport.h"
#include "security/auth/MfaPendingState.h"
#include "security/auth/RefreshTokenStore.h"
#include "security/auth/TokenIssuer.h"
#include "security/auth/UserStore.h"

using namespace arvane::security::auth;
using namespace kordo::test;
using std::chrono::seconds;

namespace {

// A rename that fails while `failing` is set, as a full disk would.
arvane::core::RenameFn failingRename(const std::atomic<bool>& failing) {
    // The flag is captured by reference and read again at each rename, so a test can switch the
    // failure on and off while a store is open. The atomic must outlive the returned function and
    // whatever store holds it.
    return [&failing](const char* from, const char* to) {
        if (!failing) return ::rename(from, to);
        // Mirrors how rename itself reports failure: -1 with the reason in errno. Nothing is
        // moved, so the target file stays as it was.
        errno = ENOSPC;
        return -1;
    };
}

// The fixed values are the baseline the tests compare with: a change that sets lastStep to 99 or
// 500 must still read back as 10 when it is not kept, and a dropped recovery code as three hashes.
MfaRecord mfaRecord(const std::string& secretName) {
    MfaRecord r;
    r.enrolledAtMs = 1700000000000;
    r.secretName = secretName;
    r.recoverySalt = "00112233445566778899aabbccddeeff";
    r.recoveryHashes = {"h1", "h2", "h3"};
    r.lastStep = 10;
    return r;
}

// The stores hold callbacks into the fixture's clock and failure flag. Tests keep them in local
// variables, which are destroyed before the fixture's members, so those references stay valid.
class UserStoreTest : public ::testing::Test {
protected:
    fs::path file() const { return dir_.path() / "arvane_users.json"; }
    // Each call builds a new store on the same path. A second open() in one test therefore shows
    // what reached the file, not what the first store still has in memory.
    std::unique_ptr<UserStore> open() {
        auto store = std::make_unique<UserStore>(file().string(), failingRename(failing_), [this] { return clock_.system(); });
        store->load();
        return store;
    }

    TempDir dir_;
    TestClock clock_;
    std::atomic<bool> failing_{false};
};

}  // namespace

TEST_F(UserStoreTest, ConcurrentChangesAreAllInTheFileAndNoneIsLost) {
    auto store = open();
    // Added before any thread starts, so the final totals count one account more than the writers
    // make.
    ASSERT_TRUE(store->addUser("admin", "salt:hash", "Admin", true));
    constexpr int kThreads = 6;
    constexpr int kEach = 15;
    std::atomic<bool> stop{false};
    std::atomic<int> readerPasses{0};
    // Readers keep asking while writers write; a reader that saw a half-made
    // change would see an account without its id.
    std::thread reader([&] {
        while (!stop) {
            // The list and the lookup are two separate calls, so writers may change the store
            // between them. Both results must make sense on their own.
            for (const auto& u : store->listUsers())
                if (const auto rec = store->find(u.username)) {
                    EXPECT_FALSE(rec->id.empty());
                }
            ++readerPasses;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string name = "u" + std::to_string(t) + "-" + std::to_string(i);
                // EXPECT rather than ASSERT inside the threads: a failed ASSERT would only return
                // from the lambda and silently skip the rest of that writer's work.
                EXPECT_TRUE(store->addUser(name, "salt:hash", "Viewer", false));
                EXPECT_TRUE(store->updateUserRole(name, "Operator"));
                // With i from 0 to 14 this holds for 0, 3, 6, 9 and 12, so each writer adds five
                // roles.
                if (i % 3 == 0) {
                    EXPECT_TRUE(store->addRole("R" + name, {Capability::HistoryRead}));
                }
            }
        });
    }
    for (auto& w : writers) w.join();
    // Set only after the writers are joined, which keeps the reader running for as long as changes
    // are being made.
    stop = true;
    reader.join();
    EXPECT_GT(readerPasses.load(), 0);

    auto reopened = open();
    // 1 + 6 * 15 = 91 accounts, read back from the file by a store that took no part in the
    // changes.
    EXPECT_EQ(reopened->userCount(), 1u + kThreads * kEach);
    std::set<std::string> ids;
    for (const auto& u : reopened->listUsers()) {
        const auto rec = reopened->find(u.username);
        ASSERT_TRUE(rec);
        // The set swallows duplicates, so two accounts sharing an id would make it smaller than
        // the account count checked below.
        ids.insert(rec->id);
        if (u.username != "admin") {
            EXPECT_EQ(rec->role, "Operator") << u.username;
        }
    }
    EXPECT_EQ(ids.size(), reopened->userCount()) << "account ids must be unique";
    // (15 + 2) / 3 rounds up to the five roles of each writer, so 4 + 6 * 5 = 34 are expected. The
    // 4 are the roles listed besides those added here.
    EXPECT_EQ(reopened->listRoles().size(), 4u + kThreads * ((kEach + 2) / 3));
}

TEST_F(UserStoreTest, AFailedSaveLeavesTheOldFileAndTheOldRecords) {
    {
        // The block ends this store before the reference copy of the file is read, and the store
        // under test starts from that same file.
        auto store = open();
        ASSERT_TRUE(store->addUser("admin", "salt:hash", "Admin", true));
        ASSERT_TRUE(store->addUser("op", "salt:hash", "Operator", false));
        // enrolMfa returns an error code when it refuses and nothing when it succeeds, hence
        // ASSERT_FALSE for the good case.
        ASSERT_FALSE(store->enrolMfa("op", store->find("op")->id, mfaRecord("mfa-op")));
    }
    const std::string before = readFile(file());
    auto store = open();
    const std::string opId = store->find("op")->id;
    // No salt is given, so the key names the record by account id and secret name alone, which is
    // enough for the changes below to get as far as the save.
    const UserStore::MfaKey key{opId, "mfa-op", std::nullopt};

    struct Case {
        const char* change;
        std::function<bool(UserStore&)> refused;  // true when the store reported the failure
    };
    // The cases run one after another on the same store. Each must leave memory and file
    // untouched, or the next one starts from the wrong state; a new case must keep to that.
    const std::vector<Case> cases = {
        {"two-step step", [&](UserStore& s) {
             // The callback edits the record and returns true, so it agrees to the change.
             // NotSaved can then come only from the failed write, not from a refusal.
             return s.changeMfa("op", &key, [](MfaRecord& r) { r.lastStep = 99; return true; }) ==
                    UserStore::MfaChange::NotSaved;
         }},
        {"recovery code used", [&](UserStore& s) {
             return s.changeMfa("op", &key, [](MfaRecord& r) { r.recoveryHashes.pop_back(); return true; }) ==
                    UserStore::MfaChange::NotSaved;
         }},
        {"two-step cleared", [](UserStore& s) { return !s.clearMfa("op"); }},
        {"two-step enrolled", [](UserStore& s) {
             // Enrols admin because op already has a record, and a second enrolment there would be
             // turned down as AlreadyEnrolled before the failed save mattered.
             return s.enrolMfa("admin", s.find("admin")->id, mfaRecord("mfa-admin")) == MfaErrorCode::Unavailable;
         }},
        {"password", [](UserStore& s) { return !s.changePassword("op", "salt:other"); }},
        {"account removed", [](UserStore& s) { return !s.removeUser("op"); }},
        {"federated cut-off", [](UserStore& s) { return !s.revokeAllFederatedTokens(); }},
    };
    failing_ = true;
    for (const Case& c : cases) {
        EXPECT_TRUE(c.refused(*store)) << c.change;
        // The file is compared byte for byte, while the checks after it ask the open store.
        // Together they cover both places where a refused change could linger.
        EXPECT_EQ(readFile(file()), before) << c.change;
        const auto view = store->mfaView("op");
        // Also catches an account removal that was not rolled back. It has to be an ASSERT because
        // the next lines dereference the record.
        ASSERT_TRUE(view && view->record) << c.change;
        EXPECT_EQ(view->record->lastStep, 10u) << c.change;
        EXPECT_EQ(view->record->recoveryHashes.size(), 3u) << c.change;
        EXPECT_FALSE(store->mfaView("admin")->record) << c.change;
        EXPECT_EQ(store->find("op")->passwordHash, "salt:hash") << c.change;
        // A default SysTime is the clock's epoch, the value the cut-off had before anything was
        // revoked.
        EXPECT_EQ(store->federatedCutoff(), SysTime{}) << c.change;
    }
    failing_ = false;
    // Writes out whatever the store now holds. Had a refused change survived in memory, this save
    // would publish it, and the reopened store would show a last step of 99 instead of 10.
    EXPECT_TRUE(store->save());
    EXPECT_EQ(open()->mfaView("op")->record->lastStep, 10u);
}

TEST_F(UserStoreTest, TwoStepChangesApplyOnlyToTheRecordTheyWereCheckedAgainst) {
    auto store = open();
    ASSERT_TRUE(store->addUser("admin", "salt:hash", "Admin", true));
    ASSERT_TRUE(store->addUser("op", "salt:hash", "Operator", false));
    // Kept across the removal below, to stand for a request that began against the first account.
    const std::string firstId = store->find("op")->id;
    ASSERT_FALSE(store->enrolMfa("op", firstId, mfaRecord("mfa-first")));
    // The salt is the one mfaRecord() gives every record, so it matches the second enrolment too.
    // Only the account id and the secret name are out of date.
    const UserStore::MfaKey stale{firstId, "mfa-first", std::string("00112233445566778899aabbccddeeff")};

    // The account is removed and made again under the same name while a code
    // for the first one is being checked.
    ASSERT_TRUE(store->removeUser("op"));
    // Same name, password hash and role as before. The id is what tells the two accounts apart, so
    // a check by name alone would let the late enrolment through.
    ASSERT_TRUE(store->addUser("op", "salt:hash", "Operator", false));
    EXPECT_EQ(store->enrolMfa("op", firstId, mfaRecord("mfa-late")), MfaErrorCode::AccountChanged);
    ASSERT_FALSE(store->enrolMfa("op", store->find("op")->id, mfaRecord("mfa-second")));

    bool ran = false;
    // The assignment doubles as the return value: the callback would agree if it ran. Gone
    // together with ran still false shows that the key is compared before the callback is called.
    EXPECT_EQ(store->changeMfa("op", &stale, [&](MfaRecord&) { return ran = true; }), UserStore::MfaChange::Gone);
    EXPECT_FALSE(ran);
    // Account id and secret name are right here and only the salt differs, so the salt alone must
    // cause the refusal.
    const UserStore::MfaKey current{store->find("op")->id, "mfa-second", std::string("another salt")};
    EXPECT_EQ(store->changeMfa("op", &current, [&](MfaRecord&) { return ran = true; }), UserStore::MfaChange::Gone)
        << "new recovery codes were made meanwhile";
    // A refused change leaves no trace even if it touched the record.
    const UserStore::MfaKey exact{current.userId, "mfa-second", std::nullopt};
    // The key matches, so the callback does run and writes 500 into the record it is given.
    // Returning false must discard that edit, and the view below still reads 10.
    EXPECT_EQ(store->changeMfa("op", &exact, [](MfaRecord& r) { r.lastStep = 500; return false; }),
              UserStore::MfaChange::Refused);
    EXPECT_EQ(store->mfaView("op")->record->lastStep, 10u);
    EXPECT_EQ(store->enrolMfa("op", current.userId, mfaRecord("mfa-twice")), MfaErrorCode::AlreadyEnrolled);
}

// ---- refresh-token store --------------------------------------------------

namespace {

// Works on two files: the token store itself and a marker that lets a later start tell a missing
// store from one that never existed.
class RefreshTokenStoreTest : public ::testing::Test {
protected:
    fs::path file() const { return dir_.path() / "arvane_refresh_tokens.json"; }
    fs::path marker() const { return dir_.path() / "arvane_auth_state.json"; }
    // accountsExist is handed to load() and speaks for the case where the store file is missing:
    // with accounts present, its absence counts as a loss.
    std::unique_ptr<RefreshTokenStore> open(bool accountsExist = true) {
        auto store = std::make_unique<RefreshTokenStore>(file().string(), marker().string(), failingRename(failing_),
                                                         [this] { return clock_.system(); });
        store->load(accountsExist);
        return store;
    }
    // Builds the first token of a chain, so chain and token share one issue time. The twelve-hour
    // end lies far beyond the 61 seconds the tests advance, which keeps chain expiry out of the
    // reuse check.
    RefreshTokenStore::Record chain(const std::string& user, const std::string& chainId) const {
        RefreshTokenStore::Record r;
        r.username = user;
        r.role = "Operator";
        r.authSource = "local";
        r.userBindingId = "id-" + user;
        r.chainId = chainId;
        r.chainIssuedAt = r.issuedAt = clock_.system();
        r.chainExpiresAt = clock_.system() + std::chrono::hours(12);
        return r;
    }
    // Turns the result of judge() into the request for commit(), as a refresh would. The two calls
    // are separate, so the store may have changed in between.
    static RefreshTokenStore::Rotation rotationOf(const std::string& token, const RefreshTokenStore::Presented& p,
                                                  const std::string& newToken) {
        RefreshTokenStore::Rotation rot;
        rot.presentedToken = token;
        rot.presentedHash = arvane::security::CryptoUtils::sha256Hex(token);
        // Records which successor the token had when it was judged. Of several commits built from
        // one judgement, only the first still matches the stored state.
        rot.expectedSuccessor = p.record.successorHash;
        // On a replay the successor already handed out is used again and newToken is ignored;
        // making another would fork the chain.
        rot.newToken = p.replaySuccessor.value_or(newToken);
        rot.replay = p.replaySuccessor.has_value();
        // Copying the presented record carries the user, binding, chain id and chain end over to
        // the next token. The used flag and the successor belong to the old token and are reset.
        rot.next = p.record;
        rot.next.used = false;
        rot.next.successorHash.clear();
        return rot;
    }
    static std::string hashOf(const std::string& token) { return arvane::security::CryptoUtils::sha256Hex(token); }

    TempDir dir_;
    TestClock clock_;
    std::atomic<bool> failing_{false};
};

}  // namespace

TEST_F(RefreshTokenStoreTest, ConcurrentRotationsOfOneTokenNeverForkTheChain) {
    auto store = open(false);
    store->add(hashOf("t0"), chain("op", "c1"));
    // Judged once, before the threads start, so all eight commits rest on the same view in which
    // t0 is unused.
    const auto judged = store->judge(hashOf("t0"));
    ASSERT_TRUE(judged);
    constexpr int kThreads = 8;
    std::atomic<int> done{0}, lost{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread offers a different new token, which lets the count below show whether
            // more than one was stored.
            const auto rot = rotationOf("t0", judged.value(), "next-" + std::to_string(t));
            const auto r = store->commit(rot, [](const RefreshTokenStore::Record&) { return true; });
            (r == RefreshTokenStore::Commit::Done ? done : lost)++;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(done.load(), 1);
    EXPECT_EQ(lost.load(), kThreads - 1);
    const auto presented = store->find(hashOf("t0"));
    ASSERT_TRUE(presented && presented->used);
    int successors = 0;
    for (int t = 0; t < kThreads; ++t)
        if (store->find(hashOf("next-" + std::to_string(t)))) ++successors;
    // The seven losers must not leave their tokens behind: a stored one would be a second live
    // branch of the chain.
    EXPECT_EQ(successors, 1);

    // The same token again at once is a grace replay: the one successor comes back.
    const auto replay = store->judge(hashOf("t0"));
    ASSERT_TRUE(replay);
    ASSERT_TRUE(replay.value().replaySuccessor);
    // The replay returns the token itself, while the store looks records up by hash, so it is
    // hashed before the lookup.
    EXPECT_TRUE(store->find(hashOf(*replay.value().replaySuccessor)));
    // Past the grace window it is reuse, and the whole chain ends.
    clock_.advance(seconds(61));
    const auto reuse = store->judge(hashOf("t0"));
    ASSERT_FALSE(reuse);
    EXPECT_EQ(reuse.error(), RefreshFailure::ReuseDetected);
    // The successor was valid until now. It goes because it belongs to the same chain as the
    // reused token, not because of its own age.
    EXPECT_FALSE(store->find(hashOf(*replay.value().replaySuccessor)));
}

TEST_F(RefreshTokenStoreTest, AnAccountChangeSeenAtCommitRecordsNothing) {
    auto store = open(false);
    store->add(hashOf("t0"), chain("op", "c1"));
    const auto judged = store->judge(hashOf("t0"));
    ASSERT_TRUE(judged);
    // The callback is the account check made at commit time. chain() bound the token to id-op, so
    // this one returns false although judge() had accepted the token.
    EXPECT_EQ(store->commit(rotationOf("t0", judged.value(), "t1"),
                            [](const RefreshTokenStore::Record& r) { return r.userBindingId != "id-op"; }),
              RefreshTokenStore::Commit::AccountChanged);
    // The token stays unused, so a refused commit does not make a later presentation look like
    // reuse.
    EXPECT_FALSE(store->find(hashOf("t0"))->used);
    EXPECT_FALSE(store->find(hashOf("t1")));
}

TEST_F(RefreshTokenStoreTest, AFailedSaveLeavesTheOldFileAndAFailedLogoutSaveLeavesNone) {
    TokenClaims loggedOut;
    loggedOut.jti = "jti-1";
    loggedOut.issuedAt = clock_.system();
    {
        auto store = open(false);
        store->add(hashOf("kept"), chain("op", "c1"));
        ASSERT_TRUE(store->save());
    }
    const std::string before = readFile(file());
    auto store = open();
    EXPECT_TRUE(store->find(hashOf("kept"))) << "a saved chain must load again";
    // Checked before the logout, so the refusal further down can be put down to rememberLogout().
    EXPECT_FALSE(store->refuses(loggedOut));

    failing_ = true;
    store->add(hashOf("new"), chain("ada", "c2"));
    EXPECT_FALSE(store->save());
    EXPECT_EQ(readFile(file()), before);

    // A logout that cannot be saved must not be undone by a restart: the old
    // file, which does not list it, is removed instead.
    store->rememberLogout("jti-1", clock_.system() + std::chrono::hours(1));
    // The refusal holds in memory at once, before anything is written.
    EXPECT_TRUE(store->refuses(loggedOut));
    store->saveAfterLogout();
    EXPECT_FALSE(fs::exists(file()));
    failing_ = false;

    clock_.advance(std::chrono::milliseconds(5));
    auto restarted = open();
    TokenClaims earlier;
    earlier.issuedAt = clock_.system() - seconds(1);
    // These claims carry no token id, so the list of logouts cannot be what refuses them. Only
    // their issue time, before the restart, can.
    EXPECT_TRUE(restarted->refuses(earlier)) << "a lost store must refuse tokens issued before the restart";
    EXPECT_TRUE(fs::exists(file())) << "the lost store is written again at once";
}

// A save asked for by a handler whose reply may wait leaves the write to the
// store's writer: the handler's thread goes on, its reply goes once the file
// holds its change, and everything asked for while a write runs shares the
// next one.
TEST_F(RefreshTokenStoreTest, SavesWhoseRepliesMayWaitShareOneWriteAndHoldOnlyTheirReplies) {
    // Guards held, waiting and renames. All of these are declared before the store because its
    // writer uses them through the rename callback until the store is destroyed.
    std::mutex m;
    std::condition_variable changed;
    bool held = false;
    int waiting = 0;
    int renames = 0;
    // A gate in place of the plain rename: it reports its arrival, then blocks while held is set.
    // The wait gives up the mutex, so the test can look at the counters and open the gate.
    const auto rename = [&](const char* from, const char* to) {
        std::unique_lock lock(m);
        ++waiting;
        changed.notify_all();
        changed.wait(lock, [&] { return !held; });
        --waiting;
        ++renames;
        if (failing_) {
            errno = ENOSPC;
            return -1;
        }
        return ::rename(from, to);
    };
    auto store = std::make_unique<RefreshTokenStore>(file().string(), marker().string(), rename,
                                                     [this] { return clock_.system(); });
    // Loaded while the gate is open, since a rename made here would otherwise block. The counter
    // is reset afterwards, so renames during loading are not counted.
    store->load(false);
    {
        std::lock_guard lock(m);
        held = true;
        renames = 0;
    }
    // Shared pointers, because the object is copied and the reply callback may run later on
    // another thread. Fence and flag live as long as anyone still holds them.
    struct Asked {
        std::shared_ptr<arvane::core::ReplyFence> fence = std::make_shared<arvane::core::ReplyFence>();
        std::shared_ptr<std::atomic<bool>> replied = std::make_shared<std::atomic<bool>>(false);
    };
    // Plays the part of a request handler: the change runs inside the fence's scope, and the reply
    // is queued only once that scope has closed. Any save made in the scope can then hold the
    // reply back.
    const auto ask = [](const std::function<void()>& change) {
        Asked asked;
        {
            arvane::core::ReplyFence::Scope scope(*asked.fence);
            change();
        }
        asked.fence->whenClear([replied = asked.replied] { *replied = true; });
        return asked;
    };
    const auto repliedInTime = [](const Asked& asked) {
        // Polls for at most 3000 * 10 ms = 30 seconds, so a reply that never comes fails the test
        // instead of hanging it.
        for (int i = 0; i < 3000 && !*asked.replied; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return asked.replied->load();
    };

    const Asked signIn = ask([&] {
        store->add(hashOf("a"), chain("op", "c1"));
        // Returns while the gate is still shut, so true cannot mean that the file is written. A
        // save that wrote on this thread would block here for good.
        EXPECT_TRUE(store->save());
    });
    {
        std::unique_lock lock(m);
        // Waits until the first write has reached its rename. Saves made before that point might
        // still join it, and the count of two below would no longer be certain.
        ASSERT_TRUE(changed.wait_for(lock, seconds(30), [&] { return waiting > 0; })) << "nothing was written";
    }
    const Asked rotation = ask([&] {
        store->add(hashOf("b"), chain("ada", "c2"));
        store->save();
    });
    const Asked logout = ask([&] {
        store->rememberLogout("jti-1", clock_.system() + std::chrono::hours(1));
        store->saveAfterLogout();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The pause gives a reply that wrongly ignores the fence time to arrive; without it the check
    // could pass simply by being early.
    EXPECT_FALSE(*signIn.replied || *rotation.replied || *logout.replied) << "a reply went before its file";
    {
        std::lock_guard lock(m);
        held = false;
    }
    changed.notify_all();
    EXPECT_TRUE(repliedInTime(signIn) && repliedInTime(rotation) && repliedInTime(logout));
    {
        std::lock_guard lock(m);
        // Three saves, two renames: one for the sign-in, one shared by the rotation and the
        // logout.
        EXPECT_EQ(renames, 2) << "the two saves asked for during the first write did not share one";
    }
    TokenClaims loggedOut;
    loggedOut.jti = "jti-1";
    loggedOut.issuedAt = clock_.system();
    {
        auto reopened = open();
        // The reopened store uses the fixture's rename, which neither passes the gate nor adds to
        // the counter.
        EXPECT_TRUE(reopened->find(hashOf("a")) && reopened->find(hashOf("b")));
        EXPECT_TRUE(reopened->refuses(loggedOut));
    }

    // A logout whose write fails still lets its reply go, with no stale file
    // left to undo it at a restart.
    failing_ = true;
    const Asked failed = ask([&] {
        store->rememberLogout("jti-2", clock_.system() + std::chrono::hours(1));
        store->saveAfterLogout();
    });
    EXPECT_TRUE(repliedInTime(failed));
    EXPECT_FALSE(fs::exists(file()));
    failing_ = false;

    // What is still queued is written before the store goes.
    const Asked last = ask([&] {
        store->add(hashOf("c"), chain("op", "c3"));
        store->save();
    });
    // Destroying the store must finish the queued write first. That is why the next line reads the
    // flag directly instead of polling for it.
    store.reset();
    EXPECT_TRUE(*last.replied);
    EXPECT_TRUE(open()->find(hashOf("c")));
}

TEST_F(RefreshTokenStoreTest, AMissingStoreIsLostOnlyWhenSomethingWasThere) {
    TokenClaims old;
    old.issuedAt = std::chrono::system_clock::now() - seconds(5);
    EXPECT_FALSE(open(false)->refuses(old)) << "a first start has nothing to lose";
    // The temporary store above ends with its statement, so its writing is over before the file is
    // removed. The marker it left is kept on purpose.
    fs::remove(file());
    EXPECT_TRUE(open(false)->refuses(old)) << "the marker says a store existed";
    fs::remove(file());
    fs::remove(marker());
    // With file and marker both gone, the argument is the only sign left that a store once
    // existed.
    EXPECT_TRUE(open(true)->refuses(old)) << "accounts exist, so a store should have";
}

TEST_F(RefreshTokenStoreTest, AStoreThatIsNotAnObjectOfListsIsLost) {
    // Each of these once held logouts or chains; none may load as an empty
    // store that lets logged-out tokens back in.
    const std::pair<const char*, const char*> broken[] = {
        {"null", "null"},
        {"a list", "[]"},
        {"a number", "5"},
        {"a text", "\"tokens\""},
        {"empty", ""},
        {"cut short", "{\"refreshTokens\": ["},
        {"logouts not a list", "{\"revokedAccessTokens\": null, \"refreshTokens\": []}"},
        {"chains not a list", "{\"revokedAccessTokens\": [], \"refreshTokens\": {}}"},
    };
    for (const auto& [name, text] : broken) {
        SCOPED_TRACE(name);
        // The unnamed stream closes at the end of the statement, so the text is in the file before
        // the store opens it.
        std::ofstream(file(), std::ios::trunc) << text;
        // The cut-off of a lost store is the real time of the start.
        TokenClaims old;
        old.issuedAt = std::chrono::system_clock::now() - seconds(5);
        EXPECT_TRUE(open(false)->refuses(old)) << "tokens issued before the start must be refused";
    }
    std::ofstream(file(), std::ios::trunc) << R"({"revokedAccessTokens": [], "refreshTokens": []})";
    TokenClaims old;
    old.issuedAt = std::chrono::system_clock::now() - seconds(5);
    EXPECT_FALSE(open(false)->refuses(old)) << "an empty but well-formed store loses nothing";
}

// ---- two-step sign-ins under way ------------------------------------------

namespace {

// Sets only what ties a challenge to an account: name, id and password hash. The other fields keep
// their defaults.
MfaPendingState::Challenge challengeOf(const std::string& user, const std::string& id, const std::string& hash) {
    MfaPendingState::Challenge c;
    c.userName = user;
    c.userId = id;
    c.passwordHash = hash;
    return c;
}

}  // namespace

TEST(MfaPendingStateTest, AChallengeIsTakenOnceAndEndsAtItsExpiry) {
    TestClock clock;
    MfaPendingState pending([&] { return clock.steady(); });
    pending.addChallenge("k", challengeOf("op", "id-op", "salt:hash"));
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // Taking must look up and remove in one step. If the two could be split, several of
            // the eight threads might find the same challenge.
            if (pending.takeChallenge("k")) ++taken;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(taken.load(), 1) << "one challenge must not admit two sign-ins";

    pending.addChallenge("a", challengeOf("op", "id-op", "h"));
    pending.addChallenge("b", challengeOf("ada", "id-ada", "h"));
    pending.startEnrollment("op", MfaPendingState::Enrollment{{1, 2, 3}, "id-op"});
    pending.startEnrollment("ada", MfaPendingState::Enrollment{{4, 5, 6}, "id-ada"});
    // Must drop both the challenge and the enrolment of op while leaving those of ada, which the
    // checks below look for.
    pending.forget("op");
    EXPECT_FALSE(pending.takeChallenge("a"));
    EXPECT_FALSE(pending.enrollment("op"));
    auto b = pending.takeChallenge("b");
    ASSERT_TRUE(b);
    // Taking removed the challenge, so it has to be put back before its expiry can be tested.
    pending.putBack("b", *b);

    // 301 seconds is just past the 300 a challenge lasts, and about half of the 600 an enrolment
    // has.
    clock.advance(seconds(301));
    EXPECT_FALSE(pending.takeChallenge("b")) << "challenges last five minutes";
    EXPECT_TRUE(pending.enrollment("ada")) << "enrolments last ten";
    // 301 + 300 = 601 seconds since the start, one past the enrolment's ten minutes.
    clock.advance(seconds(300));
    EXPECT_FALSE(pending.enrollment("ada"));
}

TEST(MfaPendingStateTest, PastTheCapTheChallengeNearestItsEndGivesWay) {
    TestClock clock;
    // With the clock pinned, time moves only through advance(). The fill loop then takes no time,
    // and the first challenge stays the only one with the earliest end.
    clock.pin();
    MfaPendingState pending([&] { return clock.steady(); });
    pending.addChallenge("first", challengeOf("u0", "id", "h"));
    clock.advance(std::chrono::milliseconds(1));
    // 9999 more on top of the first make 10000, which fills the store exactly without pushing
    // anything out.
    for (int i = 1; i < 10000; ++i) pending.addChallenge("c" + std::to_string(i), challengeOf("u", "id", "h"));
    EXPECT_EQ(pending.challengeCount(), 10000u);
    clock.advance(std::chrono::milliseconds(1));
    // The 10001st challenge: the count stays at the cap, so one older entry has to make room for
    // it.
    pending.addChallenge("last", challengeOf("u1", "id", "h"));
    EXPECT_EQ(pending.challengeCount(), 10000u);
    EXPECT_TRUE(pending.takeChallenge("last"));
    EXPECT_FALSE(pending.takeChallenge("first"));
}

// ---- token issuer ---------------------------------------------------------

TEST(TokenIssuerTest, VouchesOnlyForItsOwnUnexpiredTokens) {
    EXPECT_THROW(TokenIssuer("", 60), std::invalid_argument);
    const TokenIssuer issuer(kSecret, 60);
    const TokenIssuer other(kSecret + "-other", 60);
    // One instant serves for signing and verifying, which leaves no drift between the two to blur
    // the expiry check.
    const SysTime now = std::chrono::system_clock::now();
    TokenIssuer::Grant grant{"op", "Operator", "local", "id-op", {"TagWrite", "HistoryRead"}, now};
    const auto token = issuer.sign(grant);
    ASSERT_TRUE(token);

    const auto entry = issuer.verify(*token, now);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->claims.username, "op");
    EXPECT_EQ(entry->claims.role, "Operator");
    EXPECT_EQ(entry->claims.uid, "id-op");
    EXPECT_TRUE(entry->uidPresent);
    EXPECT_FALSE(entry->claims.jti.empty());
    // The cast drops anything under a millisecond, so an issue time kept only to the millisecond
    // still counts as equal.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(entry->claims.issuedAt - now).count(), 0);
    EXPECT_NE(issuer.sign(grant), token) << "each token has its own id";

    EXPECT_FALSE(other.verify(*token, now)) << "signed with another secret";
    std::string tampered = *token;
    // Flips the lowest bit of the fifth character after the first dot. The text stays the same
    // length and differs from a token that was just accepted in that one place.
    tampered[tampered.find('.') + 5] ^= 1;
    EXPECT_FALSE(issuer.verify(tampered, now));
    // The cache of checked tokens must not carry one past its expiry.
    EXPECT_FALSE(issuer.verify(*token, now + seconds(61)));

    // Reuses the grant as a federated sign-in without a local account id. The verified entry must
    // report the id as absent through uidPresent.
    grant.authSource = "oidc";
    grant.uid.clear();
    const auto federated = issuer.verify(*issuer.sign(grant), now);
    ASSERT_TRUE(federated);
    EXPECT_FALSE(federated->uidPresent);
    EXPECT_EQ(federated->claims.authSource, "oidc");
}
