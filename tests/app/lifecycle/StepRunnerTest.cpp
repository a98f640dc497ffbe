/*
 * Tests how StepRunner runs startup steps in order and undoes them through a stack of teardown
 * actions. Recorder builds steps that write to a shared log and push their own stop action, so one
 * log shows both the start order and the reverse stop order. A step fails by returning a text or
 * by throwing; an empty result means success.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/lifecycle/StepRunner.h"

namespace arvane::app {
namespace {

// Steps that record what ran; step k pushes the action "stop k".
struct Recorder {
    std::vector<std::string> log;
    StepRunner runner;

    // The lambdas hold this, so the Recorder must stay in place while its steps or actions can
    // still run. The action is pushed before the result is returned, so a failing step is undone
    // too.
    StartupStep step(int k, StepResult result = std::nullopt) {
        return {"step" + std::to_string(k), [this, k, result] {
                    log.push_back("start " + std::to_string(k));
                    runner.push([this, k] { log.push_back("stop " + std::to_string(k)); });
                    return result;
                }};
    }
};

TEST(StepRunner, AFailingStepUndoesEveryEarlierStepInReverse) {
    Recorder r;
    const auto result = r.runner.run({r.step(1), r.step(2), r.step(3, "third failed"), r.step(4)});
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "third failed");
    EXPECT_EQ(r.log, (std::vector<std::string>{"start 1", "start 2", "start 3", "stop 3", "stop 2", "stop 1"}));
    EXPECT_EQ(r.runner.pendingActions(), 0u);
}

TEST(StepRunner, AThrowingStepBecomesItsErrorTextAndStillTearsDown) {
    Recorder r;
    StartupStep throwing{"buildTagGroupManager", [&] {
                             r.runner.push([&] { r.log.push_back("stop half-built"); });
                             throw std::runtime_error("bad group");
                             // Never reached; it gives the lambda the return type StepResult
                             // instead of void.
                             return StepResult();
                         }};
    StartupStep nonStandard{"odd", [] {
                                throw 42;
                                return StepResult();
                            }};
    const auto result = r.runner.run({r.step(1), throwing, r.step(3)});
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "buildTagGroupManager failed: bad group");
    EXPECT_EQ(r.log, (std::vector<std::string>{"start 1", "stop half-built", "stop 1"}));

    Recorder other;
    EXPECT_EQ(other.runner.run({nonStandard}).value(), "odd failed with an unknown exception");
}

TEST(StepRunner, SuccessKeepsTheActionsUntilTeardownAndThrowingActionsDoNotStopIt) {
    Recorder r;
    ASSERT_FALSE(r.runner.run({r.step(1), r.step(2)}));
    EXPECT_EQ(r.runner.pendingActions(), 2u);
    r.runner.push([] { throw std::runtime_error("boom"); });
    r.runner.push({});  // an empty action counts as one that throws
    r.runner.push([] { throw 7; });
    r.runner.runTeardown();
    // The three throwing actions were pushed last, so they run first, and both stops still follow.
    EXPECT_EQ(r.log, (std::vector<std::string>{"start 1", "start 2", "stop 2", "stop 1"}));
    r.runner.runTeardown();  // runs each action once
    EXPECT_EQ(r.log.size(), 4u);
}

TEST(StepRunner, AnActionNeverSeesItselfInTheList) {
    StepRunner runner;
    std::size_t seen = 99;
    runner.push([] {});
    runner.push([&] { seen = runner.pendingActions(); });
    runner.runTeardown();
    // Two actions were pushed and the running one is taken off before its call, leaving 1; 99
    // would mean it never ran.
    EXPECT_EQ(seen, 1u);
}

}  // namespace
}  // namespace arvane::app
