/*
 * Walks a JSON gateway document and turns the per-tag settings it finds into live settings of the
 * tag manager, the group manager and the quality monitor. One call takes a process-wide lock,
 * applies the tag groups, then visits the providers at the top level and those inside projects.
 * History routing and heartbeat intervals go to the tag manager during the walk, while write
 * limits, safe states and quality policies gather in a shared context and are installed as
 * complete tables at the end. A bad setting is normally logged and costs only itself, so the walk
 * goes on.
 */
#include "core/groups/TagPolicyApply.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <optional>

#include "core/config/ConfigLoader.h"
#include "core/config/HistoryPolicy.h"
#include "core/groups/HistoryHeartbeat.h"
#include "core/groups/TagGroupManager.h"
#include "core/groups/TagQualityMonitor.h"
#include "core/tags/TagManager.h"
#include "core/tags/TagPath.h"

namespace arvane::core {

using nlohmann::json;

namespace {

// The function-local static gives one mutex for the whole process, so two applications wait for
// each other even when they target different tag managers.
std::mutex& applicationMutex() {
    static std::mutex mutex;
    return mutex;
}

TimePoint systemNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Uses a whole-table setter of the tag manager when it has one, so the limits
// change in one step; otherwise clears and sets while applications are serialised.
template <class Manager>
void installWriteRateLimits(Manager& tags, std::unordered_map<std::string, double> limits) {
    // The requires expression is only checked at compile time, so the std::move inside it does not
    // empty the map. The test has to sit in a template, because the branch not chosen may name a
    // setter the manager lacks.
    if constexpr (requires { tags.replaceWriteRateLimits(std::move(limits)); }) {
        tags.replaceWriteRateLimits(std::move(limits));
    } else {
        // Clearing first drops the limits of tags that the new document no longer lists; setting
        // alone would leave them in force.
        tags.clearWriteRateOverrides();
        for (const auto& [path, limit] : limits) tags.setWriteRateLimit(path, limit);
    }
}

template <class Manager>
void installSafeStates(Manager& tags, std::unordered_map<std::string, TagSample> states) {
    if constexpr (requires { tags.replaceSafeStates(std::move(states)); }) {
        tags.replaceSafeStates(std::move(states));
    } else {
        tags.clearSafeStates();
        for (const auto& [path, state] : states) tags.setSafeState(path, state);
    }
}

// Picks the narrowest integer type that holds the number, so 5 becomes a 32-bit value and
// -3000000000 a 64-bit one. Null, arrays and objects give nullopt, and the caller then records no
// safe state for the tag.
std::optional<TagValue> safeStateValue(const json& value) {
    switch (value.type()) {
        case json::value_t::boolean:
            return TagValue{value.get<bool>()};
        case json::value_t::number_integer: {
            const auto n = value.get<std::int64_t>();
            if (n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max()) {
                return TagValue{static_cast<std::int32_t>(n)};
            }
            return TagValue{n};  // kept whole rather than narrowed
        }
        // The JSON parser stores non-negative integers as unsigned, so a plain 5 arrives here and
        // -5 in the case above. The limits are cast to unsigned to keep the comparisons free of
        // mixed signs.
        case json::value_t::number_unsigned: {
            const auto n = value.get<std::uint64_t>();
            if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
                return TagValue{static_cast<std::int32_t>(n)};
            }
            if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return TagValue{static_cast<std::int64_t>(n)};
            }
            // Above the signed 64-bit maximum only a double has the range, for example for
            // 10000000000000000000; digits beyond double precision are rounded.
            return TagValue{static_cast<double>(n)};
        }
        case json::value_t::number_float:
            return TagValue{value.get<double>()};
        case json::value_t::string:
            return TagValue{value.get<std::string>()};
        default:
            return std::nullopt;
    }
}

