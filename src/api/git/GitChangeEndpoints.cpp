// The state-changing source-control routes: commit, branch, checkout,
// revert and restore.
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>

#include "api/RequestAuth.h"
#include "api/git/GitController.h"
#include "api/git/SourceControl.h"
#include "core/config/ConfigStore.h"
#include "core/vcs/GitRepository.h"
#include "services/ProjectView.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::api {

using security::auth::Capability;
using security::auth::TokenClaims;

using nlohmann::json;
using core::vcs::GitErrorKind;

namespace {

// For log lines. substr clamps the length, so a ref shorter than kShortIdLength comes out whole
// and an empty one stays empty.
std::string shortText(const std::string& text) { return text.substr(0, GitController::kShortIdLength); }

// An empty string counts as blank too, because the search then finds nothing: "" and a lone
// newline are blank, " a" is not.
bool isBlank(const std::string& text) {
    return text.find_first_not_of(" \t\n\r") == std::string::npos;
}

// The configuration lock, held while the working copy is read or written.
std::unique_lock<std::mutex> lockDocument(core::ConfigStore* store) { return std::unique_lock(store->documentMutex()); }

// A plan or refusal as the caller may see it: the files of a collection
// withheld from them are named by its folder, once.
web::HttpResponsePtr viewedPlan(web::HttpResponsePtr reply, const services::ProjectRights& rights) {
    // A designer gets the reply as it was built. The null test also covers the dereferences below.
    if (rights.designer || !reply) return reply;
    // The false argument turns parse exceptions off: a body that is not JSON becomes a discarded
    // value, fails the object test and goes back unchanged.
    json body = json::parse(reply->body(), nullptr, false);
    if (!body.is_object()) return reply;
    bool changed = false;
    // Here the entries are plain strings, the form conflictReply gives its paths. An entry of
    // another type is copied as it is.
    if (auto paths = body.find("paths"); paths != body.end() && paths->is_array()) {
        json listed = json::array();
        for (const auto& path : *paths) {
            json entry = path.is_string() ? json(services::ProjectView::listedPath(path.get<std::string>(), rights)) : path;
            changed |= entry != path;
            // Files of one withheld folder turn into the same string, and the first one keeps its
            // place in the list.
            if (std::find(listed.begin(), listed.end(), entry) == listed.end()) listed.push_back(std::move(entry));
        }
        *paths = std::move(listed);
    }
    if (auto files = body.find("files"); files != body.end() && files->is_array()) {
        json listed = json::array();
        for (auto file : *files) {
            if (file.is_object() && file.contains("path") && file["path"].is_string()) {
                const std::string path = file["path"];
                if (services::ProjectView::withholdsPath(path, rights)) {
                    file["path"] = services::ProjectView::listedPath(path, rights);
                    file["withheld"] = true;
                    changed = true;
                }
            }
            // Whole objects are compared, so two withheld files of one folder merge when their
            // other members agree as well, and stay apart when one of those differs.
            if (std::find(listed.begin(), listed.end(), file) == listed.end()) listed.push_back(std::move(file));
        }
        *files = std::move(listed);
    }
    // Merging equal entries does not count as a change; unless a name was replaced, the original
    // reply goes out.
    if (!changed) return reply;
    // The body is serialized again under the old status, so a 409 stays a 409.
    return GitController::jsonReply(body, reply->status());
}

}  // namespace

// Shared gate of checkout, revert and restore. When it returns false, cb has already been answered
// and the handler must return without touching it. body is filled only on true. Commit and branch
// call admit directly, as they do not ask for a config path.
bool GitController::prepareWriteRequest(const web::HttpRequestPtr& req, web::ResponseCallback& cb,
                                        TokenClaims& caller, json& body) {
    if (!admit(req, cb, Capability::SourceControl, &caller)) return false;
    if (configPath_.empty()) {
        cb(errorReply(503, "Source control cannot write: no config path"));
        return false;
    }
    auto parsed = parseJsonObjectBody(req);
    if (!parsed) {
        cb(errorReply(400, "Body must be a JSON object"));
        return false;
    }
    body = std::move(*parsed);
    return true;
}

