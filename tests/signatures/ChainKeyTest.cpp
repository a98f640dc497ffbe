// Where the chain key comes from: the environment, an existing key file, or
// a key file made on the first start; and the refusals that keep it secret.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "core/base/AtomicFile.h"
#include "signatures/ChainKey.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using arvane::signatures::loadChainKey;

// The value the gateway took from ARVANE_ESIGNATURE_HMAC_KEY at start.
struct EnvironmentKey {
    // An empty optional means the variable was not set. That is kept apart from a variable set to
    // an empty string, which one of the cases below passes on its own.
    explicit EnvironmentKey(std::optional<std::string> taken) : value(std::move(taken)) {}
    std::optional<std::string> value;
};

void writeKeyFile(const fs::path& path, const std::string& content, fs::perms perms = fs::perms::owner_read |
                                                                                         fs::perms::owner_write) {
    // The stream is a temporary, so it is closed and its content flushed at the end of this
    // statement, before the permissions change.
    std::ofstream(path, std::ios::binary) << content;
    // Replaces the mode outright, so the outcome does not depend on the umask the file was created
    // under.
    fs::permissions(path, perms);
}

// Masks out the owner's bits; a result of none means nobody but the owner has any access.
fs::perms groupAndOthers(const fs::path& path) {
    return fs::status(path).permissions() & (fs::perms::group_all | fs::perms::others_all);
}

TEST(ChainKey, TheEnvironmentWinsWhenLongEnoughAndTheFileIsLeftAlone) {
    kordo::testsupport::TempDir dir("chainkey");
    const std::string file = dir.file("key");
    // 32 characters is the shortest value accepted from the environment; the next block shows that
    // 31 is refused.
    const std::string strong(32, 'k');
    {
        EnvironmentKey env(strong);
        EXPECT_EQ(loadChainKey(file, env.value), strong);
        EXPECT_FALSE(fs::exists(file));
    }
    {
        EnvironmentKey env(std::string(31, 'k'));
        // A short value is an error, not a reason to fall back: no key file may appear, or the
        // gateway would run on a key other than the one configured.
        EXPECT_THROW(loadChainKey(file, env.value), std::runtime_error);
        EXPECT_FALSE(fs::exists(file));
    }
    {
        // Set but empty counts as not set.
        EnvironmentKey env(std::string{});
        writeKeyFile(file, "from-the-file");
        // This key has 13 characters, so the minimum length for the environment does not apply to
        // a key file.
        EXPECT_EQ(loadChainKey(file, env.value), "from-the-file");
    }
}

TEST(ChainKey, AKeyFileIsReadWithoutItsSurroundingBlanks) {
    kordo::testsupport::TempDir dir("chainkey");
    EnvironmentKey env(std::nullopt);
    const std::string file = dir.file("key");
    for (const std::string content : {"secret", "secret\n", "secret\r\n", "  \tsecret \n\n"}) {
        writeKeyFile(file, content);
        EXPECT_EQ(loadChainKey(file, env.value), "secret") << content;
    }
    writeKeyFile(file, " \r\n\t\n");
    // Caught by hand instead of with EXPECT_THROW because the message, which names the file, is
    // checked too.
    try {
        loadChainKey(file, env.value);
        ADD_FAILURE() << "a blank key file was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "[ESignature] HMAC key file is empty: " + file);
    }
    // The five blank bytes are still there: a blank file is refused and not overwritten with a new
    // key.
    EXPECT_EQ(fs::file_size(file), 5u);
}

TEST(ChainKey, AFirstStartMakesAnOwnerOnlyKeyThatLaterStartsReadBack) {
    kordo::testsupport::TempDir dir("chainkey");
    EnvironmentKey env(std::nullopt);
    // The parent directory does not exist yet, so the first start has to create it along with the
    // file.
    const fs::path file = dir / "not-yet" / "arvane_esignature_secret.key";
    const std::string key = loadChainKey(file.string(), env.value);
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}")));
    std::ifstream in(file, std::ios::binary);
    // The file holds exactly the key, with no line end added.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), key);
    EXPECT_EQ(groupAndOthers(file), fs::perms::none);
    EXPECT_EQ(loadChainKey(file.string(), env.value), key);
    // A second path gives another key, so a new key is neither a constant nor the same for the
    // whole process.
    EXPECT_NE(loadChainKey((dir / "other.key").string(), env.value), key);
}

TEST(ChainKey, AKeyFileOthersCanReadIsRestrictedBeforeUse) {
    kordo::testsupport::TempDir dir("chainkey");
    EnvironmentKey env(std::nullopt);
    const std::string file = dir.file("key");
    writeKeyFile(file, "secret", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    EXPECT_EQ(loadChainKey(file, env.value), "secret");
    // Loading succeeds and tightens the file in place; the loose mode is not a reason to refuse
    // it.
    EXPECT_EQ(groupAndOthers(file), fs::perms::none);
}

}  // namespace
