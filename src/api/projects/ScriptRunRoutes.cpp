// Script runs a screen asks for over REST: a function of a project script by
// name, and one inline-script action of a component. Both are handed to the
// scripting engine with a completion, so the web thread never waits for a
// script; the engine's watchdog ends a run after five seconds.

#include <charconv>
#include <functional>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "api/ProjectDocument.h"
#include "api/RequestAuth.h"
#include "api/projects/AnonymousRunLimiter.h"
#include "api/projects/PageCapabilities.h"
#include "api/projects/ProjectController.h"
#include "settings/SecuritySettings.h"
#include "core/config/ProjectInheritance.h"
#include "scripting/ScriptEngine.h"
#include "security/AuditLogger.h"
#include "security/SecretRedaction.h"
#include "security/auth/AuthManager.h"

namespace arvane::api {

using nlohmann::json;

namespace {

// Longer names than this name no script a project could hold.
constexpr std::size_t kMaxRunNameBytes = 512;
// What a component's event hands its script; a click or a message is far smaller.
constexpr std::size_t kMaxEventBytes = 65536;
// Component trees deeper than this are not searched: a browser never draws them.
constexpr int kMaxComponentDepth = 64;

// An OPTIONS request gets an empty 200 from each handler here before any identity, index or body
// is looked at.
bool isOptions(const web::HttpRequestPtr& req) { return req->method() == web::HttpMethod::Options; }

// Gives an empty string when the value is not an object or lacks the key, so callers can test for
// "missing" with empty(). A member that is present but null still throws, because null is not a
// string.
std::string textOf(const json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    if (it == object.end()) return {};
    // A member of another type is a malformed document: the caller answers 500.
    return it->get<std::string>();
}

// A decimal index as the route carries it; none for anything else.
std::optional<std::size_t> parseIndex(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // std::from_chars takes no leading plus sign, so one is dropped here: " +3" reads as 3. A
    // minus sign stays and fails the parse, as the type is unsigned.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed, so "2x" is refused although from_chars reads a 2 from it. A
    // number too large for std::size_t arrives as an error code and gives none too.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Depth-first search in document order, so with duplicate ids the first one met wins. The result
// points into the given tree and is valid only while that document is held. The root counts as
// depth 0, and a node without a children array ends its branch.
const json* findComponentById(const json& node, const std::string& id, int depth = 0) {
    if (!node.is_object() || depth > kMaxComponentDepth) return nullptr;
    if (textOf(node, "id") == id) return &node;
    const auto children = node.find("children");
    if (children == node.end() || !children->is_array()) return nullptr;
    for (const json& child : *children)
        if (const json* found = findComponentById(child, id, depth + 1)) return found;
    return nullptr;
}

// Finds one action under component.events[event][index]. On failure it returns null and fills
// error with the text the caller sends as a 404; on success error is left alone. The pointer
// refers into the component passed in.
const json* findEventAction(const std::string& event, std::size_t index, const json& component, std::string& error) {
    const auto events = component.is_object() ? component.find("events") : component.end();
    if (!component.is_object() || events == component.end() || !events->is_object()) {
        error = "Component has no events";
        return nullptr;
    }
    // The size test comes before the subscript, because indexing a const JSON array past its end
    // is undefined. With two actions, index 1 passes and index 2 falls through to the error.
    if (const auto actions = events->find(event); actions != events->end() && actions->is_array() && actions->size() > index)
        return &(*actions)[index];
    error = "Event action not found: " + event + "[" + std::to_string(index) + "]";
    return nullptr;
}

// The message handler counterpart of findEventAction, with two indexes to resolve: first the
// handler, then the action inside it. The error text tells which of the two was out of reach.
const json* findMessageHandlerAction(std::size_t handlerIndex, std::size_t actionIndex, const json& component,
                                     std::string& error) {
    const auto handlers = component.is_object() ? component.find("messageHandlers") : component.end();
    if (component.is_object() && handlers != component.end() && handlers->is_array() && handlers->size() > handlerIndex) {
        const json& handler = (*handlers)[handlerIndex];
        // A handler that is not an object, or has no actions array, is reported as a missing
        // action, since the handler entry itself does exist.
        if (handler.is_object())
            if (const auto actions = handler.find("actions");
                actions != handler.end() && actions->is_array() && actions->size() > actionIndex)
                return &(*actions)[actionIndex];
        error = "Message handler action not found: messageHandlers[" + std::to_string(handlerIndex) + "].actions[" +
                std::to_string(actionIndex) + "]";
        return nullptr;
    }
    error = "Message handler not found: messageHandlers[" + std::to_string(handlerIndex) + "]";
    return nullptr;
}

// Whether anonymous sessions may run the script: the gateway-wide switch and
// the switch of every project holding a script of that name must both be on
// (both are off unless set), and none of those projects may require sign-in.
bool anonymousRunAllowed(const json& document, const std::string& script) {
    // The gateway-wide switch is tested first, so with it off no project is looked at.
    if (!settings::anonymousScriptRunEnabled(document)) return false;
    const auto projects = document.is_object() ? document.find("projects") : document.end();
    if (!document.is_object() || projects == document.end() || !projects->is_array()) return false;
    // Remembers that at least one project holds the script. Without it, a script found in no
    // project would pass simply because nothing objected.
    bool holder = false;
    for (const json& project : *projects) {
        if (!project.is_object()) continue;
        const auto scripts = project.find("projectScripts");
        // Projects that do not hold the script have no say. If A and B both hold "calc" and only A
        // allows anonymous runs, the answer is no; a project C without "calc" changes nothing.
        if (scripts == project.end() || settings::findScriptIndex(*scripts, script) < 0) continue;
        holder = true;
        // A requireAuth that is present but not a boolean makes value() throw. runNamedScript
        // catches that and treats it as a refusal.
        if (project.value("requireAuth", false)) return false;
        if (!settings::boolSetting(settings::documentSection(project, "sharedPageSettings"), "allowAnonymousScriptRun", false)) return false;
    }
    return holder;
}

web::HttpResponsePtr runReply(int status, json body) { return web::HttpResponse::newJsonResponse(body, status); }

}  // namespace

// Returns null, meaning no refusal, for the named run alone, and leaves the other handlers to the
// base class. The handler text must match the method's registered name, or anonymous runs would
// stop here.
web::HttpResponsePtr ProjectController::anonymousBodyRefusal(std::string_view handler,
                                                             const std::vector<std::string>& args) {
    // A named run reads no body; without a token its handler applies the
    // anonymous policy. Every other route of this controller wants a token.
    if (handler == "runNamedScript") return nullptr;
    return Controller::anonymousBodyRefusal(handler, args);
}

// Resolves the name to a script and a function, applies the anonymous policy when no token came,
// then starts the run. The reply and the audit row are produced in the completion, so this method
// returns before the outcome is known.
void ProjectController::runNamedScript(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string runName) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    // An empty Authorization header alone decides which path is taken. A request that carries one
    // is never downgraded to an anonymous run.
    const bool anonymous = req->getHeader("Authorization").empty();
    // With a token, the route's stage admitted only a caller who may run scripts.
    security::auth::TokenClaims caller;
    if (!anonymous) caller = admittedIdentity(*req);
    if (scripts_ == nullptr) return cb(jsonErrorReply(503, "Script engine is not available"));
    // Only the first 64 bytes are echoed, so an oversized name does not come back whole in the
    // reply.
    if (runName.size() > kMaxRunNameBytes) return cb(jsonErrorReply(404, "Script not found: " + runName.substr(0, 64) + "..."));

