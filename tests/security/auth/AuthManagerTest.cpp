/*
 * Drives AuthManager through its public calls and checks both the answers and the JSON files it
 * leaves on disk. Tests build managers over the same paths in a temporary directory, so making
 * another one stands for a restart that sees what the earlier one saved. Time comes from a test
 * clock that can be moved or pinned, and a rename hook can make file replacement fail. Where a
 * token must be clearly older or newer than a revocation, the clock is left unpinned and the test
 * really sleeps for 2 ms. One test works on VerifiedTokenCache directly and passes in its own
 * times.
 */
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "security/auth/AuthTestSupport.h"
#include "core/base/AtomicFile.h"

using namespace arvane::security::auth;
using namespace kordo::test;
using nlohmann::json;
using std::chrono::seconds;

namespace {

// GoogleTest builds a new fixture for each test, so files, clock offset and the failure switch do
// not carry over. Managers from make() hold a hook that points back at the fixture, so they must
// not outlive it; as locals of the test body they are gone before it is destroyed.
class AuthManagerTest : public ::testing::Test {
protected:
    fs::path usersPath() const { return dir_.path() / "arvane_users.json"; }
    fs::path storePath() const { return dir_.path() / "arvane_refresh_tokens.json"; }

    // Both limits are in seconds: the access token lifetime, and the cap on a refresh chain
    // counted from its issue, 12 * 3600 = 43200 by default. Calling this again while files exist
    // loads them, which is how tests restart.
    std::unique_ptr<AuthManager> make(unsigned lifetime = 1800, unsigned chainCap = 12 * 3600) {
        return std::make_unique<AuthManager>(kSecret, lifetime, usersPath().string(), chainCap, storePath().string(),
                                             clock_.clocks(), [this](const char* from, const char* to) {
                                                 // Failing at the rename leaves the old target file
                                                 // untouched, so a test can compare its bytes before
                                                 // and after.
                                                 if (!failRenames_) return ::rename(from, to);
                                                 // Mimics a real failed rename, which returns -1 and
                                                 // leaves the reason in errno.
                                                 errno = EIO;
                                                 return -1;
                                             });
    }

    void failWrites(bool on) { failRenames_ = on; }

    static std::vector<fs::path> corruptCopies(const fs::path& dir) {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().find(".corrupt-") != std::string::npos) out.push_back(e.path());
        // Directory order is unspecified. Sorting makes copies[0] stable and puts a plain name
        // before the same name with "-2" added, since a prefix sorts first.
        std::sort(out.begin(), out.end());
        return out;
    }

    TempDir dir_;
    TestClock clock_;
    // Atomic because the hook runs on whichever thread is saving, while the test body flips the
    // switch.
    std::atomic<bool> failRenames_{false};
};

// A failed login gives an empty string instead of a test failure, so a caller that expects success
// has to check the result or verify it.
std::string tokenOf(AuthManager& m, const std::string& user, const std::string& password) {
    auto r = m.login(user, password, "10.0.0.5");
    return r.token.value_or("");
}

}  // namespace

// ---- users file -----------------------------------------------------------

