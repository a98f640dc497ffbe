#include "api/ai/VyraAiController.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>

#include "ai/AiService.h"
#include "ai/ScriptAskService.h"
#include "api/ControllerFactories.h"
#include "api/KordoServices.h"
#include "api/RequestAuth.h"
#include "scripting/ScriptEngine.h"
#include "scripting/ScriptServices.h"
#include "security/auth/AuthManager.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::api {

using json = nlohmann::json;
using security::auth::Capability;
using security::auth::TokenClaims;

namespace {

constexpr std::size_t kChatBodyLimit = 1654784;
constexpr std::size_t kSettingsBodyLimit = 262144;
constexpr std::size_t kMaxApiKeyBytes = 4096;

web::HttpResponsePtr jsonReply(int status, const json& body) {
    auto reply = web::HttpResponse::newResponse(status);
    reply->setContentType("application/json");
    reply->setBody(body.dump(-1, ' ', false, json::error_handler_t::replace));
    reply->setHeader("Cache-Control", "no-store");
    return reply;
}

web::HttpResponsePtr errorReply(int status, const std::string& code, const std::string& message) {
    return jsonReply(status, json{{"error", code}, {"message", message}});
}

web::HttpResponsePtr aiErrorReply(const std::string& code, const std::string& message) {
    auto reply = errorReply(ai::aiErrorHttpStatus(code), code, message);
    if (code == "RATE_LIMITED") reply->setHeader("Retry-After", "60");
    return reply;
}

std::optional<json> objectBody(const web::HttpRequestPtr& req) {
    json body = json::parse(req->body(), nullptr, false);
    if (body.is_discarded() || !body.is_object()) return std::nullopt;
    return body;
}

ai::Principal principalFrom(const TokenClaims& claims, const web::HttpRequestPtr& req) {
    ai::Principal p;
    p.name = claims.username;
    p.role = claims.role;
    p.clientAddress = req->peerAddress();
    p.surface = "rest";
    return p;
}

std::optional<std::int64_t> queryInteger(const web::HttpRequestPtr& req, std::string_view name) {
    const std::string& text = req->getParameter(name);
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    for (std::size_t j = i; j < text.size(); ++j)
        if (!std::isdigit(static_cast<unsigned char>(text[j]))) return std::nullopt;
    return std::stoll(text);
}

json settingsView(const ai::AiSettings& settings) {
    json view = ai::settingsToJson(settings);
    view.erase("providers");
    return view;
}

// Streams a chat's events to the client as server-sent events. Events may
// come before the stream is ready and after the client has gone.
class EventBridge final {
public:
    bool send(const std::string& event, const json& data) {
        const std::string text = web::formatServerSentEvent(data.dump(-1, ' ', false, json::error_handler_t::replace), event);
        const std::lock_guard lock(mutex_);
        if (gone_) return false;
        if (!stream_) {
            pending_.push_back(text);
            return true;
        }
        if (!stream_->send(text)) gone_ = true;
        return !gone_;
    }
    void finish(const std::string& event, const json& data) {
        send(event, data);
        const std::lock_guard lock(mutex_);
        finished_ = true;
        if (stream_) stream_->close();
    }
    void attach(const web::ResponseStreamPtr& stream) {
        const std::lock_guard lock(mutex_);
        stream_ = stream;
        for (auto& text : pending_)
            if (!stream_->send(std::move(text))) gone_ = true;
        pending_.clear();
        if (finished_) stream_->close();
    }

private:
    std::mutex mutex_;
    web::ResponseStreamPtr stream_;
    std::vector<std::string> pending_;
    bool gone_ = false;
    bool finished_ = false;
};

// Runs a database read or write of the AI store on the AI tool pool and
// answers from there, so a large export or purge never holds a web thread.
void offPool(ai::AiService& service, web::ResponseCallback&& cb, std::function<web::HttpResponsePtr()> work) {
    auto reply = std::make_shared<web::ResponseCallback>(std::move(cb));
    const auto submitted = service.toolPool()->trySubmit([reply, work = std::move(work)] {
        try {
            (*reply)(work());
        } catch (const std::exception&) {
            (*reply)(errorReply(500, "INTERNAL_ERROR", "The AI records could not be read."));
        }
    });
    if (submitted == ai::AiWorkPool::SubmitResult::QueueFull)
        (*reply)(aiErrorReply("BUSY", "Vyra is busy with other requests. Try again in a moment."));
    else if (submitted == ai::AiWorkPool::SubmitResult::Stopping)
        (*reply)(aiErrorReply("STOPPING", "The gateway is shutting down."));
}

}  // namespace

