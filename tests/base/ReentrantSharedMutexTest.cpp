#include "core/base/ReentrantSharedMutex.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using arvane::core::ReentrantSharedMutex;

namespace {

// More readers than there are cores, so some share a slot, beside writers
// that change two values a reader must always see equal. Each reader also
// counts itself in, so a writer that got in beside a reader is caught from
// both sides. Run it under ThreadSanitizer as well.
TEST(ReentrantSharedMutex, WritersAndReadersNeverOverlap) {
    constexpr int kReaders = 24;
    constexpr int kWriters = 3;
    constexpr int kRounds = 3000;
    ReentrantSharedMutex lock;
    long first = 0;
    long second = 0;
    std::atomic<int> readersIn{0};
    std::atomic<int> writersIn{0};
    std::atomic<int> torn{0};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, r] {
            for (int i = 0; i < kRounds; ++i) {
                std::shared_lock hold(lock);
                readersIn.fetch_add(1);
                if (writersIn.load() != 0) overlaps.fetch_add(1);
                if (first != second) torn.fetch_add(1);
                if (i % 7 == r % 7) {
                    std::shared_lock again(lock);  // a nested hold on the same thread
                    if (first != second) torn.fetch_add(1);
                }
                readersIn.fetch_sub(1);
            }
        });
    }
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds / 10; ++i) {
                std::unique_lock hold(lock);
                if (writersIn.fetch_add(1) != 0 || readersIn.load() != 0) overlaps.fetch_add(1);
                ++first;
                std::this_thread::yield();
                ++second;
                writersIn.fetch_sub(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(first, kWriters * (kRounds / 10));
    EXPECT_EQ(second, first);
}

TEST(ReentrantSharedMutex, NestedReadLockWithAWaitingWriter) {
    ReentrantSharedMutex lock;
    ReentrantSharedMutex other;
    std::atomic<bool> writerWaiting{false};
    std::atomic<bool> done{false};
    lock.lock_shared();
    other.lock_shared();
    std::thread writer([&] {
        writerWaiting = true;
        lock.lock();
        lock.unlock();
        done = true;
    });
    while (!writerWaiting) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the writer block
    lock.lock_shared();                                          // must not deadlock behind the waiting writer
    EXPECT_EQ(lock.sharedDepth(), 2);
    lock.unlock_shared();
    EXPECT_FALSE(done.load());
    lock.unlock_shared();  // released before the other one, which stays held
    writer.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(lock.sharedDepth(), 0);
    EXPECT_EQ(other.sharedDepth(), 1);
    other.unlock_shared();
    EXPECT_EQ(other.sharedDepth(), 0);
}

// A hold the same thread could never get refuses at once instead of hanging,
// and leaves the lock as it was for everyone else.
TEST(ReentrantSharedMutex, AHoldThatWouldWaitForItselfIsRefused) {
    struct Case {
        std::string name;
        std::function<void(ReentrantSharedMutex&)> hold;
        std::function<void(ReentrantSharedMutex&)> release;
        std::function<void(ReentrantSharedMutex&)> refused;
    };
    const auto shared = [](ReentrantSharedMutex& m) { m.lock_shared(); };
    const auto unshared = [](ReentrantSharedMutex& m) { m.unlock_shared(); };
    const auto exclusive = [](ReentrantSharedMutex& m) { m.lock(); };
    const auto unexclusive = [](ReentrantSharedMutex& m) { m.unlock(); };
    const std::vector<Case> cases{
        {"exclusive while shared", shared, unshared, exclusive},
        {"exclusive while exclusive", exclusive, unexclusive, exclusive},
        {"shared while exclusive", exclusive, unexclusive, shared},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReentrantSharedMutex lock;
        c.hold(lock);
        try {
            c.refused(lock);
            ADD_FAILURE() << "not refused";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::resource_deadlock_would_occur);
        }
        c.release(lock);
        EXPECT_EQ(lock.sharedDepth(), 0);
        std::thread elsewhere([&] {
            lock.lock();
            lock.unlock();
            lock.lock_shared();
            lock.unlock_shared();
        });
        elsewhere.join();
    }
}

// A reader that waits for another thread's read while a writer waits for the
// first reader: were readers held back by a waiting writer, the three would
// wait for each other forever.
TEST(ReentrantSharedMutex, AWaitingWriterHoldsNoReaderBack) {
    ReentrantSharedMutex lock;
    lock.lock_shared();
    std::atomic<bool> writerStarted{false};
    std::atomic<bool> written{false};
    std::thread writer([&] {
        writerStarted = true;
        std::unique_lock hold(lock);
        written = true;
    });
    while (!writerStarted) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the writer wait
    auto otherRead = std::async(std::launch::async, [&] {
        std::shared_lock hold(lock);
        return written.load();
    });
    const bool answered = otherRead.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    lock.unlock_shared();
    writer.join();
    ASSERT_TRUE(answered) << "the second reader waited behind the writer";
    EXPECT_FALSE(otherRead.get());  // it read before the writer got in
    EXPECT_TRUE(written.load());
}

// While this thread holds the lock, `take` on another thread waits; once
// released, it gets through.
template <class Take>
void waitsUntilReleased(ReentrantSharedMutex& lock, bool heldShared, Take take) {
    std::atomic<bool> through{false};
    heldShared ? lock.lock_shared() : lock.lock();
    std::thread other([&] {
        take();
        through = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(through.load()) << (heldShared ? "a writer got past a reader" : "a reader got past a writer");
    heldShared ? lock.unlock_shared() : lock.unlock();
    other.join();
    EXPECT_TRUE(through.load());
}

TEST(ReentrantSharedMutex, AWriterWaitsForReadersOnOtherThreadsAndTheyForIt) {
    ReentrantSharedMutex lock;
    waitsUntilReleased(lock, true, [&] { std::unique_lock hold(lock); });
    waitsUntilReleased(lock, false, [&] { std::shared_lock hold(lock); });
}

}  // namespace
