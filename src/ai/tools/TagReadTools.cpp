/*
 * Answers the tag lookups: browsing one folder, searching by text, and reading current values with
 * their units and alarm limits. Each handler gives up early without a tag service, then asks that
 * service in the name of the caller taken from the context. When searchTags finds no exact hit, or
 * readTags meets paths it cannot answer, matchTagPaths ranks the caller's tag index and the
 * visible UDT instances by words to offer likely paths.
 */
#include <algorithm>

#include "ai/tools/ReadTools.h"
#include "alarms/AlarmManager.h"
#include "core/base/Ascii.h"
#include "core/base/ValueJson.h"
#include "core/groups/UdtManager.h"
#include "core/tags/TagPath.h"
#include "services/TagService.h"

namespace arvane::ai::tools {

using nlohmann::json;
using services::Outcome;

namespace {

// A folder gets neither type field, so a reader of the answer must look at kind before it expects
// dataType or udtType.
json nodeJson(const services::tag_query_detail::BrowseEntry& e) {
    json node{{"name", e.name}, {"path", e.path}, {"kind", e.kind}};
    if (e.kind == "tag") node["dataType"] = e.dataType;
    if (e.kind == "udtInstance") node["udtType"] = e.udtType;
    return node;
}

// Call this only for a listing that is not Ok: whatever is neither Invalid nor Unavailable falls
// through to FORBIDDEN.
ToolResult refusal(const services::TagService::Listing& l) {
    if (l.outcome == Outcome::Invalid) return badArgument(l.reason);
    if (l.outcome == Outcome::Unavailable) return unavailableResult("The tag engine");
    return toolErrorResult("FORBIDDEN", "You may not browse the tags of this gateway.");
}

// "[default]Plant/Pump" gives "Pump", while a path without a slash, such as "[default]Pump", comes
// back whole with its provider.
std::string leafName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether a (normalised) path names a provider or a folder this caller's
// tree holds, so an unknown folder is told apart from an empty one.
bool folderExists(const services::TagTreeIndex::Shape& shape, const std::string& path) {
    // The path must not be empty here, which listTags checks first. A closing bracket at the end
    // means a bare provider: "[default]" has 9 characters, so substr(1, 7) yields "default".
    if (path.back() == ']') {
        const std::string provider = path.substr(1, path.size() - 2);
        return std::any_of(shape.providers.begin(), shape.providers.end(),
                           [&](const std::string& p) { return core::equalsIgnoreCase(p, provider); });
    }
    const auto& items = shape.items;
    const auto byPath = [](const services::TagTreeIndex::Item& item, const std::string& key) { return item.path < key; };
    // The binary search relies on the items being sorted by path. The loop goes on past a tag of
    // this path in case a folder entry shares it.
    for (auto it = std::lower_bound(items.begin(), items.end(), path, byPath); it != items.end() && it->path == path; ++it)
        if (!it->tag) return true;
    // A folder with no entry of its own still exists if something lies below it. The added slash
    // keeps "Plant2/Pump" from counting as content of "Plant". Paths with a common prefix sort
    // together, so looking at the first item not below "Plant/" is enough.
    const std::string inside = path + "/";
    const auto child = std::lower_bound(items.begin(), items.end(), inside, byPath);
    return child != items.end() && child->path.compare(0, inside.size(), inside) == 0;
}

}  // namespace

std::vector<TagTreeEntry> matchTagPaths(const ReadToolServices& s, const services::Caller& caller,
                                        std::string_view query, std::size_t cap) {
    if (!s.tags) return {};
    const auto tree = s.tags->treeIndexed(caller);
    if (tree.outcome != Outcome::Ok || !tree.shape) return {};
    // This refers into tree.shape, so tree has to stay in scope until the answer is built.
    const auto& items = tree.shape->items;
    std::vector<TagTreeEntry> instances;
    // The instance list is fetched without a caller, so each instance must pass visible() here
    // before its path can appear in an answer.
    if (s.udts)
        for (const auto& instance : s.udts->instances())
            if (s.tags->visible(caller, instance.path)) instances.push_back({instance.path, "udtInstance", {}, instance.udtType});
    const std::size_t n = items.size();
    // Index items and instances are ranked as one list without copying the index: with 100 items,
    // position 102 is instances[2]. Instances never count as folders, so they are not placed
    // behind tags for that reason.
    const auto picked = matchIndicesByWords(
        query, n + instances.size(),
        [&](std::size_t i) -> const std::string& { return i < n ? items[i].path : instances[i - n].path; },
        [&](std::size_t i) { return i < n && !items[i].tag; }, cap);
    std::vector<TagTreeEntry> out;
    for (const auto i : picked) {
        if (i >= n) {
            out.push_back(instances[i - n]);
            continue;
        }
        // The data type stays empty for folders and for tags that have no current sample.
        TagTreeEntry entry{items[i].path, items[i].tag ? "tag" : "folder", {}, {}};
        // Values are not indexed: the type is read for the few answered.
        if (items[i].tag)
            if (const auto sample = s.tags->current(items[i].path)) entry.dataType = valueTypeName(sample->value);
        out.push_back(std::move(entry));
    }
    return out;
}

ToolResult listTags(const ReadToolServices& s, const json& args, ToolContext& context) {
    if (!s.tags) return unavailableResult("The tag engine");
    // Providers are named without regard to case, as the tag bus names them.
    const std::string path = core::normaliseTagPath(args.value("path", std::string()));
    const auto caller = callerFor(context.principal);
    const auto listing = s.tags->browseIndexed(caller, path);
    if (listing.outcome != Outcome::Ok) return refusal(listing);
    // An empty listing may mean an empty folder or one that does not exist, and only then is the
    // tree consulted to tell which. An empty path asks for the providers, so it is never reported
    // as missing.
    if (listing.entries.empty() && !path.empty()) {
        const auto tree = s.tags->treeIndexed(caller);
        if (tree.outcome == Outcome::Ok && tree.shape && !folderExists(*tree.shape, path))
            return toolErrorResult("NOT_FOUND", "There is no tag folder '" + path +
                                                    "'. Omit 'path' to list the providers, or find it with search_tags.");
    }
    json nodes = json::array();
    for (const auto& entry : listing.entries) nodes.push_back(nodeJson(entry));
    return pagedResult(nodes, args, 200, 1000, context, "children");
}

ToolResult searchTags(const ReadToolServices& s, const json& args, ToolContext& context) {
    if (!s.tags) return unavailableResult("The tag engine");
    const std::string query = args.value("query", std::string());
    const auto caller = callerFor(context.principal);
    const auto listing = s.tags->searchIndexed(caller, query);
    if (listing.outcome != Outcome::Ok) return refusal(listing);
    json nodes = json::array();
    for (const auto& entry : listing.entries) nodes.push_back(nodeJson(entry));
    json extra{{"truncated", listing.truncated}};
    // The word match runs only when the exact search returned nothing, so looser hits are never
    // mixed with exact ones. It adds at most 25 paths, and "truncated" still speaks of the exact
    // search.
    if (nodes.empty()) {
        const auto matches = matchTagPaths(s, caller, query, 25);
        for (const auto& m : matches) {
            json node{{"name", leafName(m.path)}, {"path", m.path}, {"kind", m.kind}};
            if (m.kind == "tag") node["dataType"] = m.dataType;
            if (m.kind == "udtInstance") node["udtType"] = m.udtType;
            nodes.push_back(std::move(node));
        }
        extra["fuzzy"] = true;
        extra["note"] = matches.empty()
                            ? "Nothing matched, even by words. Try one distinctive word, or browse with list_tags."
                            : "No path contains that text exactly; these paths contain all of its words. Use the full path.";
    }
    return pagedResult(nodes, args, 100, 500, context, "matches", extra);
}

// Each requested path yields one entry, either in values or in unknownPaths, in the order asked. A
// path given twice is answered twice.
ToolResult readTags(const ReadToolServices& s, const json& args, ToolContext& context) {
    if (!s.tags) return unavailableResult("The tag engine");
    const auto caller = callerFor(context.principal);
    json values = json::array();
    json unknown = json::array();
    for (const auto& item : args.at("paths")) {
        const std::string path = item.get<std::string>();
        // The try sits inside the loop so that a path that throws costs only its own answer. The
        // entry is appended to values as the last step, so a failure halfway cannot list a path on
        // both sides.
        try {
            const auto r = s.tags->read(caller, services::TagAddress(path));
            if (r.outcome != Outcome::Ok) {
                // A tag this caller may not read is answered as REST answers it: absent.
                unknown.push_back(path);
                continue;
            }
            // A path that addresses a member is answered with that value alone: no quality,
            // timestamp, units or limits. The "member" flag tells the two shapes apart.
            if (!r.member.empty()) {
                if (!r.memberValue) {
                    unknown.push_back(path);
                    continue;
                }
                values.push_back({{"path", path},
                                  {"value", core::tagValueToJson(*r.memberValue)},
                                  {"dataType", valueTypeName(*r.memberValue)},
                                  {"member", true}});
                continue;
            }
            if (!r.sample) {
                unknown.push_back(path);
                continue;
            }
            json entry{{"path", path},
                       {"value", core::tagValueToJson(r.sample->value)},
                       {"dataType", valueTypeName(r.sample->value)},
                       {"quality", tools::qualityName(r.sample->quality)},
                       {"timestamp", isoTimeTextNs(r.sample->timestamp)}};
            static const std::pair<const char*, const char*> kEng[] = {
                {"EngUnit", "engUnit"}, {"EngLow", "engLow"}, {"EngHigh", "engHigh"}};
            // A property the tag lacks leaves its key out of the entry, so a missing engLow is not
            // confused with a low limit of zero.
            for (const auto& [property, key] : kEng) {
                const auto it = std::find_if(r.members.begin(), r.members.end(),
                                             [&](const auto& p) { return p.first == property; });
                if (it != r.members.end()) entry[key] = core::tagValueToJson(it->second);
            }
            if (s.alarms) {
                // kLimitKeys and config->limits run in parallel, so the index ties a limit to its
                // name and the two must keep the same order. Disabled limits are skipped, and a
                // tag with none enabled gets no alarmLimits key.
                if (const auto config = s.alarms->getAlarmConfig(core::normaliseTagPath(r.path))) {
                    json limits = json::array();
                    for (std::size_t i = 0; i < alarms::kLimitKeys.size(); ++i)
                        if (config->limits[i].enabled) limits.push_back(alarmLimitJson(config->limits[i], alarms::kLimitKeys[i]));
                    if (!limits.empty()) entry["alarmLimits"] = std::move(limits);
                }
            }
            values.push_back(std::move(entry));
        } catch (const std::exception&) {
            unknown.push_back(path);
        }
    }
    // The unknown list is copied rather than moved, because the suggestions below still read it.
    json result{{"values", std::move(values)}, {"unknownPaths", unknown}};
    if (!unknown.empty()) {
        json didYouMean = json::object();
        for (const auto& path : unknown) {
            json suggestions = json::array();
            // The cap of five applies before folders are dropped: if two of the five hits are
            // folders, three suggestions remain. Folders are left out because they have no value
            // to read.
            for (const auto& m : matchTagPaths(s, caller, path.get<std::string>(), 5))
                if (m.kind != "folder") suggestions.push_back(m.path);
            if (!suggestions.empty()) didYouMean[path.get<std::string>()] = std::move(suggestions);
        }
        if (!didYouMean.empty()) result["didYouMean"] = std::move(didYouMean);
    }
    ToolResult out;
    out.value = std::move(result);
    return out;
}

}  // namespace arvane::ai::tools
