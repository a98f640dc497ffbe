// The project-script handlers of the project controller: the named scripts a
// project's screens call, kept in the project's `projectScripts`.

#include <optional>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "api/ProjectDocument.h"
#include "api/RequestAuth.h"
#include "api/projects/ProjectController.h"
#include "core/config/ConfigStore.h"
#include "security/AuditLogger.h"

namespace arvane::api {

using nlohmann::json;

namespace {

// Each handler below answers OPTIONS with an empty 200 first, before it looks up an identity, a
// body or the document.
bool isOptions(const web::HttpRequestPtr& req) { return req->method() == web::HttpMethod::Options; }

}  // namespace

void ProjectController::listProjectScripts(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                           std::string project) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    try {
        const auto document = document_->read();
        const int index = settings::findProjectIndex(*document, project);
        if (index < 0) return cb(jsonErrorReply(404, "Project not found: " + project));
        // The index is known to be non-negative here, so the cast to an unsigned position cannot
        // wrap.
        const json& stored = (*document)["projects"][static_cast<std::size_t>(index)];
        const auto scripts = stored.find("projectScripts");
        // A project without the key answers with an empty array rather than a 404, so only an
        // unknown project counts as not found.
        cb(web::HttpResponse::newJsonResponse(scripts != stored.end() ? *scripts : json::array()));
    } catch (const std::exception& e) {
        spdlog::error("[ProjectController] GET /api/projects/{}/scripts error: {}", project, e.what());
        cb(jsonErrorReply(500, "Internal server error"));
    }
}

void ProjectController::getProjectScript(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                         std::string project, std::string script) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    try {
        const auto document = document_->read();
        const int index = settings::findProjectIndex(*document, project);
        if (index < 0) return cb(jsonErrorReply(404, "Project not found: " + project));
        const json& stored = (*document)["projects"][static_cast<std::size_t>(index)];
        // A missing list turns into a JSON null here, and the lookup below then has to report it
        // as a negative index, which becomes the 404.
        const json scripts = stored.value("projectScripts", json());
        const int at = settings::findScriptIndex(scripts, script);
        if (at < 0) return cb(jsonErrorReply(404, "Script not found: " + script));
        cb(web::HttpResponse::newJsonResponse(scripts[static_cast<std::size_t>(at)]));
    } catch (const std::exception& e) {
        spdlog::error("[ProjectController] GET /api/projects/{}/scripts/{} error: {}", project, script, e.what());
        cb(jsonErrorReply(500, "Internal server error"));
    }
}

// Creates or replaces the script named in the body. This is the only handler that passes mayCreate
// as true, so it never answers "Script not found".
void ProjectController::upsertProjectScript(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                            std::string project) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    const auto body = req->jsonBody();
    if (!body) return cb(jsonErrorReply(400, "Invalid JSON in script payload"));
    // The order matters: contains() has to succeed before the subscript, because a const subscript
    // on an absent key is undefined in nlohmann::json.
    if (!body->is_object() || !body->contains("name") || !(*body)["name"].is_string())
        return cb(jsonErrorReply(400, "Script payload must be a JSON object with a \"name\" string field"));
    // The "body" field is optional, but when present it must be a string. {"name":"a"} passes,
    // while {"name":"a","body":null} gets a 400.
    if (const auto text = body->find("body"); text != body->end() && !text->is_string())
        return cb(jsonErrorReply(400, "A script's \"body\" must be text"));
    writeProjectScript(req, std::move(cb), caller, project, (*body)["name"].get<std::string>(), body.get(), true, "POST");
}

// Replaces an existing script as a whole. Fields left out of the payload are not carried over from
// the stored one, and an unknown name gives a 404.
void ProjectController::updateProjectScript(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                            std::string project, std::string script) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    const auto body = req->jsonBody();
    if (!body) return cb(jsonErrorReply(400, "Invalid JSON in script payload"));
    if (!body->is_object()) return cb(jsonErrorReply(400, "Script payload must be a JSON object"));
    if (const auto text = body->find("body"); text != body->end() && !text->is_string())
        return cb(jsonErrorReply(400, "A script's \"body\" must be text"));
    // The name in the path wins over one in the payload, so this route cannot rename. A PUT to
    // script "a" with {"name":"b","body":"x"} stores {"name":"a","body":"x"}.
    json named = *body;
    named["name"] = script;
    writeProjectScript(req, std::move(cb), caller, project, script, &named, false, "PUT");
}

void ProjectController::deleteProjectScript(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                            std::string project, std::string script) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    // A null replacement is what marks a delete all the way down to storeProjectScript.
    writeProjectScript(req, std::move(cb), caller, project, script, nullptr, false, "DELETE");
}

