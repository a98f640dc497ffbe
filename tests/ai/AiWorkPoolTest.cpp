#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "ai/AiWorkPool.h"
#include "support/WaitFor.h"

namespace arvane::ai {
namespace {

using Submit = AiWorkPool::SubmitResult;

// Holds the pool's only worker until released.
struct Blocker {
    std::promise<void> release;
    std::shared_future<void> gate{release.get_future().share()};
    std::promise<void> entered;
    void occupy(AiWorkPool& pool) {
        auto gateCopy = gate;
        auto* e = &entered;
        ASSERT_EQ(pool.trySubmit([gateCopy, e] {
            e->set_value();
            gateCopy.wait();
        }),
                  Submit::Queued);
        entered.get_future().wait();
    }
};

TEST(AiWorkPool, QueueBoundCountsWaitingTasksOnly) {
    AiWorkPool pool({0, 2});
    EXPECT_EQ(pool.threadCount(), 1u);
    Blocker blocker;
    blocker.occupy(pool);
    EXPECT_EQ(pool.trySubmit([] {}), Submit::Queued);
    EXPECT_EQ(pool.trySubmit([] {}), Submit::Queued);
    EXPECT_EQ(pool.trySubmit([] {}), Submit::QueueFull);
    blocker.release.set_value();
    AiWorkPool none({1, 0});
    EXPECT_EQ(none.trySubmit([] {}), Submit::QueueFull);
}

TEST(AiWorkPool, DeadlineAnswersOnceWhileTheTaskRunsOn) {
    AiWorkPool pool({1, 4});
    std::promise<void> timedOut;
    std::promise<bool> taskSawClaim;
    std::promise<void> release;
    auto gate = release.get_future().share();
    ASSERT_EQ(pool.runWithDeadline(
                  [&, gate](AiWorkPool::Deadline& d) {
                      gate.wait();
                      taskSawClaim.set_value(d.claimed.exchange(true));
                  },
                  [&] { timedOut.set_value(); }, 50),
              Submit::Queued);
    timedOut.get_future().wait();
    release.set_value();
    EXPECT_TRUE(taskSawClaim.get_future().get());
}

// What a task's callbacks hold (a caller's reply, its HTTP session) is let
// go once the task has answered, not kept until its deadline comes: a
// deadline of an hour must not hold a connection for an hour.
TEST(AiWorkPool, AnsweredTaskReleasesWhatItsCallbacksHoldBeforeItsDeadline) {
    AiWorkPool pool({1, 4});
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws);
        auto reply = std::make_shared<int>(0);
        const std::weak_ptr<int> watched = reply;
        std::promise<void> answered;
        std::function<void()> answer = [reply, &answered] { answered.set_value(); };
        ASSERT_EQ(pool.runWithDeadline(
                      [reply, answer, throws](AiWorkPool::Deadline& d) {
                          if (throws) throw std::runtime_error("boom");
                          if (!d.claimed.exchange(true)) answer();
                      },
                      [reply] {}, 3'600'000, {}, [answer](const std::string&) { answer(); }, [reply] {}),
                  Submit::Queued);
        answer = nullptr;
        reply.reset();
        answered.get_future().wait();
        EXPECT_TRUE(kordo::testsupport::waitFor([&] { return watched.expired(); }, std::chrono::seconds(10)));
    }
}

// A busy gateway answers thousands of calls well within their limits; none
// may leave its timer behind until its limit passes. Quick calls on several
// workers also answer before their timer is even set.
TEST(AiWorkPool, AnsweredTasksLeaveNoDeadlineBehind) {
    AiWorkPool pool({4, 64});
    constexpr int kCalls = 2000;
    std::atomic<int> answered{0}, timeouts{0};
    for (int queued = 0; queued < kCalls;) {
        const auto result = pool.runWithDeadline(
            [&](AiWorkPool::Deadline& d) {
                if (!d.claimed.exchange(true)) ++answered;
            },
            [&] { ++timeouts; }, 3'600'000);
        ASSERT_NE(result, Submit::Stopping);
        if (result == Submit::Queued) ++queued;
        else std::this_thread::yield();
    }
    ASSERT_TRUE(kordo::testsupport::waitFor([&] { return answered.load() == kCalls; }));
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return pool.pendingDeadlines() == 0; }))
        << pool.pendingDeadlines() << " deadlines kept for answered calls";
    EXPECT_EQ(timeouts.load(), 0);
}

