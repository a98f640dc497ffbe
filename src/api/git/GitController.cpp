/*
 * Serves source-control state over HTTP and supplies the steps that the changing routes share. A
 * request passes admit, has its parameters checked on the calling thread, and is handed by offLoop
 * to a small worker pool, where the repository is read and the JSON reply built. Repository errors
 * become HTTP statuses in conflictReply. What a caller may see is settled by their ProjectRights,
 * worked out before queueing and applied to paths, patches and file text on the worker. Handlers
 * rely on admit for a non-null repository_, and on the destructor to stop the workers that use
 * this object.
 */
#include "api/git/GitController.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

#include "api/BoundedWorkers.h"
#include "api/RequestAuth.h"
#include "api/git/SourceControl.h"
#include "core/base/StorageFull.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "core/vcs/GitRepository.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"
#include "services/ProjectView.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::api {

using security::auth::Capability;
using security::auth::TokenClaims;

using nlohmann::json;
using core::vcs::GitError;
using core::vcs::GitErrorKind;
using core::vcs::changeKindName;

namespace {

// Two threads keep a slow history walk from holding up a status read; the
// queue bounds what callers can pile up.
constexpr std::size_t kWorkers = 2;
// When the pool refuses a job, offLoop answers 503 at once instead of waiting for room.
constexpr std::size_t kQueuedRequests = 16;

bool isOptions(const web::HttpRequestPtr& req) { return req->method() == web::HttpMethod::Options; }

// Change lists as the caller may see them: a file of a collection withheld
// from them is named by its folder and marked, once per folder and kind.
json viewedChanges(const std::vector<core::vcs::GitFileChange>& changes, const services::ProjectRights& rights) {
    // Designers get the plain list, with no marks and no merging.
    if (rights.designer) return GitController::fileChangesToJson(changes);
    json out = json::array();
    for (const auto& c : changes) {
        // A rename is withheld if either end is: a file moved out of a withheld folder must not
        // give away its old name.
        const bool withheld = services::ProjectView::withholdsPath(c.path, rights) ||
                              (!c.oldPath.empty() && services::ProjectView::withholdsPath(c.oldPath, rights));
        // listedPath is applied to the new path in both cases. The old path is added further down,
        // and only when the entry is not withheld.
        json entry{{"path", services::ProjectView::listedPath(c.path, rights)},
                   {"change", std::string(changeKindName(c.kind))}};
        if (withheld) {
            entry["withheld"] = true;
        } else if (!c.oldPath.empty()) {
            entry["oldPath"] = c.oldPath;
        }
        // Three modified files and one added file in the same withheld folder give two entries,
        // one for each kind of change.
        if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(std::move(entry));
    }
    return out;
}

// Turns rights into the callback that diffs run over file text. It holds its own copy of the
// rights, so it does not depend on the caller's object.
core::vcs::FileView fileViewFor(const services::ProjectRights& rights) {
    // Full rights need no filtering, so the view is left empty.
    if (rights.full()) return {};
    return [rights](std::string_view path, std::string_view text) {
        auto viewed = services::ProjectView::fileText(path, text, rights);
        // The two flags are positional, withheld first and then redacted; swapping them would
        // still compile.
        return core::vcs::ViewedFile{viewed.kind == services::ProjectViewKind::Withheld,
                                     viewed.kind == services::ProjectViewKind::Redacted, std::move(viewed.text)};
    };
}

}  // namespace

// Asks the auth manager about each capability that ProjectRights::of wants to know, so the result
// reflects the caller's capabilities at the time of this request.
services::ProjectRights GitController::rightsOf(const TokenClaims& caller) const {
    return services::ProjectRights::of([&](Capability capability) { return auth_->hasCapability(caller, capability); });
}

// Without a repository the controller is still built, and admit answers 503 with
// unavailableReason_. That member's initializer reads repository_, so repository_ must stay
// declared before it in the class. The Deps references are kept as pointers, so those objects must
// outlive the controller.
GitController::GitController(Deps deps)
    : auth_(&deps.auth),
      auditLogger_(&deps.audit),
      repository_(deps.sourceControl != nullptr ? deps.sourceControl->repository : nullptr),
      unavailableReason_(repository_ != nullptr           ? std::string()
                         : deps.unavailableReason.empty() ? std::string("version control was not opened")
                                                          : deps.unavailableReason),
      configPath_(std::move(deps.configPath)),
      configStore_(&deps.config.store()),
      sourceControl_(deps.sourceControl),
      workers_(std::make_unique<system_endpoints::BoundedWorkers>(kWorkers, kQueuedRequests)) {}

// Queued work captures this, so the workers are stopped before any member is destroyed.
GitController::~GitController() { workers_->stop(); }