TEST_F(AuthManagerTest, DamagedUsersFilesAreKeptByteForByteAndNeverOverwritten) {
    // An existing but empty file counts as damaged, unlike a missing one, which is a fresh start.
    // The other contents are well-formed JSON of the wrong shape: a wrong top-level type, a wrong
    // type for roles, a missing hash, a time given as text and a number in place of the mfa data.
    struct Case { const char* name; std::string content; };
    for (const Case& c : {Case{"empty", ""}, Case{"array", "[1,2]"}, Case{"roles-object", R"({"users":[],"roles":{}})"},
                          Case{"no-hash", R"({"users":[{"username":"a"}]})"},
                          Case{"text-time", R"({"users":[{"username":"a","passwordHash":"x:y","tokensInvalidBefore":"1"}]})"},
                          Case{"mfa-number", R"({"users":[{"username":"a","passwordHash":"x:y","mfa":5}]})"}}) {
        SCOPED_TRACE(c.name);
        // Each round starts from an empty directory, so exactly one saved copy is expected. The
        // last round's files stay behind for the check after the loop, which then finds 1 + 1 = 2
        // copies.
        fs::remove_all(dir_.path());
        fs::create_directories(dir_.path());
        writeFile(usersPath(), c.content);
        auto m = make();
        EXPECT_TRUE(m->usersFileCorrupt());
        EXPECT_EQ(m->userCount(), 0u);
        // With the corrupt flag set, explicit saves and changes that would save are both refused.
        // Otherwise the first new account would replace a file that someone may still be able to
        // repair by hand.
        EXPECT_FALSE(m->saveUsers());
        EXPECT_FALSE(m->addUser("alice", "password123", "Admin"));
        EXPECT_FALSE(m->addRole("Shift", {}));
        EXPECT_EQ(readFile(usersPath()), c.content);
        const auto copies = corruptCopies(dir_.path());
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(readFile(copies[0]), c.content);
        struct stat st {};
        ::stat(copies[0].c_str(), &st);
        // The mask drops the file type bits. The copy holds the same password data as the
        // original, so only its owner may read or write it.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // A second damaged start within the same second saves "-2" (unless the clock ticked over).
    auto again = make();
    const auto copies = corruptCopies(dir_.path());
    ASSERT_EQ(copies.size(), 2u);
    const auto first = copies[0].filename().string();
    if (copies[1].filename().string() == first + "-2") SUCCEED();
    else EXPECT_NE(copies[1].filename().string(), first);
}

// A missing users file is not an error and is not created by loading, whereas the refresh store
// and its state file are written at once.
TEST_F(AuthManagerTest, FreshStartAndValidFilesLoad) {
    {
        auto m = make();
        EXPECT_FALSE(m->usersFileCorrupt());
        EXPECT_EQ(m->userCount(), 0u);
        EXPECT_FALSE(fs::exists(usersPath()));
        EXPECT_TRUE(fs::exists(storePath()));
        // This marker records that a refresh store has existed here.
        // LogoutsSurviveARestartAndALostStoreCutsOffOldTokens expects a store missing on a later
        // start to be handled as a loss, not as a first run.
        EXPECT_EQ(readFile(dir_.path() / "arvane_auth_state.json"), R"({"refreshStoreCreated":true})");
        // Compared as parsed JSON, so spacing and key order in the store may change without
        // breaking the test.
        EXPECT_EQ(json::parse(readFile(storePath())),
                  json::parse(R"({"refreshTokens":[],"revokedAccessTokens":[]})"));
    }
    const std::string hash = AuthManager::hashPassword("password123");
    // The innermost pairs form one object and the braces around it make an array with that single
    // user. Role and id are left out on purpose: the role falls back to Viewer and the id is
    // generated.
    writeFile(usersPath(), json{{"users", {{{"username", "op"}, {"passwordHash", hash}}}}}.dump());
    auto m = make();
    ASSERT_EQ(m->userCount(), 1u);
    EXPECT_EQ(m->listUsers()[0].role, "Viewer");
    // The account had no id: one is given and written back.
    const auto saved = json::parse(readFile(usersPath()));
    ASSERT_EQ(saved["users"].size(), 1u);
    EXPECT_EQ(saved["users"][0]["id"].get<std::string>().size(), 32u);
    // The write-back also stores the list of known capability names, which decides how roles are
    // read on the next start; see CapabilityVocabularyRule.
    EXPECT_EQ(saved["capabilityVocabulary"].size(), 15u);
    struct stat st {};
    ::stat(usersPath().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A file without capabilityVocabulary cannot tell "removed from this role" from "not known when
// saved", so built-in roles gain certain capabilities on load. Once the vocabulary is listed, the
// stored sets are taken as they stand.
TEST_F(AuthManagerTest, CapabilityVocabularyRule) {
    const std::string hash = AuthManager::hashPassword("x");
    // The three roles cover a built-in with some capabilities, the Admin role, and a custom role
    // whose list has an unknown name and a number in it.
    writeFile(usersPath(), json{{"users", {{{"username", "u"}, {"passwordHash", hash}}}},
                                {"roles",
                                 {{{"name", "Developer"}, {"capabilities", {"DesignerAccess", "TagWrite"}}},
                                  {{"name", "Admin"}, {"capabilities", {"UserManagement"}}},
                                  {{"name", "Shift"}, {"capabilities", {"TagWrite", "Bogus", 7}}}}}}
                               .dump());
    auto m = make();
    using C = Capability;
    // Stored were DesignerAccess and TagWrite; SourceControl and AiUse are added on load. Admin
    // below gains four in the same way.
    EXPECT_EQ(*m->getRole("Developer"), (CapabilitySet{C::DesignerAccess, C::TagWrite, C::SourceControl, C::AiUse}));
    EXPECT_EQ(*m->getRole("Admin"), (CapabilitySet{C::UserManagement, C::SourceControl, C::AiAdmin, C::AiUse, C::AiApprove}));
    // A custom role is not topped up, and entries that name no capability are skipped instead of
    // marking the whole file as damaged.
    EXPECT_EQ(*m->getRole("Shift"), (CapabilitySet{C::TagWrite}));
    // Operator is not in the file at all, yet it exists with its built-in set of four.
    EXPECT_EQ(m->getRole("Operator")->size(), 4u);

    // With every current capability listed as known, an empty Viewer role has to be read as a
    // deliberate choice and stay empty.
    std::vector<std::string> all;
    for (auto c : allCapabilities()) all.push_back(capabilityName(c));
    writeFile(usersPath(), json{{"users", json::array()}, {"capabilityVocabulary", all},
                                {"roles", {{{"name", "Viewer"}, {"capabilities", json::array()}}}}}
                               .dump());
    auto m2 = make();
    EXPECT_TRUE(m2->getRole("Viewer")->empty());
}

// The token is issued half a second after T. A cut-off of T in whole seconds has to cover
// everything up to the end of that second, so the token is refused; with T * 1000 in milliseconds
// the cut-off is exact and T + 500 ms lies after it.
TEST_F(AuthManagerTest, CutOffWithSecondsOnlyCoversTheWholeSecond) {
    const std::int64_t T = unixNow(clock_) - 100;
    const std::string hash = AuthManager::hashPassword("password123");
    for (bool withMillis : {false, true}) {
        json user{{"username", "op"}, {"passwordHash", hash}, {"role", "Operator"}, {"id", std::string(32, 'a')},
                  {"tokensInvalidBefore", T}};
        if (withMillis) user["tokensInvalidBeforeMs"] = T * 1000;
        writeFile(usersPath(), json{{"users", {user}}}.dump());
        // The token is about 99.5 s old when checked, far below this lifetime, so expiry cannot be
        // the cause of a refusal.
        auto m = make(3600);
        // Pinned so that no real time slips in between working out the shift and issuing the
        // token; the issue time is then exactly T + 500 ms.
        clock_.pin();
        // Negative, about -99.5 s: it takes the clock back from now to T + 500 ms. Advancing by
        // its opposite afterwards restores the present.
        const auto shift = arvane::security::auth::SysTime(seconds(T)) + std::chrono::milliseconds(500) - clock_.system();
        clock_.advance(shift);
        const auto token = m->issueToken("op", "", "local");
        clock_.advance(-shift);
        clock_.unpin();
        ASSERT_TRUE(token);
        EXPECT_EQ(m->verifyToken(*token).has_value(), withMillis);
    }
}

// Changes are applied in memory and on disk together or not at all. If a failed save left the
// change in memory, the manager would behave one way now and another after a restart.
TEST_F(AuthManagerTest, FailedUsersFileWritesUndoTheChange) {
    auto m = make();
    ASSERT_TRUE(m->addUser("admin", "password123", "Admin"));
    ASSERT_TRUE(m->addUser("ada", "password123", "Admin"));
    ASSERT_TRUE(m->addUser("op", "password123", "Operator"));
    const auto token = tokenOf(*m, "op", "password123");
    ASSERT_FALSE(token.empty());
    // Taken after the accounts and the login are in place, so any later difference must come from
    // the failing calls.
    const std::string before = readFile(usersPath());

    // The names, passwords and roles below are ordinary valid input, so the false results come
    // from the failed rename and not from a rule.
    failWrites(true);
    EXPECT_FALSE(m->changePassword("op", "newpassword1"));
    EXPECT_FALSE(m->updateUserRole("op", "Viewer"));
    EXPECT_FALSE(m->revokeAllTokens("op"));
    EXPECT_FALSE(m->removeUser("op"));
    EXPECT_FALSE(m->addUser("new", "password123", "Viewer"));
    EXPECT_FALSE(m->addRole("Shift", {}));
    EXPECT_FALSE(m->updateRole("Viewer", {}));
    EXPECT_FALSE(m->deleteRole("Developer"));
    EXPECT_FALSE(m->registerFederatedUser("sso-user"));
    EXPECT_FALSE(m->revokeAllFederatedTokens());
    failWrites(false);

    EXPECT_EQ(readFile(usersPath()), before);
    // The old password still working shows that the password change and the removal of the account
    // were both rolled back in memory, not just kept off the disk.
    EXPECT_TRUE(m->checkPassword("op", "password123", "").ok());
    EXPECT_TRUE(m->verifyToken(token)) << "revocations that were not saved must not half-apply";
    // Three are the accounts added at the start: the refused "new" is not counted and "op" is
    // still there.
    EXPECT_EQ(m->userCount(), 3u);
    EXPECT_FALSE(m->roleExists("Shift"));
    EXPECT_TRUE(m->roleExists("Developer"));
    // Viewer's built-in set has three entries; zero would mean that the emptied role had stuck.
    EXPECT_EQ(m->getRole("Viewer")->size(), 3u);
    // A false result means there is no objection to the name, so the unsaved single sign-on user
    // has not reserved it.
    EXPECT_FALSE(m->checkNewAccountName("sso-user"));
}

// Role changes must be read back exactly, and a built-in role that was deleted must not be filled
// in again from the defaults.
TEST_F(AuthManagerTest, DeletedBuiltInRoleStaysDeletedAfterRestart) {
    {
        auto m = make();
        ASSERT_TRUE(m->deleteRole("Developer"));
        ASSERT_TRUE(m->updateRole("Operator", {Capability::HistoryRead}));
        // Admin is the exception among the built-in roles: it cannot be deleted.
        EXPECT_FALSE(m->deleteRole("Admin"));
    }
    {
        auto m = make();
        EXPECT_FALSE(m->roleExists("Developer"));
        EXPECT_EQ(*m->getRole("Operator"), (CapabilitySet{Capability::HistoryRead}));
        ASSERT_TRUE(m->addRole("Developer", {Capability::AiUse}));
    }
    auto m = make();
    // The re-created Developer has just the one capability it was given. Sharing a name with a
    // built-in role brings no defaults back.
    EXPECT_EQ(*m->getRole("Developer"), (CapabilitySet{Capability::AiUse}));
}

// ---- passwords ------------------------------------------------------------

TEST_F(AuthManagerTest, PasswordHashFormAndVerification) {
    // Hashing the same password twice must give different text, so stored hashes can be compared
    // through verifyPassword but not with each other.
    const auto a = AuthManager::hashPassword("s3cret pw");
    const auto b = AuthManager::hashPassword("s3cret pw");
    EXPECT_NE(a, b);
    // 97 is 32 hex digits, a colon and 64 hex digits.
    ASSERT_EQ(a.size(), 97u);
    EXPECT_EQ(a[32], ':');
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef:"), std::string::npos);
    EXPECT_TRUE(AuthManager::verifyPassword("s3cret pw", a));
    EXPECT_FALSE(AuthManager::verifyPassword("s3cret PW", a));
    std::string upper = a;
    // toupper is undefined for negative char values, hence the cast. Upper-case hex must still
    // verify, so the digits are compared by value and not as text.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(AuthManager::verifyPassword("s3cret pw", upper));
    EXPECT_FALSE(AuthManager::verifyPassword("s3cret pw", a.substr(0, 32) + a.substr(33)));  // no colon
    EXPECT_FALSE(AuthManager::verifyPassword("s3cret pw", ""));
    EXPECT_FALSE(AuthManager::verifyPassword("s3cret pw", a.substr(0, a.size() - 2)));    // 62 digits
    EXPECT_TRUE(AuthManager::verifyPassword("s3cret pw", a + "f"));                        // 65: last ignored

    auto m = make();
    // validatePassword returns the message to show, or nothing when the password is acceptable, so
    // EXPECT_FALSE below means accepted.
    EXPECT_EQ(m->validatePassword("1234567"), "The password must be at least 8 characters.");
    EXPECT_FALSE(m->validatePassword("12345678"));
    // Four letters, but each takes two bytes in UTF-8, so the length counted is 4 * 2 = 8 and just
    // meets the minimum.
    EXPECT_FALSE(m->validatePassword("éééé"));
    m->setMinPasswordLength(12);
    EXPECT_EQ(m->validatePassword("12345678901"), "The password must be at least 12 characters.");
}

// ---- throttling -----------------------------------------------------------

TEST_F(AuthManagerTest, PairLockoutAndProgressiveDelay) {
    // Two limits act together. A growing delay applies to addresses that never signed in to the
    // account, and a failure count closes one pair of account and address for the rest of its
    // window.
    auto m = make();
    // Without real time passing, the retry values below can be checked as exact numbers.
    clock_.pin();
    ASSERT_TRUE(m->addUser("Op", "password123", "Operator"));
    ASSERT_TRUE(m->checkPassword("Op", "password123", "10.0.0.2").ok());  // 10.0.0.2 becomes known

    std::int32_t retry = 0;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(m->checkPassword("Op", "wrong", "10.0.0.1", &retry).error(), PasswordCheckError::BadCredentials);
        // There is no step after the third failure, so its delay is still running when the next
        // checks are made.
        if (i < 2) clock_.advance(seconds(5));  // past each progressive delay
    }
    // An address that never signed in waits 4 s after the third failure.
    auto r = m->checkPassword("Op", "password123", "10.0.0.9", &retry);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), PasswordCheckError::Throttled);
    EXPECT_EQ(retry, 4);
    EXPECT_TRUE(m->checkPassword("Op", "password123", "10.0.0.2").ok()) << "known pair is not delayed";

    // 5 s is past the 4 s delay, so the next wrong password is judged as a password again and
    // counted.
    clock_.advance(seconds(5));
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(m->checkPassword("Op", "wrong", "10.0.0.1", &retry).error(), PasswordCheckError::BadCredentials);
        // With the first three failures at 0, 5 and 10 s, these seven fall at 15, 46, 77, 108,
        // 139, 170 and 201 s. That makes ten failures inside one 300 s window, and the clock then
        // stands at 232 s.
        clock_.advance(seconds(31));  // step past the delay
    }
    // The pair 10.0.0.1 is closed for the rest of its window, even with the right password.
    r = m->checkPassword("Op", "password123", "10.0.0.1", &retry);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), PasswordCheckError::Throttled);
    EXPECT_GT(retry, 0);
    EXPECT_LE(retry, 300);
    // Lower-case form of the name shares the keys but is an unknown account.
    EXPECT_EQ(m->checkPassword("op", "password123", "10.0.0.2").error(), PasswordCheckError::BadCredentials);
    // Takes the clock to 532 s, more than 300 s after the pair's last counted failure at 201 s, so
    // the right password works again.
    clock_.advance(seconds(300));
    EXPECT_TRUE(m->checkPassword("Op", "password123", "10.0.0.1").ok());
}

