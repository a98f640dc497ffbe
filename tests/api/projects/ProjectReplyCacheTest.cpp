// Kept project replies: served only for the snapshot they were built from and
// the caller kind they were built for, built once however many ask at once,
// never kept after a failed build, and held within their bound.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/projects/ProjectReplyCache.h"

namespace arvane::api {
namespace {

using nlohmann::json;

std::shared_ptr<const json> snapshot(int version) {
    return std::make_shared<const json>(json{{"version", version}});
}

TEST(ProjectReplyCache, KeepsOneReplyPerSnapshotProjectAndCallerKind) {
    ProjectReplyCache cache;
    int builds = 0;
    const auto build = [&](std::string text) {
        return [&builds, text] {
            ++builds;
            return text;
        };
    };
    auto first = snapshot(1);
    EXPECT_EQ(*cache.get(first, "Base", 0, build("reader v1")), "reader v1");
    EXPECT_EQ(*cache.get(first, "Base", 0, build("not built")), "reader v1");
    EXPECT_EQ(*cache.get(first, "Base", 1, build("designer v1")), "designer v1");
    EXPECT_EQ(*cache.get(first, "Line1", 0, build("line v1")), "line v1");
    EXPECT_EQ(builds, 3);

    // A new snapshot, even an equal one, misses; so does one that happens to
    // be allocated where a freed one lived.
    auto second = snapshot(1);
    EXPECT_EQ(*cache.get(second, "Base", 0, build("reader v2")), "reader v2");
    EXPECT_EQ(*cache.get(second, "Base", 1, build("designer v2")), "designer v2");
    first.reset();
    second.reset();
    for (int i = 0; i < 20; ++i) {
        const auto next = snapshot(1);
        EXPECT_EQ(*cache.get(next, "Base", 0, build("fresh")), "fresh");
    }
    EXPECT_EQ(builds, 25);

    cache.clear();
    EXPECT_EQ(cache.keptBytes(), 0u);
}

TEST(ProjectReplyCache, ConcurrentCallersShareOneBuildAndItsFailure) {
    ProjectReplyCache cache;
    const auto document = snapshot(1);
    std::atomic<int> builds = 0;
    std::vector<std::thread> readers;
    std::atomic<int> served = 0;
    for (int i = 0; i < 16; ++i) {
        readers.emplace_back([&] {
            const auto body = cache.get(document, "Big", 0, [&] {
                ++builds;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return std::string(1000, 'x');
            });
            if (body->size() == 1000) ++served;
        });
    }
    for (auto& t : readers) t.join();
    EXPECT_EQ(builds.load(), 1);
    EXPECT_EQ(served.load(), 16);

    // A build that throws reaches its caller and leaves nothing behind.
    EXPECT_THROW(cache.get(document, "Broken", 0, []() -> std::string { throw std::runtime_error("bad"); }),
                 std::runtime_error);
    EXPECT_EQ(*cache.get(document, "Broken", 0, [] { return std::string("mended"); }), "mended");
}

TEST(ProjectReplyCache, StaysWithinItsByteBound) {
    ProjectReplyCache cache(100);
    const auto document = snapshot(1);
    int builds = 0;
    const auto sized = [&](std::size_t n) {
        return [&builds, n] {
            ++builds;
            return std::string(n, 'x');
        };
    };
    // Larger than the whole bound: served each time, never kept.
    EXPECT_EQ(cache.get(document, "Huge", 0, sized(150))->size(), 150u);
    EXPECT_EQ(cache.get(document, "Huge", 0, sized(150))->size(), 150u);
    EXPECT_EQ(builds, 2);
    EXPECT_EQ(cache.keptBytes(), 0u);
    cache.get(document, "A", 0, sized(60));
    cache.get(document, "B", 0, sized(60));  // A goes to make room
    EXPECT_LE(cache.keptBytes(), 100u);
    cache.get(document, "B", 0, sized(60));
    EXPECT_EQ(builds, 4);
}

}  // namespace
}  // namespace arvane::api