// The keys are the handler names by which routes are tied to methods. Each handler keeps a raw
// pointer to this controller, which must outlive the handlers map and whatever copies it.
void GitController::bind(ControllerHandlers& handlers) {
    handlers["getStatus"] = web::RouteHandler::member(this, &GitController::getStatus);
    handlers["getLog"] = web::RouteHandler::member(this, &GitController::getLog);
    handlers["getDiff"] = web::RouteHandler::member(this, &GitController::getDiff);
    handlers["getFile"] = web::RouteHandler::member(this, &GitController::getFile);
    handlers["postCommit"] = web::RouteHandler::member(this, &GitController::postCommit);
    handlers["getBranches"] = web::RouteHandler::member(this, &GitController::getBranches);
    handlers["postBranch"] = web::RouteHandler::member(this, &GitController::postBranch);
    handlers["postRestore"] = web::RouteHandler::member(this, &GitController::postRestore);
    handlers["postRevert"] = web::RouteHandler::member(this, &GitController::postRevert);
    handlers["postCheckout"] = web::RouteHandler::member(this, &GitController::postCheckout);
}

// ---- reply helpers ---------------------------------------------------------

web::HttpResponsePtr GitController::jsonReply(const json& document, int status) {
    // Git text can hold bytes that are not valid UTF-8, on which dump would throw by default. The
    // replace handler puts U+FFFD in their place, so such content still gets a reply. An indent of
    // -1 gives compact output.
    return web::HttpResponse::newTextResponse(document.dump(-1, ' ', false, json::error_handler_t::replace), status,
                                              "application/json; charset=utf-8");
}

web::HttpResponsePtr GitController::errorReply(int status, std::string_view message) {
    return jsonReply(json{{"error", std::string(message)}}, status);
}

// Gives repository errors their status: faults in the request become 4xx with the repository's own
// message, while the rest is logged and becomes 5xx.
web::HttpResponsePtr GitController::conflictReply(const GitError& error) {
    switch (error.kind) {
        case GitErrorKind::NothingToCommit: return errorReply(409, error.message);
        case GitErrorKind::NotFound: return errorReply(404, error.message);
        case GitErrorKind::InvalidArgument: return errorReply(400, error.message);
        case GitErrorKind::Conflict:
            // The paths member has the form that viewedPlan filters; a rename here would have to
            // be made there too.
            return jsonReply(json{{"error", error.message}, {"code", "CONFLICT"}, {"paths", error.paths}}, 409);
        // Leaves the switch for the logging and 5xx replies below, as would a kind that has no
        // case.
        case GitErrorKind::Internal: break;
    }
    spdlog::error("[GitController] {}", error.message);
    // A full disk is recognized by the error text and answered with 507 and a fixed reason, not
    // the raw message.
    if (core::mentionsStorageFull(error.message)) return errorReply(507, core::kStorageFullReason);
    return errorReply(500, error.message);
}

// Only a JSON true asks for a preview. A missing member, the string "true" or the number 1 all
// read as false, which means a real change.
bool GitController::readDryRun(const json& body) {
    if (!body.is_object()) return false;
    const auto it = body.find("dryRun");
    return it != body.end() && it->is_boolean() && it->get<bool>();
}