// An attempt has to be counted before its slow hash check, not after. If it were counted after,
// all 16 threads could see a free slot and all be verified.
TEST_F(AuthManagerTest, ConcurrentWrongPasswordsNeverGetPastTheLimit) {
    // allowed is the limit that should bite: maxFailures for Pair and Account, addressBudget for
    // Address. The other limit is set higher so that it cannot be the one that stops the threads
    // first.
    struct Case {
        LockoutMode mode;
        std::int32_t maxFailures;
        std::int32_t addressBudget;
        int allowed;
        const char* user;
    };
    for (const Case c : {Case{LockoutMode::Pair, 3, 30, 3, "pairop"}, Case{LockoutMode::Account, 3, 30, 3, "acctop"},
                         Case{LockoutMode::Address, 10, 2, 2, "addrop"}}) {
        SCOPED_TRACE(lockoutModeName(c.mode));
        auto m = make();
        // The users file stays on disk between cases, so each case needs its own name; adding the
        // same one again would be refused.
        ASSERT_TRUE(m->addUser(c.user, "password123", "Operator"));
        LockoutPolicy policy;
        policy.mode = c.mode;
        policy.maxFailures = c.maxFailures;
        policy.addressBudget = c.addressBudget;
        // Switches off the progressive delay, so refusals here come from the counted limit alone.
        policy.delayCapSeconds = 0;
        m->setLockoutPolicy(policy);

        // Every thread passes the limits at the same moment, then waits for
        // its slow hash check: only `allowed` of them may be verified.
        constexpr int kThreads = 16;
        std::atomic<int> ready{0}, verified{0}, throttled{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&] {
                // A simple barrier: no thread goes on until all 16 have started, which makes the
                // overlap as tight as possible.
                ++ready;
                while (ready.load() < kThreads) std::this_thread::yield();
                const auto r = m->checkPassword(c.user, "wrong", "10.0.0.7");
                (r.error() == PasswordCheckError::Throttled ? throttled : verified)++;
            });
        for (auto& t : threads) t.join();
        // For Pair this means 3 verified and 13 throttled; for Address it is 2 and 14.
        EXPECT_EQ(verified.load(), c.allowed);
        EXPECT_EQ(throttled.load(), kThreads - c.allowed);
        // The slots stay used after the threads are done, so even the right password is refused
        // now.
        EXPECT_EQ(m->checkPassword(c.user, "password123", "10.0.0.7").error(), PasswordCheckError::Throttled);
    }
}

