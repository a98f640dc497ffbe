/*
 * Serves and saves the "smtp" section of the project document. A save checks the types and ranges
 * of the request first, then enters the document edit, where the rules that depend on the stored
 * section are applied before the password is stored and the section replaced. The saved section is
 * then turned into sender settings and handed to the running mail sender. The secret store is
 * consulted on reads too, since the password mask is shown only when a password can really be
 * found.
 */
#include "api/outbound/SmtpConfigController.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/RequestAuth.h"
#include "api/outbound/SettingsRequest.h"
#include "core/base/ISecretStore.h"
#include "core/config/SecretReference.h"
#include "security/AuditLogger.h"
#include "settings/OutboundSectionRules.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::api {

using namespace outbound_settings;

namespace {

using json = nlohmann::json;

constexpr const char* kSecretName = "smtp-password";

// A section that is missing or not an object reads as empty, so each member falls back to its
// default.
json sectionOf(const json& doc) {
    const auto it = doc.find("smtp");
    return it != doc.end() && it->is_object() ? *it : json::object();
}

// A plain string counts when it is not empty. A reference counts only when the store holds a
// non-empty value under its name, so a dangling reference is no password. Everything else,
// including the null used for a missing field, is false.
bool passwordStored(const json& field, const core::ISecretStore* store) {
    if (field.is_string()) return !field.get_ref<const std::string&>().empty();
    if (const auto name = core::secretReferenceName(field)) {
        if (store == nullptr) return false;
        const auto value = store->get(*name);
        return value && !value->empty();
    }
    return false;
}

// The defaults match those in settingsFrom, so the reply shows the values the sender would be
// given. They have to be changed in both places.
json sectionView(const json& section, const core::ISecretStore* store) {
    return json{
        {"host", section.value("host", std::string())},
        {"port", section.value("port", 587)},
        {"username", section.value("username", std::string())},
        {"fromAddress", section.value("fromAddress", std::string())},
        {"useTls", section.value("useTls", true)},
        {"allowPlainLogin", section.value("allowPlainLogin", false)},
        {"caFile", section.value("caFile", std::string())},
        {"password", passwordStored(section.value("password", json()), store) ? std::string(core::kCredentialMask)
                                                                              : std::string()}};
}

}  // namespace

// saves_ is the last member and is destroyed first, before the document_ that putConfig edits.
SmtpConfigController::SmtpConfigController(Deps deps)
    : auditLogger_(&deps.audit),
      secrets_(&deps.secrets),
      sender_(deps.sender),
      document_(&deps.config),
      saves_(deps.workers, 16, "SmtpConfig") {}

// Only putConfig goes through saves_; getConfig is bound directly.
void SmtpConfigController::bind(ControllerHandlers& handlers) {
    handlers["getConfig"] = web::RouteHandler::member(this, &SmtpConfigController::getConfig);
    handlers["putConfig"] = saves_.run(web::RouteHandler::member(this, &SmtpConfigController::putConfig),
                                       "Too many mail settings changes are waiting; try again shortly");
}

// A missing password is passed on as JSON null. A member stored with the wrong type, such as a
// port saved as text, makes value() throw.
outbound::MailSender::Settings SmtpConfigController::settingsFrom(const json& value, const core::ISecretStore* store) {
    const json section = value.is_object() ? value : json::object();
    const auto password =
        core::resolveSecretRef(section.value("password", json()),
                               store != nullptr ? store->resolver() : core::SecretResolver{}, "smtp.password");
    if (!password.warning.empty()) spdlog::warn("[SmtpConfigController] {}", password.warning);
    outbound::MailSender::Settings settings;
    settings.host = section.value("host", std::string());
    settings.port = section.value("port", 587);
    settings.username = section.value("username", std::string());
    settings.password = password.value;
    settings.fromAddress = section.value("fromAddress", std::string());
    settings.useTls = section.value("useTls", true);
    settings.allowPlainLogin = section.value("allowPlainLogin", false);
    settings.caFile = section.value("caFile", std::string());
    return settings;
}

// The settings are built before the null check, so a password reference that does not resolve is
// logged even when there is no sender.
bool SmtpConfigController::applyLive(const json& section, const core::ISecretStore* store,
                                     outbound::MailSender* sender) {
    outbound::MailSender::Settings settings = settingsFrom(section, store);
    if (sender == nullptr) return false;
    sender->reconfigure(std::move(settings));
    return true;
}

// The catch turns a failed read, or a stored member of the wrong type, into a 500 reply.
void SmtpConfigController::getConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    try {
        const auto doc = document_.read();
        cb(web::HttpResponse::newJsonResponse(json{{"smtp", sectionView(sectionOf(*doc), secrets_)}}));
    } catch (const std::exception& e) {
        cb(jsonErrorReply(500, e.what()));
    }
}

