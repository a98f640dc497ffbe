// Declared tags (providers[].tags[]): list, read, create and delete. A created
// tag is saved first and only then put into the running tag database.

#include <algorithm>
#include <set>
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
#include "services/TagTreeEdits.h"
#include "settings/GatewaySettingsRules.h"

namespace arvane::api {

using nlohmann::json;

namespace {

// Answers the single-tag routes from the saved document. The reads work on document(); create and
// delete change it through edit, whose callback checks the request against the document being
// changed and returns a Refusal to stop, or copies out what later steps need. After a successful
// edit the order is fixed: running tag database, tag policies, audit record, reply. TagPath holds
// the two halves of a full path, since the document stores a tag under its provider by the local
// half alone. registerTagLive is the bridge to the running side and takes snapshots instead of
// reading the document again.
struct TagPath {
    std::string provider;
    std::string local;
};

// "[provider]path": the provider up to the first "]", a non-empty path after it.
std::optional<TagPath> splitTagPath(const std::string& full) {
    if (full.empty() || full.front() != '[') return std::nullopt;
    const auto close = full.find(']');
    if (close == std::string::npos || close + 1 >= full.size()) return std::nullopt;
    // For "[P]a]b" the first bracket closes at 2: provider "P", local "a]b". "[P]" has already
    // been refused, because close + 1 equals its length of 3.
    return TagPath{full.substr(1, close - 1), full.substr(close + 1)};
}

// Puts the separator in front of each message but the first, so two messages give "a; b" and an
// empty list gives empty text.
std::string joinMessages(const std::vector<core::TagDefinitionError>& errors) {
    std::string out;
    for (const auto& e : errors) out += (out.empty() ? "" : "; ") + e.message;
    return out;
}

}  // namespace

// Starts one saved entry in the running tag database. provider and document are copies taken
// inside the edit that saved the entry, so devices and history connections match what was saved.
// previous is null for a new tag and the replaced entry for an overwriting import. Exceptions pass
// to the caller: the import counts them per entry.
void ConfigController::registerTagLive(const json& entry, const json& provider, const json& document,
                                       const json* previous) const {
    services::TagTreeEdits tags(&services_.tagManager);
    const auto deviceNames = namesIn(document, "deviceConnections");
    const std::set<std::string> devices(deviceNames.begin(), deviceNames.end());
    tags.applyDefinition(
        entry, previous, provider.value("name", std::string()), expressions_, services_.deviceTagRegistry, devices,
        provider.value("defaultHistoryConnection", std::string()), core::configuredHistoryConnections(document));
}

// Lists what is declared; tags known only to the running database do not appear. Missing members
// get fallbacks, so an entry with path "a" and no dataType under a nameless provider is shown as
// "[DEFAULT]a" with float.
void ConfigController::getConfigTags(const web::HttpRequestPtr&, web::ResponseCallback&& cb) {
    try {
        const auto doc = document();
        json tags = json::array();
        if (const auto providers = doc->find("providers"); providers != doc->end()) {
            for (const auto& provider : *providers) {
                const std::string name = provider.value("name", std::string("DEFAULT"));
                for (const auto& tag : settings::providerTags(provider))
                    tags.push_back(json{{"dataType", tag.value("dataType", std::string("float"))},
                                        {"path", "[" + name + "]" + tag.value("path", std::string())},
                                        {"source", name}});
            }
        }
        cb(configReply(json{{"tags", tags}}));
    } catch (const std::exception& e) {
        cb(configFailure(e));
    }
}

// An unknown provider or tag is not an error here: the reply keeps declared false and an empty tag
// object. A malformed path is refused with 400.
void ConfigController::getConfigTag(const web::HttpRequestPtr&, web::ResponseCallback&& cb, std::string path) {
    const auto split = splitTagPath(path);
    if (!split) return cb(configError(400, "Invalid path format"));
    try {
        const auto doc = document();
        json reply{{"provider", split->provider}, {"declared", false}, {"tag", json::object()}};
        if (const json* provider = settings::findProvider(*doc, split->provider)) {
            for (const auto& tag : settings::providerTags(*provider)) {
                if (tag.is_object() && tag.value("path", std::string()) == split->local) {
                    reply["tag"] = tag;
                    reply["declared"] = true;
                    break;
                }
            }
        }
        cb(configReply(reply));
    } catch (const std::exception& e) {
        cb(configFailure(e));
    }
}

// Body, type, capability, path, members and expression are settled before edit is entered. Checks
// that depend on devices, groups, history and existing tags are made inside it, on the document
// that is about to change. Both stages come before anything is saved.
void ConfigController::postConfigTag(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    const json body = jsonBody(req);
    if (!body.is_object() || !body.contains("path") || !body.contains("dataType"))
        return cb(configError(400, "Required: path, dataType"));
    try {
        const std::string type = body.contains("type") ? memberText(body, "type") : "memory";
        if (type != "memory" && type != "device" && type != "expression")
            return cb(configError(
                400, "Unsupported tag type '" + type + "' (expected \"memory\", \"device\" or \"expression\")"));
        // The route admits either capability; the tag's type names the one it needs.
        const security::auth::TokenClaims& caller = admittedIdentity(*req);
        const auto needed =
            type == "memory" ? security::auth::Capability::KordoConfig : security::auth::Capability::DesignerAccess;
        if (auto refused = operationRefusal(services_.authManager, caller, {needed})) return cb(std::move(refused));
        const std::string fullPath = memberText(body, "path");
        const auto split = splitTagPath(fullPath);
        if (!split) return cb(configError(400, "Invalid path format"));
        // Findings name the tag as every other tag route does: "[PROVIDER]path".
        const std::string shownPath = core::normaliseTagPath(fullPath);
        // Collects the unknown names before refusing, so the caller sees them together: members x
        // and y appear as 'x', 'y' in the message.
        std::string unknown;
        for (const auto& [key, value] : body.items())
            if (!core::isKnownTagEntryMember(key)) unknown += (unknown.empty() ? "'" : ", '") + key + "'";
        if (!unknown.empty())
            return cb(configError(400, shownPath + ": unknown tag member(s) " + unknown + "; nothing was saved"));
        const bool configCapable = services_.authManager.hasCapability(caller, security::auth::Capability::KordoConfig);
        // Matters for device and expression tags, whose callers may hold just DesignerAccess.
        // Identity fields are exempt because a new tag cannot be described without them.
        for (const auto& [key, value] : body.items())
            if (core::fieldNeedsConfigCapability(key) && !core::isIdentityField(key) && !configCapable)
                return cb(configError(403, "Field '" + key + "' requires the KordoConfig capability"));
        const std::string dataType = memberText(body, "dataType");
        if (!core::isSupportedDataType(dataType))
            return cb(configError(400, "Unsupported dataType '" + dataType +
                                           "' (expected \"bool\", \"int\", \"float\", \"double\" or \"string\")"));
        // An expression needs its engine.
        if (type == "expression" && expressions_ == nullptr)
            return cb(configError(503, "TagManager/ExpressionEngine not wired"));

        // Every member the tag definition knows is kept, so the tag is
        // saved and started as the caller described it.
        json entry = body;
        // The document keeps the path without its provider. The type is written out so that a
        // defaulted memory type is stored too.
        entry["path"] = split->local;
        entry["type"] = type;
        if (type == "device") {
            entry["device"] = memberText(body, "device");
            entry["address"] = memberText(body, "address");
        }
        if (type == "expression") {
            if (!body.contains("expression") || !body.at("expression").is_string() ||
                body.at("expression").get<std::string>().empty())
                return cb(configError(400, "An expression tag requires a non-empty \"expression\""));
            // Both hooks are optional and return a text when they object. The expression is first
            // judged alone; the cycle test then also needs the tag's own path, to see whether the
            // expression leads back to it.
            if (live_.expressionCheck)
                if (const auto refused = live_.expressionCheck(entry["expression"].get<std::string>()))
                    return cb(configError(400, "Invalid expression: " + *refused));
            if (live_.expressionCycle)
                if (const auto cycle = live_.expressionCycle(shownPath, entry["expression"].get<std::string>()))
                    return cb(configError(400, *cycle));
        }

        json savedProvider;
        json savedDocument;
        const auto refusal = edit([&](json& doc) -> std::optional<Refusal> {
            settings::ensureDefaultProviderEntry(doc, split->provider);
            const auto devices = namesIn(doc, "deviceConnections");
            auto groups = namesIn(doc, "tagGroups");
            groups.insert("default");
            core::TagDefinitionLookups lookups;
            lookups.deviceExists = [&](const std::string& n) { return devices.count(n) > 0; };
            lookups.tagGroupExists = [&](const std::string& n) { return groups.count(n) > 0; };
            if (const auto errors = core::parseTagDefinitions(json::array({entry}), lookups); !errors.empty())
                return Refusal{400, shownPath + ": " + joinMessages(errors)};
            json* provider = settings::findProvider(doc, split->provider);
            if (provider == nullptr) return Refusal{404, "Provider not found"};
            // Null is refused here, while the patch route lets it through to its merge: a new
            // entry has no stored value to merge with.
            if (const auto it = entry.find("historyEnabled"); it != entry.end() && !it->is_boolean())
                return Refusal{400, shownPath + ": historyEnabled must be a boolean"};
            if (entry.contains("historyEnabled") || entry.contains("historyConnection")) {
                const auto policy = core::validateHistoryPolicy(
                    core::isHistoryEnabled(entry), textOf(entry, "historyConnection"),
                    textOf(*provider, "defaultHistoryConnection"), core::configuredHistoryConnections(doc));
                if (!policy.ok) return Refusal{400, shownPath + ": " + policy.error};
            }
            const json& tags = settings::providerTags(*provider);
            // The document and the running database are both searched, as a tag may run without
            // being declared. A match in either gives 409 and points the caller to the patch
            // route.
            const bool declared = std::any_of(tags.begin(), tags.end(), [&](const json& t) {
                return t.is_object() && t.value("path", std::string()) == split->local;
            });
            if (declared || services::TagTreeEdits(&services_.tagManager).current(fullPath))
                return Refusal{409, "Tag '" + shownPath +
                                        "' already exists. Change it by editing the existing tag, or delete it first."};
            if (!core::upsertTagEntry(doc, fullPath, entry)) return Refusal{404, "Provider not found"};
            // The provider is looked up again after the insert, because the earlier pointer may no
            // longer be valid and the copy has to include the new tag.
            savedProvider = *settings::findProvider(doc, split->provider);
            savedDocument = doc;
            return std::nullopt;
        });
        if (refusal) {
            json error{{"error", refusal->text}};
            if (refusal->status == 409) error["hint"] = "PATCH /api/config/tags/{path} edits an existing tag";
            return cb(configReply(error, refusal->status));
        }
        registerTagLive(entry, savedProvider, savedDocument);
        json reply{{"applied", true}};
        // The tag is saved and registered by now, so a policy failure becomes a warning in the
        // reply, not an error status.
        try {
            applyTagPolicies();
        } catch (const std::exception& e) {
            spdlog::error("[ConfigController] Tag policy hot-reload hook threw after create: {}", e.what());
            reply["warning"] = std::string("Saved, but the tag's policies were not applied: ") + e.what();
        }
        auditChange(caller, req, "CREATE_TAG", fullPath, "", entry.dump());
        cb(configReply(reply));
    } catch (const std::exception& e) {
        cb(configFailure(e));
    }
}

void ConfigController::deleteConfigTag(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string path) {
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    const auto split = splitTagPath(path);
    if (!split) return cb(configError(400, "Invalid path format"));
    try {
        bool stillFolder = false;
        json removed = json::array();
        const auto refusal = edit([&](json& doc) -> std::optional<Refusal> {
            json* provider = settings::findProvider(doc, split->provider);
            // A missing provider, a missing tags array and a missing entry all give the same 404.
            if (provider == nullptr || !provider->contains("tags") || !provider->at("tags").is_array())
                return Refusal{404, "Tag not found"};
            json& tags = (*provider)["tags"];
            // Splits the list in two rather than erasing one element, so duplicates of the path
            // all go and all reach the audit record. A non-object entry counts as an empty path;
            // split->local is not empty, so such an entry is kept.
            json kept = json::array();
            for (const auto& t : tags) {
                const std::string local = t.is_object() ? t.value("path", std::string()) : std::string();
                if (local == split->local)
                    removed.push_back(t);
                else
                    kept.push_back(t);
                // Prefix test with the slash included: deleting "a" finds "a/b" but not "ab". A
                // hit tells removeDefinition that other declared tags still lie under this path.
                if (local.rfind(split->local + "/", 0) == 0) stillFolder = true;
            }
            if (removed.empty()) return Refusal{404, "Tag not found"};
            tags = std::move(kept);
            return std::nullopt;
        });
        if (refusal) return cb(configError(refusal->status, refusal->text));
        services::TagTreeEdits(&services_.tagManager)
            .removeDefinition(path, stillFolder, expressions_, &services_.deviceTagRegistry);
        // The deletion already stands, so a failing hook is logged and the reply stays a success.
        try {
            applyTagPolicies();
        } catch (const std::exception& e) {
            spdlog::error("[ConfigController] Tag policy hot-reload hook threw after delete: {}", e.what());
        }
        auditChange(caller, req, "DELETE_TAG", path, removed.dump(), "");
        cb(configReply(json::object()));
    } catch (const std::exception& e) {
        cb(configFailure(e));
    }
}

}  // namespace arvane::api
