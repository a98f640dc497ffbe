// The key file: digests only, owner-only, fail-closed loading, the creation
// rules, verification with expiry and its once-a-minute write, and every
// change kept whole or not at all.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "mcp/McpKeyStore.h"
#include "security/CryptoUtils.h"

namespace arvane::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Runs the store on a real file but with a clock and a rename the test controls. Both are passed
// as lambdas that read the fixture's members at each call, so a changed member also affects a
// store that is already open.
class McpKeyStoreTest : public ::testing::Test {
protected:
    fs::path dir_ = fs::temp_directory_path() / ("mcp-keys-" + security::CryptoUtils::randomHex(6));
    // Has to be declared after dir_, because members are initialised in declaration order and this
    // one uses it.
    fs::path file_ = dir_ / "arvane_mcp_keys.json";
    std::chrono::system_clock::time_point now_ = *parseIsoUtc("2026-12-01T10:00:00Z");

    void SetUp() override { fs::create_directories(dir_); }
    void TearDown() override {
        std::error_code ec;
        // Gives the owner full rights back first, as a folder without them could not be emptied.
        // The error_code forms keep cleanup from throwing.
        fs::permissions(dir_, fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }
    // While true, each save fails at its last step, when the new file would take the place of the
    // old one.
    bool failRenames_ = false;
    // Runs on the thread that is saving, just before the rename, so a test can hold a save at that
    // point.
    std::function<void()> beforeRename_;
    // Each call builds a new store that loads the file as it is at that moment, so a second call
    // plays the part of a restart. The store must not outlive the fixture, whose members its
    // lambdas use.
    std::unique_ptr<McpKeyStore> open() {
        return std::make_unique<McpKeyStore>(file_, [this] { return now_; }, [this](const char* from, const char* to) {
            if (beforeRename_) beforeRename_();
            if (failRenames_) {
                // Sets errno as the real rename does on failure, so that the store sees an
                // ordinary disk error.
                errno = EIO;
                return -1;
            }
            return ::rename(from, to);
        });
    }
    // The temporary stream is closed at the end of the statement, so the text is on disk before a
    // following open() reads it.
    void write(const std::string& text) { std::ofstream(file_) << text; }
    std::string fileText() const {
        std::ifstream in(file_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static McpKeyRequest request(std::string name, std::string role = "Operator") {
        McpKeyRequest r;
        r.name = std::move(name);
        r.role = std::move(role);
        r.createdBy = "admin";
        return r;
    }
};

TEST_F(McpKeyStoreTest, CreatedKeysAreStoredAsDigestsInAnOwnerOnlyFile) {
    auto store = open();
    // A missing file is a normal first start, not a load error: access is off, and merely opening
    // the store does not create the file.
    EXPECT_FALSE(store->settings().enabled);
    EXPECT_EQ(store->loadError(), "");
    EXPECT_FALSE(fs::exists(file_));
    auto created = store->createKey(request("  Claude desktop\t"));
    ASSERT_TRUE(std::holds_alternative<McpKeyCreated>(created));
    const auto& made = std::get<McpKeyCreated>(created);
    // "qmx_" (4), the id (8), "_" (1) and 64 hex digits make 77 characters.
    EXPECT_EQ(made.secret.size(), 77u);
    EXPECT_EQ(parseKeyId(made.secret), made.record.id);
    EXPECT_EQ(made.record.name, "Claude desktop");
    EXPECT_EQ(made.record.createdAt, "2026-12-01T10:00:00Z");

    struct stat info {};
    ASSERT_EQ(::stat(file_.c_str(), &info), 0);
    // No group or other permission bit may be set; a file made with a usual umask of 022 would
    // have 0644 and fail here.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string text = fileText();
    // Skips the 13 characters of prefix, because the file does hold those in its "prefix" field.
    // The 64 digits after them must not appear.
    EXPECT_EQ(text.find(made.secret.substr(13)), std::string::npos);
    // The digest is taken over the whole secret, prefix included.
    EXPECT_NE(text.find(security::CryptoUtils::sha256Hex(made.secret)), std::string::npos);
    const json doc = json::parse(text);
    EXPECT_EQ(doc["keys"][0]["prefix"], "qmx_" + made.record.id + "_\u2026");
    EXPECT_EQ(doc["keys"][0]["tools"], nullptr);
    EXPECT_FALSE(made.record.toJson().contains("hash"));

    // What a restart reads back verifies the same key.
    auto reopened = open();
    const auto verified = reopened->verifyKey(made.secret, now_);
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->name, "Claude desktop");
}

TEST_F(McpKeyStoreTest, CreationRulesAreCheckedInOrder) {
    auto store = open();
    ASSERT_TRUE(std::holds_alternative<McpKeyCreated>(store->createKey(request("build"))));
    // Gives the refusal text, or an empty string when the key was created. An accepted request
    // really adds a key, so later requests must use other names.
    const auto error = [&](McpKeyRequest r) {
        auto result = store->createKey(r);
        return std::holds_alternative<std::string>(result) ? std::get<std::string>(result) : std::string();
    };
    McpKeyRequest expiring = request("later");
    expiring.expiresAt = "2027-01-01";
    EXPECT_EQ(error(request("   ")), "A key needs a name of 1 to 64 characters.");
    EXPECT_EQ(error(request(std::string(65, 'n'))), "A key needs a name of 1 to 64 characters.");
    // Length is counted after trimming: 66 characters with a blank at either end leave 64, the
    // longest allowed.
    EXPECT_EQ(error(request(" " + std::string(64, 'n') + " ")), "");
    // Trimming only touches the ends, so a tab inside the name remains and is refused.
    EXPECT_EQ(error(request("a\tb")), "A key name cannot contain control characters.");
    EXPECT_EQ(error(request("norole", "")), "A key needs a role.");
    EXPECT_EQ(error(expiring), "'expiresAt' must be ISO-8601 UTC, e.g. 2027-01-01T00:00:00Z.");
    expiring.expiresAt = "now";
    EXPECT_EQ(error(expiring), "'expiresAt' must be ISO-8601 UTC, e.g. 2027-01-01T00:00:00Z.");
    // A fraction of a second is accepted, while a date without a time is not.
    expiring.expiresAt = "2027-01-01T00:00:00.5Z";
    EXPECT_EQ(error(expiring), "");
    // Names are compared without regard to case, and the message quotes the stored spelling, not
    // the requested one.
    EXPECT_EQ(error(request("Build")), "A key named 'build' already exists.");

    McpKeyRequest none = request("none");
    // An empty tool set is not the same as no set: it allows no tool, whereas an absent one sets
    // no limit. The checks below make sure the difference survives the file.
    none.tools = std::set<std::string>{};
    ASSERT_TRUE(std::holds_alternative<McpKeyCreated>(store->createKey(none)));
    const auto names = [&] {
        std::vector<std::string> out;
        for (const auto& r : store->listKeys()) out.push_back(r.name);
        return out;
    }();
    EXPECT_EQ(names.front(), "build");
    // Created before the store is opened again: open() in the same expression
    // as the creation would read the file first.
    const std::string unrestricted = std::get<McpKeyCreated>(store->createKey(request("x"))).record.id;
    const auto reread = open()->findKey(unrestricted);
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(reread->tools, std::nullopt);
    bool sawEmptyToolSet = false;
    for (const auto& r : open()->listKeys()) sawEmptyToolSet |= r.name == "none" && r.tools && r.tools->empty();
    EXPECT_TRUE(sawEmptyToolSet);
}

TEST_F(McpKeyStoreTest, VerificationRefusesEveryWrongShapeAndHonoursExpiry) {
    auto store = open();
    McpKeyRequest r = request("expiring");
    r.expiresAt = "2026-12-01T10:00:10Z";
    const std::string secret = std::get<McpKeyCreated>(store->createKey(r)).secret;
    std::string upper = secret;
    // Index 20 lies in the hex digits after the 13-character prefix. A letter there becomes 'A'
    // and a digit becomes 'B', so the result always differs from the lower-case original.
    upper[20] = upper[20] >= 'a' ? 'A' : 'B';
    std::string wrong = secret;
    // Another valid digit keeps the shape right, so only the comparison with the stored digest can
    // refuse this one.
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    for (const std::string& presented :
         {secret + "0", secret + "\n", upper, wrong, std::string("qmx_00000000_") + std::string(64, '0')})
        EXPECT_FALSE(store->verifyKey(presented, now_)) << presented;
    // The key expires 10 seconds after now_: it works at 9 seconds, and the expiry instant itself
    // is already too late.
    EXPECT_TRUE(store->verifyKey(secret, now_ + 9s));
    EXPECT_FALSE(store->verifyKey(secret, now_ + 10s));

    const std::string id = *parseKeyId(secret);
    EXPECT_TRUE(store->setKeyEnabled(id, false));
    // Asked at now_, before the expiry, so the refusal can only come from the disabling.
    EXPECT_FALSE(store->verifyKey(secret, now_));
    EXPECT_TRUE(store->setKeyEnabled(id, true));
    EXPECT_TRUE(store->revokeKey(id));
    EXPECT_FALSE(store->verifyKey(secret, now_));
    // Revoking removes the record from the file, unlike disabling, which can be undone. A second
    // revoke finds nothing and returns false.
    EXPECT_EQ(fileText().find(id), std::string::npos);
    EXPECT_FALSE(store->revokeKey(id));
}

TEST_F(McpKeyStoreTest, UseIsWrittenAtMostOnceAMinute) {
    auto store = open();
    const std::string secret = std::get<McpKeyCreated>(store->createKey(request("k"))).secret;
    ASSERT_TRUE(store->verifyKey(secret, now_));
    EXPECT_EQ(json::parse(fileText())["keys"][0]["lastUsedAt"], "2026-12-01T10:00:00Z");
    // 30 seconds after the last write the returned record shows the new time, but the file keeps
    // the old one. At 61 seconds a write is due again.
    const auto second = store->verifyKey(secret, now_ + 30s);
    EXPECT_EQ(second->lastUsedAt, "2026-12-01T10:00:30Z");
    EXPECT_EQ(json::parse(fileText())["keys"][0]["lastUsedAt"], "2026-12-01T10:00:00Z");
    store->verifyKey(secret, now_ + 61s);
    EXPECT_EQ(json::parse(fileText())["keys"][0]["lastUsedAt"], "2026-12-01T10:01:01Z");
}

TEST_F(McpKeyStoreTest, ABrokenFileFailsClosedAndIsNeverOverwritten) {
    const std::string valid = R"({"keys":[{"id":"0123abcd","name":"n","role":"r","hash":")" + std::string(64, 'f') + R"("}]})";
    // One bad record refuses the whole file, be it an upper-case id, a short hash or an expiresAt
    // that is null instead of absent. An empty file is an error too, although a missing one is
    // not.
    const struct {
        std::string text;
        std::string error;  // empty: the JSON reader's own message
    } cases[] = {
        {"", ""},
        {"[]", "top level is not an object"},
        {R"({"settings":[]})", "'settings' is not an object"},
        {R"({"settings":{"enabled":"yes"}})", "'settings.enabled' is not a boolean"},
        {R"({"settings":{"allowedOrigins":[1]}})", "an allowed origin is not a string"},
        {R"({"keys":{}})", "'keys' is not an array"},
        {R"({"keys":[{"id":"0123ABCD","name":"n","role":"r","hash":")" + std::string(64, 'f') + R"("}]})",
         "a key record is malformed"},
        {R"({"keys":[{"id":"0123abcd","name":"n","role":"r","hash":"f"}]})", "a key record is malformed"},
        {R"({"keys":[{"id":"0123abcd","name":"n","role":"r","expiresAt":null,"hash":")" + std::string(64, 'f') + R"("}]})",
         "a key record is malformed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write(c.text);
        // Loading happens on construction, so each text needs a new store.
        auto store = open();
        EXPECT_FALSE(store->loadError().empty());
        if (!c.error.empty()) {
            EXPECT_EQ(store->loadError(), c.error);
        }
        EXPECT_FALSE(store->settings().enabled);
        // With a failed load the store refuses changes, because saving would replace the text that
        // someone still has to repair. The last check of the loop compares that text.
        EXPECT_FALSE(store->updateSettings(McpSettings{true, {}}));
        const auto refused = store->createKey(request("k"));
        ASSERT_TRUE(std::holds_alternative<std::string>(refused));
        EXPECT_EQ(std::get<std::string>(refused), "The key file failed to load (" + store->loadError() + "). Fix it before adding keys.");
        EXPECT_EQ(fileText(), c.text);
    }
    write(valid);
    auto store = open();
    EXPECT_EQ(store->loadError(), "");
    EXPECT_EQ(store->listKeys().size(), 1u);
    // The record has no "enabled" field, which counts as enabled.
    EXPECT_TRUE(store->listKeys()[0].enabled);
}

TEST_F(McpKeyStoreTest, AFailedSaveLeavesMemoryAndFileAsTheyWere) {
    auto store = open();
    const std::string secret = std::get<McpKeyCreated>(store->createKey(request("kept"))).secret;
    // Turned on so that the failed attempt to turn it off below would show.
    ASSERT_TRUE(store->updateSettings(McpSettings{true, {"https://a.example"}}));
    const std::string before = fileText();
    failRenames_ = true;
    const std::string id = *parseKeyId(secret);
    EXPECT_FALSE(store->revokeKey(id));
    EXPECT_FALSE(store->setKeyEnabled(id, false));
    EXPECT_FALSE(store->updateSettings(McpSettings{false, {}}));
    EXPECT_TRUE(std::holds_alternative<std::string>(store->createKey(request("new"))));
    // This is the key's first use, so a write of the use time is due and fails as well. The key is
    // still accepted: recording the use is not a condition for it.
    EXPECT_TRUE(store->verifyKey(secret, now_));
    EXPECT_TRUE(store->settings().enabled);
    EXPECT_EQ(store->listKeys().size(), 1u);
    EXPECT_TRUE(store->listKeys()[0].enabled);
    EXPECT_EQ(fileText(), before);
}

// A write stuck on a slow disk holds up other writers, never a verification:
// the change it makes is seen only once it is on disk.
TEST_F(McpKeyStoreTest, VerificationNeverWaitsForAWriteInProgress) {
    auto store = open();
    const std::string secret = std::get<McpKeyCreated>(store->createKey(request("k"))).secret;
    // Has to come before the hook is set, or this verification's own write would be the one that
    // blocks.
    ASSERT_TRUE(store->verifyKey(secret, now_));  // its own once-a-minute write is done
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    bool first = true;
    beforeRename_ = [&] {
        // Only the first rename is held; a later one passes straight through.
        if (!std::exchange(first, false)) return;
        entered.set_value();
        released.wait();
    };
    // std::launch::async is needed: a deferred task would not start before get(), and the wait on
    // the next line would never end.
    auto writer = std::async(std::launch::async, [&] { return store->setKeyEnabled(*parseKeyId(secret), false); });
    entered.get_future().wait();
    EXPECT_TRUE(store->verifyKey(secret, now_ + 1s));   // the disable is not on disk yet
    // 90 seconds after the last recorded use a write is due, but the writer is still inside its
    // save. Waiting for it here would be a deadlock, since release is only set on the next line.
    EXPECT_TRUE(store->verifyKey(secret, now_ + 90s));  // a due use-write is skipped, not waited for
    release.set_value();
    EXPECT_TRUE(writer.get());
    EXPECT_FALSE(store->verifyKey(secret, now_ + 91s));
    // The hook refers to local variables of this test, while the member holding it lives on until
    // the fixture is destroyed.
    beforeRename_ = nullptr;
}

}  // namespace
}  // namespace arvane::mcp
