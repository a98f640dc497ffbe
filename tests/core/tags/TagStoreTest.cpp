/*
 * Tests the tag store by itself and then the delivery of changes to subscribers through a tag
 * manager. The first test follows one path through adding, a refused duplicate, removal and adding
 * again. The other two look at the order of delivery: once when a subscriber writes the tag it is
 * listening to, and once when several threads write faster than the subscriber reads.
 */
#include "core/tags/TagStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "TagTestSupport.h"
#include "support/WaitFor.h"

using namespace arvane::core;
using tagtest::good;

namespace {

TEST(TagStore, AddRemoveAndUnknownPaths) {
    tagtest::LogCapture log;
    TagStore store;
    auto tag = std::make_unique<Tag>("Line/Speed", "");
    // addTag takes the caller's pointer by reference and empties it only on success, so tag is
    // null afterwards while the refused dup below still owns its object.
    ASSERT_TRUE(store.addTag(tag));
    EXPECT_EQ(tag, nullptr);
    const auto fresh = store.getTag("Line/Speed");
    EXPECT_EQ(fresh->value, TagValue{false});
    EXPECT_EQ(fresh->quality, TagQuality::Bad);
    EXPECT_FALSE(store.lastLiveReadAt("Line/Speed"));

    store.setProperty("Line/Speed", "EngUnit", std::string("rpm"));
    auto dup = std::make_unique<Tag>("Line/Speed", "");
    EXPECT_FALSE(store.addTag(dup));
    EXPECT_NE(dup, nullptr);  // stays with the caller
    EXPECT_EQ(log.count(spdlog::level::err, "[TagStore] Failed to add tag: Line/Speed already exists."), 1u);
    // The refused duplicate must leave the stored tag and its properties as they were.
    EXPECT_EQ(store.getProperty("Line/Speed", "EngUnit"), TagValue{std::string("rpm")});

    auto other = std::make_unique<Tag>("line/speed", "");
    EXPECT_TRUE(store.addTag(other));  // case makes another tag
    EXPECT_TRUE(store.updateValue("Line/Speed", TagSample{3.0, TagQuality::Bad, 5}));
    EXPECT_EQ(store.getTag("Line/Speed")->quality, TagQuality::Bad);
    EXPECT_EQ(store.getTag("line/speed")->value, TagValue{false});

    EXPECT_FALSE(store.updateValue("ghost", good(1.0)));
    // Noting a read of an unknown path must not create the tag, which the next checks confirm.
    store.noteLiveRead("ghost", 5);
    EXPECT_FALSE(store.getTag("ghost"));
    EXPECT_FALSE(store.lastLiveReadAt("ghost"));
    EXPECT_TRUE(store.properties("ghost").empty());
    EXPECT_FALSE(store.setProperty("ghost", "x", 1.0));

    store.noteLiveRead("Line/Speed", 77);
    EXPECT_EQ(store.lastLiveReadAt("Line/Speed"), 77);
    EXPECT_TRUE(store.removeTag("Line/Speed"));
    EXPECT_FALSE(store.removeTag("Line/Speed"));
    auto again = std::make_unique<Tag>("Line/Speed", "");
    EXPECT_TRUE(store.addTag(again));
    EXPECT_FALSE(store.lastLiveReadAt("Line/Speed"));  // a new life starts without a live read
    EXPECT_EQ(store.snapshot().size(), 2u);
    EXPECT_TRUE(TagStore().snapshot().empty());
}

TEST(TagStore, ASubscriberWritingItsOwnTagSeesChangesInStoredOrder) {
    tagtest::TempDir dir;
    auto tm = tagtest::makeManager(dir);
    tm->registerTagInProvider("DEFAULT", "t", good(0.0), false, "");
    std::vector<double> seen;
    tm->subscribe("[DEFAULT]t", [&](const TagChangeEvent& e) {
        const double v = std::get<double>(e.value);
        // The value is recorded on entry and its negative on exit, so delivery inside the callback
        // would show as 1, 2, -2, -1 instead of 1, -1, 2, -2.
        seen.push_back(v);
        // The nested change is delivered after this callback returns, not
        // inside it, so every subscriber sees 1 before 2.
        if (v == 1.0) tm->writeTag("[DEFAULT]t", good(2.0));
        seen.push_back(-v);
    });
    std::vector<double> second;
    tm->subscribe("[DEFAULT]t", [&](const TagChangeEvent& e) { second.push_back(std::get<double>(e.value)); });
    tm->writeTag("[DEFAULT]t", good(1.0));
    // There is no wait before these checks, so both changes must have been delivered by the time
    // the outer write returns.
    EXPECT_EQ(seen, (std::vector<double>{1.0, -1.0, 2.0, -2.0}));
    EXPECT_EQ(second, (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(tm->readTag("[DEFAULT]t")->value, TagValue{2.0});
}

// Writers faster than the subscriber fill the tag's queue of changes and
// then wait for room; once the subscriber moves, every change arrives, each
// writer's in the order it wrote them.
TEST(TagStore, WritersAheadOfASubscriberWaitForRoomAndLoseNothing) {
    tagtest::TempDir dir;
    auto tm = tagtest::makeManager(dir);
    tm->registerTagInProvider("DEFAULT", "t", good(0.0), false, "");
    constexpr int kWriters = 4;
    constexpr int kWrites = 60;
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
    std::vector<double> seen;
    tm->subscribe("[DEFAULT]t", [&](const TagChangeEvent& e) {
        std::unique_lock lock(mutex);
        // The wait gives up the mutex while it blocks, and testing open covers both a spurious
        // wake-up and a gate opened before the callback got here.
        released.wait(lock, [&] { return open; });
        seen.push_back(std::get<double>(e.value));
    });
    // Counts writes that have returned to their writer, not changes the subscriber has seen.
    std::atomic<int> returned{0};
    std::vector<std::thread> writers;
    for (int w = 1; w <= kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 1; i <= kWrites; ++i) {
                // The value carries both writer and sequence: write 60 of writer 3 is 3060, taken
                // apart below as 3060 / 1000 = 3 and 3060 % 1000 = 60.
                tm->writeTag("[DEFAULT]t", good(w * 1000.0 + i));
                ++returned;
            }
        });
    }
    // The first change holds its writer in the subscriber; the queue behind it fills.
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return returned.load() >= 64; }));
    {
        // The flag changes under the mutex the callback waits on, so the notification cannot fall
        // between its check and its sleep.
        std::lock_guard lock(mutex);
        open = true;
    }
    released.notify_all();
    // The gate must be open before this, or writers waiting for room would never finish. The wait
    // above uses EXPECT so that a timeout still gets here; leaving the test with joinable threads
    // would end the process.
    for (auto& writer : writers) writer.join();
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kWrites));
    std::map<int, int> last;
    for (const double v : seen) {
        const int writer = static_cast<int>(v / 1000);
        const int seq = static_cast<int>(v) % 1000;
        // A missing entry starts at 0 and sequences start at 1. Strictly rising numbers up to 60
        // for each of 4 writers, with 240 values in total, mean that each change arrived exactly
        // once.
        EXPECT_GT(seq, last[writer]) << "writer " << writer;
        last[writer] = seq;
    }
}

}  // namespace
