// The one step through which source control changes the working files of
// the running gateway, and the guard of what a caller may not change.
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "api/git/GitController.h"
#include "api/git/SourceControl.h"
#include "core/config/ConfigFileWrite.h"
#include "core/config/ConfigStore.h"
#include "core/config/ProtectedProjectMembers.h"
#include "core/vcs/GitRepository.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::api {

using security::auth::Capability;
using security::auth::TokenClaims;

namespace fs = std::filesystem;
using nlohmann::json;
using core::vcs::GitRepository;

namespace {

// Applies file updates from source control to the gateway folder and turns the result into an HTTP
// reply. The single-file entry points check their input, build a change set and hand it to
// applyWorkingCopyChange, which compares it with the repository status and then refuses, answers a
// dry run, or writes. A ProtectedMaterialGuard travels with the change: it takes its snapshot when
// it is built and merges the protected members during the write. The guard must therefore be built
// before the write, and the caller holds the configuration lock throughout.
fs::path gatewayFolderOf(const std::string& configPath) {
    fs::path folder = fs::path(configPath).parent_path();
    // A bare file name has an empty parent path, so "gateway.json" gives "." and later joins stay
    // relative to the current directory.
    return folder.empty() ? fs::path(".") : folder;
}

// A version-controlled path whose existing parts are no links: a write through
// it stays inside the gateway folder.
bool isSafeWorkingPath(const fs::path& folder, const std::string& path, const std::string& configName) {
    // Length and version-control rules are settled on the text alone, before the file system is
    // asked anything.
    if (path.size() > GitController::kPathMaxBytes || !GitRepository::isVersionControlledPath(path, configName)) {
        return false;
    }
    fs::path current = folder;
    // Walks the path part by part without following links: for "a/b/c.json" it looks at a, then
    // a/b, then the file. Testing just the full path would miss a linked folder in the middle.
    for (const auto& part : fs::path(path)) {
        current /= part;
        std::error_code ec;
        const auto status = fs::symlink_status(current, ec);
        // Nothing can exist below a part that is not there, so the walk ends here. This is what
        // lets a new file in a new folder through.
        if (ec || status.type() == fs::file_type::not_found) return true;
        if (status.type() == fs::file_type::symlink) return false;
    }
    return true;
}

// The whole file list goes out beside the offending paths, so the client sees the full plan and
// not just what blocked it.
json refusalReply(std::string_view code, std::string_view message, const std::vector<std::string>& paths,
                  const json& files) {
    return json{{"code", std::string(code)}, {"error", std::string(message)}, {"paths", paths}, {"files", files}};
}

}  // namespace

// ---- protected material ----------------------------------------------------

ProtectedMaterialGuard::ProtectedMaterialGuard(const security::auth::AuthManager* auth, const TokenClaims& caller,
                                               core::ConfigStore* store, const std::string& configPath)
    : mayEditAuthoring_(auth != nullptr && auth->hasCapability(caller, Capability::DesignerAccess)),
      mayEditAgents_(auth != nullptr && auth->hasCapability(caller, Capability::AiAdmin)) {
    // A null auth leaves both rights false, so such a caller needs the snapshot. Someone holding
    // both rights skips the load.
    if (allowsEverything()) return;
    try {
        if (store == nullptr) throw std::runtime_error("no configuration store");
        snapshot_ = std::make_shared<const json>(store->load(configPath));
    } catch (const std::exception& e) {
        spdlog::error("[GitController] Could not snapshot the config before a working-copy write: {}", e.what());
        // A failed load does not throw out of the constructor. The reason is kept here, and
        // applyWorkingCopyChange answers 503 with it before anything is written.
        failure_ = e.what();
    }
}

bool ProtectedMaterialGuard::merge(json& document) const {
    // Without a snapshot the document stays untouched. The apply step turns away a guard whose
    // load failed before it gets as far as merging.
    if (allowsEverything() || !snapshot_) return false;
    return core::splitProjectAgents(document, *snapshot_, mayEditAuthoring_, mayEditAgents_);
}