TEST_F(AuthManagerTest, AccountAddressAndOffModes) {
    auto m = make();
    clock_.pin();
    ASSERT_TRUE(m->addUser("a", "password123", "Operator"));
    LockoutPolicy p;
    p.mode = LockoutMode::Account;
    p.maxFailures = 3;
    m->setLockoutPolicy(p);
    // Three different addresses fail once each and the next check comes from a fourth, so no
    // single pair or address has repeated failures and the refusal must follow the account.
    for (int i = 0; i < 3; ++i) m->checkPassword("a", "x", "10.0.1." + std::to_string(i));
    EXPECT_EQ(m->checkPassword("a", "password123", "10.0.2.1").error(), PasswordCheckError::Throttled);

    p.mode = LockoutMode::Address;
    p.addressBudget = 2;
    m->setLockoutPolicy(p);
    // One second past the 300 s window, so the failures from Account mode no longer count.
    clock_.advance(seconds(301));
    m->checkPassword("a", "x", "10.9.9.9");
    // A name without an account uses up the address budget as well. These two failures for
    // different names reach the budget of 2, while the neighbouring address below is unaffected.
    m->checkPassword("nobody", "x", "10.9.9.9");
    EXPECT_EQ(m->checkPassword("a", "password123", "10.9.9.9").error(), PasswordCheckError::Throttled);
    EXPECT_TRUE(m->checkPassword("a", "password123", "10.9.9.8").ok());

    p.mode = LockoutMode::Off;
    m->setLockoutPolicy(p);
    EXPECT_TRUE(m->checkPassword("a", "password123", "10.9.9.9").ok());
    // Ten failed codes are recorded directly, without an address, because mode Off lifts the
    // password limits but not those for two-step codes.
    for (int i = 0; i < 10; ++i) m->recordMfaFailure("a", "");
    auto t = m->checkMfaThrottle("a", "");
    ASSERT_TRUE(t) << "two-step codes stay throttled in mode off";
    EXPECT_EQ(t->code, MfaErrorCode::Throttled);
    // -1 stands in place of a count here, unlike the 4 down to 0 that completeMfaSignIn reports
    // for a challenge.
    EXPECT_EQ(t->attemptsRemaining, -1);
    EXPECT_EQ(m->lockoutPolicy().windowSeconds, 300);
    p.windowSeconds = 5;
    m->setLockoutPolicy(p);
    // The policy is adjusted when it is set: a window of 5 s is raised to 10, and lockoutPolicy()
    // returns the value in force and not the one passed in.
    EXPECT_EQ(m->lockoutPolicy().windowSeconds, 10);
}