// A call its task has not answered keeps its deadline, which answers it once.
TEST(AiWorkPool, UnansweredTaskStillTimesOutExactlyOnce) {
    struct Case {
        const char* name;
        bool returnsUnanswered;  // else it runs on past its limit, then tries to answer
    };
    for (const auto& c : {Case{"runs past its limit", false}, Case{"returns without answering", true}}) {
        SCOPED_TRACE(c.name);
        AiWorkPool pool({1, 4});
        std::promise<void> release;
        auto gate = release.get_future().share();
        std::promise<void> returned;
        std::atomic<int> timeouts{0}, answers{0};
        ASSERT_EQ(pool.runWithDeadline(
                      [&, gate](AiWorkPool::Deadline& d) {
                          if (!c.returnsUnanswered) {
                              gate.wait();
                              if (!d.claimed.exchange(true)) ++answers;
                          }
                          returned.set_value();
                      },
                      [&] { ++timeouts; }, 50),
                  Submit::Queued);
        if (c.returnsUnanswered) returned.get_future().wait();
        ASSERT_TRUE(kordo::testsupport::waitFor([&] { return timeouts.load() > 0; }));
        release.set_value();
        if (!c.returnsUnanswered) returned.get_future().wait();
        std::promise<void> drained;
        ASSERT_EQ(pool.trySubmit([&] { drained.set_value(); }), Submit::Queued);
        drained.get_future().wait();
        EXPECT_EQ(timeouts.load(), 1);
        EXPECT_EQ(answers.load(), 0);
        EXPECT_EQ(pool.pendingDeadlines(), 0u);
    }
}

TEST(AiWorkPool, TaskPastItsDeadlineInTheQueueNeverRuns) {
    AiWorkPool pool({1, 4});
    Blocker blocker;
    blocker.occupy(pool);
    std::atomic<bool> ran{false}, after{false};
    std::promise<void> timedOut;
    ASSERT_EQ(pool.runWithDeadline([&](AiWorkPool::Deadline&) { ran = true; }, [&] { timedOut.set_value(); }, 0,
                                   [&] { after = true; }),
              Submit::Queued);
    timedOut.get_future().wait();
    blocker.release.set_value();
    std::promise<void> drained;
    ASSERT_EQ(pool.trySubmit([&] { drained.set_value(); }), Submit::Queued);
    drained.get_future().wait();
    EXPECT_FALSE(ran);
    EXPECT_FALSE(after);
}

TEST(AiWorkPool, ThrowingTaskIsAnsweredAtOnceNotAtItsDeadline) {
    AiWorkPool pool({1, 4});
    std::promise<std::string> failure;
    std::atomic<bool> timedOut{false};
    ASSERT_EQ(pool.runWithDeadline([](AiWorkPool::Deadline&) -> void { throw std::runtime_error("broken turn"); },
                                   [&] { timedOut = true; }, 60000, {},
                                   [&](const std::string& what) { failure.set_value(what); }),
              Submit::Queued);
    auto result = failure.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), "broken turn");
    EXPECT_FALSE(timedOut);
    // The worker survives and takes the next task.
    std::promise<void> next;
    ASSERT_EQ(pool.trySubmit([&] { next.set_value(); }), Submit::Queued);
    EXPECT_EQ(next.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(AiWorkPool, StopWaitsForRunningDiscardsQueuedAndRefusesNew) {
    auto pool = std::make_unique<AiWorkPool>(AiWorkPool::Options{1, 4});
    Blocker blocker;
    blocker.occupy(*pool);
    std::atomic<bool> queuedRan{false}, timeoutRan{false}, deadlineTaskRan{false};
    std::atomic<int> discarded{0};
    ASSERT_EQ(pool->trySubmit([&] { queuedRan = true; }), Submit::Queued);
    ASSERT_EQ(pool->runWithDeadline([&](AiWorkPool::Deadline&) { deadlineTaskRan = true; }, [&] { timeoutRan = true; },
                                    60000, {}, {}, [&] { ++discarded; }),
              Submit::Queued);
    std::thread stopper([&] { pool->stop(); });
    // Released only once the pool refuses work, so the queued tasks cannot start.
    while (pool->trySubmit([] {}) != Submit::Stopping) std::this_thread::yield();
    blocker.release.set_value();
    stopper.join();
    EXPECT_FALSE(queuedRan);
    EXPECT_FALSE(timeoutRan);
    EXPECT_FALSE(deadlineTaskRan);
    // The dropped deadline task's caller is answered exactly once.
    EXPECT_EQ(discarded.load(), 1);
    EXPECT_EQ(pool->trySubmit([] {}), Submit::Stopping);
    EXPECT_EQ(pool->runWithDeadline([](AiWorkPool::Deadline&) {}, {}, 0), Submit::Stopping);
    pool->stop();
}

}  // namespace
}  // namespace arvane::ai