std::unique_ptr<Controller> makeVyraAiController(const KordoServices& services, const ControllerConfig& config) {
    return std::make_unique<VyraAiController>(services, config);
}

VyraAiController::VyraAiController(const KordoServices& services, const ControllerConfig&)
    : ai_(services.aiService), auth_(services.authManager) {
    if (ai_ == nullptr) return;
    ai_->providers().setSecretStore(services.secretStore);
    if (scripting::ScriptEngine* engine = services.scriptEngine) {
        scripting::IScriptAi* asker = &ai_->scriptAsk();
        engine->services().setScriptAi(asker);
        ai_->setScriptAiRelease([engine](scripting::IScriptAi* served) { engine->services().clearScriptAi(served); });
    }
}

void VyraAiController::bind(ControllerHandlers& h) {
    using web::RouteHandler;
    h["getStatus"] = RouteHandler::member(this, &VyraAiController::getStatus);
    h["getSettings"] = RouteHandler::member(this, &VyraAiController::getSettings);
    h["putSettings"] = RouteHandler::member(this, &VyraAiController::putSettings);
    h["listProviders"] = RouteHandler::member(this, &VyraAiController::listProviders);
    h["createProvider"] = RouteHandler::member(this, &VyraAiController::createProvider);
    h["updateProvider"] = RouteHandler::member(this, &VyraAiController::updateProvider);
    h["deleteProvider"] = RouteHandler::member(this, &VyraAiController::deleteProvider);
    h["testProvider"] = RouteHandler::member(this, &VyraAiController::testProvider);
    h["getUsage"] = RouteHandler::member(this, &VyraAiController::getUsage);
    h["listTranscripts"] = RouteHandler::member(this, &VyraAiController::listTranscripts);
    h["exportTranscripts"] = RouteHandler::member(this, &VyraAiController::exportTranscripts);
    h["purgeTranscripts"] = RouteHandler::member(this, &VyraAiController::purgeTranscripts);
    h["chat"] = RouteHandler::member(this, &VyraAiController::chat);
    h["assist"] = RouteHandler::member(this, &VyraAiController::notBuilt);
    h["summary"] = RouteHandler::member(this, &VyraAiController::notBuilt);
}

#define AI_OPEN(capability, claims)                                                            \
    if (req->method() == web::HttpMethod::Options) return cb(web::HttpResponse::newResponse(200)); \
    if (ai_ == nullptr) return cb(errorReply(503, "UNAVAILABLE", "Vyra is not available."));       \
    TokenClaims claims;                                                                         \
    if (auto refusal = requireCapability(auth_, req, Capability::capability, &claims)) return cb(*refusal);

void VyraAiController::notBuilt(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    AI_OPEN(AiUse, caller)
    (void)caller;
    cb(errorReply(503, "UNAVAILABLE", "This Vyra feature is not available on this gateway yet."));
}

void VyraAiController::getStatus(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    AI_OPEN(AiAdmin, caller)
    const ai::AiSettings settings = ai_->settings().snapshot();
    const ai::ProviderSettings* provider = ai::defaultProvider(settings);
    json features = settingsToJson(settings)["features"];
    cb(jsonReply(200, json{{"configured", provider != nullptr && ai_->providers().providerConfig(settings, "").ok},
                           {"defaultProviderId", settings.defaultProviderId},
                           {"features", features},
                           {"settingsFileError", ai_->settings().loadError()},
                           {"databaseError", ai_->store().openError()},
                           {"secretStore", ai_->providers().secretStore() != nullptr}}));
}

void VyraAiController::getSettings(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    AI_OPEN(AiAdmin, caller)
    cb(jsonReply(200, settingsView(ai_->settings().snapshot())));
}