// Both tables are bounded, so a flood of names or addresses cannot grow memory without end. The
// price is that the oldest entries are forgotten early.
TEST_F(AuthManagerTest, ThrottleTablesDropTheOldestQuarterPastTenThousand) {
    auto m = make();
    clock_.pin();
    ASSERT_TRUE(m->addUser("op", "password123", "Operator"));
    auto address = [](int i) { return "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250); };

    // Throttle table: the 10002nd key finds 10001 entries and drops the 2500 oldest first.
    for (int i = 0; i <= 10001; ++i) {
        // A millisecond per entry gives each its own time, so "oldest" is well defined. The whole
        // loop takes about 10 s of test time, well inside the window.
        clock_.advance(std::chrono::milliseconds(1));
        m->recordRateLimitHit("k" + std::to_string(i));
    }
    // A limit of 1 turns isRateLimited into a test of whether the key is still in the table, since
    // each key was hit once.
    EXPECT_FALSE(m->isRateLimited("k0", 1));
    EXPECT_FALSE(m->isRateLimited("k2499", 1));
    EXPECT_TRUE(m->isRateLimited("k2500", 1));
    EXPECT_TRUE(m->isRateLimited("k10001", 1));

    // Known pairs: remembering one more than 10000 forgets the oldest quarter,
    // which is then delayed like any unknown address.
    for (int i = 0; i < 10000; ++i) {
        clock_.advance(std::chrono::milliseconds(1));
        m->rememberKnownAddress("op", address(i));
    }
    clock_.advance(std::chrono::milliseconds(1));
    // The 10001st pair triggers the clean-up: 2500 entries go, which are addresses 0 to 2499. The
    // name is in upper case on purpose; the last check in this test signs in as "op".
    m->rememberKnownAddress("OP", "10.9.9.9");
    // One failure from an unrelated address starts a delay of 1 s on the account. Known pairs are
    // exempt from it, so it shows which addresses are still remembered.
    EXPECT_EQ(m->checkPassword("op", "wrong", "10.200.0.1").error(), PasswordCheckError::BadCredentials);
    std::int32_t retry = 0;
    EXPECT_EQ(m->checkPassword("op", "password123", address(0), &retry).error(), PasswordCheckError::Throttled);
    EXPECT_EQ(retry, 1);
    EXPECT_EQ(m->checkPassword("op", "password123", address(2499)).error(), PasswordCheckError::Throttled);
    EXPECT_TRUE(m->checkPassword("op", "password123", address(2500)).ok());
    EXPECT_TRUE(m->checkPassword("op", "password123", "10.9.9.9").ok()) << "user names enter the key lower-cased";
}

// ---- access tokens --------------------------------------------------------

TEST_F(AuthManagerTest, TokensCarryTheClaimsAndAreRevokedByEveryRule) {
    // One account goes through each way a token can stop working. The order matters, since later
    // steps rely on the passwords, roles and cut-offs left by earlier ones.
    auto m = make(600);
    ASSERT_TRUE(m->addUser("admin", "password123", "Admin"));
    ASSERT_TRUE(m->addUser("op", "password123", "Operator"));
    auto login = m->login("op", "password123", "10.0.0.5");
    ASSERT_TRUE(login.token);
    EXPECT_EQ(login.role, "Operator");
    auto claims = m->verifyToken(*login.token);
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->username, "op");
    EXPECT_EQ(claims->authSource, "local");
    EXPECT_EQ(claims->jti.size(), 32u);
    EXPECT_EQ(claims->uid.size(), 32u);
    EXPECT_TRUE(m->hasCapability(*claims, Capability::TagWrite));
    EXPECT_FALSE(m->hasCapability(*claims, Capability::KordoConfig));

    // Capability checks read the live role table.
    ASSERT_TRUE(m->updateRole("Operator", {Capability::TagWrite, Capability::KordoConfig}));
    EXPECT_TRUE(m->hasCapability(*claims, Capability::KordoConfig));

    // Expiry: valid up to exp, refused after (the exact instant is the JWT module's test).
    clock_.pin();
    const auto toExpiry = claims->expiresAt - clock_.system();
    EXPECT_LE(toExpiry, seconds(600));
    // The band of two seconds leaves room for rounding to whole seconds and for the real time
    // spent since the login.
    EXPECT_GT(toExpiry, seconds(598));
    clock_.advance(toExpiry);
    EXPECT_TRUE(m->verifyToken(*login.token));
    clock_.advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(m->verifyToken(*login.token));
    // Undoes both steps, so the token is live again and the logout below is tested on a token that
    // has not expired.
    clock_.advance(-toExpiry - std::chrono::milliseconds(1));
    clock_.unpin();

    // Logout of one token.
    EXPECT_TRUE(m->revokeAccessToken(*login.token));
    EXPECT_FALSE(m->verifyToken(*login.token));
    // A second logout with the same token has nothing left to revoke and says so.
    EXPECT_FALSE(m->revokeAccessToken(*login.token));

    // A password change revokes; a token issued 2 ms later is accepted.
    const auto before = tokenOf(*m, "op", "password123");
    ASSERT_TRUE(m->verifyToken(before));
    const auto counter = m->revocationCounter();
    ASSERT_TRUE(m->changePassword("op", "password456"));
    EXPECT_GT(m->revocationCounter(), counter);
    EXPECT_FALSE(m->verifyToken(before));
    // The unpinned clock moves with real time, so the sleep puts the new token clearly after the
    // millisecond of the cut-off. Without it both could share one millisecond.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(m->verifyToken(tokenOf(*m, "op", "password456")));

    // Removal and re-creation under the same name: the old token's uid no longer matches.
    const auto old = tokenOf(*m, "op", "password456");
    ASSERT_TRUE(m->removeUser("op"));
    // Name, password and role are the same as before, so the account's new uid is what tells the
    // old token apart.
    ASSERT_TRUE(m->addUser("op", "password456", "Operator"));
    EXPECT_FALSE(m->verifyToken(old));

    // Single sign-on tokens need no account and fall to the federated cut-off.
    EXPECT_FALSE(m->issueTokenFor("carol", "operator"));
    // Role names are case-sensitive here: "operator" was refused just above, while this spelling
    // is accepted.
    const auto sso = m->issueTokenFor("carol", "Operator");
    ASSERT_TRUE(sso);
    EXPECT_EQ(m->verifyToken(*sso)->authSource, "oidc");
    // Lets the clock move on before the cut-off is set, so the cut-off is certain to lie after the
    // token's issue time.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(m->revokeAllFederatedTokens());
    EXPECT_FALSE(m->verifyToken(*sso));

    // A deleted role still verifies but holds nothing.
    ASSERT_TRUE(m->addRole("Temp", {Capability::HistoryRead}));
    ASSERT_TRUE(m->addUser("temp", "password123", "Temp"));
    const auto tempToken = tokenOf(*m, "temp", "password123");
    ASSERT_TRUE(m->updateUserRole("temp", "Viewer"));
    ASSERT_TRUE(m->deleteRole("Temp"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto viewerToken = tokenOf(*m, "temp", "password123");
    EXPECT_FALSE(m->verifyToken(tempToken)) << "a role change revokes earlier tokens";
    EXPECT_TRUE(m->verifyToken(viewerToken));
}

// Once a token has been proved, later checks may skip the costly work. That shortcut must depend
// on the complete text, or a changed copy could be accepted on the strength of the original.
TEST_F(AuthManagerTest, ARememberedTokenVouchesOnlyForItsExactBytes) {
    auto m = make(600);
    ASSERT_TRUE(m->addUser("op", "password123", "Operator"));
    const auto token = tokenOf(*m, "op", "password123");
    ASSERT_TRUE(m->verifyToken(token));
    ASSERT_TRUE(m->verifyToken(token)) << "the second use is answered from what the first one proved";

    // The token is three parts joined by dots. The two positions let the test change one character
    // in each part.
    const auto firstDot = token.find('.');
    const auto secondDot = token.find('.', firstDot + 1);
    ASSERT_NE(secondDot, std::string::npos);
    const auto flip = [&token](std::size_t at) {
        std::string other = token;
        // Writes 'A', or 'B' where an 'A' already stands, so the copy is sure to differ.
        other[at] = other[at] == 'A' ? 'B' : 'A';
        return other;
    };
    // In the signature the last character but one is changed, because the last base64url character
    // can carry spare bits that do not affect the decoded bytes. A copy one character shorter and
    // one longer cover changes of length.
    for (const std::string& forged : {flip(firstDot - 1), flip(secondDot - 1), flip(token.size() - 2),
                                      token.substr(0, token.size() - 1), token + "A"}) {
        EXPECT_FALSE(m->verifyToken(forged)) << forged;
    }
    // The failed copies must not have pushed out or spoiled what is remembered for the real token.
    EXPECT_TRUE(m->verifyToken(token));
}

// The time is an argument of remember and find, so expiry is tested against one fixed instant
// without waiting.
TEST(VerifiedTokenCacheTest, KeepsLiveTokensWithinItsBound) {
    using namespace std::chrono_literals;
    const auto now = std::chrono::system_clock::now();
    VerifiedTokenCache cache(4);
    const auto entry = [](std::string user, std::chrono::system_clock::time_point until) {
        VerifiedTokenCache::Entry e;
        e.claims.username = std::move(user);
        e.validUntil = until;
        return e;
    };

    cache.remember("expired", entry("x", now - 1s), now);
    EXPECT_FALSE(cache.find("expired", now)) << "a token past its expiry is never kept";
    cache.remember(std::string(VerifiedTokenCache::kMaxTokenBytes + 1, 'a'), entry("x", now + 60s), now);
    // Zero covers both attempts so far: neither the expired token nor the overlong one was stored.
    EXPECT_EQ(cache.size(), 0u) << "an overlong token is verified each time instead";

    cache.remember("t1", entry("one", now + 1s), now);
    // The end time itself still counts as valid, and one millisecond later, at 1001 ms, the entry
    // is no longer returned.
    ASSERT_TRUE(cache.find("t1", now + 1s));
    EXPECT_EQ(cache.find("t1", now)->claims.username, "one");
    EXPECT_FALSE(cache.find("t1", now + 1001ms)) << "no longer valid once its expiry has passed";
    EXPECT_FALSE(cache.find("t", now));

    // At now + 2 s the entry t1 has expired. t2 to t5 fill the four places, so from t6 on a live
    // entry has to make way, and it must not be the one just added.
    for (int i = 2; i <= 10; ++i) {
        cache.remember("t" + std::to_string(i), entry("n", now + 60s), now + 2s);
        EXPECT_LE(cache.size(), 4u);
        EXPECT_TRUE(cache.find("t" + std::to_string(i), now + 2s)) << "the newest token is always kept";
    }
}

// Three starts over the same files: the first records a logout, the second has to honour it, and
// the third finds the store gone and can no longer tell which tokens were logged out.
TEST_F(AuthManagerTest, LogoutsSurviveARestartAndALostStoreCutsOffOldTokens) {
    std::string loggedOut, kept;
    {
        auto m = make();
        ASSERT_TRUE(m->addUser("op", "password123", "Operator"));
        loggedOut = tokenOf(*m, "op", "password123");
        kept = tokenOf(*m, "op", "password123");
        ASSERT_TRUE(m->revokeAccessToken(loggedOut));
    }
    {
        auto m = make();
        EXPECT_FALSE(m->verifyToken(loggedOut));
        EXPECT_TRUE(m->verifyToken(kept));
    }
    // The users file and the state file stay, so the next start is an existing installation
    // without its store.
    fs::remove(storePath());
    // The cut-off is set when the next manager starts, so that start must come later than the
    // issue of the kept token.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto m = make();
    EXPECT_FALSE(m->verifyToken(kept)) << "logouts recorded in the lost store cannot be honoured";
    EXPECT_TRUE(fs::exists(storePath()));
    // The new login has to fall after the cut-off made at this start, or its token would be
    // refused too.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(m->verifyToken(tokenOf(*m, "op", "password123")));
}

// A logout must succeed for the user even when the disk fails. It holds in memory straight away,
// and the next start makes up for the missing record by refusing all the earlier tokens, the
// innocent one included.
TEST_F(AuthManagerTest, LogoutsThatCouldNotBeSavedAreNotUndoneByARestart) {
    std::string access, refresh, other;
    {
        auto m = make();
        ASSERT_TRUE(m->addUser("op", "password123", "Operator"));
        access = tokenOf(*m, "op", "password123");
        other = tokenOf(*m, "op", "password123");
        refresh = m->issueRefreshChain("op", "Operator", "local");
        failWrites(true);
        // True despite the failing writes, unlike the account changes in
        // FailedUsersFileWritesUndoTheChange, which are rolled back.
        EXPECT_TRUE(m->revokeRefreshChain(refresh));
        EXPECT_TRUE(m->revokeAccessToken(access));
        failWrites(false);
        EXPECT_FALSE(m->verifyToken(access));
        // Until the restart the manager still knows exactly what was revoked, so the other token
        // goes on working.
        EXPECT_TRUE(m->verifyToken(other));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto m = make();
    EXPECT_FALSE(m->verifyToken(access)) << "the logged-out access token came back";
    EXPECT_FALSE(m->rotateRefreshToken(refresh).ok()) << "the logged-out refresh token came back";
    EXPECT_FALSE(m->verifyToken(other)) << "tokens of the store that could not be kept are cut off";
}

// ---- refresh chains -------------------------------------------------------

TEST_F(AuthManagerTest, RefreshRotationReuseAndGraceReplay) {
    auto m = make();
    ASSERT_TRUE(m->addUser("op", "password123", "Operator"));
    // A refresh token is meant to be used once: each rotation gives a successor. Using an old one
    // again is either a client that lost the reply or a sign of a copied token, and the cases
    // below mark the line between them.
    const auto a = m->issueRefreshChain("op", "Operator", "local");
    auto r1 = m->rotateRefreshToken(a);
    ASSERT_TRUE(r1.ok());
    const auto b = r1.value().refreshToken;
    EXPECT_EQ(r1.value().role, "Operator");
    EXPECT_TRUE(m->verifyToken(r1.value().accessToken));

    // The client lost the reply and presents A again: it gets B back, no second branch.
    clock_.advance(seconds(30));
    auto replay = m->rotateRefreshToken(a);
    ASSERT_TRUE(replay.ok());
    EXPECT_EQ(replay.value().refreshToken, b);
    auto r2 = m->rotateRefreshToken(b);
    ASSERT_TRUE(r2.ok());
    const auto c = r2.value().refreshToken;

    // B is used now: A again is reuse, and the whole chain goes.
    auto reuse = m->rotateRefreshToken(a);
    ASSERT_FALSE(reuse.ok());
    EXPECT_EQ(reuse.error(), RefreshFailure::ReuseDetected);
    // C was never used and is still refused: once reuse is detected, no token of the chain can be
    // trusted, whoever holds it.
    EXPECT_EQ(m->rotateRefreshToken(c).error(), RefreshFailure::Invalid);

    // Replay after the grace window is reuse even while the successor is unused.
    const auto d = m->issueRefreshChain("op", "Operator", "local");
    auto r3 = m->rotateRefreshToken(d);
    ASSERT_TRUE(r3.ok());
    clock_.advance(seconds(61));
    EXPECT_EQ(m->rotateRefreshToken(d).error(), RefreshFailure::ReuseDetected);
    EXPECT_EQ(m->rotateRefreshToken(r3.value().refreshToken).error(), RefreshFailure::Invalid);

    // After a restart the successor text is gone: a replay is refused, not forked.
    const auto e = m->issueRefreshChain("op", "Operator", "local");
    auto r4 = m->rotateRefreshToken(e);
    ASSERT_TRUE(r4.ok());
    // The old manager must be gone before the new one reads the files. With the assignment alone,
    // make() would run first and both would exist over the same store for a moment.
    m.reset();
    m = make();
    // Invalid and not ReuseDetected: the manager cannot hand out the successor again, but it does
    // not punish the chain either, so the holder of the successor can carry on.
    EXPECT_EQ(m->rotateRefreshToken(e).error(), RefreshFailure::Invalid);
    auto afterRestart = m->rotateRefreshToken(r4.value().refreshToken);
    ASSERT_TRUE(afterRestart.ok()) << "the chain survives the restart and the refusal";

    // Logout with any token of the chain ends it.
    EXPECT_TRUE(m->revokeRefreshChain(e));
    EXPECT_EQ(m->rotateRefreshToken(afterRestart.value().refreshToken).error(), RefreshFailure::Invalid);
    EXPECT_FALSE(m->revokeRefreshChain("unknown"));
}

TEST_F(AuthManagerTest, RefreshChainsEndAtTheCapAndOnAccountChanges) {
    auto m = make(1800, 3600);
    ASSERT_TRUE(m->addUser("op", "password123", "Operator"));
    const auto a = m->issueRefreshChain("op", "Operator", "local");
    // Exactly 3600 s after issue the chain is already over. This differs from access tokens, which
    // are still valid at the exact moment of expiry.
    clock_.advance(seconds(3600));
    EXPECT_EQ(m->rotateRefreshToken(a).error(), RefreshFailure::Rejected);
    // Puts the clock back so that the chains below start from the present.
    clock_.advance(-seconds(3600));

    const auto b = m->issueRefreshChain("op", "Operator", "local");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(m->updateUserRole("op", "Viewer"));
    EXPECT_EQ(m->rotateRefreshToken(b).error(), RefreshFailure::Rejected);

    // The new chain has to begin after the cut-off made by the role change, or it would be
    // rejected like the one before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Passes the outdated role Operator on purpose, to show that rotation looks at the account and
    // not at what the chain was issued with.
    const auto c = m->issueRefreshChain("op", "Operator", "local");
    auto r = m->rotateRefreshToken(c);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().role, "Viewer") << "rotation carries the account's current role";
    ASSERT_TRUE(m->addUser("admin", "password123", "Admin"));
    ASSERT_TRUE(m->removeUser("op"));
    // Invalid here against Rejected after the role change: removing the account leaves no usable
    // chain behind at all.
    EXPECT_EQ(m->rotateRefreshToken(r.value().refreshToken).error(), RefreshFailure::Invalid);

    // Concurrent rotations of one token: exactly one wins.
    const auto d = m->issueRefreshChain("admin", "Admin", "local");
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            if (m->rotateRefreshToken(d).ok()) ++wins;
        });
    for (auto& t : threads) t.join();
    // Only a lower bound, because a thread that comes second can get the same successor through
    // the grace replay and also report success.
    EXPECT_GE(wins.load(), 1);
    // The store file is the real proof. Had two threads rotated separately, it would hold two
    // unused tokens for this account.
    const auto store = json::parse(readFile(storePath()));
    int unused = 0;
    for (const auto& rec : store["refreshTokens"])
        if (!rec["used"].get<bool>() && rec["username"] == "admin") ++unused;
    EXPECT_EQ(unused, 1) << "one chain, one live successor";
}