// Hands the change to offLoop, whose job produces the reply through storeProjectScript. The
// arguments are references and a pointer into the calling handler, so the job takes its own copy
// of each.
void ProjectController::writeProjectScript(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                           const security::auth::TokenClaims& caller, const std::string& project,
                                           const std::string& script, const json* replacement, bool mayCreate,
                                           const std::string& method) {
    // The replacement may point at a local of the caller, as with PUT, so its content is copied
    // before this method returns. An empty optional keeps the delete case distinct from a JSON
    // null.
    std::optional<json> copy;
    if (replacement != nullptr) copy = *replacement;
    offLoop(std::move(cb), [this, req, caller, project, script, copy = std::move(copy), mayCreate, method] {
        return storeProjectScript(req, caller, project, script, copy ? &*copy : nullptr, mayCreate, method);
    });
}

// Does the lookup and the change inside one edit() call, then logs, audits and builds the reply. A
// null replacement deletes. Since mayCreate comes only with POST, a create has a replacement to
// store.
web::HttpResponsePtr ProjectController::storeProjectScript(const web::HttpRequestPtr& req,
                                                           const security::auth::TokenClaims& caller,
                                                           const std::string& project, const std::string& script,
                                                           const json* replacement, bool mayCreate,
                                                           const std::string& method) {
    // These three are filled in by the lambda below, and carry the reason for a refusal and the
    // facts for the audit record out of it.
    web::HttpResponsePtr refusal;
    std::string oldFingerprint;
    bool created = false;
    try {
        const bool saved = document_->edit([&](json& document) {
            const int index = settings::findProjectIndex(document, project);
            if (index < 0) {
                refusal = jsonErrorReply(404, "Project not found: " + project);
                return false;
            }
            json& stored = document["projects"][static_cast<std::size_t>(index)];
            // Only a create may shape the list: a missing or non-array value becomes an empty
            // array so that push_back works. Update and delete leave the document as it was until
            // the script is found.
            if (mayCreate && (!stored.contains("projectScripts") || !stored["projectScripts"].is_array()))
                stored["projectScripts"] = json::array();
            // One branch of the conditional is a temporary, so this binds to a copy of the list
            // and not to the stored one. Changes have to go through the reference taken further
            // down.
            const json& scripts = stored.contains("projectScripts") ? stored["projectScripts"] : json();
            const int at = settings::findScriptIndex(scripts, script);
            if (at < 0 && !mayCreate) {
                refusal = jsonErrorReply(404, "Script not found: " + script);
                return false;
            }
            // The subscript cannot add a stray key: either the script was found in this list, or
            // the create path has just made sure that the array exists.
            json& list = stored["projectScripts"];
            if (at < 0) {
                created = true;
                list.push_back(*replacement);
                return true;
            }
            const auto position = static_cast<std::size_t>(at);
            // Must be taken before the entry is overwritten or erased. On a create it is never
            // set, so the audit record gets an empty old fingerprint.
            oldFingerprint = settings::scriptFingerprint(list[position]);
            if (replacement != nullptr)
                list[position] = *replacement;
            else
                list.erase(position);
            return true;
        });
        // A false result with a refusal set is one of the 404 answers above; without one, the edit
        // itself did not go through and the reply is a 500.
        if (!saved) return refusal ? refusal : jsonErrorReply(500, "Internal server error");
    } catch (const core::ConfigSaveRefused& e) {
        spdlog::info("[ProjectController] Refused script '{}' of project '{}': {}", script, project, e.what());
        // The text of a refused save goes to the client as a 400, whereas the handler below keeps
        // the details in the log and sends a general message.
        return jsonErrorReply(400, e.what());
    } catch (const std::exception& e) {
        // The POST route has no script name in its path, so its log line leaves the name out.
        if (method == "POST")
            spdlog::error("[ProjectController] POST /api/projects/{}/scripts error: {}", project, e.what());
        else
            spdlog::error("[ProjectController] {} /api/projects/{}/scripts/{} error: {}", method, project, script,
                          e.what());
        return jsonErrorReply(500, "Internal server error");
    }
    // The engine follows the saved document through the configuration service.
    const std::string action = replacement == nullptr ? "PROJECT_SCRIPT_DELETE"
                               : created              ? "PROJECT_SCRIPT_CREATE"
                                                      : "PROJECT_SCRIPT_UPDATE";
    if (replacement == nullptr)
        spdlog::info("[ProjectController] Script '{}' deleted from project '{}'.", script, project);
    else if (method == "POST")
        spdlog::info("[ProjectController] Script '{}' upserted in project '{}'.", script, project);
    else
        spdlog::info("[ProjectController] Script '{}' updated in project '{}'.", script, project);
    // Reached only after a saved edit, so the outcome is always "success". The old fingerprint is
    // empty for a create and the new one for a delete; an update has both.
    auditLogger_->logChange(caller.username, caller.role, action, project + "/" + script, "success", req->peerAddress(),
                            oldFingerprint,
                            replacement != nullptr ? settings::scriptFingerprint(*replacement) : std::string());
    // A delete has nothing to return. Create and update both echo the script as stored, including
    // the name that PUT forced into it.
    if (replacement == nullptr) return web::HttpResponse::newResponse(200);
    return web::HttpResponse::newJsonResponse(*replacement);
}

}  // namespace arvane::api
