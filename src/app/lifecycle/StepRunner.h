#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace arvane::app {

// Success (nullopt) or the error text of a start-up step.
using StepResult = std::optional<std::string>;

struct StartupStep {
    std::string name;
    std::function<StepResult()> body;
};

// The step protocol of the bootstrap: steps run in order until one fails;
// every step pushes the stop actions of what it started, and the list runs
// once, last in first out, at the first failure or at shutdown. A step or an
// action that throws never escapes: a step's exception becomes its error
// text, an action's is logged and the others still run.
class StepRunner final {
public:
    using Action = std::function<void()>;

    StepResult run(const std::vector<StartupStep>& steps);
    void push(Action action);
    void runTeardown();
    std::size_t pendingActions() const noexcept { return teardown_.size(); }

private:
    std::vector<Action> teardown_;
};

}  // namespace arvane::app
