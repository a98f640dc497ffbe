/*
 * Answers the HTTP requests for user tools and connects the user tool service to the project
 * document and the script engine when the controller is built. Reads and test runs are handled
 * directly, while stores and deletes are queued on a worker. The handlers open with one of two
 * macros that deal with OPTIONS, the caller and a missing service, then call list() on the service
 * before they look a tool up by name. Stores, deletes and test runs leave an audit row when they
 * are carried out. Replies go out through mcpJsonReply, so they share its no-store header.
 */
#include "api/mcp/UserToolController.h"

#include <nlohmann/json.hpp>

#include "ai/AiService.h"
#include "ai/ToolRegistry.h"
#include "api/BoundedWorkers.h"
#include "api/OutcomeStatus.h"
#include "api/RequestAuth.h"
#include "api/RequestWorkers.h"
#include "api/mcp/McpController.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "mcp/McpService.h"
#include "mcp/UserToolService.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::api {

using json = nlohmann::json;
using security::auth::Capability;
using security::auth::TokenClaims;

namespace {

// The extra fields are copied in last, so one named "error" or "message" would replace the
// standard text. putOne uses them to add its "problems" list.
web::HttpResponsePtr errorReply(int status, const std::string& code, const std::string& message,
                                const json& extra = json::object()) {
    json body{{"error", code}, {"message", message}};
    for (const auto& [key, value] : extra.items()) body[key] = value;
    return mcpJsonReply(status, body);
}

// Does nothing when there is no service or no audit logger. The row is handed over without a
// completion callback, so the reply to the client does not wait for it to be written.
void auditUserTool(mcp::McpService* mcp, const TokenClaims& caller, const std::string& address,
                   const std::string& action, const std::string& target, bool ok) {
    if (mcp == nullptr) return;
    if (auto* audit = mcp->ai().auditLogger())
        audit->logAsync(caller.username, caller.role, action, target, ok ? "success" : "failure", address, {});
}

// Looks at both the stored class and the requested one, so moving a tool out of the propose class
// counts just like moving one in. With a stored propose tool the answer is true whatever the body
// says; with no stored tool, a body of {"class": "propose"} is enough. A body that is not an
// object gives false here and is left for put() to judge.
bool touchesProposeTool(const std::optional<mcp::UserToolDefinition>& stored, const json& body) {
    if (stored && stored->toolClass == ai::ToolClass::propose) return true;
    if (!body.is_object()) return false;
    const auto it = body.find("class");
    return it != body.end() && it->is_string() && it->get_ref<const std::string&>() == "propose";
}

// Hands the service three callbacks on the project document: read it, edit it, and get the store's
// write generation. They hold a plain pointer, so the ConfigService has to outlive the service's
// use of them. The access and the script engine are set before reload() and start(), which would
// otherwise run without them.
void wireUserTools(mcp::UserToolService& tools, core::ConfigService& service, scripting::ScriptEngine* scripts) {
    core::ConfigService* config = &service;
    tools.setProjectAccess([config] { return config->document(); },
                           [config](const std::function<bool(json&)>& edit, std::string* error) {
                               try {
                                   // An exception from the update becomes a false result with its
                                   // text in *error, so the service sees a single form of failure
                                   // and nothing is thrown into its code.
                                   return config->update(edit);
                               } catch (const std::exception& e) {
                                   if (error != nullptr) *error = e.what();
                                   return false;
                               }
                           },
                           [config] { return static_cast<std::int64_t>(config->store().writeGeneration()); });
    tools.setScriptEngine(scripts);
    tools.reload(true);
    tools.start();
}

}  // namespace

// workers_ reads ownWorkers_, which works because the header declares ownWorkers_ first and
// members are initialised in declaration order. Swapping the two declarations would read an
// unbuilt pointer. The controller makes its own pool just when none was passed in.
UserToolController::UserToolController(Deps deps)
    : mcp_(deps.mcp),
      auth_(&deps.auth),
      ownWorkers_(deps.workers == nullptr ? std::make_unique<system_endpoints::BoundedWorkers>(1, 16) : nullptr),
      workers_(deps.workers != nullptr ? deps.workers : ownWorkers_.get()) {
    // Without the AI service there is nothing to connect; the handlers then answer 503.
    if (mcp_ != nullptr) wireUserTools(mcp_->userTools(), deps.config, deps.scripts);
}

// Stops the controller's own pool alone. A pool that came in through Deps belongs to its owner and
// keeps running.
UserToolController::~UserToolController() {
    if (ownWorkers_) ownWorkers_->stop();
}

void UserToolController::bind(ControllerHandlers& h) {
    using web::RouteHandler;
    h["list"] = RouteHandler::member(this, &UserToolController::list);
    h["getOne"] = RouteHandler::member(this, &UserToolController::getOne);
    // Wraps a handler so that it runs on the workers instead of the calling thread. The lambda is
    // used during bind() and not kept, so its captured this cannot dangle.
    const auto saved = [this](RouteHandler handler) {
        return onWorkers(*workers_, std::move(handler), "Too many user tool changes are waiting; try again shortly",
                         "UserToolController");
    };
    h["putOne"] = saved(RouteHandler::member(this, &UserToolController::putOne));
    h["delOne"] = saved(RouteHandler::member(this, &UserToolController::delOne));
    h["test"] = RouteHandler::member(this, &UserToolController::test);
}

