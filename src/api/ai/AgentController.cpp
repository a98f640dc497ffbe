/*
 * Turns HTTP requests about agents into calls on the agent service and the AI store, and their
 * results into JSON. Each handler first passes admit, which sends the refusal itself, then checks
 * its input, calls the service and answers through the callback. Saving an agent runs on the save
 * workers; the other handlers run on the thread that calls them. The constructor connects the
 * agent service to the project document before it starts the service, and a run's details go
 * through a second check against the tools behind them.
 */
#include "api/ai/AgentController.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <charconv>

#include "ai/AiService.h"
#include "ai/AiStore.h"
#include "ai/agents/AgentService.h"
#include "api/OutcomeStatus.h"
#include "api/RequestAuth.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::api {

using json = nlohmann::json;
using security::auth::Capability;
using security::auth::TokenClaims;
namespace agents = ai::agents;

namespace {

constexpr std::size_t kMaxInputBytes = 4096;

// Bytes that are not valid UTF-8 are written as the replacement character; the default error
// handler would throw on them and the request would lose its reply.
web::HttpResponsePtr jsonReply(int status, const json& body) {
    auto reply = web::HttpResponse::newResponse(status);
    reply->setContentType("application/json; charset=utf-8");
    reply->setBody(body.dump(-1, ' ', false, json::error_handler_t::replace));
    reply->setHeader("Cache-Control", "no-store");
    return reply;
}

// The members of `extra` are written last, so one named "error" or "message" would replace the
// standard text. Callers use it for "problems" and "runId".
web::HttpResponsePtr errorReply(int status, const std::string& code, const std::string& message,
                                const json& extra = json::object()) {
    json body{{"error", code}, {"message", message}};
    for (const auto& [key, value] : extra.items()) body[key] = value;
    return jsonReply(status, body);
}

// An optional minus sign and decimal digits that fit 64 bits; nothing else.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    // "-12" gives -12. An empty text, "-", "+5", "--5", "12x" and 9223372036854775808 (one past
    // the largest value) give nothing, so a caller can tell a bad number from a real 0.
    if (text.empty()) return std::nullopt;
    const std::string_view digits = text.front() == '-' ? text.substr(1) : text;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The hooks keep a bare pointer to the config service, so that service must outlive the agent
// service's use of them.
agents::AgentService::ProjectHooks projectHooksOf(core::ConfigService& service) {
    agents::AgentService::ProjectHooks hooks;
    core::ConfigService* config = &service;
    hooks.readDocument = [config] { return config->document(); };
    hooks.writeDocument = [config](const std::function<bool(json&)>& change, std::string* error) {
        try {
            return config->update(change);
        } catch (const std::exception& e) {
            // The hook reports failure through false and the error text, so a std::exception from
            // the update does not travel into the agent service.
            if (error != nullptr) *error = e.what();
            return false;
        }
    };
    hooks.writeGeneration = [config] { return static_cast<std::int64_t>(config->store().writeGeneration()); };
    return hooks;
}

}  // namespace

json agentRunToJson(const ai::AgentRunRow& row) {
    // A trigger that is not an object goes out as {}, so clients always find an object there. The
    // total is summed here: 1200 prompt and 300 completion tokens give 1500. Outputs and
    // transcript stay out of this record because both the run list and getRun use it, and only
    // getRun checks who may see them.
    return json{{"id", row.id},
                {"agent", row.agent},
                {"principal", row.principal},
                {"trigger", row.trigger.is_object() ? row.trigger : json::object()},
                {"alarmId", row.alarmId},
                {"started", row.started},
                {"ended", row.ended},
                {"steps", row.steps},
                {"tokens",
                 {{"prompt", static_cast<std::uint64_t>(row.promptTokens)},
                  {"completion", static_cast<std::uint64_t>(row.completionTokens)},
                  {"total", static_cast<std::uint64_t>(row.promptTokens + row.completionTokens)}}},
                {"provider", row.provider},
                {"model", row.model},
                {"outcome", row.outcome},
                {"message", row.message},
                {"proposalIds", row.proposals},
                {"transcriptId", row.transcriptId}};
}

settings::AgentValidator agentSaveValidator(ai::AiService* ai) {
    if (ai == nullptr) return {};
    // The AI service is held by bare pointer and must outlive the validator. The caller is reduced
    // to name and role, the same Author that putOne hands to the service.
    return [ai](const json& entry, const TokenClaims& caller, json& normalised, std::string& reason) {
        return ai->agents().validateProjectEntry(entry, agents::AgentService::Author{caller.username, caller.role},
                                                 normalised, reason);
    };
}

// ai_ is declared before auth_, so it can be read while auth_ is chosen. Without an AI service
// nothing is wired, and admit answers 503 later. Otherwise the hooks and the tag manager go in
// before the definitions are loaded and the service starts, so neither step meets a service that
// lacks them.
AgentController::AgentController(Deps deps)
    : ai_(deps.ai),
      auth_(ai_ != nullptr && ai_->authManager() != nullptr ? ai_->authManager() : &deps.auth),
      saves_(deps.workers, 16, "AgentController") {
    if (ai_ == nullptr) return;
    agents::AgentService& service = ai_->agents();
    service.setProjectHooks(projectHooksOf(deps.config));
    service.setTagManager(&deps.tags);
    service.reloadDefinitions(true);
    service.start();
}

