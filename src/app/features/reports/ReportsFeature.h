#pragma once
// Reports: renders and their stored runs, and the scheduler that runs them
// on their schedules and delivers them by mail, to folders and to servers.

#include <memory>

#include "app/features/Feature.h"

namespace arvane::reporting {
class ReportRunStore;
class ReportRunner;
class SchedulerService;
}  // namespace arvane::reporting

namespace arvane::app {

class HistoryFeature;
class ScriptingFeature;
class SendersFeature;

class ReportsFeature final : public Feature {
public:
    ReportsFeature(const HistoryFeature& history, const SendersFeature& senders, const ScriptingFeature& scripting);
    ~ReportsFeature() override;

    std::string_view name() const override { return "reports"; }
    StepResult start(const FeatureCore& core) override;
    void addControllers(api::ControllerProviders& providers, const FeatureCore& core) override;

    // Null before the feature starts and once it stopped.
    reporting::ReportRunner* runner() const noexcept { return runner_.get(); }
    reporting::ReportRunStore* runStore() const noexcept { return runStore_.get(); }

private:
    const HistoryFeature& history_;
    const SendersFeature& senders_;
    const ScriptingFeature& scripting_;
    std::unique_ptr<reporting::ReportRunStore> runStore_;
    // Renders into the store above, so it goes first.
    std::unique_ptr<reporting::ReportRunner> runner_;
    std::unique_ptr<reporting::SchedulerService> scheduler_;
};

}  // namespace arvane::app
