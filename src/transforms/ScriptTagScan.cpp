/*
 * One left-to-right pass over Python source collects the literal paths given to the read call. The
 * main loop steps over strings and comments as units, so a call spelled inside one is not seen. At
 * a call token it passes the position to a helper, which returns the path, or empty text when
 * there is none to report.
 */
#include "transforms/ScriptTagScan.h"

#include <algorithm>
#include <string_view>

namespace arvane::transforms {

namespace {

constexpr std::string_view kCall = "arvane.read_tag";

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The literal path of a call whose token ends at `p`, or empty.
std::string literalArgument(const std::string& s, std::size_t p) {
    const std::size_t n = s.size();
    while (p < n && isSpace(s[p])) ++p;
    if (p >= n || s[p] != '(') return {};
    ++p;
    while (p < n && isSpace(s[p])) ++p;
    if (p >= n || (s[p] != '"' && s[p] != '\'')) return {};
    const char quote = s[p];
    if (p + 2 < n && s[p + 1] == quote && s[p + 2] == quote) return {};
    ++p;
    std::string path;
    while (true) {
        if (p >= n || s[p] == '\n') return {};
        if (s[p] == '\\') {
            if (p + 1 >= n) return {};
            path += s[p + 1];
            p += 2;
            continue;
        }
        if (s[p] == quote) break;
        path += s[p++];
    }
    ++p;
    while (p < n && isSpace(s[p])) ++p;
    // The literal must be the whole argument. In read_tag("a" + x) the next character is +, so "a"
    // is not reported as a path.
    if (p >= n || (s[p] != ')' && s[p] != ',')) return {};
    return path;
}

}  // namespace

std::vector<std::string> findReadTagPaths(const std::string& s) {
    std::vector<std::string> paths;
    const std::size_t n = s.size();
    std::size_t p = 0;
    while (p < n) {
        const char c = s[p];
        if (c == '"' || c == '\'') {
            if (p + 2 < n && s[p + 1] == c && s[p + 2] == c) {
                const auto close = s.find(std::string(3, c), p + 3);
                if (close == std::string::npos) break;
                p = close + 3;
                continue;
            }
            ++p;
            bool open = true;
            while (p < n) {
                if (s[p] == '\\') {
                    p += 2;
                    continue;
                }
                if (s[p] == '\n') break;
                if (s[p] == c) {
                    open = false;
                    ++p;
                    break;
                }
                ++p;
            }
            // A string still open at the end of its line, or of the text, ends the scan; paths
            // found so far are kept.
            if (open) break;
            continue;
        }
        if (c == '#') {
            const auto eol = s.find('\n', p);
            if (eol == std::string::npos) break;
            p = eol;
            continue;
        }
        // The character before rules out longer names such as my_arvane.read_tag. A longer ending
        // such as read_tags fails in the helper, which needs an opening bracket next.
        if (s.compare(p, kCall.size(), kCall) == 0 && (p == 0 || !isNameChar(s[p - 1]))) {
            const std::size_t after = p + kCall.size();
            if (after >= n) break;
            std::string path = literalArgument(s, after);
            if (!path.empty() && std::find(paths.begin(), paths.end(), path) == paths.end())
                paths.push_back(std::move(path));
            // Resuming right after the token lets the loop skip the argument as a string and still
            // find a call nested in it.
            p = after;
            continue;
        }
        ++p;
    }
    return paths;
}

}  // namespace arvane::transforms
