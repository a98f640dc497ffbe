/*
 * Checks the hex, random, SHA-256 and comparison helpers through their results. Digests are held
 * against fixed values and against the sha256sum program, run on files written to a temporary
 * folder. File digests are also compared with text digests of the same bytes, so the two paths
 * cannot drift apart. An empty string is how a file digest reports failure or cancellation.
 */
#include "security/CryptoUtils.h"

#include <random>

#include <gtest/gtest.h>

#include "security/TestSupport.h"

namespace cu = arvane::security::CryptoUtils;
using kordo_test::TempDir;

namespace {

constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(CryptoUtilsTest, HexIsLowerCaseTwoDigitsPerByte) {
    const unsigned char bytes[] = {0x00, 0xff, 0x0f, 0xa0};
    EXPECT_EQ(cu::toHex(bytes, 2), "00ff");
    EXPECT_EQ(cu::toHex(bytes + 2, 2), "0fa0");
    EXPECT_EQ(cu::toHex(bytes, 0), "");
    // 0xAB is negative where char is signed; without a conversion to unsigned it could print as
    // ffffffab.
    EXPECT_EQ(cu::toHex(std::string_view("\x01\xAB", 2)), "01ab");
}

TEST(CryptoUtilsTest, RandomHexGivesFreshLowerCaseText) {
    const std::string a = cu::randomHex(32);
    const std::string b = cu::randomHex(32);
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    EXPECT_NE(a, b);
    EXPECT_EQ(cu::randomHex(0), "");
}

TEST(CryptoUtilsTest, TextDigestsMatchKnownValues) {
    EXPECT_EQ(cu::sha256Hex(""), kEmptySha256);
    EXPECT_EQ(cu::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CryptoUtilsTest, FileDigestEqualsSha256sumAcrossChunkBoundaries) {
    TempDir dir;
    const auto big = dir.path() / "installer.bin";
    // 3 MiB plus one byte: reading in power-of-two chunks of up to 1 MiB leaves a single byte for
    // a last, short read.
    std::string content(3 * 1024 * 1024 + 1, '\0');
    std::mt19937 rng(7);
    for (auto& c : content) c = static_cast<char>(rng());
    kordo_test::writeFile(big, content);
    const auto empty = dir.path() / "empty.bin";
    kordo_test::writeFile(empty, "");

    for (const auto& file : {big, empty}) {
        // sha256sum prints 64 hex digits before the file name, so the first 64 characters are the
        // digest.
        const std::string expected =
            kordo_test::run("sha256sum " + kordo_test::shellQuote(file.string())).substr(0, 64);
        EXPECT_EQ(cu::sha256FileHex(file), expected) << file;
    }
    EXPECT_EQ(cu::sha256FileHex(big), cu::sha256Hex(content));
    EXPECT_EQ(cu::sha256FileHex(empty), kEmptySha256);
}

TEST(CryptoUtilsTest, FileDigestIsEmptyForAMissingFileOrWhenCancelled) {
    TempDir dir;
    EXPECT_EQ(cu::sha256FileHex(dir.path() / "missing"), "");
    EXPECT_EQ(cu::sha256FileHex(dir.path()), "") << "a folder has no digest";
    const auto file = dir.path() / "f";
    kordo_test::writeFile(file, "data");
    std::atomic<bool> cancel{true};
    EXPECT_EQ(cu::sha256FileHex(file, &cancel), "");
    // Clearing the flag lets the same file through, which shows the empty result came from the
    // flag.
    cancel = false;
    EXPECT_EQ(cu::sha256FileHex(file, &cancel), cu::sha256Hex("data"));
}

TEST(CryptoUtilsTest, ConstantTimeEqualsComparesEveryByte) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    // The explicit length 7 keeps the trailing NUL, which a plain literal would lose; secreT
    // differs in its last byte only.
    const Case cases[] = {
        {"", "", true},
        {"secret", "secret", true},
        {"secret", std::string_view("secret\0", 7), false},
        {"secret", "secreT", false},
        {"", "x", false},
        {"abc", "ab", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cu::constantTimeEquals(c.a, c.b), c.equal) << c.a.size() << "/" << c.b.size();
        EXPECT_EQ(cu::constantTimeEquals(c.b, c.a), c.equal);
    }
}

}  // namespace