// Checks that need only the request come first and cost no document access. Those that compare
// with the stored section run inside the edit callback, on the same document that is then changed.
void SmtpConfigController::putConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    json body;
    if (auto refusal = objectBodyOrRefusal(req, body)) return cb(refusal);
    const auto host = optionalString(body, "host");
    const auto fromAddress = optionalString(body, "fromAddress");
    const auto username = optionalString(body, "username");
    const auto password = optionalString(body, "password");
    const auto caFile = optionalString(body, "caFile");
    if (!host || host->empty()) return cb(jsonErrorReply(400, "host is required"));
    if (!fromAddress || fromAddress->empty()) return cb(jsonErrorReply(400, "fromAddress is required"));
    // A missing port means 587, not the stored port.
    int port = 587;
    if (const auto it = body.find("port"); it != body.end()) {
        if (!it->is_number_integer()) return cb(jsonErrorReply(400, "port must be an integer"));
        // The range is tested at 64 bits before narrowing to int, so a huge number cannot wrap
        // into range. Unsigned and signed values are read as their own type: 70000 fails the first
        // branch, -1 the second.
        const bool inRange = it->is_number_unsigned()
                                 ? it->get<std::uint64_t>() <= 65535 && it->get<std::uint64_t>() >= 1
                                 : it->get<std::int64_t>() >= 1 && it->get<std::int64_t>() <= 65535;
        if (!inRange) return cb(jsonErrorReply(400, "port must be between 1 and 65535"));
        port = it->get<int>();
    }
    // Both arrays share one index: useTls defaults to true, allowPlainLogin to false. A flag left
    // out takes this default rather than the stored value.
    bool flags[2] = {true, false};
    const char* flagNames[2] = {"useTls", "allowPlainLogin"};
    for (int i = 0; i < 2; ++i) {
        if (const auto it = body.find(flagNames[i]); it != body.end()) {
            if (!it->is_boolean()) return cb(jsonErrorReply(400, std::string(flagNames[i]) + " must be a boolean"));
            flags[i] = it->get<bool>();
        }
    }
    const bool useTls = flags[0];
    const bool allowPlainLogin = flags[1];

    auto auditSave = [&](const char* result) {
        auditLogger_->log(caller.username, caller.role, "SMTP_CONFIG_SAVE", "smtp", result, req->peerAddress());
    };
    try {
        web::HttpResponsePtr refusal;
        json section;
        const bool changed = document_.edit([&](json& doc) {
            const json current = sectionOf(doc);
            const json currentPassword = current.value("password", json());
            // A missing password or the returned mask means keep. When this is false, password
            // surely holds a value, which the dereference in the login test below relies on.
            const bool keeping = !password || *password == core::kCredentialMask;
            // A kept password may only go to the server it was typed for.
            const bool serverChanged = current.value("host", std::string()) != *host ||
                                       current.value("port", 587) != port || current.value("useTls", true) != useTls ||
                                       (allowPlainLogin && !current.value("allowPlainLogin", false));
            // With a stored password on port 587, a save that sends the mask and port 465 is
            // refused. A first save also counts as a server change, because the stored host is
            // empty, but passes since no password is stored. Turning allowPlainLogin on counts as
            // a change; turning it off does not.
            if (keeping && serverChanged && passwordStored(currentPassword, secrets_)) {
                refusal = jsonErrorReply(400, "the SMTP server or its TLS mode changed; enter the password again");
                return false;
            }
            // A missing username keeps the stored one; an empty one clears it.
            const std::string effectiveUser = username ? *username : current.value("username", std::string());
            // A login is expected if there is a user name, a new non-empty password or a kept one
            // that can be found. An empty new password alone does not count.
            const bool login = !effectiveUser.empty() || (!keeping && !password->empty()) ||
                               (keeping && passwordStored(currentPassword, secrets_));
            if (settings::plainLoginRefused(login, useTls, allowPlainLogin)) {
                refusal = jsonErrorReply(400, settings::kPlainLoginRefusal);
                return false;
            }
            // Must stay below the refusals, so that a refused save does not get as far as storing
            // a password.
            const json storedPassword = core::storeCredentialField(currentPassword, password, kSecretName, secrets_);
            section = {{"host", *host},
                       {"port", port},
                       {"username", effectiveUser},
                       {"password", storedPassword},
                       {"fromAddress", *fromAddress},
                       {"useTls", useTls}};
            // Written only when true; a missing member reads as false everywhere in this
            // controller.
            if (allowPlainLogin) section["allowPlainLogin"] = true;
            const std::string ca = caFile ? *caFile : current.value("caFile", std::string());
            if (!ca.empty()) section["caFile"] = ca;
            // Replaces the whole section, so members not listed above are dropped.
            doc["smtp"] = section;
            return true;
        });
        if (!changed) return cb(refusal);
        const bool applied = applyLive(section, secrets_, sender_);
        auditSave("success");
        if (applied)
            spdlog::info("[SmtpConfigController] SMTP config saved and applied live ({}:{}) - no restart required.",
                         *host, port);
        else
            spdlog::warn(
                "[SmtpConfigController] SMTP config saved, but the live sender is not wired - it will apply on the next "
                "restart.");
        // The view is built from the section just saved, so the reply carries the mask and not the
        // password.
        cb(web::HttpResponse::newJsonResponse(
            json{{"smtp", sectionView(section, secrets_)}, {"restartRequired", !applied}}));
    } catch (const std::exception& e) {
        auditSave("failure");
        cb(jsonErrorReply(500, e.what()));
    }
}

}  // namespace arvane::api
