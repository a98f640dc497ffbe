#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace arvane::api {
class SourceControl;
}
namespace arvane::core::vcs {
class GitRepository;
}
namespace arvane::websocket {
class WebSocketServer;
}

namespace arvane::core {
class ConfigStore;
}

namespace arvane::app {

// The gateway folder's repository as the running gateway keeps it: opened at
// start, staged after every save of the project file, and reached by the
// source-control routes.
class SourceControlWiring final {
public:
    SourceControlWiring();
    ~SourceControlWiring();
    SourceControlWiring(const SourceControlWiring&) = delete;
    SourceControlWiring& operator=(const SourceControlWiring&) = delete;

    // Opens (or creates) the repository of the folder holding `projectPath`,
    // stages what a save cut short by a crash left unstaged, and installs
    // the save check and observer on `store`, whether or not it opened.
    void open(const std::filesystem::path& projectPath, bool migrated, core::ConfigStore& store);
    // The default project file has just been written: it becomes the
    // repository's first commit.
    void recordDefaultConfig();
    // Where the routes' project-tree notices go.
    void connect(websocket::WebSocketServer* webSocketServer);
    // Removes the check and observer; later saves are not staged.
    void detach(core::ConfigStore& store);

    api::SourceControl* sourceControl() const { return sourceControl_.get(); }
    // Why version control is unavailable; empty when it works.
    const std::string& unavailableReason() const { return unavailableReason_; }

private:
    void recordInitialImport();

    std::unique_ptr<core::vcs::GitRepository> repository_;
    std::unique_ptr<api::SourceControl> sourceControl_;
    std::string unavailableReason_;
    std::uint64_t saveCheck_ = 0;
};

}  // namespace arvane::app