// A missing member and one of another type both come back as an empty string, so callers that must
// tell them apart check the type first.
std::string stringMember(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

void applyHistoryRouting(const json& entry, const std::string& fullPath, const std::string& defaultHistoryConnection,
                         TagPolicyContext& context) {
    const auto connection = entry.find("historyConnection");
    // With neither key present the tag manager is not called, so the routing the tag already has
    // stays as it is.
    if (!entry.contains("historyEnabled") && connection == entry.end()) return;
    if (hasNonBooleanHistoryEnabled(entry)) {
        spdlog::warn("[TagPolicyApply] '{}' has a non-boolean historyEnabled \xE2\x80\x94 left unhistorized", fullPath);
        context.tagManager.setHistoryConnection(fullPath, "");
        return;
    }
    // stringMember would turn a number or an object into an empty string, which would look like an
    // unset connection, so wrong types are refused here. Null passes and does count as unset.
    if (connection != entry.end() && !connection->is_null() && !connection->is_string()) {
        spdlog::warn("[TagPolicyApply] '{}' has an unresolvable history configuration ({}) \xE2\x80\x94 left "
                     "unhistorized",
                     fullPath, "historyConnection must be a string");
        context.tagManager.setHistoryConnection(fullPath, "");
        return;
    }
    const HistoryPolicyResult result = validateHistoryPolicy(
        isHistoryEnabled(entry), stringMember(entry, "historyConnection"), defaultHistoryConnection,
        context.historyConnections);
    if (!result.ok) {
        spdlog::warn(
            "[TagPolicyApply] '{}' has an unresolvable history configuration ({}) \xE2\x80\x94 left unhistorized",
            fullPath, result.error);
        // Each refusal stores an empty connection instead of just returning; otherwise the tag
        // would keep the routing of an earlier application.
        context.tagManager.setHistoryConnection(fullPath, "");
        return;
    }
    context.tagManager.setHistoryConnection(fullPath, result.connection);
    // An empty connection in a successful result is a valid outcome and means that history is off
    // for the tag.
    if (result.connection.empty()) {
        spdlog::info("[TagPolicyApply] history for '{}' -> off (live)", fullPath);
    } else {
        spdlog::info("[TagPolicyApply] history for '{}' -> '{}' (live)", fullPath, result.connection);
    }
}

}  // namespace

// Expects a JSON object as entry. It writes history settings straight to the tag manager but only
// collects write limits and safe states in the context, so those two take effect when
// applyTagPolicies installs the tables.
void applyTagEntryPolicies(const json& entry, const std::string& providerName,
                           const std::string& defaultHistoryConnection, const std::string& path,
                           TagPolicyContext& context) {
    if (path.empty()) return;
    const std::string fullPath = composeTagPath(providerName, path);

    if (const auto limit = entry.find("maxWritesPerSec"); limit != entry.end()) {
        if (limit->is_number()) {
            // The normalised path is the key, so spellings that normalise alike share one slot and
            // the later entry overwrites the earlier one.
            context.writeRateLimits[normaliseTagPath(fullPath)] = limit->get<double>();
        } else {
            // Nothing is added to the table for this entry. As the table replaces the old one, a
            // limit from an earlier document does not survive through it.
            spdlog::warn("[TagPolicyApply] '{}' has a maxWritesPerSec that is not a number \xE2\x80\x94 no limit set",
                         fullPath);
        }
    }
    if (const auto state = entry.find("safeState"); state != entry.end()) {
        if (auto value = safeStateValue(*state)) {
            // The sample carries the time of this application as its timestamp, not a time from
            // the document.
            context.safeStates[normaliseTagPath(fullPath)] = TagSample{std::move(*value), TagQuality::Good,
                                                                       systemNowNs()};
        }
    }
    applyHistoryRouting(entry, fullPath, defaultHistoryConnection, context);
    if (const auto interval = entry.find("historyMaxIntervalSec"); interval != entry.end()) {
        if (auto refusal = validateHistoryMaxInterval(*interval); !refusal.empty()) {
            spdlog::warn("[TagPolicyApply] '{}' has an invalid historyMaxIntervalSec ({}) -- heartbeat left off",
                         fullPath, refusal);
        }
    }
    // Runs even when the key is absent or was refused above, so the interval from an earlier
    // application is overwritten in those cases too.
    context.tagManager.setHistoryMaxInterval(fullPath, historyMaxIntervalSecOf(entry));
}

