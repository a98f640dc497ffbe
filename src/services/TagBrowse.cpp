/*
 * Builds browse and search listings of the tag tree from flat lists of tags, folders and UDT
 * instances, trims them to what a caller may see and turns them into JSON. Tree levels are not
 * stored: the children of a path are derived by cutting longer paths at the next slash. Hiding
 * works on a finished listing, where a container stays only if a visible tag lies below it. Browse
 * and search share one ordering, with containers ahead of tags.
 */
#include "services/TagBrowse.h"

#include "core/base/Ascii.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/groups/TagGroupManager.h"
#include "core/tags/TagManager.h"

namespace arvane::services::tag_query_detail {

namespace {

// Comparing as unsigned char puts bytes from 0x80 up after ASCII whether or not the platform's
// char is signed, so the order of non-ASCII names does not vary.
bool byteLess(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

}  // namespace

// Goes by position in the TagValue variant, so reordering its alternatives changes these names
// without a build error. Positions 3 and 4 share Float, and anything later is reported as String.
std::string browseDataTypeName(const core::TagValue& value) {
    switch (value.index()) {
        case 0: return "Boolean";
        case 1: return "Integer";
        case 2: return "Long";
        case 3:
        case 4: return "Float";
        default: return "String";
    }
}

namespace {
// Only a boolean false blocks reading; a missing flag or one of another type leaves the tag
// readable.
bool canReadBy(const core::TagValue* flag) {
    return !(flag && std::holds_alternative<bool>(*flag) && !std::get<bool>(*flag));
}
}  // namespace

bool canReadTag(const core::TagManager& tags, const std::string& path) {
    const auto v = tags.getTagProperty(path, "CanRead");
    return canReadBy(v ? &*v : nullptr);
}

bool canReadTag(const core::PropertyList& properties) {
    // The first entry of the name, as a look-up of the one property finds it.
    for (const auto& [name, value] : properties)
        if (name == "CanRead") return canReadBy(&value);
    return true;
}

std::vector<FlatTag> snapshotFlatTags(const core::TagManager& tags) {
    std::vector<FlatTag> out;
    for (const auto& t : tags.snapshotTags()) {
        if (!canReadTag(tags, t.path)) continue;
        out.push_back({t.path, browseDataTypeName(t.value)});
    }
    return out;
}

// The slash is tried before the bracket: [P]Area/Tank and [P]Tank both give Tank, while [P] alone
// gives an empty name.
std::string lastSegment(const std::string& path) {
    if (const auto slash = path.rfind('/'); slash != std::string::npos) return path.substr(slash + 1);
    if (const auto bracket = path.rfind(']'); bracket != std::string::npos) return path.substr(bracket + 1);
    return path;
}

// The partition must come first, since firstTag is the border between the two ranges sorted below.
// Without tags it equals end, and the second sort has nothing to do.
void sortBrowseEntries(std::vector<BrowseEntry>& entries) {
    std::stable_partition(entries.begin(), entries.end(), [](const BrowseEntry& e) { return e.kind != "tag"; });
    const auto firstTag = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.kind == "tag"; });
    const auto less = [](const BrowseEntry& a, const BrowseEntry& b) {
        if (a.name != b.name) return byteLess(a.name, b.name);
        return byteLess(a.path, b.path);
    };
    std::stable_sort(entries.begin(), firstTag, less);
    std::stable_sort(firstTag, entries.end(), less);
}

std::vector<BrowseEntry> tagBrowseEntries(const std::string& path, const std::vector<std::string>& providerNames,
                                          const std::vector<FlatTag>& flatTags,
                                          const std::vector<std::string>& folderPaths,
                                          const std::vector<UdtInstancePair>& instances) {
    std::vector<BrowseEntry> out;
    if (path.empty()) {
        for (const auto& name : providerNames) out.push_back({name, "[" + name + "]", "provider", "", ""});
        sortBrowseEntries(out);
        return out;
    }
    // A provider root such as [P] is followed directly by its children, while a folder needs the
    // slash so that [P]Area does not also match [P]Area2/Level.
    const std::string prefix = path.back() == ']' ? path : path + "/";
    std::unordered_map<std::string, std::string> udtTypes;
    for (const auto& [p, t] : instances) udtTypes[p] = t;

    struct Candidate {
        BrowseEntry entry;
        int precedence;
    };
    std::unordered_map<std::string, Candidate> children;
    std::vector<std::string> order;
    // Turns one path below prefix into the direct child it lies in. With prefix [P]Area/, the path
    // [P]Area/Pump/Speed has its next slash at 12, so the segment is Pump and the child
    // [P]Area/Pump. That child is a UDT instance if listed as one, a folder if the path goes on,
    // and otherwise the kind offered. Instances are only looked up here, so one appears only when
    // a tag or folder lies at or below it.
    const auto offer = [&](const std::string& offered, const std::string& kind, const std::string& dataType) {
        if (offered.size() <= prefix.size() || offered.compare(0, prefix.size(), prefix) != 0) return;
        std::size_t start = prefix.size();
        while (start < offered.size() && offered[start] == '/') ++start;
        if (start >= offered.size()) return;
        const auto end = offered.find('/', start);
        const std::string segment = offered.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string child = offered.substr(0, start) + segment;
        Candidate c;
        if (const auto u = udtTypes.find(child); u != udtTypes.end()) {
            c = {{segment, child, "udtInstance", "", u->second}, 3};
        } else if (end == std::string::npos) {
            c = {{segment, child, kind, dataType, ""}, 2};
        } else {
            c = {{segment, child, "folder", "", ""}, 1};
        }
        const auto it = children.find(child);
        if (it == children.end()) {
            order.push_back(child);
            // The same child is often offered many times. The higher precedence wins, so an
            // instance replaces a plain tag or folder, and a child's own entry replaces a folder
            // merely implied by a deeper path. On a tie the first stays, which lets tags win over
            // folders because they are offered first.
            children.emplace(child, std::move(c));
        } else if (c.precedence > it->second.precedence) {
            it->second = std::move(c);
        }
    };
    for (const auto& t : flatTags) offer(t.path, "tag", t.dataType);
    for (const auto& f : folderPaths) offer(f, "folder", "");
    for (const auto& child : order) out.push_back(children.at(child).entry);
    sortBrowseEntries(out);
    return out;
}

