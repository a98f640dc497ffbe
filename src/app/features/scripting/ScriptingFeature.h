#pragma once
// Scripting: the script engine, made for the project's tags with the scripts
// the loader read, set up and started with its services (tags, history
// queries, named queries, outbound calls, mail), kept in step with saves of
// the scripts and stopped through the step runner; and the one runner
// through which value transforms and screen bindings call it.

#include <memory>

#include "app/features/Feature.h"

namespace arvane::scripting {
class ScriptEngine;
}

namespace arvane::transforms {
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

    // Null before the feature started, and without a project.
    scripting::ScriptEngine* engine() const noexcept { return engine_.get(); }
    // Script and node steps of value transforms and WebSocket script
    // bindings run through this; null without an engine.
    transforms::IScriptRunner* scriptRunner() const noexcept { return runner_.get(); }

private:
    const HistoryFeature& history_;
    const SendersFeature& senders_;
    // Goes before the features listed earlier whose objects its services
    // reach, and after the later ones that hold it.
    std::unique_ptr<scripting::ScriptEngine> engine_;
    std::unique_ptr<transforms::IScriptRunner> runner_;
};

}  // namespace arvane::app
