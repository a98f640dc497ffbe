// Tag definitions in bulk: one provider's entries out, a list of entries in.
// An import is planned and checked as a whole, saved, and only then put into
// the running tag database entry by entry.

#include <algorithm>
#include <map>
#include <unordered_set>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/ConfigReplies.h"
#include "api/RequestAuth.h"
#include "api/config/ConfigController.h"
#include "api/config/DocumentLookups.h"
#include "core/config/ConfigLoader.h"
#include "core/config/HistoryPolicy.h"
#include "core/groups/TagConfigDocument.h"
#include "core/groups/TagDefinitionCodec.h"
#include "core/tags/DeviceTagRegistry.h"
#include "core/tags/TagPath.h"
#include "security/auth/AuthManager.h"
#include "services/TagAccessPolicy.h"
#include "services/TagTreeEdits.h"
#include "settings/GatewaySettingsRules.h"

namespace arvane::api {

using nlohmann::json;

namespace {

// Copies a provider's tag entries out and brings a list of entries in. The import callback in edit
// validates the list, asks core for a plan under the collision policy, then writes the planned
// entries into the document and keeps a Planned record for every item. An invalid entry, a refused
// collision or a cycle refuses the import as a whole; a bad history setting skips just its entry.
// After the save the records are walked again to start the saved entries through registerTagLive,
// and policies and access rules are refreshed once at the end.
bool pathInFolder(const std::string& path, const std::string& folder) {
    // Folder "a" covers "a" and "a/b" but not "ab", because the slash is part of the prefix. An
    // empty folder covers everything.
    return folder.empty() || path == folder || path.rfind(folder + "/", 0) == 0;
}

// The configuration-only fields an overwrite would add, change or remove.
std::vector<std::string> configFieldsChanged(const json& stored, const json& incoming) {
    std::vector<std::string> fields;
    const auto differs = [&](const std::string& key) {
        const auto a = stored.find(key);
        const auto b = incoming.find(key);
        // Presence on one side only is a change. When both are absent the next line stops at its
        // first operand, so end() is not dereferenced.
        if ((a == stored.end()) != (b == incoming.end())) return true;
        return a != stored.end() && *a != *b;
    };
    // Both sides are walked because a key missing from the incoming entry is a removal that only
    // the stored side shows. A key present on both is met twice, hence the search in fields.
    // Stored {x: 1, y: 2} against incoming {x: 5} gives x and y, if both are configuration fields.
    for (const auto* side : {&stored, &incoming})
        for (const auto& [key, value] : side->items())
            if (key != "path" && core::fieldNeedsConfigCapability(key) && differs(key) &&
                std::find(fields.begin(), fields.end(), key) == fields.end())
                fields.push_back(key);
    return fields;
}

// Outcome of one plan item, carried from the edit callback to the live pass.
struct Planned {
    // Null marks an item that was not saved; the live pass does not register it.
    json entry;
    // The entry stored at this path before, null for a new tag.
    json previousCopy;
    std::string outcome;
    // Becomes one element of the reply's results; the live pass adds applied and, on failure,
    // reason.
    json result;
};

}  // namespace

// Entries are copied as stored, with paths relative to the provider, which is also the form the
// import takes in tags. An empty prefix exports the whole provider.
void ConfigController::getConfigTagsExport(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    const std::string provider = req->optionalParameter("provider").value_or("");
    const std::string prefix = req->optionalParameter("prefix").value_or("");
    if (provider.empty()) return cb(configError(400, "Required query parameter: provider"));
    if (core::isSystemProvider(provider)) return cb(configError(403, "SYSTEM tags cannot be exported"));
    try {
        const auto doc = document();
        const json* entry = settings::findProvider(*doc, provider);
        if (entry == nullptr) return cb(configError(404, "Provider not found"));
        json tags = json::array();
        for (const auto& tag : settings::providerTags(*entry))
            if (pathInFolder(tag.value("path", std::string()), prefix)) tags.push_back(tag);
        cb(configReply(json{{"tags", tags}}));
    } catch (const std::exception& e) {
        cb(configFailure(e));
    }
}

// Problems with the request envelope are answered without an audit record; once edit runs, a
// refusal is audited as a failed TAG_IMPORT.
void ConfigController::postConfigTagsImport(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    const json body = rawJsonBody(req);
    if (body.is_null()) return cb(configError(400, "Body must be valid JSON"));
    if (!body.is_object() || !body.contains("provider") || !body.at("provider").is_string())
        return cb(configError(400, "Required: provider (string)"));
    if (!body.contains("tags") || !body.at("tags").is_array()) return cb(configError(400, "Required: tags (array)"));
    const std::string provider = body.at("provider").get<std::string>();
    if (provider.empty()) return cb(configError(400, "provider must not be empty"));
    if (core::isSystemProvider(provider)) return cb(configError(403, "SYSTEM tags cannot be imported"));
    std::string collisionText;
    if (body.contains("collision")) {
        if (!body.at("collision").is_string()) return cb(configError(400, "collision must be a string"));
        collisionText = body.at("collision").get<std::string>();
    }
    const auto policy = core::parseImportCollisionPolicy(collisionText);
    if (!policy)
        return cb(configError(
            400, "Unknown collision policy '" + collisionText + "' (expected \"refuse\", \"overwrite\" or \"skip\")"));
    const json& entries = body.at("tags");
    const bool configCapable = services_.authManager.hasCapability(caller, security::auth::Capability::KordoConfig);

    try {
        std::vector<Planned> planned;
        json savedProvider;
        json savedDocument;
        int inserted = 0, overwritten = 0, skipped = 0;
        const auto refusal = edit([&](json& doc) -> std::optional<Refusal> {
            // The results live outside the callback, so it starts them afresh and a repeated run
            // could not count an item twice.
            planned.clear();
            inserted = overwritten = skipped = 0;
            settings::ensureDefaultProviderEntry(doc, provider);
            json* providerEntry = settings::findProvider(doc, provider);
            if (providerEntry == nullptr) return Refusal{404, "Provider not found"};
            // operator[] creates a missing tags member as null; the test turns that, or another
            // non-array, into an empty list for the loop over at("tags") below.
            if (!(*providerEntry)["tags"].is_array()) (*providerEntry)["tags"] = json::array();
            const auto devices = namesIn(doc, "deviceConnections");
            auto groups = namesIn(doc, "tagGroups");
            groups.insert("default");

            // Builds a refusal whose content is the JSON detail, so the calls below leave the text
            // empty and each finding can keep its index.
            const auto detailed = [](int status, std::string text, json detail) {
                return Refusal{status, std::move(text), std::make_shared<const json>(std::move(detail))};
            };
            if (const auto errors = core::validateTagPatch(entries, configCapable); !errors.empty()) {
                json list = json::array();
                for (const auto& e : errors)
                    list.push_back({{"index", e.index}, {"path", e.path}, {"field", e.field}, {"reason", e.message}});
                return detailed(403, "",
                                {{"error", "Insufficient capability for one or more fields"}, {"errors", list}});
            }
            core::TagDefinitionLookups lookups;
            lookups.deviceExists = [&](const std::string& n) { return devices.count(n) > 0; };
            lookups.tagGroupExists = [&](const std::string& n) { return groups.count(n) > 0; };
            if (const auto errors = core::parseTagDefinitions(entries, lookups); !errors.empty()) {
                json list = json::array();
                for (const auto& e : errors)
                    list.push_back({{"index", e.index}, {"path", e.path}, {"reason", e.message}});
                return detailed(400, "", {{"error", "Invalid import"}, {"errors", list}});
            }
            // Two views of the same stored entries: the set tells the planner which paths are
            // taken, the map keeps the content for comparison and for previousCopy. With duplicate
            // paths, emplace keeps the first.
            std::map<std::string, json> stored;
            std::unordered_set<std::string> storedPaths;
            for (const auto& t : providerEntry->at("tags")) {
                const std::string p = t.value("path", std::string());
                storedPaths.insert(p);
                stored.emplace(p, t);
            }
            // Settles what happens to each entry under the collision policy. A plan that is not ok
            // is refused here, before an imported entry is written into doc.
            const auto plan = core::planTagImport(entries, storedPaths, *policy);
            if (!plan.ok)
                return detailed(
                    409, "", {{"error", "Tag(s) already exist at the destination"}, {"collisions", plan.collisions}});
            if (live_.expressionCycles) {
                // Expression tags of the import, as a whole: together they may close a cycle none closes alone.
                std::vector<std::pair<std::string, std::string>> derived;
                for (const auto& item : plan.items) {
                    const json& entry = entries.at(item.index);
                    // Skipped entries are left out because their expressions will not be saved.
                    if (item.action != core::TagImportAction::Skip && textOf(entry, "type") == "expression")
                        derived.emplace_back(core::composeTagPath(textOf(*providerEntry, "name", "DEFAULT"), item.path),
                                             textOf(entry, "expression"));
                }
                if (!derived.empty())
                    if (const auto cycle = live_.expressionCycles(derived))
                        return detailed(400, "",
                                        {{"error", "Invalid import"}, {"errors", json::array({{{"reason", *cycle}}})}});
            }
            // Overwriting may not reach further than a patch: configuration
            // fields of a stored tag change only with KordoConfig.
            if (!configCapable) {
                json list = json::array();
                for (const auto& item : plan.items) {
                    const auto it = stored.find(item.path);
                    // Inserts need no comparison: nothing is stored for them to differ from.
                    if (item.action != core::TagImportAction::Overwrite || it == stored.end()) continue;
                    for (const auto& field : configFieldsChanged(it->second, entries.at(item.index)))
                        list.push_back({{"index", item.index},
                                        {"path", item.path},
                                        {"field", field},
                                        {"reason", "Field '" + field + "' requires the KordoConfig capability"}});
                }
                if (!list.empty())
                    return detailed(403, "",
                                    {{"error", "Insufficient capability for one or more fields"}, {"errors", list}});
            }

            const auto connections = core::configuredHistoryConnections(doc);
            for (const auto& item : plan.items) {
                Planned p;
                p.result = {{"path", item.path}};
                const json& entry = entries.at(item.index);
                if (item.action == core::TagImportAction::Skip) {
                    p.result["outcome"] = "skipped";
                    ++skipped;
                    planned.push_back(std::move(p));
                    continue;
                }
                // Unlike the checks above, a history problem costs just this entry: it is counted
                // as skipped, with a reason, and the rest of the import goes on.
                if (entry.contains("historyEnabled") || entry.contains("historyConnection")) {
                    std::string reason;
                    if (core::hasHistoryEnabledKey(entry)) {
                        reason = "historyEnabled must be a boolean";
                    } else {
                        const auto history = core::validateHistoryPolicy(
                            core::isHistoryEnabled(entry), textOf(entry, "historyConnection"),
                            textOf(*providerEntry, "defaultHistoryConnection"), connections);
                        if (!history.ok) reason = history.error;
                    }
                    if (!reason.empty()) {
                        p.result.update({{"outcome", "skipped"}, {"applied", false}, {"reason", reason}});
                        ++skipped;
                        planned.push_back(std::move(p));
                        continue;
                    }
                }
                const std::string full = "[" + provider + "]" + item.path;
                // Copied before the removal below, since registerTagLive later gets it as the
                // replaced state.
                if (const auto it = stored.find(item.path); it != stored.end()) p.previousCopy = it->second;
                const bool overwrite = item.action == core::TagImportAction::Overwrite;
                if (overwrite) {
                    // The imported entry replaces the stored one whole.
                    core::removeTagEntry(doc, full);
                    // The removal changed doc, so the pointer is fetched again; later items read
                    // the default history connection through it.
                    providerEntry = settings::findProvider(doc, provider);
                }
                core::upsertTagEntry(doc, full, entry);
                // Keeps the map in step with doc: a later item with the same path would get this
                // entry as its previous copy.
                stored[item.path] = entry;
                p.entry = entry;
                p.outcome = overwrite ? "overwritten" : "inserted";
                p.result["outcome"] = p.outcome;
                ++(overwrite ? overwritten : inserted);
                planned.push_back(std::move(p));
            }
            // Taken after the loop, so both copies hold the saved entries of the import, and
            // registerTagLive sees devices and connections from the same state.
            savedProvider = *settings::findProvider(doc, provider);
            savedDocument = doc;
            return std::nullopt;
        });
        if (refusal) {
            audit(caller, req, "TAG_IMPORT", provider, "failure");
            return refuse(cb, *refusal);
        }

        int failed = 0;
        json results = json::array();
        for (auto& p : planned) {
            if (!p.entry.is_null()) {
                // Each entry has its own try: the document is saved, so one that cannot be started
                // must not stop the rest. failed overlaps the other counters: inserted 3 and
                // failed 1 can mean three saved entries, one of them not applied live.
                try {
                    registerTagLive(p.entry, savedProvider, savedDocument,
                                    p.previousCopy.is_null() ? nullptr : &p.previousCopy);
                    p.result["applied"] = true;
                } catch (const std::exception& e) {
                    ++failed;
                    p.result["applied"] = false;
                    p.result["reason"] = std::string("Saved, but not applied live: ") + e.what();
                }
            }
            results.push_back(std::move(p.result));
        }
        // Done once for the whole import, after the last entry is registered, rather than per tag.
        try {
            applyTagPolicies();
        } catch (const std::exception& e) {
            spdlog::error("[ConfigController] Tag policy hot-reload hook threw after import: {}", e.what());
        }
        services_.tagAccessPolicy.apply(*document());
        // The audit record holds the entries as sent, skipped ones included.
        auditChange(caller, req, "TAG_IMPORT", provider, "", entries.dump());
        cb(configReply(json{{"results", results},
                            {"inserted", inserted},
                            {"overwritten", overwritten},
                            {"skipped", skipped},
                            {"failed", failed}}));
    } catch (const std::exception& e) {
        cb(configFailure(e));
    }
}

}  // namespace arvane::api