    std::string script = runName;
    std::string function = "main";
    // The full name is tried first, so a script whose own name contains dots wins over a split.
    // Otherwise the last dot divides script and function: "line.mixer.start" becomes script
    // "line.mixer" and function "start". Names such as ".start" or "mixer." are not split, which
    // keeps both halves non-empty.
    if (!scripts_->hasScript(runName)) {
        const auto dot = runName.rfind('.');
        if (dot != std::string::npos && dot != 0 && dot + 1 != runName.size()) {
            script = runName.substr(0, dot);
            function = runName.substr(dot + 1);
        }
    }
    if (!scripts_->hasScript(script)) return cb(jsonErrorReply(404, "Script not found: " + runName));

    const std::string address = req->peerAddress();
    if (anonymous) {
        // Starts as refused, so an unreadable or malformed document ends in the 401 below and not
        // in a run.
        bool allowed = false;
        try {
            allowed = anonymousRunAllowed(*document_->read(), script);
        } catch (const std::exception& e) {
            spdlog::warn("[ProjectController] Anonymous script run refused: project config unreadable ({}).", e.what());
        }
        if (!allowed)
            return cb(jsonErrorReply(401, "Run Script from anonymous sessions is disabled for this project \xE2\x80\x94 sign in"));
        // Only what the script itself offers under a public name.
        if (function.front() == '_')
            return cb(jsonErrorReply(403, "Only public functions of a project script run for anonymous sessions"));
        // Asked last, after the policy and the function name have passed, so requests refused for
        // those reasons never reach the limiter. It is keyed by the peer address.
        if (!anonymousRuns_->admit(address)) {
            spdlog::warn("[ProjectController] Anonymous script run of {}.{} from {} refused: too many runs", script,
                         function, address);
            auto reply = jsonErrorReply(429, "Too many anonymous script runs; try again in a minute");
            reply->setHeader("Retry-After", "60");
            return cb(reply);
        }
        // Fills the claims for the log line and the audit row below; the identity the script runs
        // under is built separately in runAs.
        caller.username = "anonymous";
        caller.role = "anonymous";
    }
    // Built before the completion, which copies the user name and role from caller. The peer
    // address goes into both kinds of identity.
    services::Caller runAs = anonymous ? services::Caller::anonymous(services::CallerSource::Script, address)
                                       : services::Caller::signedInAs(caller, services::CallerSource::Script, address);