// ---- two-step sign-in -----------------------------------------------------

TEST_F(AuthManagerTest, EnrolmentCodesRecoveryCodesAndChallengeAttempts) {
    // Follows one account through the life of two-step sign-in: enrolment, a challenge used up by
    // wrong codes, recovery codes, their regeneration, and turning it off.
    auto m = make();
    MemorySecretStore store;
    m->setSecretStore(&store);
    ASSERT_TRUE(m->addUser("op", "password123", "Operator"));

    auto start = m->beginMfaEnrollment("op");
    ASSERT_TRUE(start.ok());
    EXPECT_EQ(start.value().secret.size(), 32u);
    EXPECT_EQ(start.value().expiresInSeconds, 600);
    // A wrong code leaves the enrolment open: the right code below completes it without a new
    // start.
    EXPECT_EQ(m->confirmMfaEnrollment("op", "000000", "").error().code, MfaErrorCode::WrongCode);
    auto codes = m->confirmMfaEnrollment("op", totpCode(start.value().secret, unixNow(clock_)), "");
    ASSERT_TRUE(codes.ok());
    ASSERT_EQ(codes.value().size(), 10u);
    ASSERT_EQ(store.size(), 1u);
    // rfind with position 0 looks for a match at the start alone, so this checks that the stored
    // name begins with the prefix.
    EXPECT_EQ(store.list()[0].rfind("mfa-totp-", 0), 0u);
    EXPECT_EQ(m->mfaStatus("op")->recoveryCodesRemaining, 10u);
    EXPECT_EQ(m->beginMfaEnrollment("op").error().code, MfaErrorCode::AlreadyEnrolled);

    // Sign-in needs a code now. (The wrong code above also delays password
    // checks from unknown addresses for a second.)
    clock_.advance(seconds(2));
    auto login = m->login("op", "password123", "10.0.0.5");
    ASSERT_EQ(login.failure, LoginFailure::TwoStepPending);
    ASSERT_TRUE(login.challenge);
    EXPECT_FALSE(login.token);
    const auto id = login.challenge->challengeId;
    // The fifth wrong code still reports WrongCode with 0 attempts left. The challenge is gone
    // after that, so a sixth try gets UnknownChallenge and the user has to sign in with the
    // password again.
    for (int left : {4, 3, 2, 1, 0}) {
        auto r = m->completeMfaSignIn(id, "000000", "10.0.0.5");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, MfaErrorCode::WrongCode);
        EXPECT_EQ(r.error().attemptsRemaining, left);
    }
    EXPECT_EQ(m->completeMfaSignIn(id, "000000", "10.0.0.5").error().code, MfaErrorCode::UnknownChallenge);

    // A recovery code works once, typed in any case and without its hyphen.
    clock_.advance(seconds(31));
    login = m->login("op", "password123", "10.0.0.5");
    std::string typed = codes.value()[0];
    // The hyphen stands at index 5 of the code as it is shown to the user.
    typed.erase(5, 1);
    for (char& ch : typed) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto signedIn = m->completeMfaSignIn(login.challenge->challengeId, typed, "10.0.0.5");
    ASSERT_TRUE(signedIn.ok());
    EXPECT_TRUE(signedIn.value().recoveryCodeUsed);
    // Ten codes were issued and one has now been spent. The same code fails in the next sign-in.
    EXPECT_EQ(signedIn.value().recoveryCodesRemaining, 9u);
    EXPECT_TRUE(m->verifyToken(signedIn.value().token));
    login = m->login("op", "password123", "10.0.0.5");
    EXPECT_EQ(m->completeMfaSignIn(login.challenge->challengeId, typed, "10.0.0.5").error().code,
              MfaErrorCode::WrongCode);

    // Regeneration needs a 6-digit code; turning off needs no policy.
    const auto secretText = *store.get(store.list()[0]);
    clock_.advance(seconds(30));
    // codes[1] is an unused recovery code, refused all the same, so someone who has just one
    // recovery code cannot turn it into a new full set.
    EXPECT_EQ(m->regenerateRecoveryCodes("op", codes.value()[1], "").error().code, MfaErrorCode::WrongCode);
    auto fresh = m->regenerateRecoveryCodes("op", totpCode(secretText, unixNow(clock_)), "");
    ASSERT_TRUE(fresh.ok());
    m->setRequireMfaForLocalAccounts(true);
    // The refusal by policy does not spend the code: fresh[0] is accepted below once the policy is
    // lifted.
    EXPECT_EQ(m->disableMfa("op", fresh.value()[0], "").error().code, MfaErrorCode::RequiredByPolicy);
    m->setRequireMfaForLocalAccounts(false);
    // codes[2] was never used, so its refusal shows that regeneration cancelled the complete
    // earlier set.
    EXPECT_EQ(m->disableMfa("op", codes.value()[2], "").error().code, MfaErrorCode::WrongCode) << "old codes are void";
    auto off = m->disableMfa("op", fresh.value()[0], "");
    ASSERT_TRUE(off.ok());
    EXPECT_TRUE(off.value().recoveryCodeUsed);
    // Turning two-step sign-in off also deletes the secret, so nothing is left in the store for an
    // account that no longer uses it.
    EXPECT_EQ(store.size(), 0u);
    EXPECT_TRUE(m->login("op", "password123", "10.0.0.5").token);
}

