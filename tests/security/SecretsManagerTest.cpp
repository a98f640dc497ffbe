/*
 * Runs SecretsManager against real files and checks what it returns, what it logs and the exact
 * bytes and mode it leaves on disk. Building a second store on the same path plays the part of a
 * restart, which separates what was saved from what was only in memory. Write failures are
 * injected through a rename function handed to the constructor and steered by one global mode, so
 * a test has to set that mode before the write it wants to affect.
 */
#include "security/SecretsManager.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/LogCapture.h"
#include "core/base/AtomicFile.h"
#include "security/TestSupport.h"

namespace fs = std::filesystem;
using arvane::security::SecretsManager;
using kordo::testsupport::LogCapture;
using kordo_test::readFile;
using kordo_test::TempDir;
using kordo_test::writeFile;

namespace {

// The mask drops the file type bits: a regular file's 0100600 becomes 0600. If stat fails, the
// zeroed struct gives 0, which matches none of the modes expected here.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

bool isHex64(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The framework builds a new fixture object for each test, so no file carries over. file() only
// forms the path; nothing exists there until a store or writeFile creates it.
class SecretsManagerTest : public ::testing::Test {
protected:
    std::string file() const { return (dir_.path() / "arvane_secrets.json").string(); }
    TempDir dir_;
};

TEST_F(SecretsManagerTest, FirstStartCreatesAnOwnerOnlyFileThatARestartLoadsUnchanged) {
    // Neither new nor data exists yet, so the constructor has to create the parent folders as
    // well.
    const std::string path = (dir_.path() / "new" / "data" / "arvane_secrets.json").string();
    std::string secret;
    {
        // The capture must start before the store is built, because the constructor itself writes
        // these log lines.
        LogCapture capture;
        SecretsManager store(path);
        secret = store.jwtSecret();
        const auto lines = capture.leveled();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "info|[SecretsManager] generated new JWT signing secret → '" + path + "'.");
        EXPECT_EQ(lines[1], "warning|[SecretsManager] '" + path +
                                "' contains the JWT signing key — protect this file from other users.");
    }
    EXPECT_TRUE(isHex64(secret)) << secret;
    EXPECT_EQ(modeOf(path), 0600u);
    const std::string bytes = readFile(path);
    // The whole text is pinned: two-space indent, no final newline, and no secrets member while
    // there are no named secrets.
    EXPECT_EQ(bytes, "{\n  \"jwtSecret\": \"" + secret + "\"\n}");

    LogCapture capture;
    SecretsManager again(path);
    EXPECT_EQ(again.jwtSecret(), secret);
    EXPECT_EQ(readFile(path), bytes);
    EXPECT_EQ(capture.leveled(),
              std::vector<std::string>{"info|[SecretsManager] loaded JWT signing secret from '" + path + "'."});
}

TEST_F(SecretsManagerTest, NamedSecretsAreStoredOnDiskInByteOrderAndMatchedExactly) {
    SecretsManager store(file());
    store.put("smtp", "pä55");
    store.put("Modbus", "m");
    store.put("smtp", "pä55");
    // M is 0x4D and s is 0x73, so Modbus comes first although smtp was stored first. Storing smtp
    // twice still leaves one entry.
    EXPECT_EQ(store.list(), (std::vector<std::string>{"Modbus", "smtp"}));
    EXPECT_EQ(store.get("smtp"), "pä55");
    EXPECT_EQ(store.get("SMTP"), std::nullopt);
    EXPECT_EQ(store.resolver()("Modbus"), "m");

    const std::string bytes = readFile(file());
    EXPECT_NE(bytes.find("\"pä55\""), std::string::npos) << "non-ASCII stays UTF-8: " << bytes;
    EXPECT_EQ(bytes.back(), '}');
    SecretsManager reloaded(file());
    EXPECT_EQ(reloaded.get("smtp"), "pä55");
    EXPECT_EQ(reloaded.jwtSecret(), store.jwtSecret());

    store.remove("Modbus");
    store.remove("smtp");
    // Only jwtSecret is left; an empty secrets object would make the size 2.
    EXPECT_EQ(nlohmann::json::parse(readFile(file())).size(), 1u) << "no 'secrets' member once empty";
    EXPECT_EQ(modeOf(file()), 0600u);
}

TEST_F(SecretsManagerTest, UnknownMembersAreDroppedByTheNextWriteAndAbsentRemovalsWriteNothing) {
    // 64 characters are long enough for the secret to be kept at load, so no replacement write
    // disturbs the byte comparisons below.
    const std::string secret(64, 'a');
    writeFile(file(), R"({"jwtSecret":")" + secret + R"(","extra":1,"secrets":{"a":"1"}})");
    ::chmod(file().c_str(), 0600);
    SecretsManager store(file());
    const std::string before = readFile(file());
    {
        LogCapture capture;
        store.remove("nope");
        EXPECT_TRUE(capture.leveled().empty());
    }
    // The file still holds the unknown extra member, which a rewrite would have dropped, so equal
    // bytes prove nothing was written.
    EXPECT_EQ(readFile(file()), before);
    store.remove("a");
    EXPECT_EQ(readFile(file()), "{\n  \"jwtSecret\": \"" + secret + "\"\n}");
}

TEST_F(SecretsManagerTest, BrokenFilesFailConstructionAndStayUntouched) {
    // The last two cases carry a 40-character signing secret so that the secrets member is the
    // only thing wrong with them.
    const std::pair<std::string, std::string> cases[] = {
        {"[1,2]", "[SecretsManager] secrets file missing 'jwtSecret' field"},
        {R"({"jwtSecret":5})", "[SecretsManager] secrets file missing 'jwtSecret' field"},
        {R"({"jwtSecret":")" + std::string(40, 'k') + R"(","secrets":null})",
         "[SecretsManager] 'secrets' in the secrets file must be an object"},
        {R"({"jwtSecret":")" + std::string(40, 'k') + R"(","secrets":{"a":"x","b":2}})",
         "[SecretsManager] secret 'b' is not a string"},
    };
    for (const auto& [content, message] : cases) {
        writeFile(file(), content);
        ::chmod(file().c_str(), 0600);
        try {
            SecretsManager store(file());
            ADD_FAILURE() << "accepted " << content;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
        // Construction must fail without rewriting the file, or the secrets still readable in it
        // would be lost.
        EXPECT_EQ(readFile(file()), content);
    }
    // An empty file counts as malformed, not as a first start; otherwise a truncated file would
    // quietly get a new signing key.
    for (const std::string content : {"", "{not json"}) {
        writeFile(file(), content);
        try {
            SecretsManager store(file());
            ADD_FAILURE() << "accepted '" << content << "'";
        } catch (const std::runtime_error& e) {
            // rfind with position 0 is a starts-with test. The parser's own text after the prefix
            // is left unpinned.
            EXPECT_EQ(std::string(e.what()).rfind("[SecretsManager] malformed secrets file '" + file() + "': ", 0), 0u)
                << e.what();
        }
        EXPECT_EQ(readFile(file()), content);
    }
}

TEST_F(SecretsManagerTest, AShortSigningSecretIsReplacedKeepingTheNamedSecrets) {
    // The log message states the length found, 3 bytes and then 0, so both a short and an empty
    // secret are covered.
    for (const std::string weak : {"abc", ""}) {
        writeFile(file(), R"({"jwtSecret":")" + weak + R"(","secrets":{"db":"pw"}})");
        ::chmod(file().c_str(), 0600);
        LogCapture capture;
        SecretsManager store(file());
        EXPECT_TRUE(isHex64(store.jwtSecret())) << store.jwtSecret();
        EXPECT_EQ(store.get("db"), "pw");
        const auto errors = capture.matching("[SecretsManager] the JWT signing secret in '" + file() + "' is " +
                                             std::to_string(weak.size()) + " byte(s) long");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind("error|", 0), 0u);
        // A replacement held only in memory would differ after this reload, since each start would
        // generate another one.
        SecretsManager reloaded(file());
        EXPECT_EQ(reloaded.jwtSecret(), store.jwtSecret()) << "the replacement is on disk";
    }
}

TEST_F(SecretsManagerTest, AFileOpenToOthersIsRestrictedAtLoadWithAWarning) {
    // The temporary creates the file and is destroyed at once. Braces matter: with parentheses the
    // line would declare a function named file.
    SecretsManager{file()};
    ::chmod(file().c_str(), 0644);
    LogCapture capture;
    SecretsManager store(file());
    EXPECT_EQ(modeOf(file()), 0600u);
    // The warning reports the mode found at load, although the file is already 0600 by now.
    const auto warnings = capture.matching("had mode 0644, open to group or others");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("warning|", 0), 0u);
}