// A missing member, a wrong type and an empty string all come back empty. Handlers test for empty,
// so {"ref": 5} is answered with "ref is required".
std::string GitController::bodyString(const json& body, std::string_view member) {
    if (!body.is_object()) return {};
    const auto it = body.find(std::string(member));
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An absent or empty parameter yields the fallback; nullopt means the text was given but is not a
// plain decimal number that fits 64 bits.
std::optional<std::uint64_t> GitController::unsignedQueryParameter(const web::HttpRequestPtr& req,
                                                                   std::string_view name, std::uint64_t fallback) {
    const std::string& text = req->getParameter(name);
    if (text.empty()) return fallback;
    std::uint64_t value = 0;
    for (const char c : text) {
        // Signs, spaces and decimal points are refused, so "-1" and "+5" give nullopt.
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying, since unsigned overflow would wrap silently. With value
        // 1844674407370955161, digit 5 passes and yields UINT64_MAX; for digit 6 the bound drops
        // to 1844674407370955160 and the number is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Applies no rights, so a list for a caller who is not a designer must go through viewedChanges
// instead.
json GitController::fileChangesToJson(const std::vector<core::vcs::GitFileChange>& changes) {
    json out = json::array();
    for (const auto& c : changes) {
        json entry{{"path", c.path}, {"change", std::string(changeKindName(c.kind))}};
        if (!c.oldPath.empty()) entry["oldPath"] = c.oldPath;
        out.push_back(std::move(entry));
    }
    return out;
}

// Unreadable JSON and JSON of another type, such as an array, both give nullopt, so handlers
// answer them with one and the same 400.
std::optional<json> GitController::parseJsonObjectBody(const web::HttpRequestPtr& req) {
    const auto body = req->jsonBody();
    if (!body || !body->is_object()) return std::nullopt;
    return *body;
}

// ---- shared steps ----------------------------------------------------------

bool GitController::admit(const web::HttpRequestPtr& req, web::ResponseCallback& cb,
                          std::optional<Capability> operationNeeds, TokenClaims* caller, bool answerOptions) {
    // Answered before the capability check, because a browser's preflight request carries no
    // credentials.
    if (answerOptions && isOptions(req)) {
        cb(web::HttpResponse::newResponse(200));
        return false;
    }
    const TokenClaims& admitted = admittedIdentity(*req);
    // Read routes pass no capability, so nothing is refused for them at this point; what they may
    // see is narrowed later through rightsOf.
    if (auto refused = operationNeeds ? operationRefusal(*auth_, admitted, {*operationNeeds}) : nullptr) {
        cb(std::move(refused));
        return false;
    }
    // Copied because the worker needs the identity after the handler has returned. getBranches
    // passes null, having no use for it.
    if (caller) *caller = admitted;
    // Tested after the capability, so a caller without the right gets the refusal and not the 503.
    // Handlers use repository_ unchecked once this has passed.
    if (repository_ == nullptr) {
        cb(errorReply(503, "Source control is unavailable: " + unavailableReason_));
        return false;
    }
    return true;
}

// The callback is shared because it is needed in two places: inside the job, and here if the job
// is not accepted. Just one of the two answers, so a request gets a single reply.
void GitController::offLoop(web::ResponseCallback&& cb, std::function<web::HttpResponsePtr()> work) {
    auto reply = std::make_shared<web::ResponseCallback>(std::move(cb));
    const bool queued = workers_->submit([reply, work = std::move(work)] {
        web::HttpResponsePtr response;
        // An exception must not leave the job, or the request would go unanswered. Unwinding also
        // releases a document lock that the work still holds.
        try {
            response = work();
        } catch (const std::exception& e) {
            spdlog::error("[GitController] {}", e.what());
            response = errorReply(500, e.what());
        }
        (*reply)(std::move(response));
    });
    if (!queued) (*reply)(errorReply(503, "Source control is busy; try again shortly"));
}

// Worker jobs capture the request as well as the caller, so the peer address can still be read
// when an action finishes long after its handler.
void GitController::audit(const TokenClaims& caller, const web::HttpRequestPtr& req, std::string_view action,
                          const std::string& target, bool success) const {
    auditLogger_->log(caller.username, caller.role, std::string(action), target, success ? "success" : "failure",
                      req->peerAddress());
}

// ---- read-only routes ------------------------------------------------------

void GitController::getStatus(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    TokenClaims caller;
    if (!admit(req, cb, std::nullopt, &caller)) return;
    offLoop(std::move(cb), [this, rights = rightsOf(caller)] {
        // postCheckout holds this lock for a whole switch, so the status is not read halfway
        // through one. It is released before the JSON is built.
        std::unique_lock lock(configStore_->documentMutex());
        auto status = repository_->status();
        lock.unlock();
        if (!status) return conflictReply(status.error());
        const auto& s = status.value();
        return jsonReply(json{{"branch", s.branch},
                              {"head", s.head},
                              {"uncommitted", viewedChanges(s.uncommitted, rights)},
                              {"outOfBand", viewedChanges(s.outOfBand, rights)}},
                         200);
    });
}

void GitController::getDiff(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    TokenClaims caller;
    if (!admit(req, cb, std::nullopt, &caller)) return;
    const std::string ref = req->getParameter("ref");
    const bool uncommitted = req->getParameter("uncommitted") == "true";
    // Equality here means both or neither were given. With ref=abc and uncommitted=true it is true
    // == true and refused; with neither, false == false and refused; with ref alone, false == true
    // and the request goes on.
    if (uncommitted == !ref.empty()) return cb(errorReply(400, "Give exactly one of ref=<commit> or uncommitted=true"));
    offLoop(std::move(cb), [this, ref, uncommitted, rights = rightsOf(caller)] {
        // The view goes into the diff so that file text is filtered there; the paths are checked
        // again in the loop below.
        const auto view = fileViewFor(rights);
        auto diff = uncommitted ? repository_->diffUncommitted(view) : repository_->diffCommit(ref, view);
        if (!diff) return conflictReply(diff.error());
        json files = json::array();
        for (const auto& d : diff.value()) {
            // The diff may already have marked the file; otherwise either end of a rename in a
            // withheld place is enough.
            const bool withheld = d.withheld || services::ProjectView::withholdsPath(d.path, rights) ||
                                  (!d.oldPath.empty() && services::ProjectView::withholdsPath(d.oldPath, rights));
            json entry{{"path", services::ProjectView::listedPath(d.path, rights)},
                       {"change", std::string(changeKindName(d.kind))},
                       {"binary", d.binary},
                       {"patch", withheld ? std::string() : d.patch}};
            // A withheld entry keeps its patch member, but empty, and has no oldPath, so clients
            // must read this mark and not take the file for unchanged.
            if (withheld) {
                entry["withheld"] = true;
            } else {
                if (!d.oldPath.empty()) entry["oldPath"] = d.oldPath;
                // Some of the change lies in what the caller may not see.
                if (d.redacted) entry["withheldHunks"] = true;
            }
            files.push_back(std::move(entry));
        }
        return jsonReply(json{{"files", std::move(files)}}, 200);
    });
}

void GitController::getLog(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    TokenClaims caller;
    if (!admit(req, cb, std::nullopt, &caller)) return;
    const auto limit = unsignedQueryParameter(req, "limit", kLogLimitDefault);
    const auto skip = unsignedQueryParameter(req, "skip", 0);
    // The two null tests come first, so the values are read only when both parsed. A limit of 0 is
    // refused and kLogLimitMax itself is allowed.
    if (!limit || !skip || *limit == 0 || *limit > kLogLimitMax) {
        return cb(
            errorReply(400, "limit must be 1-" + std::to_string(kLogLimitMax) + " and skip a non-negative integer"));
    }
    std::string path = req->getParameter("path");
    if (path.size() > kPathMaxBytes) {
        return cb(errorReply(400, "path is longer than " + std::to_string(kPathMaxBytes) + " bytes"));
    }
    // The captures unwrap the checked optionals into plain numbers. This work takes no document
    // lock, unlike getStatus.
    offLoop(std::move(cb), [this, limit = *limit, skip = *skip, path = std::move(path), rights = rightsOf(caller)] {
        auto history = repository_->history(limit, skip, path);
        if (!history) return conflictReply(history.error());
        json commits = json::array();
        for (const auto& c : history.value()) {
            commits.push_back(json{{"id", c.id},
                                   {"parents", c.parents},
                                   {"author", json{{"name", c.authorName}, {"email", c.authorEmail}}},
                                   {"time", c.time},
                                   {"summary", c.summary},
                                   {"message", c.message},
                                   {"files", viewedChanges(c.files, rights)}});
        }
        return jsonReply(json{{"commits", std::move(commits)}}, 200);
    });
}

// Branch names are not filtered by rights, so no caller identity is requested from admit.
void GitController::getBranches(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (!admit(req, cb, std::nullopt, nullptr)) return;
    offLoop(std::move(cb), [this] {
        auto branches = repository_->listBranches();
        if (!branches) return conflictReply(branches.error());
        json out = json::array();
        for (const auto& b : branches.value()) {
            out.push_back(json{{"name", b.name},
                               {"head", b.head},
                               {"current", b.current},
                               {"merged", b.merged},
                               {"trunk", b.name == "main"}});
        }
        return jsonReply(json{{"branches", std::move(out)}}, 200);
    });
}

// Both parameters are required: with no ref there is no fallback to HEAD, in contrast to
// postBranch.
void GitController::getFile(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    TokenClaims caller;
    if (!admit(req, cb, std::nullopt, &caller)) return;
    std::string ref = req->getParameter("ref");
    std::string path = req->getParameter("path");
    if (ref.empty() || path.empty()) return cb(errorReply(400, "ref and path are required"));
    if (path.size() > kPathMaxBytes) {
        return cb(errorReply(400, "path is longer than " + std::to_string(kPathMaxBytes) + " bytes"));
    }
    offLoop(std::move(cb), [this, ref = std::move(ref), path = std::move(path), rights = rightsOf(caller)] {
        auto content = repository_->readFile(ref, path);
        if (!content) return conflictReply(content.error());
        // Rights are applied to the text after it is read. A withheld file is answered with 200
        // and a mark in place of content, so clients must test for the mark before using content.
        auto viewed = services::ProjectView::fileText(path, content.value(), rights);
        if (viewed.kind == services::ProjectViewKind::Withheld)
            return jsonReply(json{{"ref", ref}, {"path", path}, {"withheld", true}}, 200);
        json reply{{"ref", ref}, {"path", path}, {"content", std::move(viewed.text)}};
        // Present only when parts were taken out; without it the content is the full text.
        if (viewed.kind == services::ProjectViewKind::Redacted) reply["redacted"] = true;
        return jsonReply(reply, 200);
    });
}

}  // namespace arvane::api