TEST_F(AuthManagerTest, PolicyEnrolmentAtSignInAndFailClosedWithoutStore) {
    auto m = make();
    ASSERT_TRUE(m->addUser("op", "password123", "Operator"));
    m->setRequireMfaForLocalAccounts(true);
    // Required by policy, no store to keep an enrolment: refused, not waved through.
    auto refused = m->login("op", "password123", "10.0.0.5");
    EXPECT_FALSE(refused.token);
    // The password was right, but the result is the same as for a wrong one.
    EXPECT_EQ(refused.failure, LoginFailure::BadCredentials);

    MemorySecretStore store;
    m->setSecretStore(&store);
    // issueToken hands out a token without the sign-in steps, which gives the test a token older
    // than the enrolment.
    const auto oldToken = m->issueToken("op", "", "local");
    ASSERT_TRUE(oldToken);
    // Both sign-ins happen before either enrolment is completed, so two challenges with separate
    // secrets are open for one account.
    auto first = m->login("op", "password123", "10.0.0.5");
    auto second = m->login("op", "password123", "10.0.0.5");
    ASSERT_EQ(first.failure, LoginFailure::TwoStepPending);
    EXPECT_EQ(first.challenge->kind, MfaChallengeKind::Enrollment);
    EXPECT_EQ(first.challenge->otpauthUri.rfind("otpauth://totp/Arvane:op?secret=", 0), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto done = m->completeMfaSignIn(first.challenge->challengeId,
                                     totpCode(first.challenge->secret, unixNow(clock_)), "10.0.0.5");
    ASSERT_TRUE(done.ok());
    EXPECT_TRUE(done.value().enrolled);
    EXPECT_EQ(done.value().recoveryCodes.size(), 10u);
    EXPECT_FALSE(m->verifyToken(*oldToken)) << "enrolment at sign-in revokes earlier tokens";
    // This token is issued by the same call that cuts off the earlier ones, with no pause between,
    // and it must not fall under that cut-off.
    EXPECT_TRUE(m->verifyToken(done.value().token));
    // The code is right for the second challenge's own secret, so the refusal comes from the
    // enrolment that finished first.
    auto again = m->completeMfaSignIn(second.challenge->challengeId,
                                      totpCode(second.challenge->secret, unixNow(clock_)), "10.0.0.5");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().code, MfaErrorCode::AlreadyEnrolled);
    EXPECT_EQ(store.size(), 1u) << "the losing enrolment leaves no secret behind";
}

