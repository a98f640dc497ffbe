#pragma once
// The alarms: the alarm manager over the tags, its journal and the retention
// of closed alarms, and the full-rate scan of the tags alarms and history watch.

#include <memory>

#include "app/features/Feature.h"

namespace arvane::alarms {
class AlarmManager;
}

namespace arvane::app {

class RetentionWorker;
class ScriptingFeature;

class AlarmsFeature final : public Feature {
public:
    explicit AlarmsFeature(const ScriptingFeature& scripting);
    ~AlarmsFeature() override;

    std::string_view name() const override { return "alarms"; }
    // The conditions that hold at start are raised once the devices are
    // loaded and before the tag engine scans.
    FeaturePhase phase() const override { return FeaturePhase::AfterDevices; }
    StepResult start(const FeatureCore& core) override;
    void addControllers(api::ControllerProviders& providers, const FeatureCore& core) override;

    // Null before the feature starts.
    alarms::AlarmManager* manager() const noexcept { return manager_.get(); }

private:
    bool retentionStep(const core::ConfigService& config);

    const ScriptingFeature& scripting_;
    std::unique_ptr<alarms::AlarmManager> manager_;
    // After the manager, so it goes (and stops calling it) first.
    std::unique_ptr<RetentionWorker> retention_;
};

}  // namespace arvane::app