void AgentController::bind(ControllerHandlers& h) {
    using web::RouteHandler;
    h["list"] = RouteHandler::member(this, &AgentController::list);
    h["runs"] = RouteHandler::member(this, &AgentController::runs);
    h["getRun"] = RouteHandler::member(this, &AgentController::getRun);
    h["getOne"] = RouteHandler::member(this, &AgentController::getOne);
    // Only this handler is wrapped. Its admission check and JSON parsing therefore also run on the
    // save workers, and with the controller's own pool saves run one at a time.
    h["putOne"] = saves_.run(RouteHandler::member(this, &AgentController::putOne),
                             "Too many agent changes are waiting; try again shortly");
    h["runNow"] = RouteHandler::member(this, &AgentController::runNow);
}

// False means the callback has been used and the handler must return at once; true leaves it
// unused for the handler's one answer. OPTIONS is answered first because admittedIdentity throws
// for a request that no stage admitted with a verified token. `caller` is filled before the
// capability check, so it means nothing to a handler after false.
bool AgentController::admit(const web::HttpRequestPtr& req, web::ResponseCallback& cb, TokenClaims& caller) const {
    if (req->method() == web::HttpMethod::Options) {
        cb(web::HttpResponse::newResponse(200));
        return false;
    }
    // The route admits any signed-in caller; agents are for AI
    // administrators. Checked first, as on the other Vyra routes, so a missing
    // service tells nothing to someone who may not ask.
    caller = admittedIdentity(*req);
    if (auto refused = operationRefusal(*auth_, caller, {Capability::AiAdmin})) {
        cb(std::move(refused));
        return false;
    }
    if (ai_ == nullptr) {
        cb(errorReply(503, "UNAVAILABLE", "Vyra is not available."));
        return false;
    }
    return true;
}

void AgentController::list(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    TokenClaims caller;
    if (!admit(req, cb, caller)) return;
    json agents = json::array();
    for (const agents::AgentDefinition& d : ai_->agents().list()) agents.push_back(agents::agentDefinitionView(d));
    // One snapshot supplies both the feature flag and the run limit, so the two come from the same
    // settings even if someone saves new ones meanwhile.
    const ai::AiSettings settings = ai_->settings().snapshot();
    const auto c = ai_->agents().counters();
    cb(jsonReply(200, json{{"agents", std::move(agents)},
                           {"featureEnabled", ai::isFeatureOn(settings.features, "agents")},
                           {"maxRunsPerMinute", settings.agentMaxRunsPerMinute},
                           {"stats",
                            {{"started", c.started},
                             {"droppedByCap", c.droppedByCap},
                             {"droppedDuplicate", c.droppedDuplicate},
                             {"refused", c.refused},
                             {"rcaStarted", c.rcaStarted},
                             {"rcaDeclined", c.rcaDeclined}}}}));
}

void AgentController::runs(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    TokenClaims caller;
    if (!admit(req, cb, caller)) return;
    std::int64_t limit = 50;
    // A number out of range is pulled in and not refused: 0 becomes 1 and 999 becomes 200. A
    // missing or unreadable limit keeps 50.
    if (const auto asked = parseInteger(req->getParameter("limit"))) limit = std::clamp<std::int64_t>(*asked, 1, 200);
    // 0 stands for no bound given; a text that is not a number counts as missing too.
    const std::int64_t before = parseInteger(req->getParameter("before")).value_or(0);
    json rows = json::array();
    for (const ai::AgentRunRow& row : ai_->store().listAgentRuns(
             static_cast<std::uint64_t>(limit), before, req->getParameter("agent"), req->getParameter("alarmId")))
        rows.push_back(agentRunToJson(row));
    cb(jsonReply(
        200, json{{"runs", std::move(rows)}, {"retentionDays", ai_->settings().snapshot().transcriptRetentionDays}}));
}

void AgentController::getRun(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& id) {
    TokenClaims caller;
    if (!admit(req, cb, caller)) return;
    const auto runId = parseInteger(id);
    // An id that is no number is a 400, while a number without a run is a 404.
    if (!runId) return cb(errorReply(400, "BAD_REQUEST", "The run id must be a number."));
    const auto row = ai_->store().getAgentRun(*runId);
    if (!row) return cb(errorReply(404, "NOT_FOUND", "No run with that id."));
    json body = agentRunToJson(*row);
    std::optional<ai::TranscriptRow> transcript;
    // The transcript names the tools the run had, which may differ from those the agent has now.
    // When the run has none, or the store no longer finds it, the check below falls back to the
    // agent's present tools; if the agent is gone as well, the results are withheld.
    if (row->transcriptId > 0) transcript = ai_->store().getTranscript(row->transcriptId);
    // What the run's tools fetched is shown only to someone who could have
    // fetched it: a caller holding the capabilities of every tool it used.
    if (!mayReadRunResults(caller, transcript ? transcript->tools : agentToolsOf(row->agent))) {
        // The run record itself is still sent with 200. The flag lets a client tell withheld
        // results from a run that produced none.
        body["withheld"] = true;
        return cb(jsonReply(200, body));
    }
    body["outputs"] = row->outputs.is_array() ? row->outputs : json::array();
    if (transcript) body["transcript"] = transcript->body.is_object() ? transcript->body : json::object();
    cb(jsonReply(200, body));
}

