/*
 * Checks how derived tags follow their inputs through the engine. A write to an input makes the
 * engine evaluate the expressions that read it on the writing thread, so a test can read the
 * result as soon as the write returns. The cases cover value conversion, quality, failed
 * evaluations, chains, path spelling, and moving or removing registrations. The last ones run
 * several threads against the engine, where results are compared after the writers have been
 * joined.
 */
#include <future>
#include <thread>

#include "EngineTestSupport.h"

using namespace exprtest;

namespace {

TEST_F(EngineTest, InputChangeRecomputesAndPublishesGood) {
    engine->registerExpression("[DEFAULT]D", "{[DEFAULT]A}*2");
    // A starts at 0, so this first evaluation gives 0 * 2 = 0.
    engine->evaluateAll();
    EXPECT_EQ(number("[DEFAULT]D"), 0.0);

    write("[DEFAULT]A", 3.0);
    const auto d = read("[DEFAULT]D");
    EXPECT_EQ(std::get<double>(d.value), 6.0);
    EXPECT_EQ(d.quality, TagQuality::Good);

    // Inputs of other types are turned into numbers: 21 gives 42, true counts as 1 and gives 2,
    // and a text gives 0.
    write("[DEFAULT]A", std::int32_t{21});
    EXPECT_EQ(number("[DEFAULT]D"), 42.0);
    write("[DEFAULT]A", true);
    EXPECT_EQ(number("[DEFAULT]D"), 2.0);
    write("[DEFAULT]A", std::string("text counts as zero"));
    EXPECT_EQ(number("[DEFAULT]D"), 0.0);
}

TEST_F(EngineTest, QualityIsRankedFromTheInputs) {
    engine->registerExpression("[DEFAULT]D", "{[DEFAULT]A} + {[DEFAULT]B}");
    struct Case {
        TagQuality a, b, expected;
    };
    // One Bad input makes the result Bad whatever the other is. Failing that, a Stale or Uncertain
    // input makes it Uncertain, so Stale itself is not passed on.
    const Case cases[] = {
        {TagQuality::Good, TagQuality::Good, TagQuality::Good},
        {TagQuality::Stale, TagQuality::Good, TagQuality::Uncertain},
        {TagQuality::Good, TagQuality::Stale, TagQuality::Uncertain},
        {TagQuality::Stale, TagQuality::Uncertain, TagQuality::Uncertain},
        {TagQuality::Uncertain, TagQuality::Bad, TagQuality::Bad},
        {TagQuality::Bad, TagQuality::Stale, TagQuality::Bad},
    };
    for (const auto& c : cases) {
        // Writing A already recomputes D with B's quality from the previous row, so D is read only
        // after both writes.
        write("[DEFAULT]A", 1.0, c.a);
        write("[DEFAULT]B", 2.0, c.b);
        const auto d = read("[DEFAULT]D");
        EXPECT_EQ(d.quality, c.expected) << static_cast<int>(c.a) << "," << static_cast<int>(c.b);
        // A Bad input still takes part: the computed value is written.
        EXPECT_EQ(std::get<double>(d.value), 3.0);
    }
}

TEST_F(EngineTest, MissingInputOrBadTextWritesZeroBad) {
    kordo::testsupport::LogCapture log;
    // Registration does not demand that the inputs exist; the missing one shows up when the
    // expression is evaluated.
    engine->registerExpression("[DEFAULT]D", "{[DEFAULT]A} + {[DEFAULT]Nowhere}");
    write("[DEFAULT]A", 5.0);
    auto d = read("[DEFAULT]D");
    EXPECT_EQ(std::get<double>(d.value), 0.0);
    EXPECT_EQ(d.quality, TagQuality::Bad);
    EXPECT_GE(log.count("[ExpressionEngine] Evaluation failed for [DEFAULT]D: missing input tags."), 1u);

    // A malformed path is a missing input, never an exception on the writer.
    engine->registerExpression("[DEFAULT]E", "{[DEFAULT]A} + {[BROKEN}");
    engine->evaluate("[DEFAULT]E");
    EXPECT_EQ(read("[DEFAULT]E").quality, TagQuality::Bad);

    // Registration reports the failure, yet F remains tied to its input A, as the writes below
    // show.
    EXPECT_FALSE(engine->registerExpression("[DEFAULT]F", "{[DEFAULT]A} +* 2"));
    EXPECT_EQ(log.count(spdlog::level::err, "[ExpressionEngine] Parser error for [DEFAULT]F: Unexpected '*'."), 1u);
    // Puts a non-zero Good value into F, so that the 0.0 and Bad read afterwards must come from
    // the write to A.
    write("[DEFAULT]F", 9.0);
    write("[DEFAULT]A", 6.0);
    d = read("[DEFAULT]F");
    EXPECT_EQ(std::get<double>(d.value), 0.0);
    EXPECT_EQ(d.quality, TagQuality::Bad);
}

// One write runs through three levels: A = 4 gives D = 8, then E = 9, then a text in F. Each
// published result is itself an input change for the next tag. Numbers enter texts with six
// decimals.
TEST_F(EngineTest, ChainsOfDerivedTagsFollowOnTheWritingThread) {
    engine->registerExpression("[DEFAULT]D", "{[DEFAULT]A} * 2");
    engine->registerExpression("[DEFAULT]E", "{[DEFAULT]D} + 1");
    engine->registerExpression("[DEFAULT]F", "concat('E is ', {[DEFAULT]E})");
    write("[DEFAULT]A", 4.0);
    EXPECT_EQ(number("[DEFAULT]E"), 9.0);
    const auto f = read("[DEFAULT]F");
    EXPECT_EQ(std::get<std::string>(f.value), "E is 9.000000");
    EXPECT_EQ(f.quality, TagQuality::Good);
}

TEST_F(EngineTest, InputsWrittenWithAnyProviderSpellingKeepUpdating) {
    // Two spellings of the provider, and both forms of reference, lead to the same tags. The sums
    // are 1 + 2 = 3 and then 10 + 2 = 12.
    engine->registerExpression("[DEFAULT]D", "{[default]A} + tag('[Default]B')");
    write("[DEFAULT]A", 1.0);
    write("[default]B", 2.0);
    EXPECT_EQ(number("[DEFAULT]D"), 3.0);
    write("[DEFAULT]A", 10.0);
    EXPECT_EQ(number("[DEFAULT]D"), 12.0);
}

TEST_F(EngineTest, RegistrationsAreFoundUnderAnySpellingAndMovedByPrefix) {
    tags->registerTagInProvider("DEFAULT", "Line1/Speed", good(0.0), false, "");
    tags->registerTagInProvider("DEFAULT", "Line1", good(0.0), false, "");
    tags->registerTagInProvider("DEFAULT", "Line10/Speed", good(0.0), false, "");
    tags->registerTagInProvider("DEFAULT", "Line2/Speed", good(0.0), false, "");
    // Taken as a baseline, so leaked or doubled subscriptions show up as a difference.
    const auto subscriptionsBefore = tags->eventBus()->subscriptionCount();

    engine->registerExpression("[DEFAULT]Line1/Speed", "{[DEFAULT]A}");
    // Replaces the definition above instead of adding a second one, so there is still one
    // registration and one subscription to A. With A = 2 the new text gives 6, where the old one
    // would give 2.
    engine->registerExpression("[default]Line1/Speed", "{[DEFAULT]A} * 3");
    EXPECT_EQ(engine->registeredCount(), 1u);
    EXPECT_EQ(tags->eventBus()->subscriptionCount(), subscriptionsBefore + 1);
    write("[DEFAULT]A", 2.0);
    EXPECT_EQ(number("[DEFAULT]Line1/Speed"), 6.0);

    engine->registerExpression("[DEFAULT]Line1", "{[DEFAULT]A} + 1");
    engine->registerExpression("[DEFAULT]Line10/Speed", "{[DEFAULT]A} + 2");
    // Moves Line1 itself and Line1/Speed. Line10/Speed merely begins with the same characters and
    // must stay, because a prefix ends at a path separator.
    const int moved = engine->renameExpressions("[DEFAULT]Line1", "[DEFAULT]Line2");
    EXPECT_EQ(moved, 2);
    EXPECT_EQ(number("[DEFAULT]Line2/Speed"), 6.0);  // evaluated once after the move
    write("[DEFAULT]A", 3.0);
    EXPECT_EQ(number("[DEFAULT]Line2/Speed"), 9.0);
    EXPECT_EQ(number("[DEFAULT]Line1/Speed"), 6.0);  // no longer computed
    EXPECT_EQ(number("[DEFAULT]Line10/Speed"), 5.0);

    // Removes the two moved definitions, Line2 and Line2/Speed.
    const auto removed = engine->unregisterUnder("[default]Line2");
    EXPECT_EQ(removed.size(), 2u);
    EXPECT_EQ(engine->registeredCount(), 1u);  // Line10/Speed stays
    engine->unregisterExpression("[default]LINE10/Speed");  // inner path is case-sensitive
    EXPECT_EQ(engine->registeredCount(), 1u);
    engine->unregisterExpression("[default]Line10/Speed");
    EXPECT_EQ(engine->registeredCount(), 0u);
    EXPECT_EQ(tags->eventBus()->subscriptionCount(), subscriptionsBefore);
}

TEST_F(EngineTest, CommandWritesAreNotInputChanges) {
    engine->registerExpression("[DEFAULT]D", "{[DEFAULT]A} + 1");
    const auto changes = countChanges("[DEFAULT]D");
    // A command asks for a value and does not report one, so D must not be recomputed from it.
    tags->commandWriteTag("[DEFAULT]A", 50.0);
    EXPECT_EQ(changes->load(), 0);
}

// Destroying the engine while a device thread is inside one of its
// evaluations waits for that evaluation instead of freeing it underfoot.
TEST_F(EngineTest, ShutdownWaitsForEvaluationsInFlight) {
    // The write runs the evaluation on the writer thread, and the subscriber below holds that
    // thread inside the publication of D.
    engine->registerExpression("[DEFAULT]D", "{[DEFAULT]A} * 2");
    std::promise<void> entered;
    std::atomic<bool> finished{false};
    std::atomic<bool> once{false};
    tags->subscribe("[DEFAULT]D", [&](const TagChangeEvent&) {
        // A promise can be fulfilled once; a second set_value() would throw.
        if (once.exchange(true)) return;
        entered.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        finished = true;
    });
    std::thread writer([&] { write("[DEFAULT]A", 1.0); });
    entered.get_future().wait();
    // Runs while the subscriber is asleep. If it returned without waiting, finished would still be
    // false.
    engine.reset();
    EXPECT_TRUE(finished.load());
    writer.join();
    write("[DEFAULT]A", 2.0);  // no engine, no evaluation, no crash
    // D keeps 1 * 2 = 2; an evaluation of the second write would have made it 4.
    EXPECT_EQ(number("[DEFAULT]D"), 2.0);
}

// Three threads write the inputs while this one registers, replaces and removes E and evaluates
// standalone texts. There are no checks during the run; it must end without a crash or deadlock
// and leave D working.
TEST_F(EngineTest, ManyWritersAndChurnStaySound) {
    engine->registerExpression("[DEFAULT]D", "{[DEFAULT]A} + {[DEFAULT]B}");
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
        // Takes w by value because the loop variable changes while the threads run.
        writers.emplace_back([&, w] {
            for (int i = 0; !stop; ++i) write(w == 0 ? "[DEFAULT]A" : "[DEFAULT]B", static_cast<double>(i));
        });
    }
    for (int i = 0; i < 200; ++i) {
        engine->registerExpression("[DEFAULT]E", i % 2 ? "{[DEFAULT]A} * 2" : "{[default]B} - 1");
        if (i % 7 == 0) engine->unregisterExpression("[DEFAULT]E");
        engine->evaluateStandalone("{[DEFAULT]A} > 5");
    }
    stop = true;
    // The writers must have ended before the last two writes, or they could overwrite the inputs
    // and spoil the sum 1 + 2.
    for (auto& t : writers) t.join();
    write("[DEFAULT]A", 1.0);
    write("[DEFAULT]B", 2.0);
    EXPECT_EQ(number("[DEFAULT]D"), 3.0);
}

}  // namespace
