/*
 * Ranks paths against a loosely written name. The query and each path are split into lower-case
 * words, and a path qualifies when it holds all the query words or when its text without
 * separators contains the query's. The qualifying paths are then sorted, with hits in the last
 * path segment counting first, and cut to the cap. matchByWords is the same ranking over a plain
 * list of entries.
 */
#include "ai/tools/WordMatch.h"

#include <algorithm>

namespace arvane::ai::tools {

namespace {

// These tests know ASCII only and ignore the locale, so the bytes of an accented letter act as
// separators.
bool isAlnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
char lower(unsigned char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c); }

std::string leafOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// "Flow_Rate 1" becomes "flowrate1".
std::string compactText(std::string_view text) {
    std::string out;
    for (const unsigned char c : text)
        if (isAlnum(c)) out.push_back(lower(c));
    return out;
}

std::vector<std::string> splitWords(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    auto end = [&] {
        // Runs of separators, and a separator at either end, must not produce empty words.
        if (current.empty()) return;
        std::string word;
        for (const unsigned char c : current) word.push_back(lower(c));
        words.push_back(std::move(word));
        current.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!isAlnum(c)) {
            end();
            continue;
        }
        if (!current.empty()) {
            const auto prev = static_cast<unsigned char>(current.back());
            const bool hasNext = i + 1 < text.size();
            const auto next = hasNext ? static_cast<unsigned char>(text[i + 1]) : 0;
            // A run of capitals ends before the capital that starts the next word: in
            // "HTTPServer2" the S follows P and precedes e, which gives "http", "server" and, by
            // the digit change, "2". The test needs the original case, so current is lowered only
            // when a word ends.
            const bool capitalRunEnds = isUpper(prev) && isUpper(c) && hasNext && isLower(next);
            const bool digitChange = isDigit(prev) != isDigit(c);
            const bool camelStep = isLower(prev) && isUpper(c);
            if (capitalRunEnds || digitChange || camelStep) end();
        }
        current.push_back(static_cast<char>(c));
    }
    end();
    return words;
}

bool wordMatches(std::string_view queryWord, std::string_view pathWord) {
    if (queryWord == pathWord) return true;
    // A query word may be the start of a path word from three characters on: "temp" finds
    // "temperature", but "te" does not, nor does "12" find "120".
    return queryWord.size() >= 3 && queryWord.size() < pathWord.size() && pathWord.substr(0, queryWord.size()) == queryWord;
}

std::vector<std::size_t> matchIndicesByWords(std::string_view query, std::size_t count,
                                             const std::function<const std::string&(std::size_t)>& pathAt,
                                             const std::function<bool(std::size_t)>& isFolderAt, std::size_t cap) {
    const auto queryWords = splitWords(query);
    const auto compactQuery = compactText(query);
    if (queryWords.empty() || compactQuery.size() < 2 || count == 0) return {};
    struct Candidate {
        std::size_t index;
        std::int32_t score;
        std::size_t words;
        bool folder;
    };
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& path = pathAt(i);
        const auto pathWords = splitWords(path);
        const auto leafWords = splitWords(leafOf(path));
        std::int32_t score = 0;
        bool all = true;
        // All query words must occur somewhere in the path, in any order. The score counts those
        // that also occur in the leaf.
        for (const auto& qw : queryWords) {
            const bool inPath =
                std::any_of(pathWords.begin(), pathWords.end(), [&](const std::string& w) { return wordMatches(qw, w); });
            if (!inPath) {
                all = false;
                break;
            }
            if (std::any_of(leafWords.begin(), leafWords.end(), [&](const std::string& w) { return wordMatches(qw, w); }))
                ++score;
        }
        // The joined text catches names that are split differently: "flowrate" is one word and
        // "Flow_Rate" two, yet both compact to "flowrate". Such a path keeps the score gathered
        // before its first missing word.
        if (all || compactText(path).find(compactQuery) != std::string::npos)
            candidates.push_back({i, score, pathWords.size(), isFolderAt(i)});
    }
    // Higher score first, then tags and instances before folders, then the path with fewer words,
    // then the path text, so that equal candidates come in a stable order.
    std::stable_sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
        if (a.score != b.score) return a.score > b.score;
        if (a.folder != b.folder) return b.folder;
        if (a.words != b.words) return a.words < b.words;
        return pathAt(a.index) < pathAt(b.index);
    });
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < candidates.size() && i < cap; ++i) out.push_back(candidates[i].index);
    return out;
}

std::vector<TagTreeEntry> matchByWords(std::string_view query, const std::vector<TagTreeEntry>& entries,
                                       std::size_t cap) {
    std::vector<TagTreeEntry> out;
    for (const auto i : matchIndicesByWords(
             query, entries.size(), [&](std::size_t k) -> const std::string& { return entries[k].path; },
             [&](std::size_t k) { return entries[k].kind == "folder"; }, cap))
        out.push_back(entries[i]);
    return out;
}

}  // namespace arvane::ai::tools