std::optional<std::vector<std::string>> AgentController::agentToolsOf(const std::string& agent) const {
    const auto found = ai_->agents().find(agent);
    // No agent gives nullopt and an agent without tools gives an empty list; mayReadRunResults
    // refuses the first outright and puts the second to the AI service.
    if (!found) return std::nullopt;
    return found->tools;
}

bool AgentController::mayReadRunResults(const TokenClaims& caller,
                                        const std::optional<std::vector<std::string>>& tools) const {
    // A run whose tools cannot be told any more is shown to nobody.
    if (!tools) return false;
    ai::Principal who;
    who.name = caller.username;
    who.role = caller.role;
    return ai_->mayReadToolResults(who, *tools);
}

void AgentController::getOne(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& name) {
    TokenClaims caller;
    if (!admit(req, cb, caller)) return;
    (void)ai_->agents().list();
    const auto found = ai_->agents().find(name);
    if (!found) return cb(errorReply(404, "NOT_FOUND", "No agent with that name."));
    cb(jsonReply(200, agents::agentDefinitionView(*found)));
}

void AgentController::putOne(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& name) {
    TokenClaims caller;
    if (!admit(req, cb, caller)) return;
    // The third argument turns exceptions off, so bad JSON comes back as a discarded value. Any
    // valid JSON passes here, even a bare number; judging its shape is left to put.
    const json body = json::parse(req->body(), nullptr, false, false);
    if (body.is_discarded()) return cb(errorReply(400, "BAD_REQUEST", "Body must be JSON."));
    agents::AgentService& service = ai_->agents();
    // Must be read before put, which may create the agent. It decides between 200 and 201 and
    // names the audit action, so asking afterwards would report a new agent as an update.
    const bool existed = service.find(name).has_value();
    const auto result = service.put(name, body, agents::AgentService::Author{caller.username, caller.role});
    // Both outcomes of put are recorded before the reply goes out, a failure with its error code.
    // Requests refused before put, such as a body that is not JSON, do not reach this point.
    if (security::AuditLogger* audit = ai_->auditLogger()) {
        std::string target = "agent=" + name;
        if (!result.ok) target += " error=" + result.code;
        audit->log(caller.username, caller.role, existed ? "AI_AGENT_UPDATE" : "AI_AGENT_CREATE", target,
                   result.ok ? "success" : "failure", req->peerAddress());
    }
    if (result.ok) return cb(jsonReply(existed ? 200 : 201, agents::agentDefinitionView(result.definition)));
    cb(errorReply(httpStatusOf(result.outcome), result.code, result.message, json{{"problems", result.problems}}));
}

void AgentController::runNow(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& name) {
    TokenClaims caller;
    if (!admit(req, cb, caller)) return;
    std::string input;
    // No body at all is allowed and starts the agent with an empty input.
    if (!req->body().empty()) {
        const json body = json::parse(req->body(), nullptr, false, false);
        if (body.is_discarded() || !body.is_object())
            return cb(errorReply(400, "BAD_REQUEST", "Body must be a JSON object."));
        // A stray member is named before a bad "input" is judged.
        for (const auto& [key, value] : body.items())
            if (key != "input") return cb(errorReply(400, "BAD_REQUEST", "Unknown field '" + key + "'."));
        if (const auto member = body.find("input"); member != body.end()) {
            // The type is tested first because get_ref throws on a value that is not a string.
            // size() counts bytes, not characters: 2048 two-byte letters just fit.
            if (!member->is_string() || member->get_ref<const std::string&>().size() > kMaxInputBytes)
                return cb(errorReply(400, "BAD_REQUEST", "'input' must be a string of at most 4096 bytes."));
            input = member->get<std::string>();
        }
    }
    agents::AgentService& service = ai_->agents();
    (void)service.list();
    const auto outcome = service.startManual(name, input, caller.username, caller.role);
    if (outcome.ok)
        return cb(jsonReply(httpStatusOf(outcome.outcome),
                            json{{"accepted", true}, {"agent", name}, {"runId", outcome.runId}}));
    json extra = json::object();
    // An id of 0 means the refusal has no run to point to, so the member is left out.
    if (outcome.runId != 0) extra["runId"] = outcome.runId;
    cb(errorReply(httpStatusOf(outcome.outcome), outcome.code, outcome.message, extra));
}

}  // namespace arvane::api
