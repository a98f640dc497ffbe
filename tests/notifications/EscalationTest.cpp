/*
 * Runs alarm escalation as a step function: stepEscalation takes a policy, the current state, an
 * event and the time, and returns the actions to take, the next state and the time of the next
 * deadline, if there is one. The tests play the scheduler by feeding the returned state back in
 * and choosing the clock themselves, so no real time has to pass. Small builders keep a policy on
 * one line, and the actions are flattened to a string that shows their order and count together.
 */
#include <gtest/gtest.h>

#include "NotifyTestTime.h"
#include "notifications/Escalation.h"

namespace arvane::notifications {
namespace {

using kordo::notifications_test::kSecond;

EscalationStage notify(const std::string& roster, std::int64_t ackTimeoutSec) {
    EscalationStage s;
    s.roster = roster;
    s.ackTimeoutSec = ackTimeoutSec;
    return s;
}

EscalationStage rca(std::int64_t waitSec) {
    EscalationStage s;
    s.kind = EscalationStage::Kind::VyraRca;
    s.agent = "agent";
    s.waitSec = waitSec;
    return s;
}

// maxRepeats counts extra rounds, so the default of 0 runs through the stages once.
EscalationPolicy policy(std::vector<EscalationStage> stages, std::int32_t maxRepeats = 0) {
    EscalationPolicy p;
    p.id = "p";
    p.stages = std::move(stages);
    p.maxRepeats = maxRepeats;
    return p;
}

// Root-cause actions print as rca plus their wait in seconds, others as their roster, each with a
// trailing space. "A B " therefore means two actions, A first.
std::string rosters(const EscalationStep& step) {
    std::string out;
    for (const auto& a : step.actions)
        out += a.kind == EscalationAction::Kind::RootCause ? "rca" + std::to_string(a.waitSec) + " " : a.roster + " ";
    return out;
}

TEST(Escalation, WaitsForEachStageAndRepeats) {
    const EscalationPolicy p = policy({notify("A", 300), notify("B", 300)}, 1);
    NotifyTime now = 0;
    EscalationStep step = stepEscalation(p, {}, EscalationEvent::Start, now);
    // Two stages and one repeat give 2 x (1 + 1) = 4 notices, each with its own 300 s wait, due to
    // end at 300, 600, 900 and 1200 s.
    const std::vector<std::pair<std::string, std::int32_t>> expected{{"A ", 0}, {"B ", 0}, {"A ", 1}, {"B ", 1}};
    for (const auto& [roster, repeat] : expected) {
        EXPECT_EQ(rosters(step), roster);
        EXPECT_EQ(step.state.phase, EscalationPhase::AwaitingAck);
        EXPECT_EQ(step.state.repeatCount, repeat);
        ASSERT_TRUE(step.nextDue);
        EXPECT_EQ(*step.nextDue, now + 300 * kSecond);
        // One second early nothing moves. The tick below lands exactly on nextDue and does
        // advance, so the deadline is inclusive.
        const EscalationStep early = stepEscalation(p, step.state, EscalationEvent::Tick, now + 299 * kSecond);
        EXPECT_TRUE(early.actions.empty());
        EXPECT_EQ(early.state, step.state);
        now = *step.nextDue;
        step = stepEscalation(p, step.state, EscalationEvent::Tick, now);
    }
    EXPECT_EQ(step.state.phase, EscalationPhase::Exhausted);
    EXPECT_TRUE(step.actions.empty());
    EXPECT_FALSE(step.nextDue);
}

TEST(Escalation, StagesWithoutWaitFollowAtOnceWithinThePassLimit) {
    EscalationStep step = stepEscalation(policy({notify("A", 0), notify("B", 0)}), {}, EscalationEvent::Start, 0);
    EXPECT_EQ(rosters(step), "A B ");
    EXPECT_EQ(step.state.phase, EscalationPhase::Exhausted);
    EXPECT_FALSE(step.nextDue);
    // Without waits the pass limit decides: 1 x (2 + 1) + 1 = 4 passes end the run after two
    // notices.
    step = stepEscalation(policy({notify("A", 0)}, 2), {}, EscalationEvent::Start, 0);
    EXPECT_EQ(rosters(step), "A A ");
    EXPECT_EQ(step.state.phase, EscalationPhase::Exhausted);
    EXPECT_EQ(stepEscalation(policy({}), {}, EscalationEvent::Start, 0).state.phase, EscalationPhase::Exhausted);
}

TEST(Escalation, RootCauseStageHoldsTheNextNotification) {
    const EscalationPolicy p = policy({rca(45), notify("A", 300)});
    const EscalationStep held = stepEscalation(p, {}, EscalationEvent::Start, 0);
    // The configured 45 s is capped at 30 s, both in the action and in the deadline.
    EXPECT_EQ(rosters(held), "rca30 ");
    EXPECT_EQ(*held.nextDue, 30 * kSecond);
    EXPECT_TRUE(stepEscalation(p, held.state, EscalationEvent::Tick, 29 * kSecond).actions.empty());
    EXPECT_EQ(rosters(stepEscalation(p, held.state, EscalationEvent::Tick, 30 * kSecond)), "A ");
    // A root-cause stage with no wait, or with no notification stage after it, produces no action,
    // since there is nothing to hold back.
    EXPECT_EQ(rosters(stepEscalation(policy({rca(0), notify("A", 300)}), {}, EscalationEvent::Start, 0)), "A ");
    EXPECT_EQ(rosters(stepEscalation(policy({notify("A", 0), rca(10)}), {}, EscalationEvent::Start, 0)), "A ");
}

TEST(Escalation, AcknowledgeAndClearEndIt) {
    EscalationPolicy p = policy({notify("A", 300), notify("B", 300)});
    p.notifyOnClear = true;
    const EscalationStep started = stepEscalation(p, {}, EscalationEvent::Start, 0);
    const EscalationStep acked = stepEscalation(p, started.state, EscalationEvent::Acknowledge, 1);
    EXPECT_EQ(acked.state.phase, EscalationPhase::Acknowledged);
    EXPECT_TRUE(acked.actions.empty());
    // B has not been reached yet, so the clear notice goes to A alone.
    const EscalationStep cleared = stepEscalation(p, started.state, EscalationEvent::Clear, 1);
    EXPECT_EQ(cleared.state.phase, EscalationPhase::Cleared);
    ASSERT_EQ(cleared.actions.size(), 1u);
    EXPECT_EQ(cleared.actions[0].kind, EscalationAction::Kind::ClearNotice);
    EXPECT_EQ(cleared.actions[0].roster, "A");
    // Terminal phases never move again.
    EXPECT_TRUE(stepEscalation(p, acked.state, EscalationEvent::Clear, 2).actions.empty());
    // 400 s is past A's 300 s deadline, yet B is not notified once the alarm is acknowledged.
    EXPECT_EQ(stepEscalation(p, acked.state, EscalationEvent::Tick, 400 * kSecond).state, acked.state);
    // A clear before any stage sends nothing.
    EXPECT_TRUE(stepEscalation(p, {}, EscalationEvent::Clear, 0).actions.empty());
    EXPECT_EQ(escalationPhaseName(static_cast<EscalationPhase>(9)), "idle");
}

TEST(Escalation, ClampsRepeatsAndLongTimeouts) {
    EscalationPolicy p = policy({notify("A", 0)}, 25);
    // 25 repeats are capped at 10, which allows 1 x 11 + 1 = 12 passes. Each notice prints as two
    // characters, so the length expected below stands for six notices.
    EXPECT_EQ(p.effectiveMaxRepeats(), 10);
    // The pass limit (stages x (repeats + 1) + 1) also bounds stages that do not wait.
    EXPECT_EQ(rosters(stepEscalation(p, {}, EscalationEvent::Start, 0)).size(), 6u * 2);
    // A negative repeat count acts like 0 and still sends the first round.
    p.maxRepeats = -4;
    EXPECT_EQ(rosters(stepEscalation(p, {}, EscalationEvent::Start, 0)), "A ");
    // 2,000,000,000 s is about 63 years. The wait is capped at 31 days, or 2,678,400 s.
    const EscalationStep far = stepEscalation(policy({notify("A", 2'000'000'000)}), {}, EscalationEvent::Start, 0);
    EXPECT_EQ(*far.nextDue, 31LL * 86400 * kSecond);
}

}  // namespace
}  // namespace arvane::notifications