// 0 renames normally, 1 fails with EIO and touches nothing, 2 renames and then deletes the target.
// It is global because a plain function pointer cannot carry state, and it outlives a test, so
// tests put it back to 0.
std::atomic<int> renameMode{0};
int faultyRename(const char* from, const char* to) {
    if (renameMode == 1) {
        errno = EIO;
        return -1;
    }
    const int rc = ::rename(from, to);
    // Lose the file so the permission check afterwards fails.
    if (renameMode == 2) ::unlink(to);
    return rc;
}

TEST_F(SecretsManagerTest, AFailedWriteLeavesTheStoreAsItWas) {
    SecretsManager store(file(), &faultyRename);
    renameMode = 0;
    store.put("kept", "old");
    const std::string before = readFile(file());
    // Replacing, adding and removing each fail at the rename, so each has to leave the values in
    // memory unchanged too.
    renameMode = 1;
    EXPECT_THROW(store.put("kept", "new"), std::runtime_error);
    EXPECT_THROW(store.put("fresh", "x"), std::runtime_error);
    EXPECT_THROW(store.remove("kept"), std::runtime_error);
    renameMode = 0;
    EXPECT_EQ(store.get("kept"), "old");
    EXPECT_EQ(store.get("fresh"), std::nullopt);
    EXPECT_EQ(store.list(), std::vector<std::string>{"kept"});
    EXPECT_EQ(readFile(file()), before);

    // The rename works again here, so the bad value alone causes the throw. Only std::exception is
    // required, which leaves the exact type open.
    EXPECT_THROW(store.put("bad", "\xff\xfe"), std::exception) << "not UTF-8";
    EXPECT_EQ(store.get("bad"), std::nullopt);
    EXPECT_EQ(readFile(file()), before);
}

TEST_F(SecretsManagerTest, APermissionCheckFailingAfterTheRenameOnlyWarns) {
    renameMode = 0;
    SecretsManager store(file(), &faultyRename);
    // Set after construction, so the write that creates the file is not affected.
    renameMode = 2;
    LogCapture capture;
    // Once the rename has succeeded the new value is stored, so a failing permission check may not
    // be reported as a failed write.
    EXPECT_NO_THROW(store.put("name", "value"));
    renameMode = 0;
    EXPECT_EQ(store.get("name"), "value");
    EXPECT_EQ(capture.matching("[SecretsManager] cannot confirm owner-only permissions on '" + file() + "'").size(),
              1u);
}

}  // namespace
