// One declared tag changed field by field and carried into the running tag
// database. A memory tag's starting value is only stored: the live value
// changes through the tag write path, with its checks and audit.

#include <algorithm>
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
#include "core/tags/TagSample.h"
#include "security/auth/AuthManager.h"
#include "services/TagAccessPolicy.h"
#include "services/TagTreeEdits.h"
#include "settings/GatewaySettingsRules.h"

namespace arvane::api {

using nlohmann::json;

namespace {

// Patches a single tag in two halves. Inside the edit callback the body is merged over the stored
// entry, or over one built from the running value; the result is checked and stored, and LivePatch
// notes what the running tag needs. Once edit returns without a refusal, the switch on
// LivePatch::kind carries that out on the device registry, tag tree or expression engine.
// Properties, tag policies and access rules follow, then the audit record and the reply.
constexpr const char* kTagPolicyKeys[] = {"tagGroup",          "maxWritesPerSec",       "safeState", "historyEnabled",
                                          "historyConnection", "historyMaxIntervalSec", "quality",   "alarms",
                                          "alarmEvalEnabled"};

// Picks the history connection name handed to registerTag. A policy that fails gives an empty name
// and no error, because a patch that leaves history alone must not be refused over it. The refusal
// itself is made in patchConfigTag, under historyChange.
std::string historyConnectionOf(const json& entry, const json& provider, const std::vector<std::string>& connections) {
    if (core::hasHistoryEnabledKey(entry)) return {};
    const auto policy = core::validateHistoryPolicy(core::isHistoryEnabled(entry), textOf(entry, "historyConnection"),
                                                    textOf(provider, "defaultHistoryConnection"), connections);
    return policy.ok ? policy.connection : std::string();
}

// What the saved patch still has to do to the running tag.
struct LivePatch {
    // None means no re-registration; properties and access rules are still applied.
    enum class Kind { None, Device, Memory, Expression } kind = Kind::None;
    // Read only for Device: set when the device or address differs from the stored entry, clear
    // when just the data type changed.
    bool rebind = false;
    std::string device;
    std::string address;
    std::string dataType;
    std::string history;
    json entry;
};

}  // namespace

void ConfigController::patchConfigTag(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string path) {
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    const json body = rawJsonBody(req);
    if (body.is_null() && !req->body().empty()) return cb(configError(400, "Body must be valid JSON"));
    if (!body.is_object() || body.empty()) return cb(configError(400, "Body must be a non-empty JSON object"));
    const bool configCapable = services_.authManager.hasCapability(caller, security::auth::Capability::KordoConfig);
    // One field the caller may not set refuses the whole patch, even if its value equals the
    // stored one. This runs before the path is parsed, so the audit record holds the path as
    // received.
    for (const auto& [key, value] : body.items()) {
        if (core::fieldNeedsConfigCapability(key) && !configCapable) {
            audit(caller, req, "TAG_CONFIG_PATCH", path, "failure");
            return cb(configError(403, "Field '" + key + "' requires the KordoConfig capability"));
        }
    }
    if (body.contains("historyEnabled") && !body.at("historyEnabled").is_null() &&
        !body.at("historyEnabled").is_boolean())
        return cb(configError(400, "historyEnabled must be a boolean"));
    const bool historyChange = body.contains("historyEnabled") || body.contains("historyConnection");
    const auto close = path.find(']');
    // For "[P]a/b" the bracket closes at 2, giving provider "P" and local path "a/b". "[P]" is
    // refused: close + 1 is 3, its length, so no path is left.
    if (path.empty() || path.front() != '[' || close == std::string::npos || close + 1 >= path.size())
        return cb(configError(400, "Invalid path format"));
    const std::string provider = path.substr(1, close - 1);
    const std::string local = path.substr(close + 1);

    try {
        bool created = false;
        LivePatch live;
        json before;
        json savedProvider;
        const auto refusal = edit([&](json& doc) -> std::optional<Refusal> {
            // Has to come before findProvider, which returns a pointer into doc that a later
            // insertion could invalidate.
            settings::ensureDefaultProviderEntry(doc, provider);
            json* providerEntry = settings::findProvider(doc, provider);
            if (providerEntry == nullptr) return Refusal{404, "Provider not found"};
            json& tags = (*providerEntry)["tags"];
            if (!tags.is_array()) tags = json::array();
            const auto connections = core::configuredHistoryConnections(doc);
            auto stored = std::find_if(tags.begin(), tags.end(), [&](const json& t) {
                return t.is_object() && t.value("path", std::string()) == local;
            });
            json merged;
            if (stored != tags.end()) {
                before = *stored;
                merged = *stored;
            } else {
                const auto value = services::TagTreeEdits(&services_.tagManager).current(path);
                if (!value) return Refusal{404, "Unknown tag " + path};
                // Only a tag that lives in memory is declared as one: a value
                // served from elsewhere would turn into a frozen copy.
                if (!services_.deviceTagRegistry.deviceForTag(path).empty())
                    return Refusal{409, "Tag " + path +
                                            " is read from a device but declared nowhere; declare it with POST "
                                            "/api/config/tags"};
                // Base for the merge: the data type follows the running value, so a patch that
                // names neither type nor dataType still yields an entry with both.
                merged = json{{"path", local}, {"dataType", core::dataTypeName(value->value)}, {"type", "memory"}};
            }
            core::mergeTagPatch(body, merged);
            // The path from the route wins: a path member in the body cannot rename the tag.
            merged["path"] = local;

            const auto devices = namesIn(doc, "deviceConnections");
            auto groups = namesIn(doc, "tagGroups");
            groups.insert("default");
            core::TagDefinitionLookups lookups;
            lookups.deviceExists = [&](const std::string& n) { return devices.count(n) > 0; };
            lookups.tagGroupExists = [&](const std::string& n) { return groups.count(n) > 0; };
            // Validates the merged entry as a list of one, so a patch that is fine alone but
            // clashes with stored members is caught.
            if (const auto errors = core::parseTagDefinitions(json::array({merged}), lookups); !errors.empty()) {
                std::string text;
                int status = 400;
                for (const auto& e : errors) {
                    text += (text.empty() ? "" : "; ") + e.message;
                    // One 422 finding lifts the joint status: errors with 400 and 422 give 422 and
                    // the text "first; second".
                    if (e.status == 422) status = 422;
                }
                return Refusal{status, text};
            }
            if (historyChange) {
                const auto policy =
                    core::validateHistoryPolicy(core::isHistoryEnabled(merged), textOf(merged, "historyConnection"),
                                                textOf(*providerEntry, "defaultHistoryConnection"), connections);
                if (!policy.ok) return Refusal{400, policy.error};
            }

            const std::string type = textOf(merged, "type", "memory");
            // The hook is optional. It gets the merged expression, so the cycle test runs for a
            // patch of an expression tag even when the body leaves the expression alone.
            if (type == "expression" && live_.expressionCycle)
                if (const auto cycle =
                        live_.expressionCycle(core::normaliseTagPath(path), textOf(merged, "expression")))
                    return Refusal{400, *cycle};
            live.entry = merged;
            live.history = historyConnectionOf(merged, *providerEntry, connections);
            // These fallbacks match the ones used on before below, double for device and float for
            // memory. With others, a tag stored without dataType would look changed on every
            // patch.
            live.dataType = textOf(merged, "dataType", type == "device" ? "double" : "float");
            // kind stays None for a new entry, since the tag is already running; created is enough
            // to trigger the policy reload. push_back may invalidate stored, which is not used
            // after it.
            if (stored == tags.end()) {
                tags.push_back(merged);
                created = true;
                spdlog::info("[ConfigController] Materialized config entry for runtime-only tag '{}'", path);
            } else {
                if (type == "device") {
                    live.device = textOf(merged, "device");
                    live.address = textOf(merged, "address");
                    const bool sameDevice = live.device == textOf(before, "device");
                    // A new address on the same device sets rebind and makes the kind Device. A
                    // data type going from double to float alone also makes it Device, but rebind
                    // stays false and the tag is registered with KeepLive.
                    live.rebind = !sameDevice || live.address != textOf(before, "address");
                    if (live.rebind || live.dataType != textOf(before, "dataType", "double")) {
                        live.kind = LivePatch::Kind::Device;
                    }
                } else if (type == "memory" && body.contains("dataType") &&
                           textOf(before, "dataType", "float") != live.dataType) {
                    live.kind = LivePatch::Kind::Memory;
                } else if (type == "expression" && body.contains("expression")) {
                    if (expressions_ == nullptr) return Refusal{503, "TagManager/ExpressionEngine not wired"};
                    live.kind = LivePatch::Kind::Expression;
                }
                *stored = merged;
            }
            // providerEntry points into doc, which belongs to the callback, so the later steps get
            // a copy.
            savedProvider = *providerEntry;
            return std::nullopt;
        });
        if (refusal) return cb(configError(refusal->status, refusal->text));

        // Saved: from here on the change stands whatever the live steps meet.
        services::TagTreeEdits tags(&services_.tagManager);
        const std::string providerName = textOf(savedProvider, "name", "DEFAULT");
        bool applied = historyChange;
        switch (live.kind) {
            case LivePatch::Kind::Device:
                // Order matters: the old binding goes first, then the tag is registered with a
                // default value of its type, and the new binding is added last, when the tag it
                // names is registered. Without a rebind the binding is left in place.
                if (live.rebind) services_.deviceTagRegistry.removeBinding(path);
                tags.registerTag(
                    provider, local, core::defaultValueForDataType(live.dataType), false, live.history,
                    live.rebind ? core::RegistrationMode::BindingChanged : core::RegistrationMode::KeepLive);
                if (live.rebind)
                    services_.deviceTagRegistry.addBinding(core::DeviceTagBinding{path, live.device, live.address});
                break;
            case LivePatch::Kind::Memory: {
                const bool persistent = live.entry.value("persistent", false);
                tags.registerTag(provider, local, core::ConfigLoader::parseTagValueSpec(live.entry), persistent,
                                 live.history, core::RegistrationMode::KeepLive);
                applied = true;
                break;
            }
            case LivePatch::Kind::Expression: {
                // The full name is composed from the saved provider entry. The old expression is
                // dropped before the new one is registered, and evaluateInitial comes last because
                // it works on the registered expression.
                const std::string full = core::composeTagPath(providerName, local);
                expressions_->unregisterExpression(full);
                expressions_->registerExpression(full, textOf(live.entry, "expression"));
                expressions_->evaluateInitial(full);
                applied = true;
                break;
            }
            case LivePatch::Kind::None: break;
        }
        tags.applyProperties(live.entry, path);
        const bool policyKeys = std::any_of(std::begin(kTagPolicyKeys), std::end(kTagPolicyKeys),
                                            [&](const char* key) { return body.contains(key); });
        // Tag policies are reloaded for a new entry, a re-registered device or memory tag, or a
        // body with a listed policy key. A throwing hook is logged and leaves the reply unchanged,
        // as the document is already saved.
        if (live.kind == LivePatch::Kind::Device || created || live.kind == LivePatch::Kind::Memory || policyKeys) {
            try {
                applyTagPolicies();
            } catch (const std::exception& e) {
                spdlog::error("[ConfigController] Tag policy hot-reload hook threw: {}", e.what());
            }
        }
        services_.tagAccessPolicy.apply(*document());
        auditChange(caller, req, "TAG_CONFIG_PATCH", path, before.is_null() ? "" : before.dump(), live.entry.dump());
        json reply{{"saved", true}, {"created", created}};
        if (applied) reply["applied"] = true;
        if (live.kind == LivePatch::Kind::Device) reply["rebound"] = true;
        cb(configReply(reply));
    } catch (const std::exception& e) {
        cb(configFailure(e));
    }
}

}  // namespace arvane::api
