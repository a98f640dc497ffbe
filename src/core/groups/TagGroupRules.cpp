/*
 * Checks a JSON list of tag groups in two stages and reports what is wrong by entry index. Unknown
 * members are looked for first and, if found, are the only issues returned. Otherwise the real
 * configuration loader decides on the whole list, and the entries are parsed one by one only after
 * it refuses, to find out which of them is to blame.
 */
#include "core/groups/TagGroupRules.h"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/config/ConfigLoader.h"
#include "core/groups/TagGroupManager.h"

namespace arvane::core {

using nlohmann::json;

namespace {

// Every member a tag group is read with; anything else is refused rather
// than stored where nothing reads it.
constexpr std::array<std::string_view, 9> kTagGroupMembers = {"name",
                                                              "mode",
                                                              "enabled",
                                                              "rateMs",
                                                              "slowRateMs",
                                                              "drivingExpression",
                                                              "staleMultiplier",
                                                              "optimisticWrites",
                                                              "readAfterWrite"};

// Lists the unread keys as quoted names, such as 'foo', 'bar'. The match is case-sensitive, so
// "RateMs" is unknown. An entry that is not an object yields nothing here and is left to the
// parser.
std::string unknownMembersOf(const json& entry) {
    std::string unknown;
    if (!entry.is_object()) return unknown;
    for (const auto& [key, value] : entry.items()) {
        if (std::find(kTagGroupMembers.begin(), kTagGroupMembers.end(), key) != kTagGroupMembers.end()) continue;
        unknown += (unknown.empty() ? "'" : ", '") + key + "'";
    }
    return unknown;
}

}  // namespace

std::vector<TagGroupIssue> validateTagGroupsBody(const json& list) {
    if (!list.is_array()) return {{-1, "Body must be a JSON array of tag groups"}};
    std::vector<TagGroupIssue> unknown;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (const auto names = unknownMembersOf(list[i]); !names.empty())
            unknown.push_back({static_cast<int>(i), "Unknown tag group member(s) " + names});
    }
    if (!unknown.empty()) return unknown;
    try {
        // The loader's verdict is final. An exception counts as a refusal and is dropped here,
        // because the loop below produces the messages.
        if (ConfigLoader::loadTagGroups(json{{"tagGroups", list}})) return {};
    } catch (const std::exception&) {}
    std::vector<TagGroupIssue> issues;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const int index = static_cast<int>(i);
        try {
            const auto group = parseTagGroup(list[i]);
            if (!group) {
                issues.push_back({index,
                                  "Invalid tag group: name must be non-empty, mode must be "
                                  "direct/leased/driven, rateMs must be > 0, and slowRateMs / "
                                  "staleMultiplier must not be negative"});
            } else if (!seen.insert(group->name).second) {
                // The first use of a name stands and later ones are reported: names a, b, a give
                // one issue, at index 2.
                issues.push_back({index, "Duplicate tag group name '" + group->name + "'"});
            }
        } catch (const std::exception& e) {
            issues.push_back({index, std::string("Tag group entry has a field of the wrong type: ") + e.what()});
        }
    }
    // Entries can pass one by one while the loader refuses the list. An empty result means
    // accepted, so the refusal needs an issue of its own.
    if (issues.empty()) issues.push_back({-1, "Tag group configuration was rejected"});
    return issues;
}

}  // namespace arvane::core
