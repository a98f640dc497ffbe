/*
 * Checks the path from a process signal to a graceful stop, and the stop flag on its own. The flag
 * is tested with plain threads. The signal path runs in child processes that block the signals,
 * send some to themselves, wait for the shutdown and report through their exit code and standard
 * error.
 */
#include "core/base/Shutdown.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/LogCapture.h"

using namespace arvane::core;

namespace {

template <typename Pred>
bool pollUntil(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(StopSignalTest, ARequestMadeBeforeTheWaitIsNotLost) {
    StopSignal stop;
    EXPECT_FALSE(stop.requested());
    stop.request();
    stop.request();
    // Returns at once because the request is remembered; if it were lost, the test would hang
    // here. Requesting twice does no harm.
    stop.wait();
    EXPECT_TRUE(stop.requested());
}

TEST(StopSignalTest, AWaiterWakesOnceWhenTwoThreadsRequestTogether) {
    StopSignal stop;
    std::atomic<int> wakeUps{0};
    std::thread waiter([&] {
        stop.wait();
        ++wakeUps;
    });
    // Gives the waiter time to reach wait(), so that a wait returning without a request shows up
    // in the next check.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(wakeUps.load(), 0) << "woke without a request";
    std::thread a([&] { stop.request(); }), b([&] { stop.request(); });
    a.join();
    b.join();
    waiter.join();
    EXPECT_EQ(wakeUps.load(), 1);
}

std::size_t threadCount() {
    // Linux keeps one entry per thread of the process in this folder.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                  std::filesystem::directory_iterator()));
}

// Signals are process-wide, so each case runs in a child process of its own.
void signalCase(int first, int second, const char* expectedLine) {
    kordo::testsupport::LogCapture capture;
    const std::size_t before = threadCount();
    blockShutdownSignals();
    const std::size_t afterFirst = threadCount();
    blockShutdownSignals();
    // The first call must start exactly one thread and the second none, for example 1 -> 2 -> 2.
    if (afterFirst != before + 1 || threadCount() != afterFirst) {
        std::fprintf(stderr, "signal threads: %zu -> %zu -> %zu\n", before, afterFirst, threadCount());
        std::_Exit(3);
    }
    ::kill(::getpid(), first);
    // Two equal signals may merge while pending or be delivered one by one; either way one log
    // line is allowed.
    if (second != 0) ::kill(::getpid(), second);
    waitForShutdown();
    // Give a wrongly handled second signal the chance to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto caught = capture.matching("[Kordo] Caught ");
    if (caught.size() != 1 || caught[0] != expectedLine) {
        for (auto& l : caught) std::fprintf(stderr, "%s\n", l.c_str());
        std::_Exit(4);
    }
    std::fprintf(stderr, "ok\n");
    // _Exit skips destructors and atexit handlers. Code 0 means success, 3 a wrong thread count
    // and 4 wrong log lines.
    std::_Exit(0);
}

TEST(ShutdownTest, SignalThreadTurnsOneSignalIntoOneStopRequest) {
    // The "threadsafe" style starts the test binary afresh for the child instead of continuing
    // from a bare fork, so the thread counts begin from a clean process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(signalCase(SIGTERM, 0, "info|[Kordo] Caught SIGTERM (15) — requesting graceful shutdown."),
                ::testing::ExitedWithCode(0), "ok");
    EXPECT_EXIT(signalCase(SIGINT, SIGINT, "info|[Kordo] Caught SIGINT (2) — requesting graceful shutdown."),
                ::testing::ExitedWithCode(0), "ok");
}

}  // namespace
