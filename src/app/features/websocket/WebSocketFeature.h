#pragma once
// The live WebSocket channel: tag subscriptions with their screen bindings
// and transform chains, alarm events, script errors and project notices to
// every browser, its origin policy and the client sessions the session
// routes list and end.

#include <memory>

#include "app/features/Feature.h"

namespace arvane::api {
class IClientSessions;
class IClientNotices;
}  // namespace arvane::api

namespace arvane::websocket {
class WebSocketServer;
}

namespace arvane::app {

class AlarmsFeature;
class ScriptingFeature;
class SourceControlFeature;

class WebSocketFeature final : public Feature {
public:
    WebSocketFeature(const ScriptingFeature& scripting, const AlarmsFeature& alarms,
                     SourceControlFeature& sourceControl);
    ~WebSocketFeature() override;

    std::string_view name() const override { return "websocket"; }
    StepResult start(const FeatureCore& core) override;
    // Open connections hear "going away" before the listeners stop.
    void quiesce() override;

    // Null before the feature starts. The web server carries its handlers
    // once the controllers are made.
    websocket::WebSocketServer* server() const noexcept { return server_.get(); }
    api::IClientSessions* sessions() const noexcept { return sessions_.get(); }
    api::IClientNotices* notices() const noexcept { return notices_.get(); }

private:
    const ScriptingFeature& scripting_;
    const AlarmsFeature& alarms_;
    SourceControlFeature& sourceControl_;
    std::unique_ptr<websocket::WebSocketServer> server_;
    // Over the server above, so they go first.
    std::unique_ptr<api::IClientSessions> sessions_;
    // Reload and workspace notices the REST API sends to every browser.
    std::unique_ptr<api::IClientNotices> notices_;
};

}  // namespace arvane::app
