/*
 * Computes and checks one-time codes and makes the secrets, URIs and recovery codes that go with
 * them. verifyTotp() cleans the entered text, turns the time into a step number, and compares the
 * text with the formatted HOTP value of the neighbouring steps. The caller must keep the step it
 * returns and pass it back next time, as nothing is remembered here. The normalize functions bring
 * typed text into the one form that is compared.
 */
#include "security/auth/Totp.h"

#include "core/base/Ascii.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace arvane::security::auth::totp {
namespace {

constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// 32 characters without i, l, o and u. Since 256 is a multiple of 32, masking a random byte with
// 0x1F picks each one equally often.
constexpr std::string_view kRecoveryAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";
// otpauthUri() spells out the period, the digits and SHA1 as text; a change here must be made
// there too.
constexpr int kPeriod = 30;
constexpr int kDigits = 6;

const EVP_MD* digestOf(HashAlgorithm algorithm) {
    switch (algorithm) {
        case HashAlgorithm::Sha256: return EVP_sha256();
        case HashAlgorithm::Sha512: return EVP_sha512();
        default: return EVP_sha1();
    }
}

}  // namespace

std::uint32_t hotp(const unsigned char* key, std::size_t keyLength, std::uint64_t counter, int digits,
                   HashAlgorithm algorithm) {
    unsigned char message[8];
    // Written from the last byte back, so the counter is big-endian whatever the machine's byte
    // order.
    for (int i = 7; i >= 0; --i) {
        message[i] = static_cast<unsigned char>(counter & 0xFF);
        counter >>= 8;
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    // Gives HMAC a valid pointer when the key is empty and `key` may be null.
    static const unsigned char kEmpty = 0;
    if (!HMAC(digestOf(algorithm), keyLength ? key : &kEmpty, static_cast<int>(keyLength), message,
              sizeof message, mac, &macLength) ||
        macLength < 20)
        throw std::runtime_error("[Totp] HMAC failed");
    // The low four bits of the last byte choose where to read: 0x5A gives offset 10 and bytes 10
    // to 13. The largest offset, 15, reads up to byte 18, which is why at least 20 bytes are
    // demanded above.
    const unsigned offset = mac[macLength - 1] & 0x0F;
    const std::uint32_t binary = (static_cast<std::uint32_t>(mac[offset] & 0x7F) << 24) |
                                 (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                                 (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
    if (digits < 1) return 0;
    std::uint32_t modulus = 1;
    for (int i = 0; i < digits; ++i) modulus *= 10;  // wraps above 9 digits, as unsigned arithmetic does
    return modulus == 0 ? binary : binary % modulus;
}

std::uint64_t timeStep(std::int64_t unixSeconds, int periodSeconds) {
    // Guards the division and the unsigned cast. With a period of 30, second 59 is step 1 and
    // second 60 is step 2.
    if (unixSeconds < 0 || periodSeconds < 1) return 0;
    return static_cast<std::uint64_t>(unixSeconds) / static_cast<std::uint64_t>(periodSeconds);
}

std::string formatCode(std::uint32_t value, int digits) {
    std::string text = std::to_string(value);
    // Restores leading zeros: 4217 with 6 digits becomes "004217". Longer values are not cut.
    if (digits > 0 && text.size() < static_cast<std::size_t>(digits))
        text.insert(0, static_cast<std::size_t>(digits) - text.size(), '0');
    return text;
}

std::optional<std::uint64_t> verifyTotp(const Bytes& secret, std::string_view code, std::int64_t unixNow,
                                        std::uint64_t lastAcceptedStep) {
    const auto entered = normalizeCode(code);
    if (!entered || secret.empty()) return std::nullopt;
    const std::uint64_t now = timeStep(unixNow, kPeriod);
    std::optional<std::uint64_t> accepted;
    // Starts at 0 when `now` is 0, as 0 - 1 would wrap to the largest step and the loop would not
    // run.
    for (std::uint64_t step = now == 0 ? 0 : now - 1; step <= now + 1; ++step) {
        const auto candidate = formatCode(hotp(secret.data(), secret.size(), step, kDigits), kDigits);
        const bool equal = constantTimeEqual(candidate, *entered);
        // A step at or below the last accepted one is refused even if the code matches, so a code
        // cannot be used twice. The loop goes on after a match to keep the work the same.
        if (equal && step > lastAcceptedStep && !accepted) accepted = step;
    }
    return accepted;
}

Bytes generateSecret() {
    // 20 bytes are 160 bits, which base32Encode() turns into exactly 32 characters.
    Bytes secret(20);
    if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1)
        throw std::runtime_error("[Totp] failed to generate a random secret");
    return secret;
}

std::string base32Encode(const Bytes& bytes) {
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char b : bytes) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.push_back(kBase32[(buffer >> bits) & 0x1F]);
        }
    }
    // Fills the last group with zero bits and adds no "=". The byte 0xFF gives 31 and then 111
    // widened to 11100, 28: "74".
    if (bits > 0) out.push_back(kBase32[(buffer << (5 - bits)) & 0x1F]);
    return out;
}