ProtectedMaterialGuard GitController::guardFor(const TokenClaims& caller, bool dryRun) const {
    // The permissive guard spares a dry run the load of the configuration. It must only be passed
    // on together with the same dryRun flag, because in a real write it would protect nothing.
    if (dryRun) return {};
    return ProtectedMaterialGuard(auth_, caller, configStore_, configPath_);
}

// ---- the apply step --------------------------------------------------------

ApplyOutcome GitController::applyWorkingCopyChange(const WorkingCopyChangeSet& changeSet, bool dryRun,
                                                   const ProtectedMaterialGuard& guard, const BeforeStep& before,
                                                   const FailureStep& onFailure) {
    // Starts as Failed with no reply, so an early return that sets just the reply, as after a
    // failed status, a failed before step or a refused write, is reported as Failed.
    ApplyOutcome outcome;
    const fs::path folder = gatewayFolderOf(configPath_);
    const std::string configName = fs::path(configPath_).filename().string();

    auto status = repository_->status();
    if (!status) {
        outcome.reply = conflictReply(status.error());
        return outcome;
    }
    // The two kinds are kept apart because the reply flags them separately for each file.
    std::set<std::string> uncommitted;
    std::set<std::string> outOfBand;
    for (const auto& c : status.value().uncommitted) uncommitted.insert(c.path);
    for (const auto& c : status.value().outOfBand) outOfBand.insert(c.path);

    json files = json::array();
    std::vector<std::string> configPaths;
    std::vector<std::string> dirty;
    std::vector<std::string> unsafe;
    for (const auto& update : changeSet.files) {
        outcome.paths.push_back(update.path);
        std::error_code ec;
        // symlink_status looks at the link itself, so a dangling link still counts as existing.
        const auto type = fs::symlink_status(folder / update.path, ec).type();
        const bool exists = !ec && type != fs::file_type::not_found;
        // An update without content is a deletion, whether or not the file is there. With content,
        // existence decides between modified and added.
        const char* change = !update.content ? "deleted" : exists ? "modified" : "added";
        const bool isUncommitted = uncommitted.count(update.path) > 0;
        const bool isOutOfBand = outOfBand.count(update.path) > 0;
        if (update.path == configName) configPaths.push_back(update.path);
        if (isUncommitted || isOutOfBand) dirty.push_back(update.path);
        // The configuration file is left out here so that it gets its own refusal,
        // GATEWAY_CONFIG_NOT_LIVE, and not UNSAFE_PATH.
        if (update.path != configName && !isSafeWorkingPath(folder, update.path, configName)) unsafe.push_back(update.path);
        files.push_back(json{{"path", update.path}, {"change", change}, {"uncommitted", isUncommitted}, {"outOfBand", isOutOfBand}});
    }

    // The order of the checks decides which refusal is reported when several apply: unsafe paths,
    // the configuration file, a dirty working copy, dirty targets. All four come before the
    // dry-run answer, so a dry run meets the same refusals as a real change.
    const auto refuse = [&](std::string_view code, std::string_view message, const std::vector<std::string>& paths,
                            int httpStatus = 409) {
        outcome.kind = ApplyOutcomeKind::Refused;
        outcome.reply = jsonReply(refusalReply(code, message, paths, files), httpStatus);
        return outcome;
    };
    if (!unsafe.empty()) {
        return refuse("UNSAFE_PATH",
                      "Source control writes only version-controlled files inside the gateway folder and follows "
                      "no link",
                      unsafe, 400);
    }
    if (!configPaths.empty()) {
        return refuse("GATEWAY_CONFIG_NOT_LIVE",
                      "This would change the gateway configuration file (tags, devices, historian and other gateway "
                      "settings). Those settings cannot yet be applied to a running gateway from source control, so "
                      "only project files can be restored, reverted or switched.",
                      configPaths);
    }
    // Any change blocks here, even in files that the change set does not touch. A path found in
    // both sets would be listed twice.
    if (changeSet.requireCleanWorkingCopy && (!uncommitted.empty() || !outOfBand.empty())) {
        std::vector<std::string> paths(uncommitted.begin(), uncommitted.end());
        paths.insert(paths.end(), outOfBand.begin(), outOfBand.end());
        return refuse("WORKING_COPY_DIRTY",
                      "The gateway has changes that are not committed. Commit them, or restore those files, before "
                      "switching branch.",
                      paths);
    }
    // Narrower than the check above: uncommitted work in files outside the change set does not
    // block.
    if (changeSet.refuseDirtyTargets && !dirty.empty()) {
        return refuse("WORKING_COPY_DIRTY",
                      "Files this would change hold changes that are not committed. Commit them, or restore them, "
                      "first.",
                      dirty);
    }
    if (dryRun) {
        outcome.kind = ApplyOutcomeKind::DryRun;
        outcome.reply = jsonReply(json{{"dryRun", true}, {"files", files}}, 200);
        return outcome;
    }
    // Without a readable snapshot, what the caller may not change could not
    // be kept, so the change does not go ahead.
    if (!guard.allowsEverything() && !guard.failure().empty()) {
        outcome.kind = ApplyOutcomeKind::Refused;
        outcome.reply = errorReply(503, "The current configuration could not be read, so the parts you may not change "
                                        "could not be kept; nothing was written: " + guard.failure());
        return outcome;
    }
    // Runs after the refusals and the dry-run answer, so a change that is turned down there never
    // triggers it. When the step itself fails, onFailure is not called, so the step must leave
    // nothing behind that needs undoing.
    if (before) {
        if (auto moved = before(); !moved) {
            outcome.reply = conflictReply(moved.error());
            return outcome;
        }
    }

    json normalised = json::array();
    // An empty change set skips the write and the notifications but still ends as Applied, so the
    // before step can be the whole operation.
    if (!changeSet.files.empty()) {
        std::vector<core::ConfigFileChange> changes;
        for (const auto& update : changeSet.files) {
            // A deletion carries an empty text and false. The flag, not the text, tells it apart
            // from a file that is really empty.
            changes.push_back(core::ConfigFileChange{update.path, update.content.value_or(std::string()),
                                                     update.content.has_value()});
        }
        // The lambda drops merge's result, which is not needed here. A caller who may edit
        // everything gets an empty function instead, so no merge step is passed.
        const auto keep = [&guard](json& document) { guard.merge(document); };
        core::GatewayConfigWriteResult written =
            core::writeGatewayConfigFile(*configStore_, configPath_, changes, nullptr,
                                         guard.allowsEverything() ? std::function<void(json&)>() : keep);
        if (const auto* error = std::get_if<std::string>(&written)) {
            // The before step has already succeeded at this point, so the caller gets the chance
            // to undo it before the 422 goes out.
            if (onFailure) onFailure();
            spdlog::warn("[GitController] A working-copy change was refused: {}", *error);
            outcome.reply = jsonReply(json{{"code", "INVALID_RESULT"}, {"error", *error}, {"files", files}}, 422);
            return outcome;
        }
        auto& success = std::get<core::GatewayConfigWriteSuccess>(written);
        normalised = success.normalisedPaths;
        // The gateway takes up the new document before clients hear of the new generation. In the
        // other order a client could reload while the previous projects were still in place.
        if (sourceControl_ != nullptr && sourceControl_->projectsChanged) sourceControl_->projectsChanged(success.document);
        if (sourceControl_ != nullptr && sourceControl_->projectTreeChanged) {
            sourceControl_->projectTreeChanged(configStore_->writeGeneration());
        }
    }
    outcome.kind = ApplyOutcomeKind::Applied;
    outcome.reply = jsonReply(json{{"dryRun", false}, {"files", files}, {"normalised", normalised}}, 200);
    return outcome;
}

