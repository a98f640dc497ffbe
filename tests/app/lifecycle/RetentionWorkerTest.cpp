/*
 * Tests a JSON integer reader, a time-boxed batch loop and a background worker that repeats a
 * pass. The first two are called directly with fixed inputs. The worker runs its pass on another
 * thread, so that test polls a shared atomic counter, stops the worker and then checks the count.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/lifecycle/RetentionWorker.h"

namespace arvane::app {
namespace {

TEST(SectionIntSetting, ClampsAndFallsBack) {
    const std::pair<std::string, std::int64_t> cases[] = {
        {R"({"retentionDays":40000})", 36500}, {R"({"retentionDays":-3})", 0},
        {R"({"retentionDays":30})", 30},       {R"({})", 7},
        {R"({"retentionDays":"30"})", 7},      {"5", 7},
        {"null", 7},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(readSectionIntSetting(nlohmann::json::parse(text), "retentionDays", 7), expected) << text;
    }
}

TEST(BatchedRetention, StopsOnAnEmptyBatchOrWhenTheBudgetIsSpent) {
    int calls = 0;
    std::int64_t total = 0;
    // Calls 1 to 3 return 500 and call 4 returns 0, so the loop ends with 1500 and false: the work
    // ran out before the time did.
    EXPECT_FALSE(runBatchedRetention([&] { return ++calls <= 3 ? std::int64_t{500} : std::int64_t{300} * 0; },
                                     std::chrono::seconds(60), total));
    EXPECT_EQ(total, 1500);
    // A zero budget still allows one batch, and total restarts from 0, giving 500 rather than
    // 2000.
    EXPECT_TRUE(runBatchedRetention([] { return std::int64_t{500}; }, std::chrono::milliseconds(0), total));
    EXPECT_EQ(total, 500);
}

TEST(RetentionWorkerTest, RunsAfterTheDelayRepeatsWhileBusyAndSurvivesThrows) {
    std::atomic<int> passes{0};
    RetentionWorker worker(
        "Test",
        [&] {
            // Pass 1 returns true to ask for a quick repeat; pass 2 throws, so n never gets to 5.
            const int n = ++passes;
            if (n == 2) throw std::runtime_error("journal locked");
            return n < 5;
        },
        3'600'000, 1, 1);
    worker.start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (passes < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // After the throw the worker waits the long interval: stop wakes it at once.
    const auto before = std::chrono::steady_clock::now();
    worker.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    EXPECT_EQ(passes.load(), 2);
}

}  // namespace
}  // namespace arvane::app