void VyraAiController::putSettings(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    AI_OPEN(AiAdmin, caller)
    if (req->body().size() > kSettingsBodyLimit) return cb(aiErrorReply("PAYLOAD_TOO_LARGE", "The request is too large."));
    auto body = objectBody(req);
    if (!body) return cb(errorReply(400, "BAD_REQUEST", "Body must be a JSON object."));
    if (body->contains("providers"))
        return cb(errorReply(400, "BAD_REQUEST", "Providers are edited under /api/ai/providers."));
    body->erase("restartRequired");
    const ai::AiSettings current = ai_->settings().snapshot();
    json merged = ai::settingsToJson(current);
    for (const auto& [name, value] : body->items()) {
        (void)value;
        if (!merged.contains(name)) return cb(errorReply(400, "BAD_REQUEST", "Unknown setting '" + name + "'."));
    }
    for (auto& [name, value] : body->items()) merged[name] = value;
    const ai::SettingsParse parsed = ai::parseSettings(merged);
    const ai::Principal who = principalFrom(caller, req);
    if (!parsed.settings) {
        ai_->audit(who, "AI_SETTINGS_UPDATE", "error=" + parsed.error, "failure");
        return cb(errorReply(400, "BAD_REQUEST", parsed.error));
    }
    std::string error;
    if (!ai_->settings().save(*parsed.settings, &error)) {
        ai_->audit(who, "AI_SETTINGS_UPDATE", "error=" + error, "failure");
        return cb(errorReply(409, "BAD_REQUEST", error));
    }
    ai_->audit(who, "AI_SETTINGS_UPDATE", "settings", "success");
    ai_->toolPool()->trySubmit([service = ai_] { service->applyRetention(); });
    json view = settingsView(ai_->settings().snapshot());
    view["restartRequired"] = false;
    cb(jsonReply(200, view));
}

void VyraAiController::listProviders(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    AI_OPEN(AiAdmin, caller)
    const ai::AiSettings settings = ai_->settings().snapshot();
    json list = json::array();
    for (const auto& p : settings.providers)
        list.push_back(ai::providerToJson(p, ai_->providers().hasProviderKey(p.id), p.id == settings.defaultProviderId));
    cb(jsonReply(200, json{{"providers", std::move(list)}, {"defaultProviderId", settings.defaultProviderId}}));
}

