/*
 * Checks the authentication helpers that turn text into values and back: one-time codes, base32,
 * recovery codes, account names, loopback addresses, capabilities and lockout settings. One-time
 * codes are held against the published RFC vectors and, where it is installed, against oathtool.
 * The rest is table-driven, with accepted forms set beside near misses that must be refused. No
 * test shares state with another, so they can run in any order.
 */
#include "security/auth/AccountNames.h"
#include "security/auth/Capability.h"
#include "security/auth/LockoutPolicy.h"
#include "security/auth/Loopback.h"
#include "security/auth/Totp.h"

#include <array>
#include <cstdio>

#include <gtest/gtest.h>

using namespace arvane::security::auth;
using namespace arvane::security::auth::totp;

namespace {

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Returns standard output without its trailing line ends. The exit status is ignored, so a command
// that cannot run and one that prints nothing both give an empty string; callers test for that.
std::string runCommand(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        std::array<char, 256> buf{};
        while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace

// Counters 0 to 9 with a 20-byte ASCII key. Counter 1 gives 287082, the last six digits of the
// eight-digit SHA-1 code for time 59 in the next test, since 59 / 30 is also step 1.
TEST(Totp, Rfc4226Vectors) {
    const auto key = bytesOf("12345678901234567890");
    const std::array<const char*, 10> expected = {"755224", "287082", "359152", "969429", "338314",
                                                  "254676", "287922", "162583", "399871", "520489"};
    for (std::uint64_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(formatCode(hotp(key.data(), key.size(), i, 6), 6), expected[i]) << i;
}

TEST(Totp, Rfc6238VectorsForAllThreeHashes) {
    // Each hash has a key as long as its output: 20, 32 and 64 bytes.
    const auto k1 = bytesOf("12345678901234567890");
    const auto k256 = bytesOf("12345678901234567890123456789012");
    const auto k512 = bytesOf("1234567890123456789012345678901234567890123456789012345678901234");
    struct Case { std::int64_t time; const char* sha1; const char* sha256; const char* sha512; };
    for (const Case c : {Case{59, "94287082", "46119246", "90693936"},
                         Case{1111111109, "07081804", "68084774", "25091201"},
                         Case{1111111111, "14050471", "67062674", "99943326"},
                         Case{1234567890, "89005924", "91819424", "93441116"},
                         Case{2000000000, "69279037", "90698825", "38618901"},
                         Case{20000000000, "65353130", "77737706", "47863826"}}) {
        // 1111111109 and 1111111111 lie two seconds apart but on either side of 1111111110, so
        // they give steps 37037036 and 37037037 and different codes. 20000000000 does not fit in
        // 32 bits, so the time must stay 64 bits wide.
        const auto step = timeStep(c.time, 30);
        EXPECT_EQ(formatCode(hotp(k1.data(), k1.size(), step, 8, HashAlgorithm::Sha1), 8), c.sha1) << c.time;
        EXPECT_EQ(formatCode(hotp(k256.data(), k256.size(), step, 8, HashAlgorithm::Sha256), 8), c.sha256);
        EXPECT_EQ(formatCode(hotp(k512.data(), k512.size(), step, 8, HashAlgorithm::Sha512), 8), c.sha512);
    }
    // Codes are padded with leading zeros to the full digit count. Zero digits and a time before
    // the epoch both give 0.
    EXPECT_EQ(formatCode(42, 6), "000042");
    EXPECT_EQ(hotp(k1.data(), k1.size(), 1, 0), 0u);
    EXPECT_EQ(timeStep(-5, 30), 0u);
}

TEST(Totp, AgreesWithOathtool) {
    if (runCommand("command -v oathtool").empty()) GTEST_SKIP() << "oathtool is not installed";
    const Bytes secret = generateSecret();
    const std::string text = base32Encode(secret);
    // 20 bytes are 160 bits, which make exactly 32 characters of 5 bits.
    ASSERT_EQ(text.size(), 32u);
    for (std::int64_t t : {std::int64_t{59}, std::int64_t{1111111109}, std::int64_t{1700000000}}) {
        const auto ours = formatCode(hotp(secret.data(), secret.size(), timeStep(t, 30), 6), 6);
        const auto theirs = runCommand("oathtool --totp -b -N @" + std::to_string(t) + " " + text);
        EXPECT_EQ(ours, theirs) << t;
        // Success returns the matching step, not just true, so a caller can pass it as the last
        // used step next time.
        EXPECT_EQ(verifyTotp(secret, theirs, t, 0), timeStep(t, 30));
    }
    // Without --totp the tool computes a counter-based code, here for counter 7.
    const auto hotpTheirs = runCommand("oathtool -b -c 7 " + text);
    EXPECT_EQ(formatCode(hotp(secret.data(), secret.size(), 7, 6), 6), hotpTheirs);
}

TEST(Totp, WindowAndReplayRules) {
    const Bytes secret = bytesOf("12345678901234567890");
    // Step T is 56666667, which starts at 1700000010, so now lies 5 seconds into it. Fixed time
    // and secret make the refusals below repeatable.
    const std::int64_t now = 1700000015;  // inside step T
    const std::uint64_t T = timeStep(now, 30);
    auto codeAt = [&](std::uint64_t step) { return formatCode(hotp(secret.data(), secret.size(), step, 6), 6); };
    // One step either side of T is accepted and two are not, which tolerates a clock about 30
    // seconds off.
    EXPECT_EQ(verifyTotp(secret, codeAt(T - 1), now, 0), T - 1);
    EXPECT_EQ(verifyTotp(secret, codeAt(T), now, 0), T);
    EXPECT_EQ(verifyTotp(secret, codeAt(T + 1), now, 0), T + 1);
    EXPECT_FALSE(verifyTotp(secret, codeAt(T + 2), now, 0));
    EXPECT_FALSE(verifyTotp(secret, codeAt(T - 2), now, 0));
    // With T as the last used step its code is refused while it is still current, but T + 1
    // passes.
    EXPECT_FALSE(verifyTotp(secret, codeAt(T), now, T));  // used once
    EXPECT_EQ(verifyTotp(secret, codeAt(T + 1), now, T), T + 1);
    const std::string spaced = codeAt(T).substr(0, 3) + " " + codeAt(T).substr(3);
    EXPECT_EQ(verifyTotp(secret, spaced, now, 0), T);
    // Spaces inside a code are dropped; a hyphen is not.
    EXPECT_FALSE(verifyTotp(secret, codeAt(T).substr(0, 3) + "-" + codeAt(T).substr(3), now, 0));
    EXPECT_FALSE(verifyTotp({}, codeAt(T), now, 0));
    // Below 30 s only steps 0 and 1 exist, and step 0 is never above the last step.
    EXPECT_FALSE(verifyTotp(secret, codeAt(0), 10, 0));
    EXPECT_EQ(verifyTotp(secret, codeAt(1), 10, 0), 1u);
}

TEST(Totp, Base32AndUris) {
    const Bytes twenty(20, 0xA5);
    EXPECT_EQ(base32Encode(twenty).size(), 32u);
    // 48 bits need ten characters, and the usual six padding signs are left out. The decoder
    // accepts input with or without them.
    EXPECT_EQ(base32Encode(bytesOf("foobar")), "MZXW6YTBOI");
    EXPECT_EQ(base32Decode("mzxw6ytboi"), bytesOf("foobar"));
    EXPECT_EQ(base32Decode("MZXW 6YTB-OI======"), bytesOf("foobar"));
    // Empty text decodes successfully to no bytes, which is different from the failure result
    // below.
    EXPECT_EQ(base32Decode(""), Bytes{});
    // In order: data after padding, then lengths of 1, 3 and 6 characters that cannot hold whole
    // bytes, then 1 and ! from outside the alphabet.
    for (const char* bad : {"MZXW6YTBOI=A", "M", "MZX", "MZXW6Y", "MZXW1YTBOI", "MZ!W"})
        EXPECT_FALSE(base32Decode(bad)) << bad;
    EXPECT_EQ(otpauthUri("Arvane", "line operator", "S"),
              "otpauth://totp/Arvane:line%20operator?secret=S&issuer=Arvane&algorithm=SHA1&digits=6&period=30");
    EXPECT_EQ(uriEncode("a-._~/é"), "a-._~%2F%C3%A9");
}

TEST(Totp, RecoveryCodes) {
    const std::string code = generateRecoveryCode();
    ASSERT_EQ(code.size(), 11u);
    EXPECT_EQ(code[5], '-');
    const auto normalized = normalizeRecoveryCode(code);
    ASSERT_TRUE(normalized);
    std::string upper = code;
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(normalizeRecoveryCode(upper), normalized);
    EXPECT_EQ(normalizeRecoveryCode(code.substr(0, 5) + code.substr(6)), normalized);
    EXPECT_EQ(normalizeRecoveryCode("ab c d e-fg h jk"), "abcdefghjk");
    EXPECT_EQ(normalizeRecoveryCode("OIL00-11111"), "0110011111");
    // The letter u is outside the alphabet; the next two hold 9 and 11 characters instead of 10,
    // and the last has a symbol.
    for (const char* bad : {"abcde-fghju", "abcde-fghj", "abcde-fghjkm", "abcd!-fghjk"})
        EXPECT_FALSE(normalizeRecoveryCode(bad)) << bad;
    EXPECT_FALSE(normalizeCode("12345"));
    EXPECT_FALSE(normalizeCode("1234567"));
    EXPECT_EQ(normalizeCode(" 123 456 "), "123456");
}

TEST(AccountNames, RulesAndMessages) {
    struct Case { std::string name; int code; };
    // 0 accepts, 1 is empty, 2 too long, 3 a forbidden character and 4 a reserved name. Length is
    // judged first: 64 letters plus a space give 2, not 3. Reserved words match whole names only,
    // so systems passes.
    for (const Case& c : {Case{"", 1}, Case{std::string(64, 'a'), 0}, Case{std::string(65, 'a'), 2},
                          Case{std::string(64, 'a') + " ", 2}, Case{"a b", 3}, Case{"a:b", 3}, Case{"a\"b", 3},
                          Case{"a\tb", 3}, Case{"a\x7f", 3}, Case{"o'brien", 0}, Case{"a/b\\c", 0},
                          Case{"Zoë", 0}, Case{"SYSTEM", 4}, Case{"Anonymous", 4}, Case{"(x", 4},
                          Case{"systems", 0}, Case{"guest", 0}})
        EXPECT_EQ(validateAccountName(c.name), c.code) << c.name;
    EXPECT_EQ(credentialProblemMessage(5, 8), "The password must be at least 8 characters.");
    EXPECT_EQ(credentialProblemMessage(9, 8), "The credentials are not acceptable.");
}

TEST(Loopback, AcceptedAndRefusedForms) {
    for (const char* yes : {"127.0.0.1", "127.1.2.3", " 127.0.0.1\r\n", "127.0.0.1:8080", "::1", "[::1]:443",
                            "::1%lo", "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1", "::FFFF:127.0.0.1",
                            "0:0:0:0:0:ffff:127.0.0.1", "127.000.0.1"})
        EXPECT_TRUE(isLoopbackAddress(yes)) << yes;
    // Matching goes by written form, so localhost, the shorthand 127.1 and other spellings of
    // loopback such as 0000::1 are refused. 1127.0.0.1 and 127.0.0.1.5 rule out a mere substring
    // match.
    for (const char* no : {"localhost", "127.1", "0000::1", "::ffff:7f00:1", "[]", "[::1", "256.0.0.1", "10.0.0.1",
                           "", "::ffff:10.0.0.1", "1127.0.0.1", "127.0.0.1.5"})
        EXPECT_FALSE(isLoopbackAddress(no)) << no;
}

TEST(Capabilities, NamesAndParsing) {
    // GatewayConfig is accepted as a second name for KordoConfig, while a different letter case is
    // refused.
    EXPECT_EQ(parseCapability("GatewayConfig"), Capability::KordoConfig);
    EXPECT_FALSE(parseCapability(""));
    EXPECT_FALSE(parseCapability("kordoconfig"));
    EXPECT_EQ(capabilityName(static_cast<Capability>(15)), "");
    EXPECT_EQ(allCapabilities().size(), 15u);
    // Names come back in a fixed order, not in the order the capabilities were passed.
    EXPECT_EQ(capabilityNames({Capability::AiApprove, Capability::KordoConfig}),
              (std::vector<std::string>{"KordoConfig", "AiApprove"}));
}

TEST(LockoutPolicyRules, ValidationAndClamping) {
    LockoutPolicy p;
    p.windowSeconds = 5;
    EXPECT_EQ(validateLockoutPolicy(p), "windowSeconds must be between 10 and 86400");
    p.maxFailures = 0;
    // Both fields are now out of range, yet only maxFailures is reported, so it is checked before
    // windowSeconds.
    EXPECT_EQ(validateLockoutPolicy(p), "maxFailures must be between 1 and 1000");
    // Clamping raises 5 to the lower limit of 10 instead of rejecting the policy.
    EXPECT_EQ(clampLockoutPolicy(p).windowSeconds, 10);
    EXPECT_FALSE(parseLockoutMode("Pair"));
    EXPECT_FALSE(parseLockoutMode("OFF"));
    // A value outside the enum falls back to the name pair.
    EXPECT_EQ(lockoutModeName(static_cast<LockoutMode>(9)), "pair");
}
