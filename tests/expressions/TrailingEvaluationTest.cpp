/*
 * Tests how often the engine evaluates. A tag in a group with a rate is evaluated at once on the
 * first change; further changes within the period are held back and lead to one evaluation at its
 * end, and expressions that call now() are evaluated again as time passes. Most cases move a
 * manual clock and call runDueEvaluations() themselves, so nothing depends on thread timing. The
 * last one uses the engine's own thread and the real clock.
 */
#include <thread>

#include "EngineTestSupport.h"
#include "core/groups/TagGroupManager.h"

using namespace exprtest;

namespace {

class PacedEngineTest : public EngineTest {
protected:
    // Without the trailing thread, due evaluations run only when a test asks for them.
    PacedEngineTest() : EngineTest(clock.fn(), false) {
        TagGroup fast;
        fast.name = "half-second";
        fast.rateMs = 500;
        // F is left out of the groups on purpose, so it has no rate.
        groups.applyGroups({{"half-second", fast}}, {{"[DEFAULT]D", "half-second"}, {"[DEFAULT]E", "half-second"}});
        engine->setTagGroupManager(&groups);
    }
    // Static because the base constructor already needs it, before any member of this class
    // exists. The time therefore runs on from one test to the next, and tests rely on differences
    // alone.
    static ManualClock clock;
    TagGroupManager groups;
};
ManualClock PacedEngineTest::clock;

TEST_F(PacedEngineTest, BurstsAreEvaluatedAtOnceAndOnceMoreAtTheEndOfThePeriod) {
    engine->registerExpression("[DEFAULT]D", "{[DEFAULT]A} * 10");
    const auto changes = countChanges("[DEFAULT]D");

    write("[DEFAULT]A", 1.0);  // t = 0: at once, on this thread
    EXPECT_EQ(changes->load(), 1);
    EXPECT_EQ(number("[DEFAULT]D"), 10.0);
    clock.advance(100);
    write("[DEFAULT]A", 2.0);  // inside the period: held back
    clock.advance(100);
    write("[DEFAULT]A", 3.0);
    EXPECT_EQ(changes->load(), 1);
    EXPECT_EQ(number("[DEFAULT]D"), 10.0);

    EXPECT_EQ(engine->runDueEvaluations(), 0u);  // t = 200: not yet due
    clock.advance(300);                          // t = 500
    // Two changes were held back, but one evaluation is due. It reads A as it is now, 3, and gives
    // 30; the value 2 never reaches D.
    EXPECT_EQ(engine->runDueEvaluations(), 1u);
    EXPECT_EQ(changes->load(), 2);
    EXPECT_EQ(number("[DEFAULT]D"), 30.0);  // the values current at the end of the period

    // Now 600 ms past the trailing evaluation, which is longer than the 500 ms period.
    clock.advance(600);  // the period is over: the next change is evaluated at once
    write("[DEFAULT]A", 4.0);
    EXPECT_EQ(changes->load(), 3);
    EXPECT_EQ(number("[DEFAULT]D"), 40.0);
    EXPECT_EQ(engine->runDueEvaluations(), 0u);
}

TEST_F(PacedEngineTest, UnregisteringDropsAPendingTrailingEvaluation) {
    engine->registerExpression("[DEFAULT]D", "{[DEFAULT]A} * 10");
    write("[DEFAULT]A", 1.0);
    clock.advance(10);
    // Held back and pending when the definition goes away, so D must keep 1 * 10 = 10.
    write("[DEFAULT]A", 2.0);
    engine->unregisterExpression("[DEFAULT]D");
    clock.advance(1000);
    EXPECT_EQ(engine->runDueEvaluations(), 0u);
    EXPECT_EQ(number("[DEFAULT]D"), 10.0);
}

TEST_F(PacedEngineTest, TimeDependentExpressionsTickAtTheGroupRateOrEverySecond) {
    engine->registerExpression("[DEFAULT]E", "now()");           // group rate 500 ms
    engine->registerExpression("[DEFAULT]F", "NOW () - 0 * {[DEFAULT]A}");  // no rate: every second
    engine->evaluateAll();
    const double first = number("[DEFAULT]E");
    EXPECT_NEAR(first, static_cast<double>(wallClockNow() / 1'000'000), 5000.0);

    // The manual clock decides when an evaluation is due, but now() reads the wall clock. The
    // short sleep makes the second reading larger than the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    clock.advance(500);
    EXPECT_EQ(engine->runDueEvaluations(), 1u);  // E only
    const double second = number("[DEFAULT]E");
    EXPECT_GT(second, first);
    clock.advance(500);
    EXPECT_EQ(engine->runDueEvaluations(), 2u);  // E again, and F after its second
}

TEST(TimeDependence, CallsOfNowOutsideTextsAndReferences) {
    struct Case {
        const char* text;
        bool expected;
    };
    // The name must stand alone, so snow( and x_now( do not count, while blanks before the bracket
    // and any letter case do. An unclosed quote swallows the rest of the text.
    const Case cases[] = {
        {"now()", true}, {"NOW ()", true}, {"now()*2", true}, {"1 + Now(\t)", true}, {"snow(1)", false},
        {"'now()'", false}, {"{now()}", false}, {"now", false}, {"nowx()", false}, {"x_now()", false},
        {"'unclosed now()", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ExpressionEngine::isTimeDependent(c.text), c.expected) << c.text;
}

// The real trailing thread, on the real clock.
TEST_F(EngineTest, NowTicksOnTheTrailingThread) {
    engine->registerExpression("[DEFAULT]D", "now()");
    engine->evaluateAll();
    const double first = number("[DEFAULT]D");
    // No group is set here, so a tick comes every second. The 900 ms allow for some jitter.
    ASSERT_TRUE(kordo::testsupport::waitFor([&] { return number("[DEFAULT]D") >= first + 900; },
                                            std::chrono::seconds(5)));
}

}  // namespace