void applyProviderTagPolicies(const json& providers, TagPolicyContext& context) {
    if (!providers.is_array()) return;
    for (const auto& provider : providers) {
        if (!provider.is_object()) continue;
        const auto name = provider.find("name");
        if (name != provider.end() && !name->is_string()) {
            spdlog::warn("[TagPolicyApply] A provider whose name is not a string was skipped.");
            continue;
        }
        // A provider without a name is treated as DEFAULT, while one with a name of the wrong type
        // was skipped above.
        const std::string providerName = upperAscii(name == provider.end() ? "DEFAULT" : name->get<std::string>());
        const std::string defaultHistory = stringMember(provider, "defaultHistoryConnection");
        const auto tags = provider.find("tags");
        if (tags == provider.end() || !tags->is_array()) continue;
        for (const auto& entry : *tags) {
            if (!entry.is_object()) continue;
            const auto pathMember = entry.find("path");
            if (pathMember != entry.end() && !pathMember->is_string()) {
                spdlog::warn("[TagPolicyApply] A tag of provider '{}' whose path is not a string was skipped.",
                             providerName);
                continue;
            }
            const std::string path = pathMember == entry.end() ? std::string() : pathMember->get<std::string>();
            // Runs before the quality block is read, so an invalid quality block does not cost the
            // tag its other policies.
            applyTagEntryPolicies(entry, providerName, defaultHistory, path, context);
            if (path.empty()) continue;
            const auto quality = entry.find("quality");
            if (quality == entry.end()) continue;
            const std::string fullPath = composeTagPath(providerName, path);
            auto parsed = parseQualityPolicy(*quality);
            if (!parsed.policy) {
                spdlog::error(
                    "[TagPolicyApply] '{}' has an invalid quality block ({}) \xE2\x80\x94 no plausibility checks "
                    "applied to it",
                    fullPath, parsed.error);
                // An earlier entry for the same path may have stored a policy in this walk.
                // Erasing it lets the last quality block decide, even when that block is invalid
                // or has no checks; an entry without a quality block leaves the stored policy
                // alone.
                context.qualityPolicies.erase(fullPath);
                continue;
            }
            if (parsed.policy->hasChecks()) {
                context.qualityPolicies.insert_or_assign(fullPath, std::move(*parsed.policy));
            } else {
                context.qualityPolicies.erase(fullPath);
            }
        }
    }
}

void applyTagPolicies(const json& document, TagManager& tagManager, TagGroupManager* groups,
                      TagQualityMonitor* monitor) {
    std::lock_guard serialised(applicationMutex());
    // The three tables start empty for each application, so what gets installed later reflects
    // this document alone. The history connections are read once up front, because the routing of
    // each tag is validated against them.
    TagPolicyContext context{tagManager, configuredHistoryConnections(document), {}, {}, {}};
    if (groups != nullptr) {
        std::optional<std::map<std::string, TagGroup>> loaded;
        // An exception and an empty result end the same way: loaded stays empty, the previous
        // groups are kept, and the tag policies below are still applied.
        try {
            loaded = ConfigLoader::loadTagGroups(document);
        } catch (const std::exception& e) {
            // A member of the wrong JSON type refuses the whole set, like any other invalid group.
            spdlog::error("[ConfigLoader] Invalid tagGroups[]: {}", e.what());
        }
        if (loaded) {
            groups->applyGroups(*loaded, collectTagGroupAssignments(document));
        } else {
            spdlog::error(
                "[TagPolicyApply] Invalid tagGroups[] \xE2\x80\x94 keeping the previously applied groups. See the "
                "preceding [ConfigLoader] error for the specific group/reason.");
        }
    }
    if (document.is_object()) {
        if (const auto it = document.find("providers"); it != document.end()) applyProviderTagPolicies(*it, context);
        // Providers inside projects use the same context as the top-level ones and come after
        // them, so on an equal path the project's entry wins.
        if (const auto projects = document.find("projects"); projects != document.end() && projects->is_array()) {
            for (const auto& project : *projects) {
                if (!project.is_object()) continue;
                if (const auto it = project.find("providers"); it != project.end()) {
                    applyProviderTagPolicies(*it, context);
                }
            }
        }
    }
    // The tables are installed even when they are empty, which is how deleting the last limit or
    // safe state from the document takes effect.
    installWriteRateLimits(tagManager, std::move(context.writeRateLimits));
    installSafeStates(tagManager, std::move(context.safeStates));
    // Without a monitor the collected quality policies are dropped together with the context.
    if (monitor != nullptr) {
        monitor->replacePolicies(std::move(context.qualityPolicies));
        spdlog::info("[TagPolicyApply] {} tag(s) carry plausibility limits", monitor->policyCount());
    }
}

}  // namespace arvane::core
