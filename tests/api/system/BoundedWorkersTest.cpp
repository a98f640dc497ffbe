// The workers behind the log-tail and chain-check routes: bounded, refusing
// when full, and joined when stopped.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "api/BoundedWorkers.h"

namespace arvane::api::system_endpoints {
namespace {

TEST(BoundedWorkers, RunsWorkRefusesPastItsQueueAndJoinsOnStop) {
    BoundedWorkers workers(2, 3);
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    const auto blocking = [&] {
        ++started;
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
        ++finished;
    };
    // Two run at once, three wait, the sixth is refused.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(workers.submit(blocking));
    while (started.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(workers.submit(blocking));
    EXPECT_FALSE(workers.submit(blocking));

    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard lock(m);
        release = true;
        cv.notify_all();
    });
    // Stop waits for the running two and drops the waiting three.
    workers.stop();
    releaser.join();
    EXPECT_EQ(finished.load(), 2);
    EXPECT_FALSE(workers.submit([] {}));

    // Started again, it serves again.
    workers.start();
    std::atomic<bool> ran{false};
    ASSERT_TRUE(workers.submit([&] { ran = true; }));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ran.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(ran.load());
}

TEST(BoundedWorkers, SurvivesWorkThatThrows) {
    BoundedWorkers workers(1, 4);
    std::atomic<bool> after{false};
    ASSERT_TRUE(workers.submit([] { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(workers.submit([&] { after = true; }));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!after.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(after.load());
}

}  // namespace
}  // namespace arvane::api::system_endpoints
