/*
 * Reads and saves the "outboundHttp" section while keeping secret values out of the document and
 * the replies. A PUT first moves each secret's value into a side list and leaves a store reference
 * in its place, so the policy parser works on references. Inside the document edit it decides for
 * each secret whether the value is new, cleared, kept or renamed, then writes the secret store and
 * the section. Dropped secrets are removed and the running client is reloaded after that edit has
 * succeeded. Reads and save replies share settingsView, and its mask, when sent back, means "keep
 * the stored value".
 */
#include "api/outbound/OutboundHttpController.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <set>

#include "api/RequestAuth.h"
#include "api/outbound/SettingsRequest.h"
#include "core/base/ISecretStore.h"
#include "core/config/SecretReference.h"
#include "outbound/OutboundHttp.h"
#include "outbound/OutboundPolicy.h"
#include "outbound/SecretPlaceholder.h"
#include "security/AuditLogger.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::api {

using namespace outbound_settings;

namespace {

using json = nlohmann::json;
using outbound::OutboundPolicy;
using outbound::OutboundSecret;

// Counted in bytes, not characters, and inclusive: 16384 bytes pass, 16385 are refused.
constexpr std::size_t kMaxSecretValueBytes = 16384;

// What the request said about one secret, held apart from the policy. An unset value or the mask
// keeps the stored one, "" clears it, and other text replaces it. previousName marks a rename, so
// the stored value can be found under the old name.
struct SecretInput {
    std::string name;
    std::optional<std::string> value;
    std::optional<std::string> previousName;
};

// The mask is excluded because a client that sends back what it was shown would otherwise
// overwrite the secret with the mask itself.
bool isRealValue(const std::optional<std::string>& value) {
    return value && !value->empty() && *value != core::kCredentialMask;
}

// A kept value may only follow its secret to hosts it was already sent to.
bool destinationWidened(const OutboundSecret& before, const OutboundSecret& after) {
    // Turning allowInsecure on counts as widening even if the hosts are unchanged; turning it off
    // does not.
    if (after.allowInsecure && !before.allowInsecure) return true;
    std::set<std::string> known;
    for (const auto& rule : before.hosts) known.insert(rule.text);
    // Rules are compared by their exact text, so one written differently counts as new even if it
    // covers no more hosts. Going from {a, b} to {a} gives false, to {a, c} true.
    for (const auto& rule : after.hosts)
        if (!known.count(rule.text)) return true;
    return false;
}

}  // namespace

// The pointers are taken from references, so they are not null, but the objects behind them must
// outlive the controller.
OutboundHttpController::OutboundHttpController(Deps deps)
    : auditLogger_(&deps.audit),
      secrets_(&deps.secrets),
      client_(&deps.client),
      document_(&deps.config),
      saves_(deps.workers, 16, "OutboundHttp") {}

void OutboundHttpController::bind(ControllerHandlers& handlers) {
    handlers["getConfig"] = web::RouteHandler::member(this, &OutboundHttpController::getConfig);
    handlers["putConfig"] = saves_.run(web::RouteHandler::member(this, &OutboundHttpController::putConfig),
                                       "Too many outbound HTTP changes are waiting; try again shortly");
}

json OutboundHttpController::settingsView(const json& section, const core::ISecretStore* store) {
    std::string error;
    const auto parsed = outbound::parsePolicy(section, &error);
    // A section that does not parse is shown as the default policy with the error under "invalid",
    // so the reply keeps its usual shape.
    const OutboundPolicy policy = parsed.value_or(OutboundPolicy{});
    json view = outbound::policyToJson(policy);
    json secrets = json::array();
    for (const auto& secret : policy.secrets) {
        json hosts = json::array();
        for (const auto& rule : secret.hosts) hosts.push_back(rule.text);
        // The store is read just to learn whether a value exists; the value itself does not enter
        // the view. With a null store each secret shows "".
        const auto stored = store != nullptr ? store->get(secret.secretRef) : std::nullopt;
        json entry = {{"name", secret.name},
                      {"hosts", std::move(hosts)},
                      {"value", stored && !stored->empty() ? std::string(core::kCredentialMask) : std::string()}};
        if (secret.allowInsecure) entry["allowInsecure"] = true;
        secrets.push_back(std::move(entry));
    }
    view["secrets"] = std::move(secrets);
    if (!parsed) view["invalid"] = error;
    return view;
}

