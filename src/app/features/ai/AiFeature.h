#pragma once
// The AI assistant with MCP: chats, proposals, agents and their tools over
// the plant's services, the draft checker, and the MCP keys, sessions and
// user tools that serve outside clients through the same tools.

#include <memory>

#include "app/features/Feature.h"

namespace arvane::ai {
class AiService;
}

namespace arvane::mcp {
class McpService;
}

namespace arvane::api {
struct AiBackupHooks;
}

namespace arvane::app {

class AlarmsFeature;
class DevicesFeature;
class HistoryFeature;
class ScriptingFeature;
class SourceControlFeature;
class WebSocketFeature;

class AiFeature final : public Feature {
public:
    // The proposals are applied through `sourceControl`.
    AiFeature(const HistoryFeature& history, const ScriptingFeature& scripting, const DevicesFeature& devices,
              const AlarmsFeature& alarms, const WebSocketFeature& websocket,
              const SourceControlFeature& sourceControl);
    ~AiFeature() override;

    std::string_view name() const override { return "ai"; }
    StepResult start(const FeatureCore& core) override;
    void addControllers(api::ControllerProviders& providers, const FeatureCore& core) override;
    // Chats under way are answered while their connections are still open.
    void quiesce() override;

    // Null before the feature starts.
    ai::AiService* service() const noexcept { return service_.get(); }
    mcp::McpService* mcp() const noexcept { return mcp_.get(); }
    api::AiBackupHooks* backupHooks() const noexcept { return backupHooks_.get(); }

private:
    void registerReadTools(const FeatureCore& core);
    void guardUserToolsOnSave(const FeatureCore& core);

    const HistoryFeature& history_;
    const ScriptingFeature& scripting_;
    const DevicesFeature& devices_;
    const AlarmsFeature& alarms_;
    const WebSocketFeature& websocket_;
    const SourceControlFeature& sourceControl_;
    // The AI section of configuration backups; emptied when the AI service stops.
    std::unique_ptr<api::AiBackupHooks> backupHooks_;
    std::unique_ptr<ai::AiService> service_;
    // Calls the AI service's tools, so it goes first.
    std::unique_ptr<mcp::McpService> mcp_;
};

}  // namespace arvane::app
