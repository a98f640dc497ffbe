/*
 * Builds, finds and replaces the placeholder tokens that stand for secrets in text. A token is the
 * prefix, the secret's name, a colon, a random suffix fixed for the life of the process, and a
 * closing mark. makeSecretPlaceholder writes that layout and parsePlaceholderAt checks it, so the
 * two must change together. The searching functions jump from prefix to prefix and let
 * parsePlaceholderAt decide, which leaves near matches as ordinary text.
 */
#include "outbound/SecretPlaceholder.h"

#include <cstring>
#include <random>

#include "core/base/ValueJson.h"

namespace arvane::outbound {

namespace {

// Written as two literals because the "a" after the last escape is itself a hex digit and would be
// read as part of it.
constexpr std::string_view kPrefix =
    "\xE2\x9F\xA6"
    "arvane-secret:";
constexpr std::string_view kClose = "\xE2\x9F\xA7";
constexpr std::size_t kSuffixLength = 16;

// Drawn once, on first use, and safe under concurrent first calls. Placeholders saved from an
// earlier run will not match after a restart.
const std::string& processSuffix() {
    static const std::string suffix = [] {
        static constexpr char kHex[] = "0123456789abcdef";
        std::random_device source;
        std::string out;
        for (std::size_t i = 0; i < kSuffixLength; ++i) {
            const auto draw = static_cast<std::uint32_t>(source());
            // The top four bits of a 32-bit draw give one digit: 0xC0000000 >> 28 is 12, so 'c'.
            out += kHex[draw >> 28];
        }
        return out;
    }();
    return suffix;
}

bool isNameByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Position of the next prefix at or after `from`, or npos.
std::size_t findPrefix(std::string_view text, std::size_t from) {
    // memchr finds candidates by their first byte, and the full prefix is compared only there.
    // After a false hit the search resumes one byte further on.
    while (from + kPrefix.size() <= text.size()) {
        const void* hit = std::memchr(text.data() + from, kPrefix[0], text.size() - from);
        if (hit == nullptr) return std::string_view::npos;
        const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        if (at + kPrefix.size() > text.size()) return std::string_view::npos;
        if (text.compare(at, kPrefix.size(), kPrefix) == 0) return at;
        from = at + 1;
    }
    return std::string_view::npos;
}

// Takes an unsigned char so that the shift gives an index from 0 to 15 for high bytes too. A
// space, 0x20, becomes "%20".
void appendPercent(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (isUnreserved(c)) {
        out += static_cast<char>(c);
    } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
}

}  // namespace

bool isValidSecretName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (const char c : name)
        if (!isNameByte(static_cast<unsigned char>(c))) return false;
    return true;
}

// The name is not checked here; with an invalid one, parsePlaceholderAt will not recognise the
// token.
std::string makeSecretPlaceholder(std::string_view name) {
    std::string out;
    out.reserve(kPrefix.size() + name.size() + 1 + kSuffixLength + kClose.size());
    out.append(kPrefix).append(name).append(":").append(processSuffix()).append(kClose);
    return out;
}

// True for a bare prefix as well, even when no complete token follows.
bool containsPlaceholderPrefix(std::string_view text) { return findPrefix(text, 0) != std::string_view::npos; }

std::optional<PlaceholderMatch> parsePlaceholderAt(std::string_view text, std::size_t position) {
    // The first test keeps the subtraction in the second from wrapping around.
    if (position > text.size() || text.size() - position <= kPrefix.size()) return std::nullopt;
    if (text.compare(position, kPrefix.size(), kPrefix) != 0) return std::nullopt;
    const std::size_t nameStart = position + kPrefix.size();
    const std::size_t colon = text.find(':', nameStart);
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view name = text.substr(nameStart, colon - nameStart);
    if (!isValidSecretName(name)) return std::nullopt;
    const std::size_t suffixStart = colon + 1;
    if (text.size() - suffixStart < kSuffixLength + kClose.size()) return std::nullopt;
    if (text.compare(suffixStart, kSuffixLength, processSuffix()) != 0) return std::nullopt;
    if (text.compare(suffixStart + kSuffixLength, kClose.size(), kClose) != 0) return std::nullopt;
    // The length covers the whole token from `position`: for the name "crm" that is 17 + 3 + 1 +
    // 16 + 3 = 40 bytes.
    return PlaceholderMatch{suffixStart + kSuffixLength + kClose.size() - position, std::string(name)};
}

// Lists each name once, in order of first appearance.
std::vector<std::string> referencedSecretNames(std::string_view text) {
    std::vector<std::string> names;
    std::size_t pos = 0;
    while ((pos = findPrefix(text, pos)) != std::string_view::npos) {
        if (const auto match = parsePlaceholderAt(text, pos)) {
            bool seen = false;
            for (const auto& n : names) seen = seen || n == match->name;
            if (!seen) names.push_back(match->name);
            pos += match->length;
        } else {
            pos += kPrefix.size();
        }
    }
    return names;
}

// Makes a single pass: inserted values are not searched again, so a secret whose value looks like
// a placeholder is not expanded.
std::string substituteSecrets(std::string_view text, SubstituteMode mode, const SecretValueResolver& resolver) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t at = findPrefix(text, pos);
        if (at == std::string_view::npos) break;
        out.append(text.substr(pos, at - pos));
        const auto match = parsePlaceholderAt(text, at);
        if (!match) {
            out.append(kPrefix);
            pos = at + kPrefix.size();
            continue;
        }
        std::optional<std::string> value;
        if (resolver) value = resolver(match->name);
        // With no resolver, or no value for the name, the token stays in the output unchanged.
        if (!value) {
            out.append(text.substr(at, match->length));
        } else if (mode == SubstituteMode::JsonString) {
            // The placeholder already sits between quotes in the JSON text, so the value is
            // escaped without adding new ones.
            out += jsonEscape(*value);
        } else if (mode == SubstituteMode::PercentEncoded) {
            out += percentEncode(*value);
        } else {
            out += *value;
        }
        pos = at + match->length;
    }
    out.append(text.substr(pos));
    return out;
}

std::string percentEncode(std::string_view text, bool keepPlaceholders) {
    std::string out;
    out.reserve(text.size() * 3);
    for (std::size_t i = 0; i < text.size();) {
        // Comparing one byte first avoids a full parse at each position. A token that is kept is
        // copied unencoded, so substituteSecrets can still find it.
        if (keepPlaceholders && text[i] == kPrefix[0]) {
            if (const auto match = parsePlaceholderAt(text, i)) {
                out.append(text.substr(i, match->length));
                i += match->length;
                continue;
            }
        }
        appendPercent(out, static_cast<unsigned char>(text[i]));
        ++i;
    }
    return out;
}

std::string jsonEscape(std::string_view text) {
    std::string quoted;
    core::appendJsonString(quoted, text);
    // Cuts off the surrounding quotes that appendJsonString writes, leaving just the escaped
    // content.
    return quoted.substr(1, quoted.size() - 2);
}

}  // namespace arvane::outbound
