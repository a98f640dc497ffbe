/*
 * Puts one manager under load from several threads, then checks that delivered events, current
 * values, stored rows and derived copies agree. The global subscriber keeps the last value per tag
 * and the last sequence number per writer, both under one lock, and counts any step backwards. The
 * final comparison is valid only once every thread has been joined. A second test checks that
 * adding a provider from inside a subscriber ends in a logged error.
 */
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "TagTestSupport.h"
#include "core/tags/MemoryTagStore.h"
#include "core/tags/TagManager.h"

using namespace arvane::core;
using tagtest::good;

namespace {

constexpr int kWriters = 3;
constexpr int kWritesPerThread = 1500;
constexpr int kTags = 4;

// Packs writer and sequence into one exact double: encode(2, 37) is 2000037, which the subscriber
// splits back into 2 and 37. This holds while seq stays below one million.
double encode(int thread, int seq) { return thread * 1e6 + seq; }

// Writers, device ingest with scaling and deadband, subscribers that write
// derived tags, and provider registration and subscription churn, all at
// once. Run it under ThreadSanitizer as well.
TEST(TagConcurrency, OrderedDeliveryUnderContention) {
    tagtest::TempDir dir;
    auto tm = tagtest::makeManager(dir);
    std::vector<std::string> tags;
    for (int k = 0; k < kTags; ++k) {
        tags.push_back("[DEFAULT]mem/" + std::to_string(k));
        tm->registerTagInProvider("DEFAULT", "mem/" + std::to_string(k), good(0.0), true, "");
        tm->registerTagInProvider("DEFAULT", "derived/" + std::to_string(k), good(0.0), false, "");
        tm->registerTagInProvider("DEFAULT", "dev/" + std::to_string(k), good(0.0), false, "");
        // Linear scaling turns raw 250 into 25.0. Successive readings of one tag differ by 4 raw
        // units, or 0.4 scaled, just under the Deadband.
        tm->applyPropertyChanges("[DEFAULT]dev/" + std::to_string(k), {{"ScaleMode", std::string("Linear")},
                                                                        {"RawLow", 0.0},
                                                                        {"RawHigh", 1000.0},
                                                                        {"ScaledLow", 0.0},
                                                                        {"ScaledHigh", 100.0},
                                                                        {"Deadband", 0.5}});
    }

    std::mutex seenLock;
    std::map<std::string, double> lastSeen;
    std::map<std::pair<std::string, int>, int> lastSeqByWriter;
    std::atomic<int> orderViolations{0};
    tm->subscribeToAll([&](const TagChangeEvent& e) {
        if (e.qualityOnly || e.commanded) return;
        // std::get throws on any other type, so the int32 device readings must arrive here as
        // doubles.
        const double v = std::get<double>(e.value);
        std::lock_guard lk(seenLock);
        lastSeen[e.fullPath] = v;
        if (e.path.rfind("mem/", 0) == 0 && v >= 1e6) {
            const int thread = static_cast<int>(v / 1e6);
            const int seq = static_cast<int>(v - thread * 1e6);
            auto& last = lastSeqByWriter[{e.fullPath, thread}];
            // Order is checked per tag and writer only, since writers may interleave freely.
            // Writer 1 sends tag 1 the numbers 1, 5, 9 and so on; a repeat counts as a violation
            // too. A new map entry starts at 0, below the first number.
            if (seq <= last) ++orderViolations;
            last = seq;
        }
    });
    // A subscriber that writes further tags while the provider map is read-locked.
    for (int k = 0; k < kTags; ++k) {
        tm->subscribe(tags[k], [&tm, k](const TagChangeEvent& e) {
            if (!e.qualityOnly && !e.commanded) tm->writeTag("[DEFAULT]derived/" + std::to_string(k), good(e.value));
        });
    }

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int w = 1; w <= kWriters; ++w) {
        // w is copied because the loop variable moves on while the thread runs.
        threads.emplace_back([&, w] {
            for (int i = 1; i <= kWritesPerThread; ++i) tm->writeTag(tags[i % kTags], good(encode(w, i)));
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < kWritesPerThread; ++i) {
            const auto k = std::to_string(i % kTags);
            tm->ingestReading("[DEFAULT]dev/" + k, good(std::int32_t{i % 1000}));
            tm->ingestUnchangedReading("[DEFAULT]dev/" + k, good(std::int32_t{i % 1000}));
            // Every multiple of 100 is also a multiple of 4, so only dev/0 has its quality
            // changed.
            if (i % 100 == 0) tm->setQuality("[DEFAULT]dev/" + k, TagQuality::Uncertain);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 20 && !stop; ++i) {
            tagtest::addProvider(*tm, dir, "EXTRA");
            std::this_thread::yield();
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            const auto id = tm->subscribe(tags[0], [](const TagChangeEvent&) {});
            tm->unsubscribe(id);
            (void)tm->snapshotTags();
            (void)tm->allowWrite(tags[1]);
        }
    });
    // The writers, the ingest thread and the provider thread end by themselves. The churn thread,
    // last in the vector, runs until stop is set, so joining it here would hang; a new thread must
    // be added with this order in mind.
    for (int i = 0; i < kWriters + 2; ++i) threads[i].join();
    stop = true;
    for (std::size_t i = kWriters + 2; i < threads.size(); ++i) threads[i].join();

    EXPECT_EQ(orderViolations.load(), 0);
    PersistenceStore& store = tm->defaultProvider().persistenceStore();
    for (int k = 0; k < kTags; ++k) {
        const auto stored = tm->readTag(tags[k]);
        ASSERT_TRUE(stored);
        // The last event and the memory-tag row both hold the last stored value.
        EXPECT_EQ(TagValue{lastSeen[tags[k]]}, stored->value) << tags[k];
        EXPECT_EQ(store.loadOne("mem/" + std::to_string(k))->value, stored->value) << tags[k];
        EXPECT_EQ(tm->readTag("[DEFAULT]derived/" + std::to_string(k))->value, stored->value) << tags[k];
        const auto dev = "[DEFAULT]dev/" + std::to_string(k);
        // Compared with the last delivered value, not the last raw reading: the deadband may hold
        // back the final readings, 49.6 to 49.9 once scaled.
        EXPECT_EQ(TagValue{lastSeen[dev]}, tm->readTag(dev)->value) << dev;
    }
}

TEST(TagConcurrency, RegisteringAProviderFromASubscriberFailsInsteadOfHanging) {
    tagtest::TempDir dir;
    tagtest::LogCapture log;
    auto tm = tagtest::makeManager(dir);
    tm->registerTagInProvider("DEFAULT", "t", good(0.0), false, "");
    tm->subscribe("[DEFAULT]t", [&](const TagChangeEvent&) { tagtest::addProvider(*tm, dir, "LATE"); });
    tm->writeTag("[DEFAULT]t", good(1.0));
    // The text ends before the exception's own message, so any exception thrown by the callback is
    // counted.
    EXPECT_EQ(log.count(spdlog::level::err, "[EventBus] Callback exception during publish for [DEFAULT]t"), 1u);
    tagtest::addProvider(*tm, dir, "LATE");  // outside a subscriber it works
    EXPECT_EQ(tm->providerNames().size(), 2u);
}

}  // namespace
