/*
 * Splits, builds and normalises "[Provider]path" strings and checks provider names. splitTagPath
 * holds the only parsing rule; the parsing, normalising and system-path functions build on it, so
 * they agree on what is well formed.
 */
#include "core/tags/TagPath.h"

namespace arvane::core {

bool hasLowerAscii(std::string_view text) noexcept {
    for (char c : text) {
        if (c >= 'a' && c <= 'z') return true;
    }
    return false;
}

std::optional<TagPathParts> splitTagPath(std::string_view tagPath) noexcept {
    if (tagPath.size() < 2 || tagPath[0] != '[') return std::nullopt;
    const auto close = tagPath.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[P]x" the ']' is at 2, giving "P" and "x". A ']' at the very end gives an empty path,
    // as substr accepts a start equal to the size.
    return TagPathParts{tagPath.substr(1, close - 1), tagPath.substr(close + 1)};
}

std::optional<ParsedTagPath> parseTagPath(std::string_view tagPath) {
    const auto parts = splitTagPath(tagPath);
    if (!parts) return std::nullopt;
    return ParsedTagPath{std::string(parts->provider), std::string(parts->path)};
}

std::string composeTagPath(std::string_view provider, std::string_view path) {
    std::string out;
    out.reserve(provider.size() + path.size() + 2);
    out += '[';
    out += provider;
    out += ']';
    out += path;
    return out;
}

std::string normaliseTagPath(std::string_view tagPath) {
    std::string out(tagPath);
    // Index 0 is the '[', so the provider occupies 1 to its size: "[plant]a" changes positions 1
    // to 5.
    if (const auto parts = splitTagPath(tagPath))
        for (std::size_t i = 1; i <= parts->provider.size(); ++i) out[i] = upperAsciiChar(out[i]);
    return out;
}

bool isSystemProvider(std::string_view provider) {
    return equalsIgnoreCase(provider, "SYSTEM");
}

bool isSystemTagPath(std::string_view tagPath) {
    const auto parts = splitTagPath(tagPath);
    return parts && isSystemProvider(parts->provider);
}

bool isValidProviderName(std::string_view provider) {
    if (provider.empty()) return false;
    for (char c : provider) {
        // Folding to upper case first lets one range test cover both cases of letter.
        const char u = upperAsciiChar(c);
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace arvane::core
