/*
 * Serves and saves the "sms" section of the project document. A read masks the token and fills in
 * defaults. A save first checks the request by itself, then, inside the document edit, checks it
 * against the stored section, stores the token and replaces the section. After that the new
 * section goes to the SMS and voice senders, and the reply says whether a restart is still needed.
 * Stored sections become sender settings through settingsFrom, which applies the same defaults as
 * the view.
 */
#include "api/outbound/SmsConfigController.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/RequestAuth.h"
#include "api/outbound/SettingsRequest.h"
#include "core/base/ISecretStore.h"
#include "core/config/SecretReference.h"
#include "outbound/SmsSender.h"
#include "outbound/VoiceSender.h"
#include "security/AuditLogger.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::api {

using namespace outbound_settings;

namespace {

using json = nlohmann::json;

constexpr const char* kSecretName = "sms-auth-token";
// Taken from the defaults of SmsSettings, so the view, the sender settings and the saved section
// agree on what a missing apiBase means.
const std::string kDefaultApiBase = outbound::SmsSettings{}.apiBase;

// A missing section, or one that is not an object, reads as empty, so callers can use value() with
// defaults on the result.
json sectionOf(const json& doc) {
    const auto it = doc.find("sms");
    return it != doc.end() && it->is_object() ? *it : json::object();
}

json sectionView(const json& section) {
    // A missing token becomes JSON null, which is neither a reference nor a string and so shows as
    // empty text. A reference counts as stored without being looked up in the secret store.
    const json token = section.value("authToken", json());
    const bool stored =
        core::isSecretReference(token) || (token.is_string() && !token.get_ref<const std::string&>().empty());
    return json{{"accountSid", section.value("accountSid", std::string())},
                {"fromNumber", section.value("fromNumber", std::string())},
                {"apiBase", section.value("apiBase", kDefaultApiBase)},
                {"caFile", section.value("caFile", std::string())},
                {"authToken", stored ? std::string(core::kCredentialMask) : std::string()}};
}

}  // namespace

// saves_ is the last member and so is destroyed first, while document_, which putConfig uses,
// still exists.
SmsConfigController::SmsConfigController(Deps deps)
    : auditLogger_(&deps.audit),
      secrets_(&deps.secrets),
      sms_(deps.sms),
      voice_(deps.voice),
      document_(&deps.config),
      saves_(deps.workers, 16, "SmsConfig") {}

void SmsConfigController::bind(ControllerHandlers& handlers) {
    handlers["getConfig"] = web::RouteHandler::member(this, &SmsConfigController::getConfig);
    handlers["putConfig"] = saves_.run(web::RouteHandler::member(this, &SmsConfigController::putConfig),
                                       "Too many SMS settings changes are waiting; try again shortly");
}

// Anything but an object is treated as an empty section and gives the defaults. A member stored
// with the wrong type makes value() throw, so callers have to expect an exception.
outbound::SmsSettings SmsConfigController::settingsFrom(const json& value, const core::ISecretStore* store) {
    const json section = value.is_object() ? value : json::object();
    const auto token =
        core::resolveSecretRef(section.value("authToken", json()),
                               store != nullptr ? store->resolver() : core::SecretResolver{}, "sms.authToken");
    if (!token.warning.empty()) spdlog::warn("[SmsConfigController] {}", token.warning);
    outbound::SmsSettings settings;
    settings.accountSid = section.value("accountSid", std::string());
    settings.authToken = token.value;
    settings.fromNumber = section.value("fromNumber", std::string());
    settings.apiBase = section.value("apiBase", kDefaultApiBase);
    settings.caFile = section.value("caFile", std::string());
    return settings;
}

// A null sender is skipped and the other is still reconfigured. With sms set and voice null, for
// example, text messages use the new account at once, yet the result is false and putConfig
// reports restartRequired as true.
bool SmsConfigController::applyLive(const json& section, const core::ISecretStore* store, outbound::SmsSender* sms,
                                    outbound::VoiceSender* voice) {
    const outbound::SmsSettings settings = settingsFrom(section, store);
    if (sms != nullptr) sms->reconfigure(settings);
    if (voice != nullptr) voice->reconfigure(settings);
    return sms != nullptr && voice != nullptr;
}

void SmsConfigController::getConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    try {
        const auto doc = document_.read();
        cb(web::HttpResponse::newJsonResponse(json{{"sms", sectionView(sectionOf(*doc))}}));
    } catch (const std::exception& e) {
        cb(jsonErrorReply(500, e.what()));
    }
}

