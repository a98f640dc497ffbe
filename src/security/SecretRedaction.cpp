/*
 * Replaces credentials in a text with a marker in two passes: first long unbroken runs of token
 * characters, then whatever a table of regular expressions matches. redactSecrets does both and
 * feeds the table pieces of at most 2048 bytes, while redactWithPatterns applies the table to its
 * text as a whole. A plain substring search decides whether the table is needed at all. The
 * compiled table is shared by all calls.
 */
#include "security/SecretRedaction.h"

#include <regex>
#include <vector>

namespace arvane::security {

namespace {

constexpr std::size_t kLongRun = 256;
constexpr std::size_t kPiece = 2048;
constexpr std::size_t kPieceSearchFloor = 1536;

bool isTokenChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.' || c == '/' || c == '=' || c == '_' || c == '~';
}

bool isSeparator(char c) { return c == '\t' || c == '\n' || c == ' ' || c == '"' || c == '\'' || c == ',' || c == ';'; }

struct Pattern {
    std::regex re;
    const char* replacement;
};

const std::vector<Pattern>& patterns() {
    using R = std::regex;
    constexpr auto ecma = R::ECMAScript | R::optimize;
    constexpr auto icase = ecma | R::icase;
    // Built once, on the first call that needs it. The order matters, as each pattern works on the
    // result of the one before: "token: Bearer abc" first loses "abc" to the Bearer pattern. Were
    // the key-and-value pattern to run earlier, it would take "Bearer" for the value and leave
    // "abc" standing.
    static const std::vector<Pattern> table{
        {R(R"re(("(?:password|passwd|pwd|secret|clientSecret|client_secret|token|accessToken|access_token|refreshToken|refresh_token|authToken|auth_token|apiKey|api_key|apikey)"\s*:\s*")((?:[^"\\]|\\[^\n\r])*)("))re",
           icase),
         "$1[REDACTED]$3"},
        {R(R"re((Bearer)\s+[A-Za-z0-9._~+/=\-]+)re", icase), "$1 [REDACTED]"},
        {R(R"re(eyJ[A-Za-z0-9_\-]{4,}\.[A-Za-z0-9_\-]{4,}\.[A-Za-z0-9_\-]*)re", ecma), "[REDACTED]"},
        {R(R"re(qmx_[A-Za-z0-9_\-]{8,})re", ecma), "[REDACTED]"},
        {R(R"re(\b(?:sk-[A-Za-z0-9_\-]{16,}|AIza[A-Za-z0-9_\-]{30,}))re", ecma), "[REDACTED]"},
        {R(R"re(((?:password|passwd|pwd|secret|client_?secret|token|access_?token|refresh_?token|auth_?token|api_?key)\s*[=:]\s*)[^\s&,;"']+)re",
           icase),
         "$1[REDACTED]"},
        {R(R"re(([A-Za-z][A-Za-z0-9+.\-]*://)[^/\s:@]+:[^/\s@]+@)re", ecma), "$1[REDACTED]@"},
    };
    return table;
}

std::string removeLongRuns(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (!isTokenChar(static_cast<unsigned char>(text[i]))) {
            out.push_back(text[i++]);
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && isTokenChar(static_cast<unsigned char>(text[end]))) ++end;
        // A run of 255 characters is kept, one of 256 is replaced as a whole by a single marker.
        if (end - i >= kLongRun)
            out.append(kRedactedMarker);
        else
            out.append(text.substr(i, end - i));
        i = end;
    }
    return out;
}

}  // namespace

// Whether any pattern of the table could match: each needs one of these
// texts, in any letter case. Most texts (tool arguments, log lines) hold
// none, and the table's regular expressions cost far more than this look.
bool mayHoldSecret(std::string_view text) {
    // Entries must be lower case, as they are sought in the lowered text. A pattern added to the
    // table needs an entry here too, or it is not tried on texts that hold none of these.
    static constexpr std::string_view kNeeded[] = {"passw",  "pwd", "secret", "token", "apikey", "api_key",
                                                   "bearer", "eyj", "qmx_",   "sk-",   "aiza",   "://"};
    std::string lowered(text);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const std::string_view needed : kNeeded)
        if (lowered.find(needed) != std::string::npos) return true;
    return false;
}

std::string redactWithPatterns(std::string_view text) {
    if (!mayHoldSecret(text)) return std::string(text);
    std::string out(text);
    for (const auto& pattern : patterns()) out = std::regex_replace(out, pattern.re, pattern.replacement);
    return out;
}

std::string redactSecrets(std::string_view text) {
    // Long runs go before the text is cut, or a border could split a run of 300 into parts short
    // enough to stay.
    const std::string stripped = removeLongRuns(text);
    if (stripped.size() <= kPiece) return redactWithPatterns(stripped);
    std::string out;
    std::size_t j = 0;
    while (j < stripped.size()) {
        std::size_t length = stripped.size() - j;
        if (length > kPiece) {
            length = kPiece;
            // Looks back over the last 512 bytes of a full piece for a separator and cuts just
            // after it: one at j + 2000 gives a length of 2001. With none found, the piece keeps
            // all 2048 bytes. The floor is above zero, so the unsigned k cannot wrap.
            for (std::size_t k = j + kPiece - 1; k >= j + kPieceSearchFloor; --k) {
                if (isSeparator(stripped[k])) {
                    length = k + 1 - j;
                    break;
                }
            }
        }
        out += redactWithPatterns(std::string_view(stripped).substr(j, length));
        j += length;
    }
    return out;
}

}  // namespace arvane::security
