/*
 * Scans SQL text by hand, without a full parser, to find a statement's leading keyword and to turn
 * named parameters into positional ones. Both scans step over comments; the rewrite also copies
 * quoted text unchanged, so a colon inside it is not taken for a parameter. The output text and
 * its value list grow together and must be bound in that order.
 */
#include "historian/SqlText.h"

#include "core/base/Ascii.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace arvane::historian {
namespace {

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Returns the keyword alone, not the rest of the statement: a "-- note" line followed by "select
// 1" gives "SELECT".
std::string stripLeadingSqlComments(std::string_view sql) {
    std::size_t i = 0;
    const std::size_t n = sql.size();
    while (i < n) {
        if (isSpace(sql[i])) {
            ++i;
        } else if (sql.substr(i, 2) == "--") {
            const auto eol = sql.find('\n', i + 2);
            if (eol == std::string_view::npos) return {};
            i = eol;
        } else if (sql.substr(i, 2) == "/*") {
            const auto close = sql.find("*/", i + 2);
            if (close == std::string_view::npos) return {};
            i = close + 2;
        } else {
            break;
        }
    }
    std::string keyword;
    while (i < n && (isLetter(sql[i]) || sql[i] == '_')) {
        const char c = sql[i++];
        keyword.push_back(core::upperAsciiChar(c));
    }
    return keyword;
}

BoundSql bindNamedParameters(std::string_view sql, const SqlParams& params, bool numbered) {
    BoundSql out;
    out.text.reserve(sql.size());
    const std::size_t n = sql.size();
    std::size_t i = 0;
    // Copies from i through the end marker (or to the end of the text).
    const auto copyThrough = [&](std::size_t endMarkerAt, std::size_t markerLength) {
        const std::size_t stop = endMarkerAt == std::string_view::npos ? n : endMarkerAt + markerLength;
        out.text.append(sql.substr(i, stop - i));
        i = stop;
    };
    while (i < n) {
        const char c = sql[i];
        if (c == '"') {
            copyThrough(sql.find('"', i + 1), 1);
        } else if (c == '\'') {
            // A doubled quote is an escaped one and does not end the literal, so 'it''s :x' is
            // copied as one piece.
            std::size_t j = i + 1;
            while (j < n) {
                if (sql[j] == '\'') {
                    if (j + 1 < n && sql[j + 1] == '\'') {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            copyThrough(j < n ? j : std::string_view::npos, 1);
        } else if (sql.substr(i, 2) == "--") {
            const auto eol = sql.find('\n', i + 2);
            copyThrough(eol == std::string_view::npos ? std::string_view::npos : eol, 0);
        } else if (sql.substr(i, 2) == "/*") {
            copyThrough(sql.find("*/", i + 2), 2);
        } else if (sql.substr(i, 2) == "::") {
            // Both colons are consumed at once; otherwise the second colon of "a::int" would start
            // a parameter named "int".
            out.text.append("::");
            i += 2;
        } else if (c == ':' && i + 1 < n && (isLetter(sql[i + 1]) || sql[i + 1] == '_')) {
            std::size_t j = i + 1;
            while (j < n && (isLetter(sql[j]) || isDigit(sql[j]) || sql[j] == '_')) ++j;
            const std::string name(sql.substr(i + 1, j - i - 1));
            const auto it = params.find(name);
            if (it == params.end()) throw std::runtime_error("missing value for query parameter ':" + name + "'");
            // A repeated name is added again at each use: ":a + :a" becomes "$1 + $2" with two
            // equal values, which keeps the number equal to the list size and also suits "?".
            out.values.push_back(it->second);
            out.text.append(numbered ? "$" + std::to_string(out.values.size()) : std::string("?"));
            i = j;
        } else {
            out.text.push_back(c);
            ++i;
        }
    }
    return out;
}

}  // namespace arvane::historian