// OPTIONS first; then the caller the route admitted; then the service.
#define USER_TOOLS_OPEN(claims)                                                                    \
    if (req->method() == web::HttpMethod::Options) return cb(web::HttpResponse::newResponse(200)); \
    [[maybe_unused]] const TokenClaims& claims = admittedIdentity(*req);                           \
    if (mcp_ == nullptr) return cb(errorReply(503, "UNAVAILABLE", "Vyra is not available."));

// The routes that change a tool also let an AI administrator in, who still
// needs designer access to change one (and both, for a propose tool).
#define USER_TOOLS_OPEN_TO_DESIGNERS(claims)                                                       \
    if (req->method() == web::HttpMethod::Options) return cb(web::HttpResponse::newResponse(200)); \
    const TokenClaims& claims = admittedIdentity(*req);                                            \
    if (auto refused = operationRefusal(*auth_, claims, {Capability::DesignerAccess}))             \
        return cb(std::move(refused));                                                             \
    if (mcp_ == nullptr) return cb(errorReply(503, "UNAVAILABLE", "Vyra is not available."));

void UserToolController::list(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    // The macro can return from the handler after answering, so below this point mcp_ is not null
    // and the request is not an OPTIONS.
    USER_TOOLS_OPEN(caller)
    mcp::UserToolService& tools = mcp_->userTools();
    // Starts as an array so that a project without tools yields [] and not null.
    json described = json::array();
    for (const auto& d : tools.list()) described.push_back(tools.describe(d));
    json reply{{"tools", std::move(described)}, {"defaultTagAccessRestricted", mcp_->ai().tagAccessRestricted()}};
    // A read error does not fail the request: the reply stays 200 with whatever tools list() gave,
    // and readError is present just when there is something to report.
    if (const std::string error = tools.readError(); !error.empty()) reply["readError"] = error;
    cb(mcpJsonReply(200, reply));
}

void UserToolController::getOne(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& name) {
    USER_TOOLS_OPEN(caller)
    mcp::UserToolService& tools = mcp_->userTools();
    // The returned list is dropped. The call is made so that find() and readError() are asked
    // after the service has gone through the tools for this request.
    tools.list();
    if (const auto found = tools.find(name)) return cb(mcpJsonReply(200, tools.describe(*found)));
    // A project that cannot be read is no proof that the tool is gone.
    if (const std::string error = tools.readError(); !error.empty())
        return cb(errorReply(500, "READ_FAILED", "The project could not be read: " + error));
    cb(errorReply(404, "NOT_FOUND", "No user tool with that name."));
}

// Creates the tool or replaces the stored one under the name in the path. The steps go from
// refusal to change: designer access, JSON syntax, a readable project, AiAdmin for a propose tool,
// then put() and the audit row.
void UserToolController::putOne(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& name) {
    USER_TOOLS_OPEN_TO_DESIGNERS(caller)
    const json body = json::parse(req->body(), nullptr, false, false);
    // The parser is told not to throw, so bad JSON arrives as a discarded value. Valid JSON of the
    // wrong kind, such as an array, passes here and goes on to put().
    if (body.is_discarded()) return cb(errorReply(400, "BAD_REQUEST", "Body must be JSON."));
    mcp::UserToolService& tools = mcp_->userTools();
    tools.list();
    const auto stored = tools.find(name);
    // A missing tool is normal here, since it means a create. An unreadable project has to be
    // ruled out first, or a stored propose tool would look absent and the AiAdmin check would miss
    // its class.
    if (!stored) {
        if (const std::string error = tools.readError(); !error.empty())
            return cb(errorReply(500, "READ_FAILED", "The project could not be read: " + error));
    }
    // This comes on top of the DesignerAccess the macro has already asked for, so a propose tool
    // takes both.
    if (touchesProposeTool(stored, body))
        if (auto refused = operationRefusal(*auth_, caller, {Capability::AiAdmin})) return cb(std::move(refused));
    const mcp::UserToolOutcome outcome = tools.put(name, body);
    std::string target = "tool=" + name;
    if (!outcome.ok) target += " error=" + outcome.error;
    // stored was looked up before put(), so it still tells a create from an update. The same test
    // picks 201 or 200 below.
    auditUserTool(mcp_, caller, req->peerAddress(), stored ? "AI_USER_TOOL_UPDATE" : "AI_USER_TOOL_CREATE", target,
                  outcome.ok);
    if (outcome.ok) return cb(mcpJsonReply(stored ? 200 : 201, tools.describe(outcome.tool)));
    cb(errorReply(httpStatusOf(outcome.outcome), outcome.error, outcome.message, json{{"problems", outcome.problems}}));
}

