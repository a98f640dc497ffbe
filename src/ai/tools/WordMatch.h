#pragma once
// Finds the tag paths a loosely written name most likely means: words split
// at case and digit changes, matched in any order, with the leaf weighted.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace arvane::ai::tools {

struct TagTreeEntry {
    std::string path;
    std::string kind;  // "tag", "folder", "udtInstance"
    std::string dataType;
    std::string udtType;
};

std::string compactText(std::string_view text);
std::vector<std::string> splitWords(std::string_view text);
bool wordMatches(std::string_view queryWord, std::string_view pathWord);
std::vector<TagTreeEntry> matchByWords(std::string_view query, const std::vector<TagTreeEntry>& entries,
                                       std::size_t cap);
// The same ranking over `count` entries read in place, so a caller with its
// own list (the kept tag index) need not copy it: indices, best first.
std::vector<std::size_t> matchIndicesByWords(std::string_view query, std::size_t count,
                                             const std::function<const std::string&(std::size_t)>& pathAt,
                                             const std::function<bool(std::size_t)>& isFolderAt, std::size_t cap);

}  // namespace arvane::ai::tools
