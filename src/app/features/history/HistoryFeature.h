#pragma once
// The historian: its store-and-forward buffer, the history connections and
// retention, fed by every tag change and by the tags' history routing.

#include <memory>

#include "app/features/Feature.h"

namespace arvane::historian {
class Historian;
}

namespace arvane::app {

class HistoryFeature final : public Feature {
public:
    HistoryFeature();
    ~HistoryFeature() override;

    std::string_view name() const override { return "history"; }
    // The buffer takes changes from before the scripts and devices run.
    FeaturePhase phase() const override { return FeaturePhase::AfterServer; }
    StepResult start(const FeatureCore& core) override;
    void addControllers(api::ControllerProviders& providers, const FeatureCore& core) override;

    // Null before the feature starts.
    historian::Historian* historian() const noexcept { return historian_.get(); }

private:
    std::unique_ptr<historian::Historian> historian_;
};

}  // namespace arvane::app