// Checks the body on the calling thread, so a bad request is answered without taking a place in
// the worker queue, then commits on a worker under the document lock.
void GitController::postCommit(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    TokenClaims caller;
    if (!admit(req, cb, Capability::SourceControl, &caller)) return;
    const auto body = req->jsonBody();
    if (!body) return cb(errorReply(400, "Body must be a JSON object with a message"));
    // For a body that is not an object this is just end(); the test below rejects that case before
    // the iterator is read.
    const auto message = body->is_object() ? body->find("message") : body->end();
    if (!body->is_object() || message == body->end() || !message->is_string()) {
        return cb(errorReply(400, "message is required and must be a string"));
    }
    std::string text = message->get<std::string>();
    if (isBlank(text)) return cb(errorReply(400, "A commit needs a message"));
    // The limit counts bytes, not characters: a two-byte UTF-8 letter uses up two.
    if (text.size() > kCommitMessageMaxBytes) {
        return cb(errorReply(400, "message is longer than " + std::to_string(kCommitMessageMaxBytes) + " bytes"));
    }
    // The handler returns before this work runs, so request, caller and text are captured by
    // value.
    offLoop(std::move(cb), [this, req, caller, text = std::move(text)] {
        // No commit lands between a branch switch's HEAD move and its restaging.
        auto lock = lockDocument(configStore_);
        auto id = repository_->commit(text, core::vcs::CommitAuthor{caller.username, ""});
        // Release the lock before auditing and logging, so that other users of the document do not
        // wait for them. unlock() throws on a lock that is not held, hence the test.
        if (lock.owns_lock()) lock.unlock();
        if (!id) {
            // An attempt with nothing to commit leaves no audit entry, though the caller still
            // gets its 409. Other failures are recorded.
            if (id.error().kind != GitErrorKind::NothingToCommit) audit(caller, req, "SOURCE_CONTROL_COMMIT", "", false);
            return conflictReply(id.error());
        }
        audit(caller, req, "SOURCE_CONTROL_COMMIT", id.value(), true);
        spdlog::info("[GitController] {} committed {}", caller.username, shortText(id.value()));
        return jsonReply(json{{"id", id.value()}}, 201);
    });
}

// Passes false for answerOptions, so admit gives an OPTIONS request no early 200 here; it goes
// through the capability check like any other.
void GitController::postBranch(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    TokenClaims caller;
    if (!admit(req, cb, Capability::SourceControl, &caller, false)) return;
    const auto body = parseJsonObjectBody(req);
    if (!body) return cb(errorReply(400, "Body must be a JSON object"));
    std::string name = bodyString(*body, "name");
    std::string at = bodyString(*body, "at");
    // bodyString also gives an empty string for a missing or non-string "at", so those start the
    // branch at HEAD as well.
    if (at.empty()) at = "HEAD";
    if (name.empty()) return cb(errorReply(400, "name is required"));
    offLoop(std::move(cb), [this, req, caller, name = std::move(name), at = std::move(at)] {
        auto lock = lockDocument(configStore_);
        auto branch = repository_->createBranch(name, at);
        if (lock.owns_lock()) lock.unlock();
        if (!branch) {
            audit(caller, req, "SOURCE_CONTROL_BRANCH", name, false);
            return conflictReply(branch.error());
        }
        const auto& b = branch.value();
        audit(caller, req, "SOURCE_CONTROL_BRANCH", name + " @ " + b.head, true);
        spdlog::info("[GitController] {} created branch '{}' at {}", caller.username, name, shortText(b.head));
        // The new branch is reported as not current; switching to it is the work of postCheckout.
        return jsonReply(json{{"name", b.name}, {"head", b.head}, {"current", false}}, 201);
    });
}

// Plans the switch, then lets applyWorkingCopyChange carry it out with two callbacks that move
// HEAD forward and back. A branch the gateway is already on is refused with 409 before a plan is
// made.
void GitController::postCheckout(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    TokenClaims caller;
    json body;
    if (!prepareWriteRequest(req, cb, caller, body)) return;
    std::string branch = bodyString(body, "branch");
    if (branch.empty()) return cb(errorReply(400, "branch is required"));
    const bool dryRun = readDryRun(body);
    offLoop(std::move(cb), [this, req, caller, branch = std::move(branch), dryRun] {
        // Held until the work returns, so status, plan, file writes and HEAD move see one state of
        // the document. Releasing it earlier would let another writer make the plan stale.
        auto lock = lockDocument(configStore_);
        auto status = repository_->status();
        if (!status) return conflictReply(status.error());
        if (status.value().branch == branch) return errorReply(409, "The gateway is already on '" + branch + "'");
        auto plan = repository_->checkoutBranch(branch);
        if (!plan) return conflictReply(plan.error());
        const std::string previous = status.value().branch;
        WorkingCopyChangeSet changeSet{std::move(plan).value(), false, true};
        const ProtectedMaterialGuard guard = guardFor(caller, dryRun);
        // Records the switch before HEAD moves, and drops the record again if the move fails. If
        // recording fails, HEAD is not touched. Both names are captured by reference, so the
        // callback must not be kept beyond this call.
        const auto moveHeadToTarget = [this, &previous, &branch]() -> core::vcs::GitResult<void> {
            if (auto recorded = repository_->beginSwitch(previous, branch); !recorded) return recorded;
            auto moved = repository_->setHead(branch);
            if (!moved) repository_->endSwitch();
            return moved;
        };
        // Undo step for the HEAD move. With no previous branch name there is nothing to return to.
        // A failure is logged only, as the callback returns nothing.
        const auto moveHeadBack = [this, &previous] {
            if (previous.empty()) return;
            if (auto back = repository_->setHead(previous); !back) {
                spdlog::error("[GitController] Could not move HEAD back to '{}': {}", previous, back.error().message);
            }
        };
        const ApplyOutcome outcome = applyWorkingCopyChange(changeSet, dryRun, guard, moveHeadToTarget, moveHeadBack);
        // Runs for each outcome that returns here, dry runs included. It can therefore be called
        // with no switch recorded, and a second time after a failed setHead.
        repository_->endSwitch();
        auditWorkingCopyChange(caller, req, "SOURCE_CONTROL_CHECKOUT", branch, outcome);
        if (outcome.kind == ApplyOutcomeKind::Applied) {
            spdlog::info("[GitController] {} switched the gateway to branch '{}' ({} file(s))", caller.username, branch,
                         outcome.paths.size());
            // A switch between branches with the same files writes nothing, so
            // the notice the write would have sent is sent here.
            if (changeSet.files.empty() && sourceControl_ != nullptr && sourceControl_->projectTreeChanged) {
                // The document lock is still held here and std::mutex is not recursive, so the
                // callback must not lock documentMutex on this thread.
                sourceControl_->projectTreeChanged(configStore_->writeGeneration());
            }
        }
        return viewedPlan(outcome.reply, rightsOf(caller));
    });
}

