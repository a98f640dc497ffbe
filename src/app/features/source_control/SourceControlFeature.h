#pragma once
// Source control: the gateway folder's repository, opened while the project
// loads, staged after every save of the project file, and reached by the
// version-control routes.

#include <functional>
#include <memory>
#include <string>

#include "api/git/GitController.h"
#include "app/features/Feature.h"

namespace arvane::websocket {
class WebSocketServer;
}

namespace arvane::app {

class SourceControlWiring;

class SourceControlFeature final : public Feature {
public:
    SourceControlFeature();
    ~SourceControlFeature() override;

    std::string_view name() const override { return "source-control"; }
    // Every save from the migration on is staged.
    FeaturePhase phase() const override { return FeaturePhase::WithProject; }
    StepResult start(const FeatureCore& core) override;
    void addControllers(api::ControllerProviders& providers, const FeatureCore& core) override;

    // The default project file has just been written: it becomes the
    // repository's first commit.
    void recordDefaultConfig();
    // Null before the feature starts.
    api::SourceControl* sourceControl() const noexcept;
    // Why version control is unavailable; empty when it works.
    std::string unavailableReason() const;
    // What the version-control routes are made from: `core` as it stands now
    // and the repository and the server's settings when called. The
    // assistant's proposals are applied through the same.
    std::function<api::GitController::Deps(const api::ControllerConfig&)> gitDeps(const FeatureCore& core) const;
    // Where the routes' project-tree notices go.
    void connect(websocket::WebSocketServer* webSocketServer);

private:
    std::unique_ptr<SourceControlWiring> repository_;
};

}  // namespace arvane::app
