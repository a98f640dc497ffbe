/*
 * Answers the web requests that read, save and delete projects and their stylesheets. Reads run on
 * the calling thread against one snapshot from document_, and replies_ keeps the serialised
 * project for each kind of caller. Changes are first checked as far as the request alone allows,
 * then pass through offLoop to the worker in saves_, where the document is edited. A lambda handed
 * to edit returns false to leave the document as it was and notes the reason outside itself.
 * Browsers are told to reload only after a successful edit, and a failed notice does not undo it.
 */
#include "api/projects/ProjectController.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/BoundedWorkers.h"
#include "api/ClientNotices.h"
#include "api/ProjectDocument.h"
#include "api/RequestAuth.h"
#include "api/ai/AgentController.h"
#include "api/projects/AnonymousRunLimiter.h"
#include "api/projects/ProjectReplyCache.h"
#include "core/base/StorageFull.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "core/config/ProjectInheritance.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"
#include "services/ProjectView.h"
#include "settings/ProjectAssetFolder.h"
#include "web/Compression.h"

namespace arvane::api {

using nlohmann::json;

// What the caller may do, settled once per request by flagsOf. Both rights stay false for a caller
// who is not signed in, so code that tests designer or agentAdmin needs no separate test of
// signedIn.
struct ProjectController::Flags {
    bool signedIn = false;
    bool designer = false;
    bool agentAdmin = false;
};

namespace {

// Tested before any sign-in check, because a browser's preflight request carries no credentials
// and would otherwise be refused.
bool isOptions(const web::HttpRequestPtr& req) { return req->method() == web::HttpMethod::Options; }

// The code lets a client tell refusals apart, such as PROJECT_NAME_TAKEN, without comparing
// message texts.
web::HttpResponsePtr errorWithCode(int status, const std::string& code, const std::string& message) {
    return web::HttpResponse::newJsonResponse(json{{"error", message}, {"code", code}}, status);
}

web::HttpResponsePtr internalError() { return jsonErrorReply(500, "Internal server error"); }

// Kept replies per kind of caller (the view's kind: bit 0 DesignerAccess,
// bit 1 AiAdmin) and bit 2 for gzip-compressed.
constexpr std::uint32_t kGzipKind = 4;
// Changes wait for the one writer anyway; more than this waiting is refused.
constexpr std::size_t kQueuedChanges = 64;
// A body of 1023 bytes goes out plain; from 1024 on it is compressed for clients that accept gzip.
constexpr std::size_t kMinCompressedReply = 1024;

// Turns the negative index that stands for no match into a null pointer. The pointer leads into
// the document, so the caller must hold its snapshot for as long as it uses the result.
const json* projectAt(const json& document, int index) {
    return index < 0 ? nullptr : &document.at("projects").at(static_cast<std::size_t>(index));
}

}  // namespace

// The cache is held by a shared pointer because the subscriber below needs a weak one to it. A
// single worker takes the changes, so two saves do not run side by side.
ProjectController::ProjectController(Deps deps)
    : authManager_(&deps.auth),
      auditLogger_(&deps.audit),
      notices_(deps.notices),
      scripts_(deps.scripts),
      anonymousRuns_(std::make_unique<AnonymousRunLimiter>()),
      configPath_(std::move(deps.configPath)),
      document_(std::make_unique<ProjectDocument>(&deps.config)),
      replies_(std::make_shared<ProjectReplyCache>()),
      agentValidator_(agentSaveValidator(deps.ai)),
      saves_(std::make_unique<system_endpoints::BoundedWorkers>(1, kQueuedChanges)) {
    // Kept replies are of snapshots a save has replaced: free them at once
    // rather than at the next read. The subscriber holds the replies weakly
    // and is never removed, as the service may be gone before the controller.
    deps.config.subscribe([replies = std::weak_ptr(replies_)](const core::ConfigChange&) {
        if (const auto kept = replies.lock()) kept->clear();
    });
}

// Queued jobs capture this object, so the worker is stopped before the members they use are
// destroyed.
ProjectController::~ProjectController() { saves_->stop(); }

// Queues work and sends what it returns through cb. The callback sits in a shared pointer because
// both the job and the refusal at the end need it. A std::exception from work becomes a 500, so
// the client still gets an answer.
void ProjectController::offLoop(web::ResponseCallback&& cb, std::function<web::HttpResponsePtr()> work) {
    auto reply = std::make_shared<web::ResponseCallback>(std::move(cb));
    const bool queued = saves_->submit([reply, work = std::move(work)] {
        // Filled by work or by the handler below and sent after the try block, so an exception
        // thrown while sending does not lead to a second answer.
        web::HttpResponsePtr response;
        try {
            response = work();
        } catch (const std::exception& e) {
            spdlog::error("[ProjectController] A project change failed: {}", e.what());
            response = internalError();
        }
        (*reply)(std::move(response));
    });
    // The job was not taken, so the callback is still unused and can carry the 503.
    if (!queued) (*reply)(jsonErrorReply(503, "Too many project changes are waiting; try again shortly"));
}

// The handlers are bound to this object, which therefore has to outlive the table they are put in.
void ProjectController::bind(ControllerHandlers& handlers) {
    handlers["getProjects"] = web::RouteHandler::member(this, &ProjectController::getProjects);
    handlers["getProject"] = web::RouteHandler::member(this, &ProjectController::getProject);
    handlers["saveProject"] = web::RouteHandler::member(this, &ProjectController::saveProject);
    handlers["deleteProject"] = web::RouteHandler::member(this, &ProjectController::deleteProject);
    handlers["getProjectStylesheet"] = web::RouteHandler::member(this, &ProjectController::getProjectStylesheet);
    handlers["putProjectStylesheet"] = web::RouteHandler::member(this, &ProjectController::putProjectStylesheet);
    handlers["listProjectScripts"] = web::RouteHandler::member(this, &ProjectController::listProjectScripts);
    handlers["upsertProjectScript"] = web::RouteHandler::member(this, &ProjectController::upsertProjectScript);
    handlers["getProjectScript"] = web::RouteHandler::member(this, &ProjectController::getProjectScript);
    handlers["updateProjectScript"] = web::RouteHandler::member(this, &ProjectController::updateProjectScript);
    handlers["deleteProjectScript"] = web::RouteHandler::member(this, &ProjectController::deleteProjectScript);
    handlers["runNamedScript"] = web::RouteHandler::member(this, &ProjectController::runNamedScript);
    handlers["runComponentEventScript"] = web::RouteHandler::member(this, &ProjectController::runComponentEventScript);
    handlers["runComponentMessageHandlerScript"] =
        web::RouteHandler::member(this, &ProjectController::runComponentMessageHandlerScript);
}

// Takes the place of the validator the constructor made. storeProject reads it on the worker and
// no lock is taken here, so it has to be set before saves are running.
void ProjectController::setAgentValidator(settings::AgentValidator validator) {
    agentValidator_ = std::move(validator);
}

// Capabilities are looked up only for a signed-in caller. For others, getProject may pass claims
// that hold nothing but their defaults.
ProjectController::Flags ProjectController::flagsOf(bool signedIn, const security::auth::TokenClaims& caller) const {
    Flags flags;
    flags.signedIn = signedIn;
    if (signedIn) {
        flags.designer = authManager_->hasCapability(caller, security::auth::Capability::DesignerAccess);
        flags.agentAdmin = authManager_->hasCapability(caller, security::auth::Capability::AiAdmin);
    }
    return flags;
}

// Returns an empty text on success or when there is no notice service, otherwise the cause of the
// failure. The cause is returned and not thrown because the document is already saved by then, and
// the caller still has its audit entry and its reply to finish.
std::string ProjectController::onProjectsChanged(const std::string& project) const {
    // Scripts, screen bindings and access policies follow the saved document
    // through the configuration service's subscribers; what is left is to tell
    // the browsers.
    if (notices_ == nullptr) return {};
    try {
        spdlog::info("[ProjectController] Broadcasting reload signal for project '{}'", project);
        notices_->reloadClients();
        return {};
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Needs the request for the peer address, which is one reason why the queued jobs keep req.
void ProjectController::audit(const security::auth::TokenClaims& caller, const std::string& action,
                              const std::string& target, const std::string& result,
                              const web::HttpRequestPtr& req) const {
    auditLogger_->log(caller.username, caller.role, action, target, result, req->peerAddress());
}

// Builds the summaries from the current snapshot on each request; the kept replies are used by
// getProject alone.
void ProjectController::getProjects(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    bool signedIn = false;
    if (auto refusal = requireCaller(authManager_, req, signedIn)) return cb(*refusal);
    try {
        cb(web::HttpResponse::newJsonResponse(settings::projectSummaries(*document_->read())));
    } catch (const std::exception& e) {
        spdlog::error("[ProjectController] GET /api/projects error: {}", e.what());
        cb(internalError());
    }
}

// Refuses in this order: what requireCaller refuses, then 404 for an unknown name, then 401 for a
// project with requireAuth when the caller is not signed in. This is settled before the kept
// replies are asked, so a kept reply cannot bypass the sign-in rule.
void ProjectController::getProject(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    bool signedIn = false;
    security::auth::TokenClaims caller;
    if (auto refusal = requireCaller(authManager_, req, signedIn, &caller)) return cb(*refusal);
    const Flags flags = flagsOf(signedIn, caller);
    try {
        // Held until the method ends: project points into this snapshot, and both lookups in
        // replies_ are made with it, so the plain and the compressed body belong to the same state
        // of the document.
        const auto document = document_->read();
        const json* project = projectAt(*document, settings::findProjectIndex(*document, name));
        if (project == nullptr) return cb(jsonErrorReply(404, "Project not found: " + name));
        if (project->value("requireAuth", false) && !flags.signedIn)
            return cb(jsonErrorReply(401, "Project requires authentication"));
        // What is withheld depends only on these two rights, so callers who
        // hold the same ones share one serialisation of the reply.
        const services::ProjectRights rights{flags.designer, flags.agentAdmin};
        // A caller with DesignerAccess alone has kind 1, and the compressed reply is kept under 1
        // | 4 = 5. With both rights the two kinds are 3 and 7.
        const std::uint32_t callerKind = rights.kind();
        const auto body = replies_->get(document, name, callerKind, [&] {
            json reply = services::ProjectView::project(*document, *project, rights);
            const std::string own = project->value("stylesheet", std::string());
            // Tells whether getProjectStylesheet would find a sheet, the project's own or an
            // inherited one. The text itself is taken out of the reply below.
            reply["hasStylesheet"] = !core::inheritProjectStylesheet(*document, name, own).empty();
            reply.erase("stylesheet");
            // Bytes that are not valid UTF-8 come out as the replacement character. The default
            // handler would throw, and one bad text would make the whole project answer 500.
            return reply.dump(-1, ' ', false, json::error_handler_t::replace);
        });
        auto reply = web::HttpResponse::newResponse(200);
        reply->setContentType("application/json; charset=utf-8");
        // Set on the plain reply too, so that a cache between server and browser does not give a
        // compressed body to a client that cannot read it.
        reply->setHeader("Vary", "Accept-Encoding");
        // Browsers ask for gzip: kept compressed too, or every load of a big
        // project would compress it again.
        if (body->size() >= kMinCompressedReply &&
            web::acceptsContentCoding(req->getHeader("Accept-Encoding"), "gzip")) {
            // A failed compression is kept as an empty text; the test below sees it and lets the
            // plain body go out instead.
            const auto packed = replies_->get(document, name, callerKind | kGzipKind,
                                              [&] { return web::gzipBody(*body).value_or(std::string()); });
            if (!packed->empty()) {
                reply->setHeader("Content-Encoding", "gzip");
                reply->setSharedBody(packed);
                return cb(reply);
            }
        }
        reply->setSharedBody(body);
        cb(reply);
    } catch (const std::exception& e) {
        spdlog::error("[ProjectController] GET /api/projects/{} error: {}", name, e.what());
        cb(internalError());
    }
}

// Makes the checks that need only the payload and brings it into the form to be stored, then
// queues storeProject for the checks that need the current document. A payload with a bad shape is
// refused at once and takes no place in the queue.
void ProjectController::saveProject(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    const Flags flags = flagsOf(true, caller);

    const auto parsed = req->jsonBody();
    if (!parsed) return cb(jsonErrorReply(400, "Invalid JSON in project payload"));
    if (!parsed->is_object()) return cb(jsonErrorReply(400, "Project payload must be a JSON object"));
    json body = *parsed;

    json warnings = json::array();
    if (body.contains("pageConfigs")) {
        // The old key is used only when "pages" is absent. In both cases it is erased afterwards
        // and a warning goes back with the reply, so the client learns that its payload was
        // changed.
        if (!body.contains("pages")) {
            body["pages"] = std::move(body["pageConfigs"]);
            spdlog::info("[ProjectController] Project '{}': translated legacy \"pageConfigs\" to \"pages\".", name);
            warnings.push_back("Translated legacy \"pageConfigs\" to \"pages\".");
        } else {
            spdlog::info(
                "[ProjectController] Project '{}': both \"pageConfigs\" and \"pages\" were present \xE2\x80\x94 "
                "kept \"pages\", dropped \"pageConfigs\".",
                name);
            warnings.push_back(
                "Both \"pageConfigs\" and \"pages\" were present \xE2\x80\x94 kept \"pages\", dropped \"pageConfigs\".");
        }
        body.erase("pageConfigs");
    }
    // The name in the route decides: a body that names another project is still saved under the
    // route's name.
    body["name"] = name;
    // getProject computes this member, so a client that sends back what it loaded would otherwise
    // have it stored.
    body.erase("hasStylesheet");
    if (body.contains("stylesheet")) {
        spdlog::debug(
            "[ProjectController] Project '{}': ignoring a \"stylesheet\" key in a saveProject body \xE2\x80\x94 "
            "authored only via PUT .../stylesheet.",
            name);
        body.erase("stylesheet");
    }
    // A null is refused as well, since it is not text. storeProject reads the member with value,
    // which throws on another type, and the client would get a 500 instead of this explanation.
    if (const auto parent = body.find("inheritsFrom"); parent != body.end() && !parent->is_string())
        return cb(jsonErrorReply(400, "\"inheritsFrom\" must be the name of a project (text)"));
    if (auto problem = settings::projectShapeProblem(body); !problem.empty()) return cb(jsonErrorReply(400, problem));
    core::stripInheritedEntries(body);

    // The job keeps req for the createOnly parameter and the audit entry, and holds its own copy
    // of the caller. It is mutable because storeProject changes the body in place.
    offLoop(std::move(cb), [this, req, caller, flags, name = std::move(name), body = std::move(body),
                            warnings = std::move(warnings)]() mutable {
        return storeProject(req, caller, flags, name, body, warnings);
    });
}

// Runs on the worker and checks the payload against the same document it then changes. A new
// project is appended and an existing one is replaced as a whole, so whatever the caller may not
// set has to be removed from the body, or taken over from the stored project, before that.
web::HttpResponsePtr ProjectController::storeProject(const web::HttpRequestPtr& req,
                                                     const security::auth::TokenClaims& caller, const Flags& flags,
                                                     const std::string& name, json& body, const json& warnings) {
    const bool createOnly = req->getParameter("createOnly") == "true";
    // Filled on each path of the lambda that returns false and sent once edit reports that nothing
    // was saved. internalError stands in when edit reports that without a refusal.
    web::HttpResponsePtr refusal;
    try {
        const bool saved = document_->edit([&](json& document) {
            const std::string parent = body.value("inheritsFrom", std::string());
            // Comes before the split into new and existing projects, so the rule holds for both.
            if (auto problem = core::validateProjectInheritance(document, name, parent); !problem.empty()) {
                refusal = jsonErrorReply(400, problem);
                return false;
            }
            core::dropParentRepeats(body, document);
            // Gives a document without a usable project list an empty one, so that the first
            // project can be saved into it.
            if (!document.is_object()) document = json::object();
            if (!document.contains("projects") || !document["projects"].is_array())
                document["projects"] = json::array();
            json& projects = document["projects"];
            const int index = settings::findProjectIndex(document, name);
            if (index < 0) {
                settings::ProjectNameCheck check = settings::validateProjectName(name);
                if (check.ok) {
                    for (const json& p : projects) {
                        const std::string existing = p.is_object() ? p.value("name", std::string()) : std::string();
                        // Names of different length cannot match, and equal length keeps both
                        // indexes below in range. The fold covers A to Z only: 'Plant' and 'plant'
                        // clash, while other characters must be the same byte for byte.
                        if (existing.size() != name.size()) continue;
                        bool same = true;
                        for (std::size_t i = 0; i < name.size() && same; ++i) {
                            const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
                            same = fold(existing[i]) == fold(name[i]);
                        }
                        if (same) {
                            check = {
                                false, "PROJECT_NAME_TAKEN",
                                "A project named '" + existing +
                                    "' already exists (project names are compared ignoring upper and lower case)."};
                            break;
                        }
                    }
                }
                if (!check.ok) {
                    spdlog::info("[ProjectController] Refused new project name '{}': {}", name, check.message);
                    // A taken name conflicts with what is stored and gives 409; other problems lie
                    // in the name itself and give 422.
                    refusal = errorWithCode(check.code == "PROJECT_NAME_TAKEN" ? 409 : 422, check.code, check.message);
                    return false;
                }
                if (!flags.designer) {
                    // There is no stored project to take values from, so the reserved keys are
                    // simply removed, and the null pointer in the next call stands for that absent
                    // project.
                    settings::stripDesignerOnlyKeys(body);
                    if (auto problem = settings::keepInlineScriptSources(body, nullptr); !problem.empty()) {
                        refusal = jsonErrorReply(403, problem);
                        return false;
                    }
                }
                if (flags.agentAdmin) {
                    if (auto problem = settings::validateProjectAgents(body, nullptr, caller, agentValidator_);
                        !problem.empty()) {
                        refusal = jsonErrorReply(403, problem);
                        return false;
                    }
                } else {
                    // Agents sent without the AiAdmin right are dropped without a refusal; the
                    // project is still created.
                    body.erase("agents");
                }
                projects.push_back(body);
                return true;
            }
            // Refers into the document itself, so it must not be read after the assignment to this
            // entry at the end of the lambda.
            const json& stored = projects[static_cast<std::size_t>(index)];
            // Matters only for a name that exists: a new name has already left through the branch
            // above.
            if (createOnly) {
                refusal = errorWithCode(409, "PROJECT_NAME_TAKEN", "A project named '" + name + "' already exists");
                return false;
            }
            // saveProject has taken any stylesheet out of the body, and the entry is replaced as a
            // whole, so without this line each save would lose the authored sheet.
            if (stored.contains("stylesheet")) body["stylesheet"] = stored["stylesheet"];
            if (!flags.designer) {
                // Erases first and restores second, so a key that the stored project lacks ends up
                // absent even if the caller sent one. For others the stored value wins over the
                // sent one.
                for (const auto& key : core::protectedProjectKeys()) {
                    body.erase(key);
                    if (stored.contains(key)) body[key] = stored[key];
                }
                if (auto problem = settings::keepInlineScriptSources(body, &stored); !problem.empty()) {
                    refusal = jsonErrorReply(403, problem);
                    return false;
                }
            }
            if (flags.agentAdmin) {
                // Null when the project has no agents yet, so the validator can compare the sent
                // agents with the stored ones where there are some.
                const json* storedAgents = stored.contains("agents") ? &stored["agents"] : nullptr;
                if (auto problem = settings::validateProjectAgents(body, storedAgents, caller, agentValidator_);
                    !problem.empty()) {
                    refusal = jsonErrorReply(403, problem);
                    return false;
                }
            } else {
                // Someone without the AiAdmin right can save the rest of the project; the stored
                // agents pass through unchanged.
                body.erase("agents");
                if (stored.contains("agents")) body["agents"] = stored["agents"];
            }
            projects[static_cast<std::size_t>(index)] = body;
            return true;
        });
        if (!saved) return refusal ? refusal : internalError();
    } catch (const core::ConfigSaveRefused& e) {
        // Handled apart from other exceptions: the text of this refusal goes to the client with
        // 400, while the general handler logs the cause and, except for a full disk, answers
        // without it.
        spdlog::info("[ProjectController] Refused to save project '{}': {}", name, e.what());
        return jsonErrorReply(400, e.what());
    } catch (const std::exception& e) {
        spdlog::error("[ProjectController] POST /api/projects/{} error: {}", name, e.what());
        // A full disk gets its own status, 507, so the client sees that the payload was not at
        // fault.
        if (core::isStorageFull(e)) return jsonErrorReply(507, core::kStorageFullReason);
        return internalError();
    }
    json reply = json::object();
    // This list tells what was changed in the payload. The member "warning" below is a single text
    // about a failed reload, and a reply can carry both.
    if (!warnings.empty()) reply["warnings"] = warnings;
    if (const auto failed = onProjectsChanged(name); !failed.empty()) {
        // The save stands; the caller learns that browsers may show the old project.
        spdlog::warn("[ProjectController] Project '{}' saved, but the running system was not refreshed: {}", name,
                     failed);
        reply["warning"] = "Saved, but connected browsers were not told to reload: " + failed;
        audit(caller, "PROJECT_SAVE", name, "success; refresh failed: " + failed, req);
    } else {
        audit(caller, "PROJECT_SAVE", name, "success", req);
    }
    spdlog::info("[ProjectController] Project '{}' saved/updated by admin.", name);
    return web::HttpResponse::newJsonResponse(reply);
}

void ProjectController::deleteProject(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    offLoop(std::move(cb), [this, req, caller, name = std::move(name)] { return removeProject(req, caller, name); });
}

// Runs on the worker. The project leaves the document first and its files go afterwards, so a
// refused or failed edit leaves the assets where they are.
web::HttpResponsePtr ProjectController::removeProject(const web::HttpRequestPtr& req,
                                                      const security::auth::TokenClaims& caller,
                                                      const std::string& name) {
    web::HttpResponsePtr refusal;
    try {
        const bool deleted = document_->edit([&](json& document) {
            const int index = settings::findProjectIndex(document, name);
            if (index < 0) {
                refusal = jsonErrorReply(404, "Project not found: " + name);
                return false;
            }
            // A project that others inherit from is kept. If 'Area' has 'Base' as its parent,
            // deleting 'Base' gives 409 with 'Area' in children. A project that names itself as
            // its parent does not block its own deletion.
            json children = json::array();
            for (const json& p : document["projects"]) {
                if (!p.is_object()) continue;
                const std::string child = p.value("name", std::string());
                if (child != name && p.value("inheritsFrom", std::string()) == name) children.push_back(child);
            }
            if (!children.empty()) {
                refusal = web::HttpResponse::newJsonResponse(
                    json{{"error",
                          "Project '" + name + "' is inherited by other projects; delete or re-parent them first"},
                         {"children", children}},
                    409);
                return false;
            }
            // The index was found within this same edit and the loop above changes nothing, so it
            // still points at the right entry.
            document["projects"].erase(static_cast<std::size_t>(index));
            return true;
        });
        if (!deleted) return refusal ? refusal : internalError();
    } catch (const core::ConfigSaveRefused& e) {
        spdlog::info("[ProjectController] Refused to delete project '{}': {}", name, e.what());
        return jsonErrorReply(400, e.what());
    } catch (const std::exception& e) {
        spdlog::error("[ProjectController] DELETE /api/projects/{} error: {}", name, e.what());
        return internalError();
    }
    json reply = {{"deleted", name}};
    // Kept in a variable because both the reply and the audit entry need it, after the assets have
    // been dealt with. A false assetsRemoved likewise only reports files left behind; the deletion
    // stands.
    const auto failed = onProjectsChanged(name);
    // The project is gone whatever the refresh did, so its assets go too.
    reply["assetsRemoved"] = settings::removeProjectAssets(configPath_, name);
    if (!failed.empty()) {
        spdlog::warn("[ProjectController] Project '{}' deleted, but the running system was not refreshed: {}", name,
                     failed);
        reply["warning"] = "Deleted, but connected browsers were not told to reload: " + failed;
    }
    audit(caller, "PROJECT_DELETE", name, failed.empty() ? "success" : "success; refresh failed: " + failed, req);
    spdlog::info("[ProjectController] Project '{}' deleted by {}.", name, caller.username);
    return web::HttpResponse::newJsonResponse(reply);
}

// Applies the same sign-in rule as getProject, as the sheet is part of the project. The
// inheritance is resolved anew for each request.
void ProjectController::getProjectStylesheet(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                             std::string name) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    bool signedIn = false;
    if (auto refusal = requireCaller(authManager_, req, signedIn)) return cb(*refusal);
    try {
        const auto document = document_->read();
        const json* project = projectAt(*document, settings::findProjectIndex(*document, name));
        if (project == nullptr) return cb(jsonErrorReply(404, "Project not found: " + name));
        if (project->value("requireAuth", false) && !signedIn)
            return cb(jsonErrorReply(401, "Project requires authentication"));
        const std::string css =
            core::inheritProjectStylesheet(*document, name, project->value("stylesheet", std::string()));
        // Covers a sheet that was saved as empty text as well as one that was never written,
        // provided that nothing is inherited either.
        if (css.empty()) return cb(jsonErrorReply(404, "No stylesheet authored for project: " + name));
        auto reply = web::HttpResponse::newTextResponse(css, 200, "text/css; charset=utf-8");
        reply->setHeader("X-Content-Type-Options", "nosniff");
        cb(reply);
    } catch (const std::exception& e) {
        spdlog::error("[ProjectController] GET /api/projects/{}/stylesheet error: {}", name, e.what());
        cb(internalError());
    }
}

void ProjectController::putProjectStylesheet(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                             std::string name) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    // Tested before the body is copied into the job. A sheet of exactly kMaxStylesheetBytes
    // passes.
    if (req->bodyLength() > kMaxStylesheetBytes)
        return cb(jsonErrorReply(413, "Stylesheet exceeds the " + std::to_string(kMaxStylesheetBytes) + " byte limit"));
    offLoop(std::move(cb), [this, req, caller, name = std::move(name), css = std::string(req->body())] {
        return storeStylesheet(req, caller, name, css);
    });
}

// Runs on the worker and sets only the stylesheet member, leaving the rest of the project alone.
// The text is stored as it came, even when empty. It is the counterpart of saveProject, which
// ignores this member in its payload.
web::HttpResponsePtr ProjectController::storeStylesheet(const web::HttpRequestPtr& req,
                                                        const security::auth::TokenClaims& caller,
                                                        const std::string& name, const std::string& css) {
    // Carries the result of the lookup out of the lambda, so that an unknown project can be
    // answered with 404 after edit has returned.
    bool found = false;
    try {
        document_->edit([&](json& document) {
            const int index = settings::findProjectIndex(document, name);
            if (index < 0) return false;
            found = true;
            document["projects"][static_cast<std::size_t>(index)]["stylesheet"] = css;
            return true;
        });
    } catch (const core::ConfigSaveRefused& e) {
        spdlog::info("[ProjectController] Refused the stylesheet of project '{}': {}", name, e.what());
        return jsonErrorReply(400, e.what());
    } catch (const std::exception& e) {
        spdlog::error("[ProjectController] PUT /api/projects/{}/stylesheet error: {}", name, e.what());
        return internalError();
    }
    if (!found) return jsonErrorReply(404, "Project not found: " + name);
    audit(caller, "UPDATE_PROJECT_STYLESHEET", name, "success", req);
    spdlog::info("[ProjectController] Stored stylesheet for project '{}' ({} bytes)", name, css.size());
    json reply = {{"success", true}, {"size", css.size()}, {"restartRequired", false}};
    // The sheet is stored and audited by now, so a failed reload adds a warning to a reply that
    // still says success.
    if (const auto failed = onProjectsChanged(name); !failed.empty())
        reply["warning"] = "Saved, but connected browsers were not told to reload: " + failed;
    return web::HttpResponse::newJsonResponse(reply);
}

}  // namespace arvane::api
