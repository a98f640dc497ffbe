/*
 * Reads tag group definitions out of a JSON configuration, and works out or edits which group each
 * tag uses. loadTagGroups passes the entries of "tagGroups" through parseTagGroup and refuses the
 * whole document at the first bad one. The assignment functions instead walk the provider tags and
 * the UDT instances of the same document. Instance paths go through one canonical form first, so
 * collecting, setting and visiting agree on a member's full path.
 */
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/config/ConfigLoader.h"
#include "core/tags/TagPath.h"

namespace arvane::core {

using nlohmann::json;

namespace {

// Numbers are truncated toward zero; any other JSON type (null included)
// raises the library's type error, which the caller sees unchanged.
template <class Int>
Int readWholeNumber(const json& value) {
    // The library would read a boolean as 0 or 1; a rate must be a number.
    if (value.is_boolean()) {
        throw json::type_error::create(302, "type must be number, but is " + std::string(value.type_name()), &value);
    }
    // Integers do not go through double, which holds whole numbers exactly only up to 2^53.
    if (value.is_number_integer()) return static_cast<Int>(value.get<std::int64_t>());
    return static_cast<Int>(value.get<double>());
}

}  // namespace

// An unknown mode or a value out of range is logged and gives nullopt, but a value of the wrong
// JSON type, such as a number for "name", throws out of here. An absent key leaves the member at
// TagGroup's own default.
std::optional<TagGroup> parseTagGroup(const json& entry) {
    if (!entry.is_object()) {
        spdlog::error("[TagGroup] Group entry is not a JSON object.");
        return std::nullopt;
    }
    TagGroup g;
    if (const auto it = entry.find("name"); it != entry.end()) g.name = it->get<std::string>();
    // Checked before the other keys because the later messages quote the name.
    if (g.name.empty()) {
        spdlog::error("[TagGroup] Group has an empty or missing 'name'.");
        return std::nullopt;
    }
    std::string mode = "direct";
    if (const auto it = entry.find("mode"); it != entry.end()) mode = it->get<std::string>();
    if (mode == "direct") {
        g.mode = TagGroupMode::Direct;
    } else if (mode == "leased") {
        g.mode = TagGroupMode::Leased;
    } else if (mode == "driven") {
        g.mode = TagGroupMode::Driven;
    } else {
        spdlog::error("[TagGroup] Group '{}' has unknown mode '{}' (expected direct|leased|driven).", g.name, mode);
        return std::nullopt;
    }
    if (const auto it = entry.find("enabled"); it != entry.end()) g.enabled = it->get<bool>();
    if (const auto it = entry.find("rateMs"); it != entry.end()) g.rateMs = readWholeNumber<std::int64_t>(*it);
    if (const auto it = entry.find("slowRateMs"); it != entry.end()) {
        g.slowRateMs = readWholeNumber<std::int64_t>(*it);
    }
    if (const auto it = entry.find("drivingExpression"); it != entry.end()) {
        g.drivingExpression = it->get<std::string>();
    }
    if (const auto it = entry.find("staleMultiplier"); it != entry.end()) {
        // Unlike the rates, a boolean is accepted here: true becomes 1 and false becomes 0. It has
        // to be tested first, since readWholeNumber throws on one.
        g.staleMultiplier = it->is_boolean() ? (it->get<bool>() ? 1 : 0) : readWholeNumber<std::int32_t>(*it);
    }
    if (const auto it = entry.find("optimisticWrites"); it != entry.end()) g.optimisticWrites = it->get<bool>();
    if (const auto it = entry.find("readAfterWrite"); it != entry.end()) g.readAfterWrite = it->get<bool>();
    // The range checks see the truncated value: a rate of 0.9 has become 0 and is refused, while
    // 1.9 has become 1 and passes.
    if (g.rateMs < 1) {
        spdlog::error("[TagGroup] Group '{}' has rateMs {} \xE2\x80\x94 must be > 0.", g.name, g.rateMs);
        return std::nullopt;
    }
    if (g.slowRateMs < 0) {
        spdlog::error("[TagGroup] Group '{}' has slowRateMs {} \xE2\x80\x94 must be >= 0.", g.name, g.slowRateMs);
        return std::nullopt;
    }
    if (g.staleMultiplier < 0) {
        spdlog::error("[TagGroup] Group '{}' has staleMultiplier {} \xE2\x80\x94 must be >= 0.", g.name,
                      g.staleMultiplier);
        return std::nullopt;
    }
    return g;
}

// The entries use the same keys that parseTagGroup reads. No "default" group is listed, because
// loadTagGroups adds one when it is absent.
json starterTagGroups() {
    return json::array({json{{"name", "default-fast"}, {"mode", "direct"}, {"rateMs", 250}},
                        json{{"name", "default-slow"}, {"mode", "direct"}, {"rateMs", 5000}},
                        json{{"name", "default-historical"}, {"mode", "direct"}, {"rateMs", 10000}}});
}

// A document without a "tagGroups" array is valid and yields just the built-in group; nullopt
// means that an entry was refused.
std::optional<std::map<std::string, TagGroup>> ConfigLoader::loadTagGroups(const json& doc) {
    std::map<std::string, TagGroup> groups;
    if (doc.is_object()) {
        const auto it = doc.find("tagGroups");
        if (it != doc.end() && it->is_array()) {
            for (const auto& entry : *it) {
                auto group = parseTagGroup(entry);
                if (!group) {
                    spdlog::error("[ConfigLoader] Invalid tag group \xE2\x80\x94 refusing to load config.");
                    return std::nullopt;
                }
                // Without this check emplace would silently keep the first of two groups with the
                // same name. Names are compared exactly, so "Fast" and "fast" are two groups.
                if (groups.count(group->name) != 0) {
                    spdlog::error("[ConfigLoader] Duplicate tag group name '{}'.", group->name);
                    return std::nullopt;
                }
                // The key is a separate copy, because the group is moved into the map with its own
                // name still inside.
                std::string name = group->name;
                groups.emplace(std::move(name), std::move(*group));
            }
        }
    }
    // Done after the loop, so that a "default" group defined in the document takes precedence over
    // the built-in one.
    if (groups.count("default") == 0) {
        TagGroup builtIn;
        builtIn.name = "default";
        groups.emplace("default", builtIn);
        spdlog::debug("[ConfigLoader] Synthesized the built-in 'default' tag group.");
    }
    return groups;
}

namespace {

// "[Provider]inner" with the provider upper-cased; DEFAULT when the path names none.
std::string canonicalFullPath(const std::string& path) {
    if (const auto parsed = parseTagPath(path); parsed && !parsed->provider.empty())
        return composeTagPath(upperAscii(parsed->provider), parsed->path);
    return composeTagPath("DEFAULT", path);
}

// Each instance entry with its path in canonical form; `Doc` is json or const json.
template <class Doc, class Visit>
void forEachInstance(Doc& document, Visit visit) {
    if (!document.is_object()) return;
    const auto list = document.find("udtInstances");
    if (list == document.end() || !list->is_array()) return;
    for (auto& instance : *list) {
        if (!instance.is_object()) continue;
        // With a null JSON default, value() hands back whatever type is stored instead of
        // throwing, so an entry with a missing or non-string path is skipped by the next line.
        const json path = instance.value("path", json());
        if (!path.is_string() || path.get_ref<const std::string&>().empty()) continue;
        visit(canonicalFullPath(path.get<std::string>()), instance);
    }
}

}  // namespace

std::map<std::string, std::string> collectTagGroupAssignments(const json& doc) {
    std::map<std::string, std::string> assignments;
    if (!doc.is_object()) return assignments;
    // Shared by the top-level providers and those of each project. Both write into the same map,
    // so a later tag at the same path replaces the earlier one.
    const auto visit = [&](const json& providers) {
        if (!providers.is_array()) return;
        for (const auto& entry : providers) {
            if (!entry.is_object()) continue;
            const ConfiguredProvider p = readConfiguredProvider(entry);
            const auto tags = entry.find("tags");
            if (tags == entry.end() || !tags->is_array()) continue;
            for (const auto& tag : *tags) {
                if (!tag.is_object()) continue;
                const std::string path = tag.value("path", std::string());
                if (path.empty()) continue;
                // A tag without "tagGroup" is recorded as "default" and not left out. That entry
                // then also blocks an instance's member group for the same path below.
                assignments[composeTagPath(p.normalizedName, path)] = tag.value("tagGroup", std::string("default"));
            }
        }
    };
    if (const auto it = doc.find("providers"); it != doc.end()) visit(*it);
    if (const auto projects = doc.find("projects"); projects != doc.end() && projects->is_array()) {
        for (const auto& project : *projects) {
            if (!project.is_object()) continue;
            if (const auto it = project.find("providers"); it != project.end()) visit(*it);
        }
    }
    // A tag entry at a member's path is the tag the tree holds: it keeps its own group.
    forEachInstance(doc, [&](const std::string& instancePath, const json& instance) {
        const auto groups = instance.find(kUdtMemberTagGroupsKey);
        if (groups == instance.end() || !groups->is_object()) return;
        // emplace does not overwrite, so tag entries collected above win, and between two
        // instances naming the same member the first one wins.
        for (auto it = groups->begin(); it != groups->end(); ++it)
            if (it->is_string() && !it.key().empty()) assignments.emplace(instancePath + "/" + it.key(), it->get<std::string>());
    });
    return assignments;
}

// Returns false, with the document unchanged, when no instance path lies above fullPath. The group
// name itself is not checked against the defined groups.
bool setUdtMemberTagGroup(json& document, const std::string& fullPath, const std::string& group) {
    const std::string target = canonicalFullPath(fullPath);
    json* owner = nullptr;
    std::string member;
    // The innermost instance wins should one instance's path lie inside another's.
    forEachInstance(document, [&](const std::string& instancePath, json& instance) {
        // The slash test keeps "[P]Motor1" from claiming "[P]Motor10/Speed", and the size test
        // demands at least one character after the slash.
        if (target.size() <= instancePath.size() + 1 || target.compare(0, instancePath.size(), instancePath) != 0 ||
            target[instancePath.size()] != '/')
            return;
        // A shorter remainder means a deeper instance. For "[P]A/B/C", instance "[P]A" leaves
        // "B/C" and "[P]A/B" leaves "C", so the second one becomes the owner.
        if (owner != nullptr && target.size() - instancePath.size() - 1 >= member.size()) return;
        owner = &instance;
        member = target.substr(instancePath.size() + 1);
    });
    if (owner == nullptr) return false;
    // operator[] inserts null when the key is absent; the next line turns that, or any other
    // non-object value, into an empty object.
    json& groups = (*owner)[kUdtMemberTagGroupsKey];
    if (!groups.is_object()) groups = json::object();
    // The default group is stored as the absence of an entry.
    if (group == "default")
        groups.erase(member);
    else
        groups[member] = group;
    // Also removes the object that was just created when a member without an entry is set to
    // "default".
    if (groups.empty()) owner->erase(kUdtMemberTagGroupsKey);
    return true;
}

// The visitor may change the group in place, and setting it to null removes the member's entry.
void forEachUdtMemberTagGroup(json& document,
                              const std::function<void(const std::string& fullPath, json& group)>& visit) {
    forEachInstance(document, [&](const std::string& instancePath, json& instance) {
        const auto groups = instance.find(kUdtMemberTagGroupsKey);
        if (groups == instance.end() || !groups->is_object()) return;
        // Removal waits until the loop is over, because erasing a key while iterating would
        // invalidate the iterator in use.
        std::vector<std::string> dropped;
        for (auto it = groups->begin(); it != groups->end(); ++it) {
            visit(instancePath + "/" + it.key(), it.value());
            if (it->is_null()) dropped.push_back(it.key());
        }
        for (const auto& member : dropped) groups->erase(member);
        if (groups->empty()) instance.erase(kUdtMemberTagGroupsKey);
    });
}

}  // namespace arvane::core
