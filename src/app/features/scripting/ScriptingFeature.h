#pragma once
// Scripting: the script engine the loader made for the project's tags, set
// up and started with its services (tags, history queries, named queries,
// outbound calls, mail), kept in step with saves of the scripts, and the
// runners through which value transforms and screen bindings call it.

#include <memory>

#include "app/features/Feature.h"

namespace arvane::scripting {
class ScriptEngine;
}

namespace arvane::transforms {
class IScriptRunner;
}

namespace arvane::websocket {
class IScriptRunner;
}

namespace arvane::app {

class HistoryFeature;
class SendersFeature;

class ScriptingFeature final : public Feature {
public:
    ScriptingFeature(const HistoryFeature& history, const SendersFeature& senders);
    ~ScriptingFeature() override;

    std::string_view name() const override { return "scripting"; }
    // Before authentication: the engine runs the project's startup scripts
    // before the devices are loaded.
    FeaturePhase phase() const override { return FeaturePhase::WithScripts; }
    StepResult start(const FeatureCore& core) override;
    void addControllers(api::ControllerProviders& providers, const FeatureCore& core) override;

    // Null when the project runs without a script engine.
    scripting::ScriptEngine* engine() const noexcept { return engine_; }
    // The screen bindings' view of the engine; null without one.
    websocket::IScriptRunner* bindingRunner() const noexcept { return bindingRunner_.get(); }
    // Script and node steps of value transforms; null without an engine.
    transforms::IScriptRunner* transformRunner() const noexcept { return transformRunner_.get(); }

private:
    const HistoryFeature& history_;
    const SendersFeature& senders_;
    // Owned by the runtime bundle: the project's tags hold its scripts.
    scripting::ScriptEngine* engine_ = nullptr;
    std::unique_ptr<websocket::IScriptRunner> bindingRunner_;
    std::unique_ptr<transforms::IScriptRunner> transformRunner_;
};

}  // namespace arvane::app