// Asks the repository for the file changes that undo ref and applies them to the working copy.
// Unlike postCheckout it passes no HEAD callbacks.
void GitController::postRevert(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    TokenClaims caller;
    json body;
    if (!prepareWriteRequest(req, cb, caller, body)) return;
    std::string ref = bodyString(body, "ref");
    if (ref.empty()) return cb(errorReply(400, "ref is required"));
    const bool dryRun = readDryRun(body);
    offLoop(std::move(cb), [this, req, caller, ref = std::move(ref), dryRun] {
        auto lock = lockDocument(configStore_);
        auto plan = repository_->revert(ref);
        if (!plan) {
            // Of the planning failures, only a conflict in a real run is audited; an unknown ref
            // or a preview leaves no entry.
            if (!dryRun && plan.error().kind == GitErrorKind::Conflict) audit(caller, req, "SOURCE_CONTROL_REVERT", ref, false);
            return conflictReply(plan.error());
        }
        // An empty plan ends here with 409, so the apply step is not run for zero files.
        if (plan.value().empty()) return errorReply(409, "Nothing to undo: the gateway no longer has that commit's change");
        WorkingCopyChangeSet changeSet{std::move(plan).value(), true, false};
        const ProtectedMaterialGuard guard = guardFor(caller, dryRun);
        const ApplyOutcome outcome = applyWorkingCopyChange(changeSet, dryRun, guard);
        auditWorkingCopyChange(caller, req, "SOURCE_CONTROL_REVERT", ref, outcome);
        if (outcome.kind == ApplyOutcomeKind::Applied) {
            spdlog::info("[GitController] {} reverted {} ({} file(s))", caller.username, shortText(ref),
                         outcome.paths.size());
        }
        return viewedPlan(outcome.reply, rightsOf(caller));
    });
}

// Brings one file back to its content at ref. restoreFile does both planning and applying, so this
// handler only checks input, holds the lock and reports.
void GitController::postRestore(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    TokenClaims caller;
    json body;
    if (!prepareWriteRequest(req, cb, caller, body)) return;
    std::string ref = bodyString(body, "ref");
    std::string path = bodyString(body, "path");
    if (ref.empty() || path.empty()) return cb(errorReply(400, "ref and path are required"));
    if (path.size() > kPathMaxBytes) {
        return cb(errorReply(400, "path is longer than " + std::to_string(kPathMaxBytes) + " bytes"));
    }
    const bool dryRun = readDryRun(body);
    offLoop(std::move(cb), [this, req, caller, ref = std::move(ref), path = std::move(path), dryRun] {
        auto lock = lockDocument(configStore_);
        const ProtectedMaterialGuard guard = guardFor(caller, dryRun);
        const WorkingCopyWriteResult result = restoreFile(ref, dryRun, path, guard);
        // A refusal before the apply step, or a dry run, leaves no entry. Once a real apply was
        // tried it is audited, as a failure if applied is false.
        if (result.reachedApply && !result.dryRun) audit(caller, req, "SOURCE_CONTROL_RESTORE", path + " @ " + ref, result.applied);
        if (result.applied) {
            spdlog::info("[GitController] {} restored '{}' to {}", caller.username, path, shortText(ref));
        }
        // Filtering comes last, so the audit entry and log line above carry the full path while
        // the caller sees what their rights allow.
        return viewedPlan(result.reply, rightsOf(caller));
    });
}

}  // namespace arvane::api