void SmsConfigController::putConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    // Read after the OPTIONS reply; the identity is used only for the audit entries.
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    json body;
    if (auto refusal = objectBodyOrRefusal(req, body)) return cb(refusal);
    const auto accountSid = optionalString(body, "accountSid");
    const auto fromNumber = optionalString(body, "fromNumber");
    const auto token = optionalString(body, "authToken");
    const auto apiBaseSent = optionalString(body, "apiBase");
    const auto caFile = optionalString(body, "caFile");
    // A number sent as accountSid or fromNumber reads as missing and gets the same "is required"
    // reply.
    if (!accountSid || accountSid->empty()) return cb(jsonErrorReply(400, "accountSid is required"));
    // The SID becomes part of the request path.
    if (!outbound::twilio::isAccountSidUsable(*accountSid))
        return cb(jsonErrorReply(400, "accountSid may hold only letters and digits"));
    if (!fromNumber || fromNumber->empty()) return cb(jsonErrorReply(400, "fromNumber is required"));
    // Without this check a token of the wrong type would read as not sent, and the stored one
    // would be kept silently.
    if (body.contains("authToken") && !token) return cb(jsonErrorReply(400, "authToken must be a string"));
    // rfind with position 0 is a starts-with test and is case-sensitive. An empty apiBase is
    // refused too, while a missing one passes and keeps the stored address.
    if (apiBaseSent && apiBaseSent->rfind("https://", 0) != 0)
        return cb(jsonErrorReply(400, "apiBase must be an https:// URL"));

    auto auditSave = [&](const char* result) {
        auditLogger_->log(caller.username, caller.role, "SMS_CONFIG_SAVE", "sms", result, req->peerAddress());
    };
    try {
        web::HttpResponsePtr refusal;
        json section;
        // Every path that returns false sets refusal first, because that reply is what the client
        // gets when nothing changed. section is declared outside so that the saved value can be
        // applied and shown afterwards.
        const bool changed = document_.edit([&](json& doc) {
            const json current = sectionOf(doc);
            const json currentToken = current.value("authToken", json());
            const std::string apiBase = apiBaseSent ? *apiBaseSent : current.value("apiBase", kDefaultApiBase);
            const auto effective =
                core::resolveSecretFieldAt(currentToken, token, secrets_->resolver(), "sms.authToken");
            if (!effective.warning.empty()) spdlog::warn("[SmsConfigController] {}", effective.warning);
            if (effective.value.empty()) {
                refusal = jsonErrorReply(400, "authToken is required — nothing is stored to fall back to");
                return false;
            }
            // The view shows the mask in place of the token, so a client that sends the form back
            // unchanged returns the mask. That means keep, just as leaving the member out does.
            const bool keeping = !token || *token == core::kCredentialMask;
            // A kept token may only go to the provider it was typed for.
            if (keeping && apiBase != current.value("apiBase", kDefaultApiBase)) {
                refusal = jsonErrorReply(400, "the provider address changed; enter the auth token again");
                return false;
            }
            // Comes after the last refusal, so a refused save does not reach the call that is
            // handed the secret store.
            const json storedToken = core::storeCredentialField(currentToken, token, kSecretName, secrets_);
            section = {{"accountSid", *accountSid}, {"fromNumber", *fromNumber}, {"authToken", storedToken}};
            // The default address is left out of the section; readers fill it in again from
            // kDefaultApiBase.
            if (apiBase != kDefaultApiBase) section["apiBase"] = apiBase;
            // A missing caFile keeps the stored path; an empty one removes the member.
            const std::string ca = caFile ? *caFile : current.value("caFile", std::string());
            if (!ca.empty()) section["caFile"] = ca;
            doc["sms"] = section;
            return true;
        });
        if (!changed) return cb(refusal);
        auditSave("success");
        const bool applied = applyLive(section, secrets_, sms_, voice_);
        if (applied)
            spdlog::info("[SmsConfigController] SMS config saved and applied live — no restart required.");
        else
            spdlog::warn(
                "[SmsConfigController] SMS config saved, but the live senders are not wired — it will apply on the "
                "next restart.");
        cb(web::HttpResponse::newJsonResponse(json{{"sms", sectionView(section)}, {"restartRequired", !applied}}));
    } catch (const std::exception& e) {
        auditSave("failure");
        cb(jsonErrorReply(500, e.what()));
    }
}

}  // namespace arvane::api
