/*
 * Keeps the project folder's repository in step with the configuration store. Opening it first
 * catches up on an interrupted save or a migration, then installs two hooks: one notes a coming
 * write, the other stages the files once written. Repository failures are logged as warnings and
 * do not block a save. The hooks and the route-facing object use plain pointers to the repository,
 * so detach has to run before this object is destroyed.
 */
#include "app/features/source_control/SourceControlWiring.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <system_error>
#include <variant>

#include "api/git/SourceControl.h"
#include "core/config/ConfigStore.h"
#include "core/vcs/GitRepository.h"
#include "websocket/WebSocketServer.h"

namespace arvane::app {

namespace fs = std::filesystem;

namespace {

// The gateway's own commits: the initial import.
const core::vcs::CommitAuthor kGatewayAuthor{"Arvane Kordo", ""};

}  // namespace

// Made at once, so the routes get an object even if the repository never opens; its repository
// pointer is set only after a successful open.
SourceControlWiring::SourceControlWiring() : sourceControl_(std::make_unique<api::SourceControl>()) {}

SourceControlWiring::~SourceControlWiring() = default;

void SourceControlWiring::open(const fs::path& projectPath, bool migrated, core::ConfigStore& store) {
    fs::path root = projectPath.parent_path();
    // A bare file name has no parent path: "project.json" gives an empty root, which becomes the
    // current folder.
    if (root.empty()) root = ".";
    auto opened = core::vcs::GitRepository::open(root, projectPath.filename().string(), kGatewayAuthor);
    // open yields either a reason text or the repository. With a reason, repository_ stays null,
    // and both hooks below then do nothing.
    if (auto* reason = std::get_if<std::string>(&opened)) {
        unavailableReason_ = *reason;
        spdlog::warn("[Kordo] Source control is unavailable: {}", unavailableReason_);
    } else {
        repository_ = std::move(std::get<std::unique_ptr<core::vcs::GitRepository>>(opened));
        // A borrowed pointer: repository_ keeps ownership, and since it is declared before
        // sourceControl_ it is destroyed after it.
        sourceControl_->repository = repository_.get();
        if (repository_->created()) {
            spdlog::info(
                "[Kordo] Source control: created a repository at '{}' and recorded the current configuration "
                "as its first commit.",
                repository_->root().string());
        } else {
            // Three outcomes: an error is warned about, true means an interrupted save was staged,
            // and false means there was none and is not logged.
            if (auto staged = repository_->stageInterruptedWrite(); !staged) {
                spdlog::warn("[Kordo] Source control could not record a save cut short before this start: {}",
                             staged.error().message);
            } else if (staged.value()) {
                spdlog::info(
                    "[Kordo] Source control: staged a configuration save that was cut short before this "
                    "start.");
            }
            // The migration was written before the write observer below existed, so its changes
            // are staged here by hand.
            if (migrated) {
                if (auto staged = repository_->stageGatewayFiles(true); !staged) {
                    spdlog::warn("[Kordo] Source control could not record this boot's config migration: {}",
                                 staged.error().message);
                }
            }
        }
        // A repository made before the first start wrote its project file
        // (or cut short between the two) gets its first commit here.
        std::error_code ec;
        // With the error code, a failed lookup counts as a missing file instead of throwing. The
        // import is then left to recordDefaultConfig.
        if (fs::exists(projectPath, ec)) recordInitialImport();
    }
    // Announced before the write, so that a crash between writing and
    // staging is noticed at the next start; never refuses a save.
    saveCheck_ = store.addSaveCheck([repository = repository_.get(), projectPath](
                                        const fs::path& path, const nlohmann::json&) -> std::optional<std::string> {
        // Returning no text lets the save go ahead, and every path through this check does so.
        if (repository == nullptr) return std::nullopt;
        std::error_code ec;
        // Paths that differ as text may still name one file, such as "project.json" and
        // "./project.json", so equivalent is asked next. If it fails it returns false, and the
        // write is treated as another file's.
        if (path != projectPath && !fs::equivalent(path, projectPath, ec)) return std::nullopt;
        if (auto noted = repository->noteWriteComing(); !noted)
            spdlog::warn("[Kordo] Source control could not note a coming config write: {}", noted.error().message);
        return std::nullopt;
    });
    store.setWriteObserver([repository = repository_.get(), projectPath](const fs::path& written, bool treeWritten) {
        if (repository == nullptr) return;
        std::error_code ec;
        if (written != projectPath && !fs::equivalent(written, projectPath, ec)) return;
        // Runs after the write, and passes on whether the project tree was written as well.
        if (auto staged = repository->stageGatewayFiles(treeWritten); !staged) {
            spdlog::warn("[Kordo] Source control could not record a config write: {}", staged.error().message);
        }
    });
}

void SourceControlWiring::recordDefaultConfig() {
    if (!repository_) return;
    // A staging failure is only warned about; the initial import is still attempted.
    if (auto staged = repository_->stageGatewayFiles(true); !staged) {
        spdlog::warn("[Kordo] Source control could not record the default config: {}", staged.error().message);
    }
    recordInitialImport();
}

// Needs an open repository; both callers make sure of that. A false result means no commit was
// recorded by this call, so nothing is logged.
void SourceControlWiring::recordInitialImport() {
    if (auto recorded = repository_->recordInitialImport(kGatewayAuthor); !recorded) {
        spdlog::warn("[Kordo] Source control could not record the initial import: {}", recorded.error().message);
    } else if (recorded.value()) {
        spdlog::info("[Kordo] Source control: recorded the gateway configuration as the repository's first commit.");
    }
}

void SourceControlWiring::connect(websocket::WebSocketServer* webSocketServer) {
    // A null server clears both callbacks. They capture the server as a plain pointer, so this
    // must happen before a connected server is destroyed.
    if (webSocketServer == nullptr) {
        sourceControl_->projectTreeChanged = {};
        sourceControl_->projectsChanged = {};
        return;
    }
    sourceControl_->projectTreeChanged = [webSocketServer](std::uint64_t generation) {
        webSocketServer->broadcastProjectTreeChanged(generation);
    };
    // The saved projects reach bindings and access policy through the
    // configuration subscribers; open screens are told to load them again.
    sourceControl_->projectsChanged = [webSocketServer](const nlohmann::json&) {
        webSocketServer->broadcastReloadClient();
    };
}

void SourceControlWiring::detach(core::ConfigStore& store) {
    store.setWriteObserver({});
    // Zero stands for no check installed. Resetting the number afterwards keeps a second detach
    // from removing the same check again.
    if (saveCheck_ != 0) store.removeSaveCheck(saveCheck_);
    saveCheck_ = 0;
}

}  // namespace arvane::app