std::vector<BrowseEntry> searchTagTree(const std::string& query, const std::vector<FlatTag>& flatTags,
                                       const std::vector<std::string>& folderPaths,
                                       const std::vector<UdtInstancePair>& instances, bool& truncated,
                                       std::size_t limit) {
    truncated = false;
    const std::string needle = core::lowerAscii(query);
    std::vector<BrowseEntry> out;
    const auto matches = [&](const std::string& p) {
        // An empty query matches everything, so the result is then bounded by limit alone.
        if (needle.empty()) return true;
        return !p.empty() && core::lowerAscii(p).find(needle) != std::string::npos;
    };
    for (const auto& f : folderPaths)
        if (matches(f)) out.push_back({lastSegment(f), f, "folder", "", ""});
    for (const auto& [p, t] : instances)
        if (matches(p)) out.push_back({lastSegment(p), p, "udtInstance", "", t});
    for (const auto& t : flatTags)
        if (matches(t.path)) out.push_back({lastSegment(t.path), t.path, "tag", t.dataType, ""});
    // Sorting before the cut makes the kept part the first entries in listing order; folders and
    // instances therefore push tags out when the limit is tight.
    sortBrowseEntries(out);
    if (out.size() > limit) {
        truncated = true;
        out.resize(limit);
    }
    return out;
}

std::vector<BrowseEntry> dropEmptyContainers(std::vector<BrowseEntry> entries, const std::vector<FlatTag>& flatTags,
                                             const VisibleTag& visible, const std::string& prefix) {
    const bool anyContainer = std::any_of(entries.begin(), entries.end(), [](const BrowseEntry& e) {
        return e.kind == "folder" || e.kind == "udtInstance";
    });
    if (!anyContainer) return entries;
    std::unordered_set<std::string> containers;
    for (const auto& t : flatTags) {
        if (!prefix.empty() && t.path.compare(0, prefix.size(), prefix) != 0) continue;
        if (!visible(t.path)) continue;
        // Each visible tag marks all its ancestors: [P]A/B/T adds [P]A and [P]A/B. A container
        // missing from the set has no visible tag at any depth, among those under prefix.
        for (auto slash = t.path.find('/'); slash != std::string::npos; slash = t.path.find('/', slash + 1))
            containers.insert(t.path.substr(0, slash));
    }
    std::erase_if(entries, [&](const BrowseEntry& e) {
        return (e.kind == "folder" || e.kind == "udtInstance") && !containers.count(e.path);
    });
    return entries;
}

std::vector<BrowseEntry> dropHiddenTags(std::vector<BrowseEntry> entries, const std::vector<FlatTag>& flatTags,
                                        const std::string& prefix, const VisibleTag& visible) {
    std::erase_if(entries, [&](const BrowseEntry& e) { return e.kind == "tag" && !visible(e.path); });
    return dropEmptyContainers(std::move(entries), flatTags, visible, prefix);
}

nlohmann::json browseEntriesToJson(const std::vector<BrowseEntry>& entries, const core::TagGroupManager* groups) {
    nlohmann::json out = nlohmann::json::array();
    std::vector<std::string> tagPaths;
    for (const auto& e : entries)
        if (e.kind == "tag") tagPaths.push_back(e.path);
    std::vector<std::string> groupNames;
    // Group names are fetched in one call and matched by position, so tagIndex advances on tags
    // only: in a folder followed by two tags, the first tag takes name 0. Without a group manager
    // the list stays empty and the size check below leaves tagGroup out.
    if (groups && !tagPaths.empty()) groupNames = groups->groupNamesFor(tagPaths);
    std::size_t tagIndex = 0;
    for (const auto& e : entries) {
        nlohmann::json o{{"name", e.name}, {"path", e.path}, {"kind", e.kind}};
        if (e.kind == "tag") {
            o["dataType"] = e.dataType;
            if (tagIndex < groupNames.size()) o["tagGroup"] = groupNames[tagIndex];
            ++tagIndex;
        } else if (e.kind == "udtInstance") {
            o["udtType"] = e.udtType;
        }
        out.push_back(std::move(o));
    }
    return out;
}

}  // namespace arvane::services::tag_query_detail