// ---- accounts and roles ---------------------------------------------------

TEST_F(AuthManagerTest, AccountRulesLastAdminAndAuthority) {
    auto m = make();
    ASSERT_TRUE(m->addUser("Alice", "password123", "Admin"));
    // Uniqueness ignores case, but the password change below for "alice" fails because an existing
    // account has to be named exactly.
    EXPECT_FALSE(m->addUser("alice", "password123", "Viewer"));
    EXPECT_EQ(m->checkNewAccountName("ALICE"),
              "An account with that name already exists (account names are not case-sensitive).");
    EXPECT_FALSE(m->changePassword("alice", "password999"));
    // Refused because an account already exists; this call is for an installation that has none.
    EXPECT_FALSE(m->addFirstUser("bob", "password123", "Admin"));

    // Alice is the sole Admin, so she can be neither demoted nor removed. After root2 is added her
    // demotion succeeds, and the protection passes to root2.
    EXPECT_FALSE(m->updateUserRole("Alice", "Operator"));
    EXPECT_FALSE(m->removeUser("Alice"));
    ASSERT_TRUE(m->addUser("root2", "password123", "Admin"));
    EXPECT_TRUE(m->updateUserRole("Alice", "Operator"));
    EXPECT_FALSE(m->removeUser("root2"));
    EXPECT_TRUE(m->updateUserRole("Alice", "Operator"));  // same role: nothing happens

    // This set differs from the accepted one below just by the missing AuditLogAccess, which Admin
    // therefore may not lose.
    EXPECT_FALSE(m->updateRole("Admin", {Capability::KordoConfig, Capability::UserManagement}));
    EXPECT_TRUE(m->updateRole("Admin", {Capability::KordoConfig, Capability::UserManagement,
                                        Capability::AuditLogAccess}));

    // Registering a single sign-on name reserves it against local accounts in any case.
    // Registering it again succeeds, and a name held by a local account is refused.
    ASSERT_TRUE(m->registerFederatedUser("Bob"));
    EXPECT_FALSE(m->addUser("BOB", "password123", "Viewer"));
    EXPECT_EQ(m->checkNewAccountName("bob"), "That name belongs to a single sign-on (SSO) user. Choose a different name.");
    EXPECT_TRUE(m->registerFederatedUser("bob"));
    EXPECT_FALSE(m->registerFederatedUser("alice"));

    // No account of this name exists here, so the refusal is for the name itself.
    EXPECT_FALSE(m->importUser("Scheduler", "x:y", "Viewer"));
    EXPECT_FALSE(m->importUser("Alice", "x:y", "Viewer"));
    // Import takes the hash text as given and accepts a role that does not exist. This sets up the
    // account for the canManageUser checks below.
    EXPECT_TRUE(m->importUser("legacy", "x:y", "NoSuchRole"));

    // Claims are filled in by hand with just a role, since these authority checks are about what
    // that role holds. "Ghost" is not in the role table.
    TokenClaims developer;
    developer.role = "Developer";
    TokenClaims admin;
    admin.role = "Admin";
    TokenClaims ghost;
    ghost.role = "Ghost";
    EXPECT_FALSE(m->canAssignRole(developer, "Admin"));
    EXPECT_TRUE(m->canAssignRole(developer, "Viewer"));
    // A role that does not exist holds nothing, and nothing is enough to cover an empty set. That
    // is also why it may assign the role Empty below.
    EXPECT_TRUE(m->roleCoversCapabilities(ghost, {}));
    EXPECT_FALSE(m->roleCoversCapabilities(ghost, {Capability::HistoryRead}));
    ASSERT_TRUE(m->addRole("Empty", {}));
    EXPECT_TRUE(m->canAssignRole(ghost, "Empty"));
    // An account whose role does not exist: only an Admin may manage it.
    EXPECT_FALSE(m->canManageUser(developer, "legacy"));
    // An unknown role on the target is not treated as an empty one, otherwise ghost would pass
    // here as it does for Empty.
    EXPECT_FALSE(m->canManageUser(ghost, "legacy"));
    EXPECT_TRUE(m->canManageUser(admin, "legacy"));
    // True for a name without an account, so callers must not take this answer as proof that the
    // account exists.
    EXPECT_TRUE(m->canManageUser(developer, "nobody-by-that-name"));
}

// The list of single sign-on names is limited to 10000, and the file is prepared with exactly that
// many.
TEST_F(AuthManagerTest, FederatedNamesPastTheCapAreRefused) {
    json names = json::array();
    for (int i = 0; i < 10000; ++i) names.push_back("sso" + std::to_string(i));
    writeFile(usersPath(), json{{"users", json::array()}, {"federatedUsers", names}}.dump());
    auto m = make();
    // Read after loading, because a start may write the file back; the comparison should cover the
    // two calls below and nothing else.
    const std::string before = readFile(usersPath());
    // Already on the list apart from its case, so it is accepted without a new entry and without a
    // write, even though the list is full.
    EXPECT_TRUE(m->registerFederatedUser("SSO17"));
    EXPECT_FALSE(m->registerFederatedUser("newcomer"));
    EXPECT_EQ(readFile(usersPath()), before);
}