    spdlog::info("[ProjectController] Running project script {}.{} for '{}'", script, function, caller.username);
    auto* audit = auditLogger_;
    // The completion captures copies and the logger pointer, not this or the request, because it
    // may run after this method has returned. The logger must therefore outlive every run that is
    // still pending.
    scripts_->evaluateProjectFunction(
        script, function, anonymous, std::move(runAs), "project script run",
        [cb = std::move(cb), script, function, user = caller.username, role = caller.role, address, audit](
            std::string result, bool ok, std::string error) {
            json reply = json::object();
            if (ok) {
                reply["ok"] = true;
                // Parsing without exceptions yields a discarded value for text that is not JSON. A
                // result of "42" answers {"ok":true,"result":42}; "null", empty or unparsable text
                // answers just {"ok":true}.
                const json value = json::parse(result, nullptr, false);
                if (!value.is_discarded() && !value.is_null()) reply["result"] = value;
            } else {
                spdlog::error("[ProjectController] Project script {}.{} failed: {}", script, function,
                              security::redactSecrets(error));
                reply["ok"] = false;
                reply["error"] = error;
            }
            // Written before the reply goes out, for success and failure alike.
            audit->log(user, role, "SCRIPT_RUN", script + "." + function, ok ? "success" : "failure", address);
            cb(runReply(ok ? 200 : 500, std::move(reply)));
        });
}

// Turns the route's event name and index into a finder and leaves the rest to
// runComponentActionScript, which this method shares with the message handler route.
void ProjectController::runComponentEventScript(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                                std::string project, std::string screen, std::string component,
                                                std::string event, std::string index) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    const auto at = parseIndex(index);
    // The index is checked before the document is read. At most 32 bytes of the bad text are
    // echoed.
    if (!at) return cb(jsonErrorReply(400, "Invalid action index: " + index.substr(0, 32)));
    const std::string label = event + "[" + std::to_string(*at) + "]";
    // The finder copies the event name and index, and runs later against the component once that
    // has been located. The label, such as "onClick[0]", serves only the log lines.
    runComponentActionScript(req, std::move(cb), caller, project, screen, component, label,
                             [event, i = *at](const json& c, std::string& error) { return findEventAction(event, i, c, error); });
}

