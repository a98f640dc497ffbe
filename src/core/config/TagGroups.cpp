#include <spdlog/spdlog.h>

#include "core/config/ConfigLoader.h"
#include "core/tags/TagPath.h"

namespace arvane::core {

using nlohmann::json;

namespace {

// Reads one member when present with the expected type; a member of another
// type makes the group unusable.
template <class T, class Check>
bool readMember(const json& entry, const char* key, Check isRightType, T& out) {
    const auto it = entry.find(key);
    if (it == entry.end()) return true;
    if (!isRightType(*it)) return false;
    out = it->get<T>();
    return true;
}

}  // namespace

std::optional<TagGroup> parseTagGroup(const json& entry) {
    if (!entry.is_object()) {
        spdlog::error("[TagGroup] Tag group entry is not a JSON object.");
        return std::nullopt;
    }
    TagGroup g;
    const auto isString = [](const json& v) { return v.is_string(); };
    const auto isBool = [](const json& v) { return v.is_boolean(); };
    const auto isNumber = [](const json& v) { return v.is_number(); };
    if (!readMember(entry, "name", isString, g.name) || g.name.empty()) {
        spdlog::error("[TagGroup] Tag group has no name.");
        return std::nullopt;
    }
    std::string mode = "direct";
    double rate = static_cast<double>(g.rateMs);
    double slow = static_cast<double>(g.slowRateMs);
    double stale = g.staleMultiplier;
    const bool typesOk = readMember(entry, "mode", isString, mode) && readMember(entry, "enabled", isBool, g.enabled) &&
                         readMember(entry, "rateMs", isNumber, rate) &&
                         readMember(entry, "slowRateMs", isNumber, slow) &&
                         readMember(entry, "drivingExpression", isString, g.drivingExpression) &&
                         readMember(entry, "staleMultiplier", isNumber, stale) &&
                         readMember(entry, "optimisticWrites", isBool, g.optimisticWrites) &&
                         readMember(entry, "readAfterWrite", isBool, g.readAfterWrite);
    if (!typesOk) {
        spdlog::error("[TagGroup] Tag group '{}' has a member of the wrong type.", g.name);
        return std::nullopt;
    }
    if (mode == "direct") {
        g.mode = TagGroupMode::Direct;
    } else if (mode == "leased") {
        g.mode = TagGroupMode::Leased;
    } else if (mode == "driven") {
        g.mode = TagGroupMode::Driven;
    } else {
        spdlog::error("[TagGroup] Tag group '{}' has an unknown mode '{}'.", g.name, mode);
        return std::nullopt;
    }
    if (!(rate > 0)) {
        spdlog::error("[TagGroup] Tag group '{}' needs a rateMs above 0.", g.name);
        return std::nullopt;
    }
    if (slow < 0 || stale < 0) {
        spdlog::error("[TagGroup] Tag group '{}' has a negative slowRateMs or staleMultiplier.", g.name);
        return std::nullopt;
    }
    g.rateMs = static_cast<std::int64_t>(rate);
    g.slowRateMs = static_cast<std::int64_t>(slow);
    g.staleMultiplier = static_cast<std::int32_t>(stale);
    return g;
}

json starterTagGroups() {
    return json::array({json{{"name", "default-fast"}, {"mode", "direct"}, {"rateMs", 250}},
                        json{{"name", "default-slow"}, {"mode", "direct"}, {"rateMs", 5000}},
                        json{{"name", "default-historical"}, {"mode", "direct"}, {"rateMs", 10000}}});
}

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
                if (groups.count(group->name) != 0) {
                    spdlog::error("[ConfigLoader] Duplicate tag group name '{}'.", group->name);
                    return std::nullopt;
                }
                std::string name = group->name;
                groups.emplace(std::move(name), std::move(*group));
            }
        }
    }
    if (groups.count("default") == 0) {
        TagGroup builtIn;
        builtIn.name = "default";
        groups.emplace("default", builtIn);
        spdlog::debug("[ConfigLoader] Synthesized the built-in 'default' tag group.");
    }
    return groups;
}

std::map<std::string, std::string> collectTagGroupAssignments(const json& doc) {
    std::map<std::string, std::string> assignments;
    if (!doc.is_object()) return assignments;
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
    return assignments;
}

}  // namespace arvane::core