namespace {

// The key member of a provider body: absent, a text to store, or "" to delete.
std::optional<web::HttpResponsePtr> readApiKey(const json& body, std::optional<std::string>& key) {
    const auto it = body.find("apiKey");
    if (it == body.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return errorReply(400, "BAD_REQUEST", "'apiKey' must be a string.");
    const std::string& text = it->get_ref<const std::string&>();
    if (text.size() > kMaxApiKeyBytes || ai::hasControlChars(text))
        return errorReply(400, "BAD_REQUEST", "'apiKey' must be at most 4096 characters without control characters.");
    key = text;
    return std::nullopt;
}

}  // namespace

void VyraAiController::createProvider(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    AI_OPEN(AiAdmin, caller)
    if (req->body().size() > kSettingsBodyLimit) return cb(aiErrorReply("PAYLOAD_TOO_LARGE", "The request is too large."));
    auto body = objectBody(req);
    if (!body) return cb(errorReply(400, "BAD_REQUEST", "Body must be a JSON object."));
    std::string error;
    auto provider = ai::parseProvider(*body, &error);
    if (!provider) return cb(errorReply(400, "BAD_REQUEST", error));
    std::optional<std::string> key;
    if (auto refusal = readApiKey(*body, key)) return cb(*refusal);
    if (key && !key->empty() && ai_->providers().secretStore() == nullptr)
        return cb(errorReply(503, "UNAVAILABLE", "The gateway secret store is not available, so the key cannot be kept."));
    ai::AiSettings settings = ai_->settings().snapshot();
    if (ai::findProvider(settings, provider->id) != nullptr)
        return cb(errorReply(409, "CONFLICT", "A provider with the id '" + provider->id + "' already exists."));
    settings.providers.push_back(*provider);
    if (body->value("isDefault", false) || settings.defaultProviderId.empty()) settings.defaultProviderId = provider->id;
    const ai::Principal who = principalFrom(caller, req);
    const ai::AiSettings before = ai_->settings().snapshot();
    if (!ai_->settings().save(settings, &error)) return cb(errorReply(400, "BAD_REQUEST", error));
    try {
        if (key && !key->empty()) ai_->providers().storeProviderKey(provider->id, *key);
        else ai_->providers().deleteProviderKey(provider->id);
    } catch (const std::exception&) {
        ai_->settings().save(before);
        ai_->audit(who, "AI_PROVIDER_CREATE", "provider=" + provider->id + " error=SECRET_STORE", "failure");
        return cb(errorReply(500, "SECRET_STORE", "The provider key could not be stored; nothing was changed."));
    }
    ai_->audit(who, "AI_PROVIDER_CREATE", "provider=" + provider->id + " style=" + provider->apiStyle, "success");
    json reply = ai::providerToJson(*provider, ai_->providers().hasProviderKey(provider->id),
                                    settings.defaultProviderId == provider->id);
    reply["restartRequired"] = false;
    cb(jsonReply(201, reply));
}

void VyraAiController::updateProvider(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& id) {
    AI_OPEN(AiAdmin, caller)
    if (req->body().size() > kSettingsBodyLimit) return cb(aiErrorReply("PAYLOAD_TOO_LARGE", "The request is too large."));
    auto body = objectBody(req);
    if (!body) return cb(errorReply(400, "BAD_REQUEST", "Body must be a JSON object."));
    ai::AiSettings settings = ai_->settings().snapshot();
    auto it = std::find_if(settings.providers.begin(), settings.providers.end(), [&](const auto& p) { return p.id == id; });
    if (it == settings.providers.end()) return cb(errorReply(404, "NOT_FOUND", "No provider named '" + id + "'."));
    json merged = ai::providerToJson(*it);
    for (auto& [name, value] : body->items()) merged[name] = value;
    if (merged["id"] != id) return cb(errorReply(400, "BAD_REQUEST", "A provider's id cannot be changed."));
    std::string error;
    auto updated = ai::parseProvider(merged, &error);
    if (!updated) return cb(errorReply(400, "BAD_REQUEST", error));
    std::optional<std::string> key;
    if (auto refusal = readApiKey(*body, key)) return cb(*refusal);
    if (key && !key->empty() && ai_->providers().secretStore() == nullptr)
        return cb(errorReply(503, "UNAVAILABLE", "The gateway secret store is not available, so the key cannot be kept."));
    // A stored key was given for one destination: it never follows the
    // provider to another address or through another proxy.
    const bool destinationChanged = updated->baseUrl != it->baseUrl || updated->proxyUrl != it->proxyUrl;
    *it = *updated;
    if (body->value("isDefault", false)) settings.defaultProviderId = id;
    const ai::AiSettings before = ai_->settings().snapshot();
    if (!ai_->settings().save(settings, &error)) return cb(errorReply(400, "BAD_REQUEST", error));
    const ai::Principal who = principalFrom(caller, req);
    bool keyDropped = false;
    try {
        if (key && !key->empty()) {
            ai_->providers().storeProviderKey(id, *key);
        } else if ((key && key->empty()) || destinationChanged) {
            keyDropped = ai_->providers().hasProviderKey(id);
            ai_->providers().deleteProviderKey(id);
        }
    } catch (const std::exception&) {
        ai_->settings().save(before);
        return cb(errorReply(500, "SECRET_STORE", "The provider key could not be changed; nothing was changed."));
    }
    ai_->audit(who, "AI_PROVIDER_UPDATE",
               "provider=" + id + (key && !key->empty() ? " key=replaced" : keyDropped ? " key=removed" : ""), "success");
    json reply = ai::providerToJson(*updated, ai_->providers().hasProviderKey(id), settings.defaultProviderId == id);
    reply["restartRequired"] = false;
    cb(jsonReply(200, reply));
}

void VyraAiController::deleteProvider(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& id) {
    AI_OPEN(AiAdmin, caller)
    ai::AiSettings settings = ai_->settings().snapshot();
    const auto before = settings.providers.size();
    std::erase_if(settings.providers, [&](const auto& p) { return p.id == id; });
    if (settings.providers.size() == before) return cb(errorReply(404, "NOT_FOUND", "No provider named '" + id + "'."));
    if (settings.defaultProviderId == id) settings.defaultProviderId.clear();
    if (settings.scriptAskProviderId == id) settings.scriptAskProviderId.clear();
    std::string error;
    if (!ai_->settings().save(settings, &error)) return cb(errorReply(409, "BAD_REQUEST", error));
    try {
        ai_->providers().deleteProviderKey(id);
    } catch (const std::exception&) {
    }
    ai_->audit(principalFrom(caller, req), "AI_PROVIDER_DELETE", "provider=" + id, "success");
    cb(jsonReply(200, json{{"deleted", id}, {"defaultProviderId", settings.defaultProviderId}, {"restartRequired", false}}));
}

void VyraAiController::testProvider(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& id) {
    AI_OPEN(AiAdmin, caller)
    auto reply = std::make_shared<web::ResponseCallback>(std::move(cb));
    auto immediate = ai_->testProviderAsync(principalFrom(caller, req), id, [reply](ai::ProviderTestResult result) {
        (*reply)(jsonReply(200, ai::testResultToJson(result)));
    });
    if (immediate) (*reply)(jsonReply(200, ai::testResultToJson(*immediate)));
}

void VyraAiController::getUsage(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    AI_OPEN(AiAdmin, caller)
    const auto days = static_cast<std::int32_t>(std::clamp<std::int64_t>(queryInteger(req, "days").value_or(30), -1, 1000));
    offPool(*ai_, std::move(cb), [service = ai_, days] {
        return jsonReply(200, service->governor().usageReport(service->settings().snapshot(), days));
    });
}

namespace {

json transcriptToJson(const ai::TranscriptRow& row) {
    json out{{"id", row.id},         {"ts", row.ts},       {"principal", row.principal},
             {"role", row.role},     {"feature", row.feature}, {"provider", row.provider},
             {"model", row.model},   {"promptTokens", row.promptTokens}, {"completionTokens", row.completionTokens},
             {"result", row.result}, {"tools", row.tools}};
    if (!row.body.is_null()) out["body"] = row.body;
    return out;
}

}  // namespace

void VyraAiController::listTranscripts(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    AI_OPEN(AiAdmin, caller)
    const auto limit = std::clamp<std::int64_t>(queryInteger(req, "limit").value_or(50), 0, 500);
    const auto before = queryInteger(req, "before").value_or(0);
    offPool(*ai_, std::move(cb), [service = ai_, limit, before, principal = req->getParameter("principal")] {
        json list = json::array();
        for (const auto& row : service->store().listTranscriptsPage(static_cast<std::uint64_t>(limit), before, principal))
            list.push_back(transcriptToJson(row));
        return jsonReply(200, json{{"transcripts", std::move(list)},
                                   {"total", service->store().countTranscripts()},
                                   {"retentionDays", service->settings().snapshot().transcriptRetentionDays}});
    });
}

void VyraAiController::exportTranscripts(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    AI_OPEN(AiAdmin, caller)
    offPool(*ai_, std::move(cb),
            [service = ai_, who = principalFrom(caller, req), from = req->getParameter("from"),
             to = req->getParameter("to"), principal = req->getParameter("principal")] {
                json list = json::array();
                for (const auto& row : service->store().listTranscriptsAscending(from, to, principal, 5000))
                    list.push_back(transcriptToJson(row));
                service->audit(who, "AI_TRANSCRIPT_EXPORT", "count=" + std::to_string(list.size()), "success");
                auto reply = jsonReply(200, json{{"transcripts", std::move(list)}});
                reply->setHeader("Content-Disposition", "attachment; filename=\"vyra-transcripts.json\"");
                return reply;
            });
}

void VyraAiController::purgeTranscripts(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    AI_OPEN(AiAdmin, caller)
    std::optional<std::int64_t> days;
    if (!req->getParameter("olderThanDays").empty()) {
        days = queryInteger(req, "olderThanDays");
        if (!days || *days < 0 || *days > 3650)
            return cb(errorReply(400, "BAD_REQUEST", "'olderThanDays' must be a whole number from 0 to 3650."));
    }
    offPool(*ai_, std::move(cb), [service = ai_, who = principalFrom(caller, req), days] {
        std::int64_t removed = 0;
        std::string target = "all";
        if (days) {
            removed = service->store().purgeTranscriptsBefore(
                ai::formatUtcTimestamp(service->now() - std::chrono::hours(24) * static_cast<int>(*days)));
            target = "olderThanDays=" + std::to_string(*days);
        } else {
            removed = service->store().purgeAllTranscripts();
        }
        service->audit(who, "AI_TRANSCRIPT_PURGE", target + " removed=" + std::to_string(removed), "success");
        return jsonReply(200, json{{"removed", removed}});
    });
}

void VyraAiController::chat(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    AI_OPEN(AiUse, caller)
    if (req->body().size() > kChatBodyLimit) return cb(aiErrorReply("PAYLOAD_TOO_LARGE", "The request is too large."));
    auto body = objectBody(req);
    if (!body) return cb(errorReply(400, "BAD_REQUEST", "Body must be a JSON object."));
    ai::ChatInput input;
    input.feature = "operatorChat";
    if (const auto f = body->find("feature"); f != body->end()) {
        if (!f->is_string()) return cb(errorReply(400, "BAD_REQUEST", "'feature' must be a string."));
        input.feature = f->get<std::string>();
    }
    const auto messages = body->find("messages");
    if (messages == body->end() || !messages->is_array() || messages->size() > 50)
        return cb(errorReply(400, "BAD_REQUEST", "'messages' must be an array of 1 to 50 messages."));
    for (const auto& m : *messages) {
        if (!m.is_object() || !m.contains("role") || !m["role"].is_string() || !m.contains("content") ||
            !m["content"].is_string())
            return cb(errorReply(400, "BAD_REQUEST", "Each message needs a string 'role' and a string 'content'."));
        input.messages.push_back(ai::ChatMessage{m["role"].get<std::string>(), m["content"].get<std::string>(), {}, {}, nullptr});
    }
    if (const auto c = body->find("context"); c != body->end()) input.context = *c;
    for (const auto& [name, into] : {std::pair<const char*, std::string*>{"sessionId", &input.sessionId},
                                     std::pair<const char*, std::string*>{"providerId", &input.providerId}}) {
        if (const auto v = body->find(name); v != body->end()) {
            if (!v->is_string()) return cb(errorReply(400, "BAD_REQUEST", std::string("'") + name + "' must be a string."));
            *into = v->get<std::string>();
        }
    }
    // The operator chat's allowance follows the verified sign-in, not the
    // client's session id, which the client is free to change.
    input.callerToken = caller.jti.empty() ? caller.username + "@" +
                                                 std::to_string(caller.issuedAt.time_since_epoch().count())
                                           : caller.jti;
    const bool stream = body->value("stream", false);
    const ai::Principal who = principalFrom(caller, req);
    if (!stream) {
        auto reply = std::make_shared<web::ResponseCallback>(std::move(cb));
        auto refused = ai_->chatAsync(who, std::move(input), {}, [reply](ai::ChatOutcome outcome) {
            (*reply)(outcome.ok ? jsonReply(200, ai::outcomeToJson(outcome)) : aiErrorReply(outcome.error, outcome.message));
        });
        if (refused) (*reply)(aiErrorReply(refused->error, refused->message));
        return;
    }
    auto bridge = std::make_shared<EventBridge>();
    auto cancel = std::make_shared<ai::CancelToken>();
    input.cancel = cancel;
    auto refused = ai_->chatAsync(
        who, std::move(input), [bridge](const ai::ChatEvent& e) { return bridge->send(e.type, e.data); },
        [bridge](ai::ChatOutcome outcome) {
            if (outcome.ok) bridge->finish("done", ai::outcomeToJson(outcome));
            else bridge->finish("error", json{{"error", outcome.error}, {"message", outcome.message}});
        });
    if (refused) return cb(aiErrorReply(refused->error, refused->message));
    auto response = web::HttpResponse::newEventStreamResponse([bridge, cancel](const web::ResponseStreamPtr& s) {
        s->setCloseHandler([cancel] { cancel->cancelled.store(true); });
        bridge->attach(s);
    });
    response->setHeader("Cache-Control", "no-store");
    cb(response);
}

#undef AI_OPEN

}  // namespace arvane::api
