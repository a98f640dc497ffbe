/*
 * Matches a whole text against a wildcard pattern, going back on a mismatch only to the latest
 * '*'.
 */
#include "core/expression/TextMatch.h"

#include "core/base/Ascii.h"

namespace arvane::core::expression {

// Greedy matching with one backtrack point: linear in practice and never
// exponential, whatever the pattern.
bool wildcardMatch(std::string_view text, std::string_view pattern, bool ignoreCase) {
    auto same = [ignoreCase](char a, char b) {
        return ignoreCase ? core::lowerAsciiChar(a) == core::lowerAsciiChar(b) : a == b;
    };
    std::size_t t = 0, p = 0;
    std::size_t starP = std::string_view::npos, starT = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && same(pattern[p], text[t])))) {
            ++t;
            ++p;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starT = t;
        } else if (starP != std::string_view::npos) {
            // The star takes one more character and the rest is retried: for "aab" and "*ab", 'b'
            // fails on the second 'a', so matching restarts there and succeeds.
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Anything left besides stars would need more text.
    return p == pattern.size();
}

}  // namespace arvane::core::expression