WorkingCopyWriteResult GitController::toWorkingCopyWriteResult(const ApplyOutcome& outcome) {
    // reachedApply is true for every outcome of the apply step, refusals included. The early
    // returns of the single-file entry points leave it false, which tells the two cases apart.
    return WorkingCopyWriteResult{outcome.reply, true, outcome.kind == ApplyOutcomeKind::Applied,
                                  outcome.kind == ApplyOutcomeKind::DryRun, outcome.paths};
}

void GitController::auditWorkingCopyChange(const TokenClaims& caller, const web::HttpRequestPtr& req,
                                           std::string_view action, const std::string& target,
                                           const ApplyOutcome& outcome) const {
    // A dry run changes nothing and leaves no audit entry. Refused and failed attempts are
    // recorded as unsuccessful.
    if (outcome.kind == ApplyOutcomeKind::DryRun) return;
    audit(caller, req, action, target, outcome.kind == ApplyOutcomeKind::Applied);
}

// ---- single-file entry points ----------------------------------------------

WorkingCopyWriteResult GitController::restoreFile(const std::string& ref, bool dryRun, const std::string& path,
                                                  const ProtectedMaterialGuard& guard) {
    auto update = repository_->restoreFile(ref, path);
    if (!update) return WorkingCopyWriteResult{conflictReply(update.error()), false, false, false, {}};
    const fs::path working = gatewayFolderOf(configPath_) / path;
    std::error_code ec;
    const auto type = fs::symlink_status(working, ec).type();
    const bool exists = !ec && type != fs::file_type::not_found;
    bool matches = false;
    // No content means that the wanted version does not have the file, so a working file that is
    // already missing counts as a match.
    if (update.value().content) {
        if (exists) {
            // Binary mode keeps line endings as they are, so the comparison is byte for byte and a
            // file that differs only in CRLF is still restored.
            std::ifstream in(working, std::ios::binary);
            std::ostringstream bytes;
            if (in) bytes << in.rdbuf();
            matches = bytes.str() == *update.value().content;
        }
    } else {
        matches = !exists;
    }
    if (matches) {
        return WorkingCopyWriteResult{errorReply(409, "'" + path + "' already matches that version"), false, false,
                                      false, {}};
    }
    // Neither flag is set: restoring is the way to drop uncommitted changes to this file, so a
    // dirty target must not block it.
    WorkingCopyChangeSet changeSet{{std::move(update).value()}, false, false};
    return toWorkingCopyWriteResult(applyWorkingCopyChange(changeSet, dryRun, guard));
}

WorkingCopyWriteResult GitController::writeWorkingCopyFile(const std::string& path, const std::string& content,
                                                           bool dryRun, const ProtectedMaterialGuard& guard) {
    const std::string configName = fs::path(configPath_).filename().string();
    // Checked ahead of the apply step, so a bad path is answered 400 without reading the
    // repository status. The .gitignore file is refused by name, whatever the version-control rule
    // says of it.
    if (path == ".gitignore" || !isSafeWorkingPath(gatewayFolderOf(configPath_), path, configName)) {
        return WorkingCopyWriteResult{errorReply(400, "'" + path + "' is not a version-controlled path inside the "
                                                                   "gateway folder, or it passes through a link"),
                                      false, false, false, {}};
    }
    // The content replaces the whole file, so refuseDirtyTargets is set: uncommitted changes to
    // this path give a 409 and are not overwritten. Other dirty files do not matter.
    WorkingCopyChangeSet changeSet{{core::vcs::GitFileUpdate{path, content}}, true, false};
    return toWorkingCopyWriteResult(applyWorkingCopyChange(changeSet, dryRun, guard));
}

}  // namespace arvane::api