// Works like runComponentEventScript but with two indexes, each with its own 400 text so the
// client can tell which one was malformed.
void ProjectController::runComponentMessageHandlerScript(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                                         std::string project, std::string screen, std::string component,
                                                         std::string handlerIndex, std::string actionIndex) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    const auto handler = parseIndex(handlerIndex);
    if (!handler) return cb(jsonErrorReply(400, "Invalid message handler index: " + handlerIndex.substr(0, 32)));
    const auto action = parseIndex(actionIndex);
    if (!action) return cb(jsonErrorReply(400, "Invalid action index: " + actionIndex.substr(0, 32)));
    const std::string label =
        "messageHandlers[" + std::to_string(*handler) + "].actions[" + std::to_string(*action) + "]";
    runComponentActionScript(req, std::move(cb), caller, project, screen, component, label,
                             [h = *handler, a = *action](const json& c, std::string& error) {
                                 return findMessageHandlerAction(h, a, c, error);
                             });
}

// Common path of both inline-script routes: bound the body, locate project, screen, component and
// action in the stored document, check the page's capabilities, then start the script. The source
// comes from the stored document, never from the request; the body supplies only the event data.
void ProjectController::runComponentActionScript(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                                 const security::auth::TokenClaims& caller, const std::string& project,
                                                 const std::string& screen, const std::string& component,
                                                 const std::string& label, const ActionFinder& findAction) {
    // Checked before the parse, so an oversized body costs no parsing.
    if (req->bodyLength() > kMaxEventBytes)
        return cb(jsonErrorReply(413, "Event payload exceeds the " + std::to_string(kMaxEventBytes) + " byte limit"));
    json event = json::object();
    // An empty body, malformed JSON, or JSON that is not an object all leave the event as {}, so
    // the script still runs. A body of [1,2] is treated that way too.
    if (req->bodyLength() > 0) {
        json parsed = json::parse(req->body(), nullptr, false);
        if (parsed.is_object()) event = std::move(parsed);
    }

    // These two outlive the document. The pointers below refer into the document held inside the
    // try block, so whatever the run needs is copied out before that block ends.
    std::string source;
    json self;
    try {
        const auto document = document_->read();
        const json* owner = nullptr;
        // contains() must come before the subscript, since operator[] on a const object with a
        // missing key is undefined. Without a projects array the document itself is taken as the
        // one project, and the project name from the path is not compared.
        if (document->is_object() && document->contains("projects") && (*document)["projects"].is_array()) {
            for (const json& p : (*document)["projects"]) {
                if (!p.is_object()) throw std::runtime_error("a project entry is not an object");
                if (textOf(p, "name") == project) {
                    owner = &p;
                    break;
                }
            }
        } else {
            owner = document.get();
        }
        const json* screens = nullptr;
        if (owner != nullptr && owner->is_object())
            if (const auto it = owner->find("screens"); it != owner->end() && it->is_array()) screens = &*it;
        if (screens == nullptr) return cb(jsonErrorReply(404, "Project not found: " + project));
        const json* found = nullptr;
        // A screen matches by name or by route, and the first match in array order wins. The
        // malformed-entry error covers only entries up to that match, because the loop stops
        // there.
        for (const json& s : *screens) {
            if (!s.is_object()) throw std::runtime_error("a screen entry is not an object");
            if (textOf(s, "name") == screen || textOf(s, "route") == screen) {
                found = &s;
                break;
            }
        }
        if (found == nullptr) return cb(jsonErrorReply(404, "Screen not found: " + screen));

        // The inherited form is used for the capability check alone. The screen, its component
        // tree and the script source come from the project's own entry.
        const json resolved = core::resolveInheritedProject(*document, *owner);
        if (const auto required = pageCapabilitiesForScreen(resolved, screen)) {
            bool passes = false;
            // One held capability from the list is enough. A text that does not parse as a
            // capability counts as not held, so a list made up only of such texts refuses
            // everyone.
            for (const std::string& text : *required) {
                const auto capability = security::auth::parseCapability(text);
                if (capability && authManager_->hasCapability(caller, *capability)) {
                    passes = true;
                    break;
                }
            }
            // This check comes before the component lookup, so a caller without the capability
            // gets the 403 whether or not the component or action exists.
            if (!passes) {
                audit(caller, "PAGE_SCRIPT_FORBIDDEN", project + "/" + screen + "/" + component, "failure", req);
                spdlog::warn("[ProjectController] '{}' refused a script on {}/{}: the page requires {}", caller.username,
                             project, screen, required->front());
                return cb(jsonErrorReply(403, "This page requires the " +
                                                  (required->front().empty() ? std::string("(unset)") : required->front()) +
                                                  " capability to run its scripts"));
            }
        }
        const auto root = found->find("root");
        if (root == found->end()) return cb(jsonErrorReply(404, "Screen has no component tree: " + screen));
        const json* target = findComponentById(*root, component);
        if (target == nullptr) return cb(jsonErrorReply(404, "Component not found: " + component));
        std::string error;
        const json* action = findAction(*target, error);
        if (action == nullptr) return cb(jsonErrorReply(404, error));
        // Actions of other types can sit in the same list; only those of type "script" are run by
        // this route.
        if (textOf(*action, "type") != "script") return cb(jsonErrorReply(400, "Action is not an inline-script action"));
        source = textOf(*action, "source");
        if (source.empty()) return cb(jsonErrorReply(400, "Inline script action has no source"));
        // What the script is told about its component: id, type and props, with props {} when
        // absent. The name is added only when the component has one, so a script cannot count on
        // it.
        self = {{"id", textOf(*target, "id")}, {"type", textOf(*target, "type")}};
        const auto props = target->find("props");
        self["props"] = props != target->end() ? *props : json::object();
        if (const auto name = target->find("name"); name != target->end()) self["name"] = *name;
    } catch (const std::exception& e) {
        spdlog::error("[ProjectController] Inline script run error ({}) on {}/{}/{}: {}", label, project, screen,
                      component, e.what());
        return cb(jsonErrorReply(500, "Internal server error"));
    }
    // Tested after the lookups, so a wrong path answers 404 and a missing capability 403 even
    // while the engine is unavailable.
    if (scripts_ == nullptr) return cb(jsonErrorReply(503, "Script engine is not available"));

    spdlog::info("[ProjectController] Running inline script {} on {}/{}/{}", label, project, screen, component);
    // These dumps stand outside the try block. With the replace handler, invalid UTF-8 becomes the
    // replacement character, where the default handler would throw.
    scripts_->evaluateEventScript(
        std::move(source), self.dump(-1, ' ', false, json::error_handler_t::replace),
        event.dump(-1, ' ', false, json::error_handler_t::replace),
        services::Caller::signedInAs(caller, services::CallerSource::Script, req->peerAddress()), false,
        [cb = std::move(cb), label, project, screen, component](bool ok, std::string error) {
            if (ok) return cb(runReply(200, json{{"ok", true}}));
            spdlog::error("[ProjectController] Inline script {} on {}/{}/{} failed: {}", label, project, screen,
                          component, security::redactSecrets(error));
            cb(runReply(500, json{{"ok", false}, {"error", error}}));
        });
}

}  // namespace arvane::api