std::optional<Bytes> base32Decode(std::string_view text) {
    Bytes out;
    std::uint32_t buffer = 0;
    int bits = 0;
    bool padding = false;
    for (char c : text) {
        if (c == ' ' || c == '-') continue;
        if (c == '=') {
            padding = true;
            continue;
        }
        // After the first "=" only more padding, spaces or dashes may follow.
        if (padding) return std::nullopt;
        int value;
        if (c >= 'A' && c <= 'Z') value = c - 'A';
        else if (c >= 'a' && c <= 'z') value = c - 'a';
        else if (c >= '2' && c <= '7') value = c - '2' + 26;
        else return std::nullopt;
        buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((buffer >> bits) & 0xFF));
        }
    }
    // Five or more bits left over mean a character that completed no byte, as with 1, 3 or 6
    // characters beyond a multiple of 8. Fewer are dropped as filler: "74" leaves 2.
    if (bits >= 5) return std::nullopt;
    return out;
}

std::string uriEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes above 0x7F give a table index of 0 to 15 and not a negative one.
    for (unsigned char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

std::string otpauthUri(std::string_view issuer, std::string_view accountName, std::string_view secretText) {
    std::string uri = "otpauth://totp/";
    uri += uriEncode(issuer);
    uri += ':';
    uri += uriEncode(accountName);
    uri += "?secret=";
    // Added unescaped, so it must already be base-32 text.
    uri += secretText;
    uri += "&issuer=";
    uri += uriEncode(issuer);
    uri += "&algorithm=SHA1&digits=6&period=30";
    return uri;
}

std::string generateRecoveryCode() {
    std::array<unsigned char, 10> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
        throw std::runtime_error("[Totp] failed to generate a recovery code");
    std::string code;
    // Five bits from each of ten bytes give 50 random bits, shown as two groups of five.
    for (std::size_t i = 0; i < random.size(); ++i) {
        if (i == 5) code.push_back('-');
        code.push_back(kRecoveryAlphabet[random[i] & 0x1F]);
    }
    OPENSSL_cleanse(random.data(), random.size());
    return code;
}

std::optional<std::string> normalizeCode(std::string_view entered) {
    std::string digits;
    for (char c : entered) {
        if (c == ' ') continue;
        if (c < '0' || c > '9') return std::nullopt;
        digits.push_back(c);
    }
    // Spaces are gone by now, so "123 456" passes as "123456".
    if (digits.size() != kDigits) return std::nullopt;
    return digits;
}

std::optional<std::string> normalizeRecoveryCode(std::string_view entered) {
    std::string out;
    for (char c : entered) {
        if (c == '-' || c == ' ') continue;
        c = core::lowerAsciiChar(c);
        // Maps look-alike letters the alphabet lacks to digits: "ABCDE-FGHOL" becomes
        // "abcdefgh01".
        if (c == 'o') c = '0';
        else if (c == 'i' || c == 'l') c = '1';
        if (kRecoveryAlphabet.find(c) == std::string_view::npos) return std::nullopt;
        out.push_back(c);
    }
    if (out.size() != 10) return std::nullopt;
    return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    // Lengths are compared openly; only the contents are compared in constant time.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace arvane::security::auth::totp
