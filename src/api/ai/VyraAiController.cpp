/*
 * Serves the assistant's REST routes: status, settings, model providers and their keys, usage,
 * transcripts, chat, editor assistance and summaries. A settings change takes the settings write
 * mutex, edits a copy of the current snapshot, checks and saves it, and then writes an audit
 * entry; provider keys live in a separate store, so creating and updating a provider put the key
 * back if the save fails. Queries and purges of transcripts run on the AI tool pool. Chat, assist
 * and summary start asynchronous work whose callback answers later, through shared objects that
 * outlive the handler.
 */
#include "api/ai/VyraAiController.h"

#include <nlohmann/json.hpp>

#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "ai/AiService.h"
#include "ai/ChatProposalViews.h"
#include "ai/ScriptAskService.h"
#include "ai/proposals/ProposalService.h"
#include "api/AiBackupHooks.h"
#include "api/OutcomeStatus.h"
#include "api/RequestAuth.h"
#include "api/ai/VyraSettingsBackup.h"
#include "core/base/ISecretStore.h"
#include "core/base/StorageFull.h"
#include "scripting/ScriptEngine.h"
#include "scripting/ScriptServices.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::api {

using json = nlohmann::json;
using security::auth::Capability;
using security::auth::TokenClaims;

namespace {

// The body limits are in bytes and are compared with the whole body before it is parsed. A body of
// exactly the limit still passes.
constexpr std::size_t kChatBodyLimit = 1654784;
constexpr std::size_t kSettingsBodyLimit = 262144;
constexpr std::size_t kAssistBodyLimit = 376832;
constexpr std::size_t kSummaryBodyLimit = 8192;
constexpr std::size_t kMaxApiKeyBytes = 4096;
constexpr std::int64_t kExportRowLimit = 10000;
constexpr std::int64_t kExportPageRows = 100;
// An export stops reading rows while this much is still waiting for a slow
// client, so a large export never piles up in memory.
constexpr std::size_t kExportBacklogBytes = 1 << 20;
// Limits a single wait for the client. The clock starts again for each page, so a slow client that
// keeps reading is not cut off however long the export takes.
constexpr auto kExportStallLimit = std::chrono::seconds(60);

// The replace handler matters: by default the JSON library throws when a string is not valid
// UTF-8, and stored or model-made text could then turn a good answer into an exception. With it,
// bad bytes become the replacement character. The no-store header keeps answers out of caches.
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

// Takes the HTTP status from the AI error code, so handlers name just the code. RATE_LIMITED also
// tells the client to wait 60 seconds before it tries again.
web::HttpResponsePtr aiErrorReply(const std::string& code, const std::string& message) {
    auto reply = errorReply(httpStatusOf(ai::aiErrorOutcome(code)), code, message);
    if (code == "RATE_LIMITED") reply->setHeader("Retry-After", "60");
    return reply;
}

std::optional<json> objectBody(const web::HttpRequestPtr& req) {
    // The third argument turns exceptions off: malformed text gives a discarded value instead of a
    // throw. Arrays, strings and other valid JSON that is not an object are refused in the same
    // way.
    json body = json::parse(req->body(), nullptr, false);
    if (body.is_discarded() || !body.is_object()) return std::nullopt;
    return body;
}

// Name and role come from the admitted token and the address from the connection, so nothing in a
// request body can change who the AI service sees as the caller.
ai::Principal principalFrom(const TokenClaims& claims, const web::HttpRequestPtr& req) {
    ai::Principal p;
    p.name = claims.username;
    p.role = claims.role;
    p.clientAddress = req->peerAddress();
    p.surface = "rest";
    return p;
}

// Accepts an optional minus sign followed by 1 to 19 digits and nothing else: "-5" gives -5, while
// "+5", "5x", "-" and empty text give no value. Callers decide whether no value means a default or
// an error.
std::optional<std::int64_t> queryInteger(const web::HttpRequestPtr& req, std::string_view name) {
    const std::string& text = req->getParameter(name);
    const std::size_t first = !text.empty() && text[0] == '-' ? 1 : 0;
    if (first == text.size() || text.size() - first > 19) return std::nullopt;
    for (std::size_t j = first; j < text.size(); ++j)
        if (!std::isdigit(static_cast<unsigned char>(text[j]))) return std::nullopt;
    // Nineteen digits can still be too large for 64 bits, as 9999999999999999999 is; stoll then
    // throws and the text counts as unreadable.
    try {
        return std::stoll(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::string hostOfUrl(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    std::string_view rest = url.substr(scheme + 3);
    // The path, query and fragment go first, so that an '@' inside them is not mistaken for the
    // end of the credentials. When none of the three characters is found, min() turns npos into
    // the full length.
    rest = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    return std::string(rest);
}

// Describes what may leave the gateway, and to where. The data classes are fixed text, not derived
// from what a feature really sends, so a change to a feature's inputs has to be repeated here by
// hand; just the enabled flags and the providers come from the settings.
json egressToJson(const ai::AiSettings& settings) {
    struct FeatureEgress {
        const char* id;
        const char* label;
        std::vector<const char*> dataClasses;
    };
    // Each id is also the name looked up in the feature settings further down, so it has to match
    // the settings' spelling for the enabled flag to be right.
    static const std::vector<FeatureEgress> rows{
        {"designerAssist",
         "Designer assistant",
         {"Your messages", "Scripts, expressions and SQL you share or open", "Screen and component JSON",
          "Tag paths, descriptions and live values it looks up", "Alarm text it looks up"}},
        {"summaries",
         "Subsystem summaries",
         {"Tag values and quality", "Active and recent alarm text", "Short tag history", "Device connection status",
          "Recent audit entries", "Screen text and tag bindings"}},
        {"operatorChat",
         "Operator chat",
         {"Your messages", "Tag values and quality on screens the operator can see", "Alarm text", "Screen text"}},
        {"agents",
         "Agents",
         {"Tag values", "Alarm text and history", "Log lines", "Audit entries", "The agent's instructions"}},
        {"scriptAsk", "Scripts", {"The prompt a script writes", "Whatever data the script passes in (up to 32 KB)"}},
    };
    json features = json::array();
    for (const auto& row : rows) {
        json classes = json::array();
        for (const char* c : row.dataClasses) classes.push_back(c);
        features.push_back(json{{"id", row.id},
                                {"label", row.label},
                                {"enabled", ai::isFeatureOn(settings.features, row.id)},
                                {"dataClasses", std::move(classes)}});
    }
    json providers = json::array();
    for (const auto& p : settings.providers) {
        // The last case takes every locality that is neither Local nor Private, so a value added
        // later would be described as leaving the network until it gets a text of its own.
        const char* summary = p.locality == ai::ProviderLocality::Local ? "Stays on this machine or your local network."
                              : p.locality == ai::ProviderLocality::Private
                                  ? "Goes to an endpoint your organization controls."
                                  : "Leaves your network for a third party.";
        providers.push_back(json{{"id", p.id},
                                 {"name", p.name},
                                 {"locality", ai::localityName(p.locality)},
                                 {"destination", hostOfUrl(p.baseUrl)},
                                 {"summary", summary},
                                 {"enabled", p.enabled},
                                 {"isActive", p.id == settings.defaultProviderId}});
    }
    return json{
        {"features", std::move(features)},
        {"providers", std::move(providers)},
        {"neverSent",
         json::array({"API keys, passwords, tokens and connection strings (redacted before anything is sent)",
                      "Provider keys: they stay in the gateway's secrets store"})},
        {"note", "Nothing is sent to Arvane. Tools only return what the signed-in person's role could already read."}};
}

namespace {

// Carries a chat's events to the client as server-sent events, each sent
// as its own chunk the moment it is made. Events may come before the
// framework hands over the stream and after the client has gone.
class StreamBridge final {
public:
    // Runs when the last holder lets go. If the chat's callbacks were dropped without a finish(),
    // the stream is closed here, so the client is not left waiting for events that will not come.
    // No lock is needed, since nobody else can still reach the object.
    ~StreamBridge() {
        if (stream_ && !closed_) stream_->close();
    }
    // A blank line ends a server-sent event. The data has to stay on one line, which holds because
    // dump() without indentation adds no line breaks and escapes those inside strings.
    static std::string frame(const std::string& event, const json& data) {
        return "event: " + event + "\ndata: " + data.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
    }
    // Returns false once the client is gone, which is how the chat learns that further events are
    // pointless. Before the stream exists the event is queued and counts as accepted.
    bool send(const std::string& event, const json& data) {
        std::string text = frame(event, data);
        const std::lock_guard lock(mutex_);
        if (closed_) return false;
        if (!stream_) {
            pending_.push_back(std::move(text));
            return true;
        }
        if (!stream_->send(std::move(text))) closed_ = true;
        return !closed_;
    }
    // send() takes the mutex itself, and a std::mutex cannot be locked twice by one thread, so the
    // lock is taken after it returns. If no stream has arrived yet, the closing event waits in the
    // queue and finished_ tells attach() to close the stream after writing it.
    void finish(const std::string& event, const json& data) {
        send(event, data);
        const std::lock_guard lock(mutex_);
        finished_ = true;
        if (stream_ && !closed_) {
            stream_->close();
            closed_ = true;
        }
    }
    // Writes the queued events while holding the mutex, so an event sent at the same moment waits
    // and lands after them. Without that the client could see events out of order.
    void attach(const web::ResponseStreamPtr& stream) {
        const std::lock_guard lock(mutex_);
        if (stream_ && stream_ != stream) stream_->close();
        stream_ = stream;
        for (auto& text : pending_) {
            if (closed_) break;
            if (!stream_->send(std::move(text))) closed_ = true;
        }
        pending_.clear();
        // The chat ended before the stream arrived: the closing event has just gone out with the
        // queue, so the stream can be closed now.
        if (finished_ && !closed_) {
            stream_->close();
            closed_ = true;
        }
    }

private:
    std::mutex mutex_;
    web::ResponseStreamPtr stream_;
    std::vector<std::string> pending_;
    bool finished_ = false;
    bool closed_ = false;
};

// A reply function that answers exactly once: if the work that should
// answer is dropped (the pool stops before running it), the caller still
// hears that the gateway is stopping.
class OnceReply final {
public:
    // Meant to be held through a shared pointer by everyone who might answer, since the fallback
    // answer is given when the last holder goes. It has no lock of its own, so holders must not
    // answer at the same moment.
    explicit OnceReply(web::ResponseCallback&& cb) : cb_(std::move(cb)) {}
    ~OnceReply() {
        if (cb_) cb_(aiErrorReply("STOPPING", "The gateway is shutting down."));
    }
    void operator()(web::HttpResponsePtr reply) {
        if (!cb_) return;
        // The member is emptied before the callback runs, so a second answer, even one made from
        // within the callback, finds nothing to call. Setting it to null by hand avoids relying on
        // what a moved-from callable looks like, which the destructor also tests.
        auto cb = std::move(cb_);
        cb_ = nullptr;
        cb(std::move(reply));
    }

private:
    web::ResponseCallback cb_;
};

// Runs a database read or write of the AI store on the AI tool pool and
// answers from there, so a large export or purge never holds a web thread.
void offPool(ai::AiService& service, web::ResponseCallback&& cb, std::function<web::HttpResponsePtr()> work) {
    // This function keeps its own share of the reply. If the pool refuses the task and drops it,
    // the reply is still alive, and the code below gives the exact reason before the destructor
    // could give its general one.
    auto reply = std::make_shared<OnceReply>(std::move(cb));
    // work() is evaluated before the reply is used up, so an exception thrown by it can still be
    // answered with a 500. A task that the pool drops without running answers through the
    // destructor of OnceReply.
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

// Without an AI service nothing is wired up here, and the handlers answer 503 by themselves.
// Otherwise the hooks and callbacks set below keep raw pointers to the service, the MCP service
// and the script engine, so these have to stay alive for as long as the callbacks can be called.
VyraAiController::VyraAiController(Deps deps) : ai_(deps.ai), saves_(deps.workers, 16, "VyraAiController") {
    if (ai_ == nullptr) return;
    ai_->providers().setSecretStore(&deps.secrets);
    if (AiBackupHooks* hooks = deps.backupHooks) {
        ai::AiService* service = ai_;
        mcp::McpService* mcp = deps.mcp;
        // Both hooks are set under one lock, so a reader that takes the same mutex finds either
        // neither of the new hooks or both, and not an export without its matching import.
        const std::lock_guard lock(hooks->aiBackupHookMutex);
        hooks->aiBackupExportHook = [service, mcp] { return exportVyraSettings(service, mcp); };
        hooks->aiBackupImportHook = [service, mcp](const json& section) {
            return importVyraSettings(service, mcp, section);
        };
    }
    if (scripting::ScriptEngine* engine = deps.scripts) {
        // Scripts reach the assistant through this interface, which belongs to the AI service. The
        // release callback set below is the way back: it lets the service have the engine drop the
        // pointer.
        scripting::IScriptAi* asker = &ai_->scriptAsk();
        engine->services().setScriptAi(asker);
        ai_->setScriptAiRelease([engine](scripting::IScriptAi* served) { engine->services().clearScriptAi(served); });
    }
}

// The handlers that change settings or providers, and the purge, go through saves_ with kBusy as
// the text for a full queue. The changes wait for the settings mutex and write to storage, which
// should not hold the thread that took the request. The rest are bound directly and hand long work
// to the AI service themselves.
void VyraAiController::bind(ControllerHandlers& h) {
    using web::RouteHandler;
    h["getStatus"] = RouteHandler::member(this, &VyraAiController::getStatus);
    h["getSettings"] = RouteHandler::member(this, &VyraAiController::getSettings);
    static constexpr const char* kBusy = "Too many Vyra settings changes are waiting; try again shortly";
    h["putSettings"] = saves_.run(RouteHandler::member(this, &VyraAiController::putSettings), kBusy);
    h["listProviders"] = RouteHandler::member(this, &VyraAiController::listProviders);
    h["createProvider"] = saves_.run(RouteHandler::member(this, &VyraAiController::createProvider), kBusy);
    h["updateProvider"] = saves_.run(RouteHandler::member(this, &VyraAiController::updateProvider), kBusy);
    h["deleteProvider"] = saves_.run(RouteHandler::member(this, &VyraAiController::deleteProvider), kBusy);
    h["testProvider"] = RouteHandler::member(this, &VyraAiController::testProvider);
    h["getUsage"] = RouteHandler::member(this, &VyraAiController::getUsage);
    h["listTranscripts"] = RouteHandler::member(this, &VyraAiController::listTranscripts);
    h["exportTranscripts"] = RouteHandler::member(this, &VyraAiController::exportTranscripts);
    h["purgeTranscripts"] = saves_.run(RouteHandler::member(this, &VyraAiController::purgeTranscripts), kBusy);
    h["chat"] = RouteHandler::member(this, &VyraAiController::chat);
    h["assist"] = RouteHandler::member(this, &VyraAiController::assist);
    h["summary"] = RouteHandler::member(this, &VyraAiController::summary);
}

// The route admitted the caller with the capability its row names.
#define AI_OPEN(capability, claims)                                                                \
    if (req->method() == web::HttpMethod::Options) return cb(web::HttpResponse::newResponse(200)); \
    [[maybe_unused]] const TokenClaims& claims = admittedIdentity(*req);                           \
    if (ai_ == nullptr) return cb(errorReply(503, "UNAVAILABLE", "Vyra is not available."));

void VyraAiController::notBuilt(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    AI_OPEN(AiUse, caller)
    (void)caller;
    cb(errorReply(503, "UNAVAILABLE", "This Vyra feature is not available on this gateway yet."));
}

void VyraAiController::getStatus(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    // The macro may return from the handler: it answers OPTIONS with a bare 200 and a missing AI
    // service with 503. After it, `caller` is declared and ai_ is not null. Its first argument
    // does not appear in the expansion, so changing it here does not change who is admitted; that
    // is set by the route's row.
    AI_OPEN(AiAdmin, caller)
    const ai::AiSettings settings = ai_->settings().snapshot();
    json active = nullptr;
    if (const ai::ProviderSettings* provider = ai::defaultProvider(settings))
        active = json{{"id", provider->id},
                      {"name", provider->name},
                      {"model", provider->model},
                      {"locality", ai::localityName(provider->locality)},
                      {"chatOnly", !provider->supportsTools}};
    json features = json::object();
    for (const auto& name : ai::AiSettings::featureNames()) features[name] = ai::isFeatureOn(settings.features, name);
    // Has to be read before the reply is built, because building it moves `active` away. Without a
    // default provider `active` is still null and the status says not configured.
    const bool configured = !active.is_null();
    cb(jsonReply(200, json{{"configured", configured},
                           {"activeProvider", std::move(active)},
                           {"features", std::move(features)},
                           {"settingsFileError", ai_->settings().loadError()},
                           {"databaseError", ai_->store().openError()},
                           {"secretsAvailable", ai_->providers().secretStore() != nullptr},
                           {"egress", egressToJson(settings)},
                           {"restartRequired", false}}));
}

namespace {

// The form in which settings are shown. Providers are taken out because they have their own
// routes. restartRequired is added for clients; putSettings skips that member, so a client may
// send it back with its changes.
json settingsView(const ai::AiSettings& settings) {
    json view = ai::settingsToJson(settings);
    view.erase("providers");
    view["restartRequired"] = false;
    return view;
}

// The names putSettings accepts at the top level. A setting added elsewhere stays read-only over
// this route, answered with a 400, until its name is added here.
const std::set<std::string>& editableSettingsMembers() {
    static const std::set<std::string> names{"defaultProviderId",
                                             "scriptAskProviderId",
                                             "features",
                                             "perPrincipal",
                                             "scriptBudget",
                                             "principalOverrides",
                                             "transcriptRetentionDays",
                                             "maxToolSteps",
                                             "maxToolResultBytes",
                                             "chatDeadlineSec",
                                             "sessionRequestsPerMinute",
                                             "sessionTokenCap",
                                             "agentMaxRunsPerMinute",
                                             "proposeTagWrites",
                                             "proposalTtlMinutes",
                                             "requireESignatureToApprove"};
    return names;
}

// Keeps audit text short: an object is shown as braces around an ellipsis, while other values,
// arrays included, appear in full as JSON, so a string keeps its quotes.
std::string changeValueText(const json& value) {
    return value.is_object() ? std::string("{\u2026}") : value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

void VyraAiController::getSettings(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    AI_OPEN(AiAdmin, caller)
    cb(jsonReply(200, settingsView(ai_->settings().snapshot())));
}

// A partial update: settings the body does not name keep their value. The changes are collected in
// a JSON copy and saved once, after the whole body has been accepted, so one bad member means that
// none of the others takes effect.
void VyraAiController::putSettings(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    AI_OPEN(AiAdmin, caller)
    if (req->body().size() > kSettingsBodyLimit)
        return cb(aiErrorReply("PAYLOAD_TOO_LARGE", "The request is too large."));
    auto body = objectBody(req);
    if (!body) return cb(errorReply(400, "BAD_REQUEST", "Body must be a JSON object."));
    // Held from the snapshot to the save. Two requests that started from the same snapshot would
    // otherwise each write a full set of settings, and the later save would undo the earlier one.
    // The provider routes that write take the same mutex.
    const std::lock_guard writer(ai_->settingsWriteMutex());
    const ai::AiSettings before = ai_->settings().snapshot();
    json working = ai::settingsToJson(before);
    std::string changes;
    for (const auto& [name, value] : body->items()) {
        if (name == "restartRequired") continue;
        if (editableSettingsMembers().count(name) == 0)
            return cb(errorReply(400, "BAD_REQUEST",
                                 "Unknown or read-only setting '" + name + "'. Providers have their own routes."));
        // These three are merged member by member: {"features":{"agents":false}} turns one feature
        // off and leaves the others alone. A setting outside this group is replaced whole, so a
        // client that sends principalOverrides has to send all of it.
        if (name == "features" || name == "perPrincipal" || name == "scriptBudget") {
            if (!value.is_object()) return cb(errorReply(400, "BAD_REQUEST", "'" + name + "' must be an object."));
            json& target = working[name];
            for (const auto& [sub, subValue] : value.items()) {
                if (!target.is_object() || !target.contains(sub))
                    return cb(errorReply(400, "BAD_REQUEST", "Unknown field '" + name + "." + sub + "'."));
                target[sub] = subValue;
                changes += " " + name + "." + sub + "=" + changeValueText(subValue);
            }
            continue;
        }
        working[name] = value;
        changes += " " + name + "=" + changeValueText(value);
    }
    // The loop has checked little more than names. Whether the values have the right type and fit
    // together is decided here, on the merged result, and the parser's message goes back to the
    // client.
    const ai::SettingsParse parsed = ai::parseSettings(working, false);
    if (!parsed.settings) return cb(errorReply(400, "BAD_REQUEST", parsed.error));
    std::string error;
    // Resets the note about the last store write, so that the check after a failed save speaks of
    // this save and not of an earlier one. Lack of space then answers 507 and other failures 409.
    core::noteStoreWrite(false);
    if (!ai_->settings().save(*parsed.settings, &error))
        return cb(core::lastStoreWriteFailedForSpace() ? errorReply(507, "STORAGE_FULL", error)
                                                       : errorReply(409, "SAVE_FAILED", error));
    // Old transcripts are cleared at once when the retention period changes. Whether the pool
    // takes the task does not affect the answer, as the setting itself has already been saved.
    if (parsed.settings->transcriptRetentionDays != before.transcriptRetentionDays) {
        // The purge is a database write: it runs on the AI pool, not here.
        ai_->toolPool()->trySubmit([service = ai_] { service->applyRetention(); });
    }
    // Each entry in `changes` begins with a blank, as in " maxToolSteps=4 features.agents=false";
    // substr(1) drops the first one. A body that names no setting is still saved and audited, as
    // "no change".
    ai_->audit(principalFrom(caller, req), "AI_SETTINGS_UPDATE", changes.empty() ? "no change" : changes.substr(1),
               "success");
    spdlog::info("[AiService] Vyra settings updated by '{}' (live, no restart).", caller.username);
    cb(jsonReply(200, settingsView(*parsed.settings)));
}

void VyraAiController::listProviders(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    AI_OPEN(AiAdmin, caller)
    const ai::AiSettings settings = ai_->settings().snapshot();
    // What is passed on about a key is whether one is stored, not the key, so this list can be
    // shown to a console that then sends the mask back.
    json list = json::array();
    for (const auto& p : settings.providers)
        list.push_back(
            ai::providerToJson(p, ai_->providers().hasProviderKey(p.id), p.id == settings.defaultProviderId));
    cb(jsonReply(200, json{{"providers", std::move(list)}, {"defaultProviderId", settings.defaultProviderId}}));
}

namespace {

// What a provider request does to the stored key. The mask is what a
// console sends back in place of a key it was never shown.
enum class KeyAction { Unchanged, Cleared, Set };
constexpr std::string_view kKeyMask = "\u2022\u2022\u2022";

const char* keyActionName(KeyAction action) {
    return action == KeyAction::Set ? "set" : action == KeyAction::Cleared ? "cleared" : "unchanged";
}

// A returned reply is a refusal and no value means carry on. A missing, null or masked key leaves
// the stored one unchanged, an empty string clears it, and other text replaces it. `key` is
// written in that last case alone, so callers must look at `action` first.
std::optional<web::HttpResponsePtr> readApiKey(const json& body, KeyAction& action, std::string& key) {
    action = KeyAction::Unchanged;
    const auto it = body.find("apiKey");
    if (it == body.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return errorReply(400, "BAD_REQUEST", "'apiKey' must be a string.");
    const std::string& text = it->get_ref<const std::string&>();
    if (text == kKeyMask) return std::nullopt;
    if (text.empty()) {
        action = KeyAction::Cleared;
        return std::nullopt;
    }
    if (text.size() > kMaxApiKeyBytes || ai::hasControlChars(text))
        return errorReply(400, "BAD_REQUEST", "The API key contains characters a key cannot have.");
    action = KeyAction::Set;
    key = text;
    return std::nullopt;
}

// Puts back the key a provider had before a change that could not be saved.
void restoreKey(ai::ProviderSet& keys, const std::string& id, const std::optional<std::string>& previous) {
    // No previous key, or an empty one, means there was nothing before, so what was stored
    // meanwhile is deleted. An exception is logged and goes no further, because the caller is
    // already about to answer with the error that led here.
    try {
        if (previous && !previous->empty())
            keys.storeProviderKey(id, *previous);
        else
            keys.deleteProviderKey(id);
    } catch (const std::exception&) {
        spdlog::error("[AiService] The key of provider '{}' could not be put back after a failed save.", id);
    }
}

}  // namespace

void VyraAiController::createProvider(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    AI_OPEN(AiAdmin, caller)
    if (req->body().size() > kSettingsBodyLimit)
        return cb(aiErrorReply("PAYLOAD_TOO_LARGE", "The request is too large."));
    auto body = objectBody(req);
    if (!body) return cb(errorReply(400, "BAD_REQUEST", "Body must be a JSON object."));
    std::string error;
    auto provider = ai::parseProvider(*body, &error);
    if (!provider) return cb(errorReply(400, "BAD_REQUEST", error));
    KeyAction action = KeyAction::Unchanged;
    std::string key;
    if (auto refusal = readApiKey(*body, action, key)) return cb(*refusal);
    // The body and key are checked before the lock is taken, as that needs no settings. The test
    // for a duplicate id has to come after it, or two requests could both find the same id free.
    const std::lock_guard writer(ai_->settingsWriteMutex());
    ai::AiSettings settings = ai_->settings().snapshot();
    if (ai::findProvider(settings, provider->id) != nullptr)
        return cb(errorReply(409, "ALREADY_EXISTS", "A provider with the id '" + provider->id + "' already exists."));
    settings.providers.push_back(*provider);
    // The first provider becomes the default by itself, and later ones leave an existing default
    // alone. This comes before the validation, so that what is checked is exactly what will be
    // saved.
    if (settings.defaultProviderId.empty()) settings.defaultProviderId = provider->id;
    if (auto problem = ai::validateSettings(settings)) return cb(errorReply(400, "BAD_REQUEST", *problem));
    ai::ProviderSet& keys = ai_->providers();
    // The key is stored before the settings are saved. If storing it fails, no settings have
    // changed; if the save fails afterwards, the key is taken back. A missing secrets store
    // matters just when a key was sent, so a provider without a key can still be created.
    if (action == KeyAction::Set) {
        if (keys.secretStore() == nullptr)
            return cb(errorReply(503, "SECRETS_UNAVAILABLE",
                                 "The gateway's secrets store is not available, so a key cannot be saved."));
        try {
            keys.storeProviderKey(provider->id, key);
        } catch (const std::exception&) {
            return cb(errorReply(500, "SECRET_STORE", "The provider key could not be stored; nothing was changed."));
        }
    }
    core::noteStoreWrite(false);
    if (!ai_->settings().save(settings, &error)) {
        // The id was free a moment ago under the same lock, so there is no earlier key to put
        // back; passing no value makes restoreKey delete the one just stored.
        if (action == KeyAction::Set) restoreKey(keys, provider->id, std::nullopt);
        return cb(core::lastStoreWriteFailedForSpace() ? errorReply(507, "STORAGE_FULL", error)
                                                       : errorReply(409, "SAVE_FAILED", error));
    }
    const std::string locality = ai::localityName(provider->locality);
    // The entry records the host and whether a key came with the request, but not the key or the
    // full URL, which may carry credentials.
    ai_->audit(principalFrom(caller, req), "AI_PROVIDER_CREATE",
               "id=" + provider->id + " locality=" + locality + " host=" + hostOfUrl(provider->baseUrl) +
                   " keyStored=" + (action == KeyAction::Set ? "true" : "false"),
               "success");
    spdlog::info("[AiService] Provider '{}' ({}) added by '{}'.", provider->id, locality, caller.username);
    json reply =
        ai::providerToJson(*provider, keys.hasProviderKey(provider->id), settings.defaultProviderId == provider->id);
    reply["restartRequired"] = false;
    cb(jsonReply(201, reply));
}

void VyraAiController::updateProvider(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                      const std::string& id) {
    AI_OPEN(AiAdmin, caller)
    if (req->body().size() > kSettingsBodyLimit)
        return cb(aiErrorReply("PAYLOAD_TOO_LARGE", "The request is too large."));
    auto body = objectBody(req);
    if (!body) return cb(errorReply(400, "BAD_REQUEST", "Body must be a JSON object."));
    const std::lock_guard writer(ai_->settingsWriteMutex());
    ai::AiSettings settings = ai_->settings().snapshot();
    auto it =
        std::find_if(settings.providers.begin(), settings.providers.end(), [&](const auto& p) { return p.id == id; });
    if (it == settings.providers.end()) return cb(errorReply(404, "NOT_FOUND", "No provider with that id."));
    // Starts from the stored provider and lays the body over it, so omitted fields keep their
    // value. A budget object is merged member by member, so one limit can be changed alone.
    // Unknown names are not refused in this loop; they are left to the parser.
    json merged = ai::providerToJson(*it);
    for (const auto& [name, value] : body->items()) {
        // Sending the same id back is allowed, which lets a client return the object it was given.
        // Renaming is refused, since the stored key is filed under the id.
        if (name == "id") {
            if (!value.is_string() || value.get_ref<const std::string&>() != id)
                return cb(errorReply(400, "BAD_REQUEST", "A provider's id cannot be changed."));
            continue;
        }
        json& target = merged[name];
        if (name == "budget" && value.is_object() && target.is_object()) {
            for (const auto& [member, limit] : value.items()) target[member] = limit;
            continue;
        }
        target = value;
    }
    // Members worked out for display rather than set by anyone. A client may return them with the
    // rest, so they are dropped before the merged object is parsed as settings.
    for (const char* computed : {"hasKey", "isDefault", "chatOnly"}) merged.erase(computed);
    std::string error;
    auto updated = ai::parseProvider(merged, &error);
    if (!updated) return cb(errorReply(400, "BAD_REQUEST", error));
    KeyAction action = KeyAction::Unchanged;
    std::string key;
    if (auto refusal = readApiKey(*body, action, key)) return cb(*refusal);
    // A stored key was given for one destination: it never follows the
    // provider to another address or through another proxy.
    const bool destinationChanged = updated->baseUrl != it->baseUrl || updated->proxyUrl != it->proxyUrl;
    *it = *updated;
    // Checks the whole set with the changed provider already in place, in the local copy. Neither
    // the saved settings nor the key store has been touched yet, so a refusal here needs nothing
    // undone.
    if (auto problem = ai::validateSettings(settings)) return cb(errorReply(400, "BAD_REQUEST", *problem));
    ai::ProviderSet& keys = ai_->providers();
    if (action != KeyAction::Unchanged && keys.secretStore() == nullptr)
        return cb(errorReply(503, "SECRETS_UNAVAILABLE",
                             "The gateway's secrets store is not available, so a key cannot be changed."));
    // Applies when the base URL or proxy changed and no new key was sent. With a new baseUrl and
    // the mask as apiKey, the action turns from Unchanged to Cleared: the stored key is deleted
    // and the audit entry says key=cleared. A key sent in the same request is kept for the new
    // destination.
    if (action == KeyAction::Unchanged && destinationChanged && keys.hasProviderKey(id)) action = KeyAction::Cleared;
    std::optional<std::string> previous;
    // Read before anything is changed, because it is the sole copy from which the old key can be
    // put back if a later step fails.
    if (core::ISecretStore* store = keys.secretStore()) previous = store->get(ai::providerKeyName(id));
    try {
        if (action == KeyAction::Set)
            keys.storeProviderKey(id, key);
        else if (action == KeyAction::Cleared)
            keys.deleteProviderKey(id);
    } catch (const std::exception&) {
        // An exception does not tell how far the change got, so the old key is written again even
        // though it may still be there.
        restoreKey(keys, id, previous);
        return cb(errorReply(500, "SECRET_STORE", "The provider key could not be changed; nothing was changed."));
    }
    core::noteStoreWrite(false);
    if (!ai_->settings().save(settings, &error)) {
        // Puts the old key back beside the old settings, which are still in force. An untouched
        // key needs no restoring.
        if (action != KeyAction::Unchanged) restoreKey(keys, id, previous);
        return cb(core::lastStoreWriteFailedForSpace() ? errorReply(507, "STORAGE_FULL", error)
                                                       : errorReply(409, "SAVE_FAILED", error));
    }
    ai_->audit(principalFrom(caller, req), "AI_PROVIDER_UPDATE",
               "id=" + id + " locality=" + ai::localityName(updated->locality) + " key=" + keyActionName(action),
               "success");
    spdlog::info("[AiService] Provider '{}' updated by '{}' (key {}).", id, caller.username, keyActionName(action));
    json reply = ai::providerToJson(*updated, keys.hasProviderKey(id), settings.defaultProviderId == id);
    reply["restartRequired"] = false;
    cb(jsonReply(200, reply));
}

// Here the settings are saved first and the key is deleted after. The other way round, a failed
// save would leave a provider that is still configured but has lost its key.
void VyraAiController::deleteProvider(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                      const std::string& id) {
    AI_OPEN(AiAdmin, caller)
    const std::lock_guard writer(ai_->settingsWriteMutex());
    ai::AiSettings settings = ai_->settings().snapshot();
    const auto before = settings.providers.size();
    std::erase_if(settings.providers, [&](const auto& p) { return p.id == id; });
    if (settings.providers.size() == before) return cb(errorReply(404, "NOT_FOUND", "No provider with that id."));
    // The default passes to the first enabled provider in list order. If a disabled and then an
    // enabled one remain, the enabled one is chosen; if none is enabled, the default stays empty.
    if (settings.defaultProviderId == id) {
        settings.defaultProviderId.clear();
        const auto next =
            std::find_if(settings.providers.begin(), settings.providers.end(), [](const auto& p) { return p.enabled; });
        if (next != settings.providers.end()) settings.defaultProviderId = next->id;
    }
    std::string error;
    core::noteStoreWrite(false);
    if (!ai_->settings().save(settings, &error))
        return cb(core::lastStoreWriteFailedForSpace() ? errorReply(507, "STORAGE_FULL", error)
                                                       : errorReply(409, "SAVE_FAILED", error));
    // The provider is already gone from the saved settings, so a failure here is logged and the
    // request still succeeds.
    try {
        ai_->providers().deleteProviderKey(id);
    } catch (const std::exception&) {
        spdlog::error("[AiService] The key of removed provider '{}' could not be deleted.", id);
    }
    ai_->audit(principalFrom(caller, req), "AI_PROVIDER_DELETE", "id=" + id, "success");
    spdlog::info("[AiService] Provider '{}' removed by '{}'.", id, caller.username);
    cb(jsonReply(200,
                 json{{"deleted", id}, {"defaultProviderId", settings.defaultProviderId}, {"restartRequired", false}}));
}

void VyraAiController::testProvider(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& id) {
    AI_OPEN(AiAdmin, caller)
    if (ai::findProvider(ai_->settings().snapshot(), id) == nullptr)
        return cb(errorReply(404, "NOT_FOUND", "No provider with that id."));
    // The service answers in one of two ways: it returns a result at once, or it calls the
    // callback later. Both need the reply function, hence the shared pointer, and the code relies
    // on just one of them happening. A test that fails still gets a 200, with its outcome in the
    // body.
    auto reply = std::make_shared<web::ResponseCallback>(std::move(cb));
    auto immediate = ai_->testProviderAsync(principalFrom(caller, req), id, [reply](ai::ProviderTestResult result) {
        (*reply)(jsonReply(200, ai::testResultToJson(result)));
    });
    if (immediate) (*reply)(jsonReply(200, ai::testResultToJson(*immediate)));
}

// A missing or unreadable `days` counts as 30 and other values are brought into 1 to 90, so 0
// reports one day and 500 reports 90.
void VyraAiController::getUsage(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    AI_OPEN(AiAdmin, caller)
    const auto days =
        static_cast<std::int32_t>(std::clamp<std::int64_t>(queryInteger(req, "days").value_or(30), 1, 90));
    offPool(*ai_, std::move(cb), [service = ai_, days] {
        return jsonReply(200, service->governor().usageReport(service->settings().snapshot(), days));
    });
}

namespace {

// Negative token counts are raised to 0 before the cast, because -1 as an unsigned number would be
// reported as 18446744073709551615. The body is added on request, so the list route can leave it
// out.
json transcriptToJson(const ai::TranscriptRow& row, bool withBody) {
    json out{{"id", row.id},
             {"timestamp", row.ts},
             {"principal", row.principal},
             {"role", row.role},
             {"feature", row.feature},
             {"provider", row.provider},
             {"model", row.model},
             {"usage",
              json{{"promptTokens", static_cast<std::uint64_t>(std::max<std::int64_t>(0, row.promptTokens))},
                   {"completionTokens", static_cast<std::uint64_t>(std::max<std::int64_t>(0, row.completionTokens))}}},
             {"result", row.result},
             {"tools", row.tools}};
    if (withBody) out["body"] = row.body;
    return out;
}

// A bound of the export given as a time; the stored form is what the rows
// are compared with, so a client may send any ISO 8601 time.
std::optional<std::string> exportBound(const web::HttpRequestPtr& req, const char* name, std::string& error) {
    const std::string& text = req->getParameter(name);
    // A bound that was not given is passed on as empty text. No value is kept for text that is not
    // a time, and then `error` holds the message for the client.
    if (text.empty()) return std::string();
    const auto at = ai::parseUtcTimestamp(text);
    if (!at) {
        error = std::string("'") + name + "' must be a time such as 2024-06-01T08:00:00Z.";
        return std::nullopt;
    }
    return ai::formatUtcTimestamp(*at);
}

// The streamed export: rows are read a page at a time on the AI pool and
// written as they are read; reading pauses while the client lags behind.
class TranscriptExport final : public std::enable_shared_from_this<TranscriptExport> {
public:
    TranscriptExport(ai::AiService* service, ai::Principal who, std::string from, std::string to, std::string principal,
                     std::string exportedAt)
        : service_(service),
          who_(std::move(who)),
          from_(std::move(from)),
          to_(std::move(to)),
          principal_(std::move(principal)),
          exportedAt_(std::move(exportedAt)) {}

    // Called when the framework hands over the stream, while run() may already be waiting on
    // another thread. The pointer is set under the mutex, so the waiting side cannot miss it
    // between its test and its sleep.
    void attach(const web::ResponseStreamPtr& stream) {
        {
            const std::lock_guard lock(mutex_);
            stream_ = stream;
        }
        ready_.notify_all();
    }

    void run() {
        web::ResponseStreamPtr stream;
        {
            std::unique_lock lock(mutex_);
            // The job is submitted before the response exists, so run() can get here first. If
            // attach() came earlier, the condition already holds and there is no wait. After 30
            // seconds without a stream the job ends, with nothing sent and no audit entry.
            if (!ready_.wait_for(lock, std::chrono::seconds(30), [this] { return stream_ != nullptr; })) return;
            stream = stream_;
        }
        // The members go out in name order, so the count comes first: it is
        // measured up front, and only the rows it counted are sent.
        const auto extent = service_->store().transcriptExportExtent(from_, to_, principal_, kExportRowLimit);
        std::int64_t count = 0;
        std::int64_t afterId = 0;
        // The frame of the JSON document is written by hand so that rows can follow piece by
        // piece. With no matching rows the loop is skipped and the result is a complete document
        // with an empty list.
        bool complete = stream->send("{\"count\":" + std::to_string(extent.count) + ",\"exportedAt\":\"" + exportedAt_ +
                                     "\",\"transcripts\":[");
        // Each page starts after the last id sent and asks for no more than is still due: 250
        // counted rows are read as 100, 100 and 50.
        while (complete && count < extent.count && !service_->stopping()) {
            const auto rows = service_->store().listTranscriptsAscending(
                from_, to_, principal_, std::min(kExportPageRows, extent.count - count), afterId);
            std::string chunk;
            for (const auto& row : rows) {
                // Rows added after the extent was measured have higher ids and are left out, since
                // the count at the top of the file is already on its way.
                if (row.id > extent.lastId) break;
                // What the row's tools fetched goes only to someone who could have fetched it.
                json item = transcriptToJson(row, service_->mayReadToolResults(who_, row.tools));
                // The row itself still goes out, so the count stays right, and the mark tells the
                // reader that a body was held back and not simply empty.
                if (!item.contains("body")) item["withheld"] = true;
                // The counter runs across pages, so the first row of the whole export goes without
                // a comma and the first row of a later page gets one.
                chunk += (count++ == 0 ? "" : ",") + item.dump(-1, ' ', false, json::error_handler_t::replace);
                afterId = row.id;
            }
            // No usable row came back although more were expected, for instance after a purge.
            // Going on would ask for the same page again, because afterId has not moved.
            if (chunk.empty()) break;
            complete = waitForRoom(*stream) && stream->send(std::move(chunk));
        }
        // Rows purged while the file was written leave it shorter than its
        // count: such a file is cut off rather than closed.
        complete = complete && count == extent.count && !service_->stopping() && stream->send("]}");
        // Written for broken exports too. The number covers rows placed in a chunk, including a
        // last chunk that could not be sent.
        service_->audit(who_, "AI_TRANSCRIPT_EXPORT", "count=" + std::to_string(count),
                        complete ? "success" : "failure");
        // An export cut short ends without its closing text, so no client
        // takes a partial file for a whole one.
        if (complete)
            stream->close();
        else
            closeUnfinished(*stream);
    }

private:
    // Polls every 20 milliseconds while more than the allowed backlog is unsent, and holds a pool
    // thread meanwhile. Returns false when the client has gone, has stalled past the limit or the
    // service is stopping, each of which ends the export.
    bool waitForRoom(web::ResponseStream& stream) const {
        const auto until = std::chrono::steady_clock::now() + kExportStallLimit;
        while (stream.isOpen() && stream.pendingBytes() > kExportBacklogBytes) {
            if (std::chrono::steady_clock::now() > until || service_->stopping()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return stream.isOpen();
    }
    static void closeUnfinished(web::ResponseStream& stream) { stream.close(); }

    ai::AiService* const service_;
    const ai::Principal who_;
    const std::string from_, to_, principal_, exportedAt_;
    std::mutex mutex_;
    std::condition_variable ready_;
    web::ResponseStreamPtr stream_;
};

}  // namespace

void VyraAiController::listTranscripts(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    AI_OPEN(AiAdmin, caller)
    const auto limit = std::clamp<std::int64_t>(queryInteger(req, "limit").value_or(50), 1, 200);
    const auto before = std::max<std::int64_t>(0, queryInteger(req, "before").value_or(0));
    // The principal is copied into the task, which runs after this handler has returned. The limit
    // was brought into 1 to 200 above, with 50 when it is missing, and a negative `before` counts
    // as 0.
    offPool(*ai_, std::move(cb), [service = ai_, limit, before, principal = req->getParameter("principal")] {
        json list = json::array();
        for (const auto& row :
             service->store().listTranscriptsPage(static_cast<std::uint64_t>(limit), before, principal))
            list.push_back(transcriptToJson(row, false));
        // The total comes from a count that takes no principal, so with a filter it can be larger
        // than the number of rows the filter would give.
        return jsonReply(
            200,
            json{{"transcripts", std::move(list)},
                 {"total", static_cast<std::uint64_t>(std::max<std::int64_t>(0, service->store().countTranscripts()))},
                 {"retentionDays", service->settings().snapshot().transcriptRetentionDays}});
    });
}

void VyraAiController::exportTranscripts(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    AI_OPEN(AiAdmin, caller)
    std::string error;
    // Both bounds are checked before the job is created: once a streamed response has begun, its
    // status can no longer become a 400.
    const auto from = exportBound(req, "from", error);
    if (!from) return cb(errorReply(400, "BAD_REQUEST", error));
    const auto to = exportBound(req, "to", error);
    if (!to) return cb(errorReply(400, "BAD_REQUEST", error));
    const std::string exportedAt = ai::formatUtcTimestamp(ai_->now());
    auto job = std::make_shared<TranscriptExport>(ai_, principalFrom(caller, req), *from, *to,
                                                  req->getParameter("principal"), exportedAt);
    // Submitted before the response is made, so a full or stopping pool can still be answered with
    // an ordinary error. The job is shared by the pool task and the stream callback, whichever of
    // them finishes last.
    const auto submitted = ai_->toolPool()->trySubmit([job] { job->run(); });
    if (submitted == ai::AiWorkPool::SubmitResult::QueueFull)
        return cb(aiErrorReply("BUSY", "Vyra is busy with other requests. Try again in a moment."));
    if (submitted == ai::AiWorkPool::SubmitResult::Stopping)
        return cb(aiErrorReply("STOPPING", "The gateway is shutting down."));
    auto reply = web::HttpResponse::newStreamResponse([job](const web::ResponseStreamPtr& s) { job->attach(s); },
                                                      "application/json");
    reply->setHeader("Cache-Control", "no-store");
    reply->setHeader("Content-Disposition",
                     "attachment; filename=\"vyra-transcripts-" + exportedAt.substr(0, 10) + ".json\"");
    cb(reply);
}

void VyraAiController::purgeTranscripts(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    AI_OPEN(AiAdmin, caller)
    std::optional<std::int64_t> days;
    // A missing parameter means all transcripts, so one that is present but unreadable must be
    // refused and not treated as missing, or a typing error would delete everything.
    if (!req->getParameter("olderThanDays").empty()) {
        days = queryInteger(req, "olderThanDays");
        if (!days || *days < 0 || *days > 3650)
            return cb(errorReply(400, "BAD_REQUEST", "olderThanDays must be a whole number of days, 0-3650."));
    }
    offPool(*ai_, std::move(cb), [service = ai_, who = principalFrom(caller, req), days] {
        std::int64_t removed = 0;
        std::string scope = "all";
        if (days) {
            // The cutoff is worked out when the task runs, from the service's clock: 30 days is
            // 2,592,000 seconds before that moment, and 0 puts the cutoff at the present.
            removed = service->store().purgeTranscriptsBefore(
                ai::formatUtcTimestamp(service->now() - std::chrono::seconds(86400) * *days));
            scope = "olderThanDays=" + std::to_string(*days);
        } else {
            removed = service->store().purgeAllTranscripts();
        }
        service->audit(who, "AI_TRANSCRIPT_PURGE", scope + " removed=" + std::to_string(removed), "success");
        spdlog::info("[AiService] '{}' purged {} transcript(s) ({}).", who.name, removed, scope);
        return jsonReply(200, json{{"removed", static_cast<std::uint64_t>(std::max<std::int64_t>(0, removed))}});
    });
}

void VyraAiController::chat(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    AI_OPEN(AiUse, caller)
    if (req->body().size() > kChatBodyLimit) return cb(aiErrorReply("PAYLOAD_TOO_LARGE", "The request is too large."));
    auto body = objectBody(req);
    if (!body) return cb(errorReply(400, "BAD_REQUEST", "Body must be a JSON object."));
    ai::ChatInput input;
    bool stream = false;
    // Uses the reply function by reference, so it works until `cb` is moved into a shared reply
    // further down; the checks of the body are all done by then.
    const auto refuse = [&](const std::string& message) { cb(errorReply(400, "BAD_REQUEST", message)); };
    for (const auto& [name, value] : body->items()) {
        if (name == "context") {
            input.context = value;
        } else if (name == "feature") {
            if (!value.is_string()) return refuse("'feature' must be a string.");
            if (value == "scriptAsk")
                return refuse("The 'scriptAsk' feature is for gateway scripts (arvane.ai.ask), not chat.");
            input.feature = value.get<std::string>();
        } else if (name == "messages") {
            if (!value.is_array()) return refuse("'messages' must be an array.");
            // Extra members inside a message are ignored, unlike unknown fields at the top level,
            // which are refused. Whether a role is a known one is not checked here.
            for (const auto& m : value) {
                if (!m.is_object() || !m.contains("role") || !m["role"].is_string() || !m.contains("content") ||
                    !m["content"].is_string())
                    return refuse("Each message needs a string 'role' and 'content'.");
                input.messages.push_back(
                    ai::ChatMessage{m["role"].get<std::string>(), m["content"].get<std::string>(), {}, {}, nullptr});
            }
        } else if (name == "sessionId") {
            if (!value.is_string()) return refuse("'sessionId' must be a string.");
            input.sessionId = value.get<std::string>();
        } else if (name == "stream") {
            if (!value.is_boolean()) return refuse("'stream' must be a boolean.");
            stream = value.get<bool>();
        } else {
            return refuse("Unknown field '" + name + "'.");
        }
    }
    // The operator chat's allowance follows the verified sign-in, not the
    // client's session id, which the client is free to change.
    input.callerToken = caller.jti.empty()
                            ? caller.username + "@" + std::to_string(caller.issuedAt.time_since_epoch().count())
                            : caller.jti;
    const ai::Principal who = principalFrom(caller, req);
    // Only the operator chat shows its filed tag writes, as the person who
    // asked may see them on the proposal page.
    const bool operatorChat = input.feature == "operatorChat";
    const ai::proposals::Actor actor{caller.username, caller.role, req->peerAddress()};
    ai::AiService* service = ai_;
    // Shared by the plain and the streamed answer, so both end with the same JSON. It runs after
    // this handler has returned and therefore captures copies; the service is held as a raw
    // pointer and has to outlive the chat.
    const auto doneJson = [service, operatorChat, actor](const ai::ChatOutcome& outcome) {
        return operatorChat ? ai::outcomeToJson(outcome, ai::chatProposalViews(*service, outcome, actor))
                            : ai::outcomeToJson(outcome);
    };
    if (!stream) {
        auto reply = std::make_shared<OnceReply>(std::move(cb));
        // The empty event callback means that no events are passed on and just the final outcome
        // is used. A refusal comes back as the return value and is answered here; OnceReply keeps
        // the two paths from both answering.
        auto refused = ai_->chatAsync(who, std::move(input), {}, [reply, doneJson](ai::ChatOutcome outcome) {
            (*reply)(outcome.ok ? jsonReply(200, doneJson(outcome)) : aiErrorReply(outcome.error, outcome.message));
        });
        if (refused) (*reply)(aiErrorReply(refused->error, refused->message));
        return;
    }
    auto bridge = std::make_shared<StreamBridge>();
    auto cancel = std::make_shared<ai::CancelToken>();
    // Has to be set before `input` is moved into the call below. The close handler of the stream
    // keeps the same token, which links a lost client to the running chat.
    input.cancel = cancel;
    auto refused = ai_->chatAsync(
        who, std::move(input), [bridge](const ai::ChatEvent& e) { return bridge->send(e.type, e.data); },
        [bridge, doneJson](ai::ChatOutcome outcome) {
            // Inside a stream the HTTP status has already been sent as a success, so a failure can
            // reach the client just as a closing event of its own.
            if (outcome.ok)
                bridge->finish("done", doneJson(outcome));
            else
                bridge->finish("error", json{{"error", outcome.error}, {"message", outcome.message}});
        });
    // Refused before any stream was opened, so the client gets a normal error with its proper
    // status. `cb` has not been moved on this path and can still be used.
    if (refused) return cb(aiErrorReply(refused->error, refused->message));
    // A client that goes away cancels the model call at once rather than at
    // the next event the chat tries to write.
    auto response = web::HttpResponse::newEventStreamResponse([bridge, cancel](const web::ResponseStreamPtr& s) {
        // Set before attach() writes the queued events, so it is already in place while they go
        // out. The handler holds the token and not the bridge, so it does not keep the bridge
        // alive.
        s->setCloseHandler([cancel] { cancel->cancelled.store(true); });
        bridge->attach(s);
    });
    response->setHeader("Cache-Control", "no-cache");
    cb(response);
}

namespace {

// An outcome with a validation object takes its status from the outcome itself and returns the
// validation details to the editor. That path does not go through aiErrorReply, so it has to add
// the Retry-After header on its own.
web::HttpResponsePtr assistOutcomeReply(const ai::AssistOutcome& outcome) {
    if (outcome.ok) return jsonReply(200, ai::assistOutcomeJson(outcome));
    if (!outcome.validation.is_object()) return aiErrorReply(outcome.errorCode, outcome.message);
    auto reply =
        jsonReply(httpStatusOf(outcome.outcome),
                  json{{"error", outcome.errorCode}, {"message", outcome.message}, {"validation", outcome.validation}});
    if (outcome.errorCode == "RATE_LIMITED") reply->setHeader("Retry-After", "60");
    return reply;
}

}  // namespace

void VyraAiController::assist(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    AI_OPEN(AiUse, caller)
    if (req->body().size() > kAssistBodyLimit)
        return cb(aiErrorReply("PAYLOAD_TOO_LARGE", "The request is too large."));
    auto body = objectBody(req);
    if (!body) return cb(errorReply(400, "BAD_REQUEST", "Body must be a JSON object."));
    // The accepted fields. A new text field needs an entry here and in the table below; `cursor`
    // stands outside that table because it is a number.
    static const std::set<std::string> known{"editor", "action", "text",     "selection",
                                             "cursor", "error",  "resource", "database"};
    for (const auto& [name, value] : body->items()) {
        (void)value;
        if (known.count(name) == 0) return cb(errorReply(400, "BAD_REQUEST", "Unknown field '" + name + "'."));
    }
    ai::AssistInput input;
    // Pairs each field name with the member it fills. A missing field leaves its member as it was,
    // so whether it is required is left to the service.
    for (const auto& [name, into] : {std::pair<const char*, std::string*>{"editor", &input.editor},
                                     {"action", &input.action},
                                     {"text", &input.text},
                                     {"selection", &input.selection},
                                     {"error", &input.error},
                                     {"resource", &input.resource},
                                     {"database", &input.database}}) {
        const auto it = body->find(name);
        if (it == body->end()) continue;
        if (!it->is_string())
            return cb(errorReply(400, "BAD_REQUEST", std::string("'") + name + "' must be a string."));
        *into = it->get<std::string>();
    }
    if (const auto it = body->find("cursor"); it != body->end()) {
        // The parser stores non-negative whole numbers as unsigned, so the two kinds are tested
        // apart. 9223372036854775807 passes, while one more would turn negative as a signed value
        // and is refused, as are -1 and 3.0. Whether the offset lies within the text is not
        // checked here.
        if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) ||
            (!it->is_number_unsigned() && it->get<std::int64_t>() < 0))
            return cb(errorReply(400, "BAD_REQUEST", "'cursor' must be a non-negative integer (a UTF-8 byte offset)."));
        input.cursor = it->get<std::int64_t>();
    }
    auto reply = std::make_shared<OnceReply>(std::move(cb));
    // A result known at once is returned and answered below; otherwise the callback answers later.
    // Both share one OnceReply, which also answers if the work is dropped.
    auto immediate = ai_->assistAsync(principalFrom(caller, req), std::move(input),
                                      [reply](ai::AssistOutcome outcome) { (*reply)(assistOutcomeReply(outcome)); });
    if (immediate) (*reply)(assistOutcomeReply(*immediate));
}

void VyraAiController::summary(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    AI_OPEN(AiUse, caller)
    if (req->body().size() > kSummaryBodyLimit)
        return cb(aiErrorReply("PAYLOAD_TOO_LARGE", "The request is too large."));
    auto body = objectBody(req);
    if (!body) return cb(errorReply(400, "BAD_REQUEST", "Body must be a JSON object."));
    for (const auto& [name, value] : body->items()) {
        (void)value;
        if (name != "scope" && name != "refresh")
            return cb(errorReply(400, "BAD_REQUEST", "Unknown field '" + name + "'."));
    }
    const auto scope = body->find("scope");
    if (scope == body->end() || !scope->is_object())
        return cb(errorReply(400, "BAD_REQUEST", "'scope' must be an object {kind, id}."));
    ai::SummaryInput input;
    // Names and types are checked, but not that both members are present: a scope without `id`
    // goes on with that member at its default, for the service to judge.
    for (const auto& [name, value] : scope->items()) {
        if ((name != "kind" && name != "id") || !value.is_string())
            return cb(errorReply(400, "BAD_REQUEST", "'scope' takes the strings 'kind' and 'id' only."));
        (name == "kind" ? input.scope.kind : input.scope.id) = value.get<std::string>();
    }
    if (const auto refresh = body->find("refresh"); refresh != body->end()) {
        if (!refresh->is_boolean()) return cb(errorReply(400, "BAD_REQUEST", "'refresh' must be a boolean."));
        input.refresh = refresh->get<bool>();
    }
    // Captures nothing, so the callback can keep its own copy after this handler returns, and
    // immediate and later results are turned into replies in the same way.
    const auto answer = [](const ai::SummaryOutcome& outcome) {
        return outcome.ok ? jsonReply(200, ai::summaryOutcomeJson(outcome))
                          : aiErrorReply(outcome.errorCode, outcome.message);
    };
    auto reply = std::make_shared<OnceReply>(std::move(cb));
    auto immediate = ai_->summaryAsync(principalFrom(caller, req), std::move(input),
                                       [reply, answer](ai::SummaryOutcome outcome) { (*reply)(answer(outcome)); });
    if (immediate) (*reply)(answer(*immediate));
}

#undef AI_OPEN

}  // namespace arvane::api