void UserToolController::delOne(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& name) {
    USER_TOOLS_OPEN_TO_DESIGNERS(caller)
    mcp::UserToolService& tools = mcp_->userTools();
    tools.list();
    const auto stored = tools.find(name);
    if (!stored) {
        if (const std::string error = tools.readError(); !error.empty())
            return cb(errorReply(500, "READ_FAILED", "The project could not be read: " + error));
        return cb(errorReply(404, "NOT_FOUND", "No user tool with that name."));
    }
    // The class is known only from the stored tool, which is why this check follows the lookup and
    // cannot move up into the macro.
    if (stored->toolClass == ai::ToolClass::propose)
        if (auto refused = operationRefusal(*auth_, caller, {Capability::AiAdmin})) return cb(std::move(refused));
    // The earlier find() does not settle the result; remove() can still fail, and its own outcome
    // decides the audit row and the status.
    const mcp::UserToolOutcome outcome = tools.remove(name);
    auditUserTool(mcp_, caller, req->peerAddress(), "AI_USER_TOOL_DELETE", "tool=" + name, outcome.ok);
    if (outcome.ok) return cb(mcpJsonReply(200, json{{"deleted", name}}));
    cb(errorReply(httpStatusOf(outcome.outcome), outcome.error, outcome.message));
}

// Runs a stored tool for the signed-in user and reports how it went. An empty body, or one without
// "arguments", runs it with {}. Bad requests and unknown tools get an error status, whereas a
// refused or failed run is a 200 with "ok": false.
void UserToolController::test(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& name) {
    USER_TOOLS_OPEN(caller)
    json arguments = json::object();
    if (!req->body().empty()) {
        const json body = json::parse(req->body(), nullptr, false, false);
        if (body.is_discarded() || !body.is_object())
            return cb(errorReply(400, "BAD_REQUEST", "Body must be a JSON object."));
        // Other keys are refused so that a misspelling is noticed: {"args": {}} gets a 400 instead
        // of a run with no arguments.
        for (const auto& [key, value] : body.items())
            if (key != "arguments") return cb(errorReply(400, "BAD_REQUEST", "Unknown field '" + key + "'."));
        if (const auto it = body.find("arguments"); it != body.end()) {
            if (!it->is_object()) return cb(errorReply(400, "BAD_REQUEST", "'arguments' must be an object."));
            arguments = *it;
        }
    }
    mcp_->userTools().list();
    ai::ToolRegistry& registry = mcp_->ai().tools();
    const auto entry = registry.find(name);
    // The registry can also hold tools that are not user tools; the isUserTool test gives those
    // the same 404 as an unknown name.
    if (!entry || !entry->isUserTool)
        return cb(errorReply(404, "NOT_FOUND", "No user tool with that name is offered (is it valid and enabled?)."));

    // Filled from the caller's own name and role, so the registry judges the run by that person's
    // rights and not by the server's.
    ai::Principal principal;
    principal.kind = ai::PrincipalKind::User;
    principal.name = caller.username;
    principal.role = caller.role;
    principal.clientAddress = req->peerAddress();
    principal.surface = "brisal-test";
    // Checked ahead of the call so that a refusal can explain itself. It has the same fields as a
    // finished run, with zero time and bytes because nothing ran.
    if (const auto deny = registry.checkAccess(*entry, principal); deny != ai::ToolDeny::NONE) {
        return cb(mcpJsonReply(
            200, json{{"ok", false},
                      {"status", "refused"},
                      {"text", "Not callable as you: " + ai::ToolRegistry::denyReasonCode(deny) +
                                   " (a user tool needs RuntimeAccess; a propose tool also needs AiUse and the "
                                   "gateway's defaultTagAccess set to \"restricted\")."},
                      {"durationMs", 0},
                      {"bytes", 0}}));
    }
    // The callback may run after this handler has returned, so it owns cb and copies of the
    // caller, address and name, and does not capture this. cb has been moved from and must not be
    // used below this call.
    registry.callAsync(
        principal, name, arguments,
        [cb = std::move(cb), mcp = mcp_, caller, address = req->peerAddress(), name](ai::ToolCallOutcome outcome) {
            const bool ok = outcome.code == ai::ToolOutcome::OK;
            const std::string status = ai::toolOutcomeName(outcome.code);
            json reply{{"ok", ok},
                       {"status", status},
                       {"durationMs", outcome.ms},
                       {"bytes", static_cast<std::uint64_t>(outcome.bytes)}};
            // The replace handler puts a substitute character where a result holds invalid UTF-8;
            // the default handler would throw here and the client would get no reply. On failure
            // the text is code and message, with ERROR standing in for an empty code.
            if (ok)
                reply["text"] = outcome.result.dump(2, ' ', false, json::error_handler_t::replace);
            else
                reply["text"] =
                    (outcome.errorCode.empty() ? std::string("ERROR") : outcome.errorCode) + ": " + outcome.message;
            auditUserTool(mcp, caller, address, "AI_USER_TOOL_TEST", "tool=" + name + " outcome=" + status, ok);
            cb(mcpJsonReply(200, reply));
        });
}

}  // namespace arvane::api