void OutboundHttpController::getConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    try {
        const auto document = document_.read();
        const json& doc = *document;
        const auto it = doc.find("outboundHttp");
        cb(web::HttpResponse::newJsonResponse(
            json{{"outboundHttp", settingsView(it != doc.end() ? *it : json(nullptr), secrets_)}}));
    } catch (const std::exception& e) {
        cb(jsonErrorReply(500, e.what()));
    }
}

void OutboundHttpController::putConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    json body;
    if (auto refusal = objectBodyOrRefusal(req, body)) return cb(refusal);

    json section = body;
    std::vector<SecretInput> inputs;
    if (section.contains("secrets")) {
        json& list = section["secrets"];
        if (!list.is_array()) return cb(jsonErrorReply(400, "secrets must be an array"));
        // Takes the request-only fields out of each element before parsePolicy sees it. One entry
        // is added to inputs per element, in list order.
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string label = "secrets[" + std::to_string(i) + "]";
            json& element = list[i];
            if (!element.is_object()) return cb(jsonErrorReply(400, label + " must be an object"));
            SecretInput input;
            if (const auto value = element.find("value"); value != element.end()) {
                if (value->is_string()) {
                    if (value->get_ref<const std::string&>().size() > kMaxSecretValueBytes)
                        return cb(jsonErrorReply(400, label + ".value is longer than 16 KB"));
                    input.value = value->get<std::string>();
                } else if (!value->is_null()) {
                    return cb(jsonErrorReply(400, label + ".value must be a string"));
                }
                // Erased even when null, so that what the client typed cannot reach the parsed
                // policy or the project document.
                element.erase("value");
            }
            if (const auto previous = element.find("previousName"); previous != element.end()) {
                if (previous->is_string() && outbound::isValidSecretName(previous->get_ref<const std::string&>())) {
                    input.previousName = previous->get<std::string>();
                } else if (!previous->is_null()) {
                    return cb(jsonErrorReply(400, label + ".previousName is not a secret name"));
                }
                element.erase("previousName");
            }
            // An element without a valid name gets no reference here and is left for parsePolicy
            // to judge. For a valid one the reference is derived from the name alone, before
            // anything is stored under it.
            if (const auto name = element.find("name");
                name != element.end() && name->is_string() &&
                outbound::isValidSecretName(name->get_ref<const std::string&>())) {
                input.name = name->get<std::string>();
                element["value"] = core::makeSecretReference(outbound::secretStoreName(input.name));
            }
            inputs.push_back(std::move(input));
        }
    }
    std::string parseError;
    const auto parsed = outbound::parsePolicy(section, &parseError);
    if (!parsed) return cb(jsonErrorReply(400, parseError));
    const OutboundPolicy& next = *parsed;

    auto auditSave = [&](const char* result) {
        auditLogger_->log(caller.username, caller.role, "OUTBOUND_HTTP_CONFIG_SAVE", "outboundHttp", result,
                          req->peerAddress());
    };
    try {
        web::HttpResponsePtr refusal;
        std::optional<outbound::OutboundPolicy> old;
        json saved;
        // The comparison with the old section happens inside the edit, so the section compared is
        // the one being replaced. refuse fills in the reply and returns false, which makes changed
        // false and sends that reply below.
        const bool changed = document_.edit([&](json& doc) {
            const auto refuse = [&](const std::string& text) {
                refusal = jsonErrorReply(400, text);
                return false;
            };
            const auto stored = doc.find("outboundHttp");
            // If the stored section does not parse, old stays empty and each secret counts as new,
            // so its value has to be entered again.
            old = outbound::parsePolicy(stored != doc.end() ? *stored : json(nullptr));

            // Decisions for all secrets are collected before the first store write. A refusal at
            // the third secret therefore leaves the first two untouched, and two secrets that swap
            // names each receive the other's old value, not one just overwritten.
            std::map<std::string, std::optional<std::string>> values;
            for (const auto& input : inputs) {
                const OutboundSecret* source = old ? old->findSecret(input.name) : nullptr;
                bool rename = false;
                if (input.previousName && *input.previousName != input.name && old) {
                    // A previousName that the old policy does not know is ignored, and the secret
                    // is then looked up under its current name.
                    if (const auto* previous = old->findSecret(*input.previousName)) {
                        source = previous;
                        rename = true;
                    }
                }
                const std::string newSecretRefusal = "enter the value for new secret '" + input.name + "'";
                if (isRealValue(input.value)) {
                    values[input.name] = input.value;
                    continue;
                }
                // Clearing works only on a secret that already exists under this name; a new or
                // renamed one must come with a value.
                if (input.value && input.value->empty()) {
                    if (source == nullptr || rename) return refuse(newSecretRefusal);
                    values[input.name] = std::string();
                    continue;
                }
                // Here the value is unset or the mask, so there must be an old secret with a
                // non-empty stored value to keep.
                if (source == nullptr) return refuse(newSecretRefusal);
                const auto kept = secrets_->get(source->secretRef);
                if (!kept || kept->empty())
                    return refuse("secret '" + input.name + "' has no stored value to keep; enter its value");
                if (const auto* entry = next.findSecret(input.name); entry && destinationWidened(*source, *entry))
                    return refuse("secret '" + input.name +
                                  "' may now be sent to other destinations; enter its value again");
                // A renamed secret needs its old value written under a new store name, so it is
                // passed on as if typed. Renaming "token" to "apiToken" puts the text kept for
                // "token" into values["apiToken"]; without a rename the unset value or mask goes
                // on unchanged.
                values[input.name] = rename ? kept : input.value;
            }

            saved = outbound::policyToJson(next);
            for (auto& element : saved["secrets"]) {
                const std::string name = element["name"].get<std::string>();
                const std::string storeName = outbound::secretStoreName(name);
                json prior = nullptr;
                // Looked up under the new name, so a secret renamed to an unused name has a null
                // prior.
                if (old)
                    if (const auto* before = old->findSecret(name))
                        prior = core::makeSecretReference(before->secretRef);
                const auto it = values.find(name);
                const json result = core::storeCredentialField(prior, it != values.end() ? it->second : std::nullopt,
                                                               storeName, secrets_);
                // The document must hold a reference whatever comes back, so any other result is
                // replaced by a reference to the secret's own store name.
                element["value"] = core::isSecretReference(result) ? result : core::makeSecretReference(storeName);
            }
            doc["outboundHttp"] = saved;
            return true;
        });
        if (!changed) return cb(refusal);

        // Runs after the edit, when renamed values have already been copied to their new entries.
        // The prefix check spares references to store entries outside this naming: a dropped
        // secret kept at "outbound-x" is removed, one kept at "mail" stays.
        if (old)
            for (const auto& secret : old->secrets)
                if (next.findSecret(secret.name) == nullptr && secret.secretRef.rfind("outbound-", 0) == 0)
                    secrets_->remove(secret.secretRef);

        // False means no running client took the settings; the save stands, and the reply turns
        // this into restartRequired true.
        const bool applied = client_->reloadFromConfig(saved);
        auditSave("success");
        spdlog::info("[OutboundHttp] Settings saved{}: {} allow, {} deny, private ranges {}, {} secret(s).",
                     applied ? " and applied live (no restart)" : " (no live sender wired)", next.allow.size(),
                     next.deny.size(), next.blockPrivate ? "blocked" : "allowed", next.secrets.size());
        cb(web::HttpResponse::newJsonResponse(
            json{{"outboundHttp", settingsView(saved, secrets_)}, {"restartRequired", !applied}}));
    } catch (const std::exception& e) {
        auditSave("failure");
        cb(jsonErrorReply(500, e.what()));
    }
}

}  // namespace arvane::api
