/*
 * Checks a tile cache that is bounded by the bytes of its bodies and drops the least recently used
 * entry when a new one does not fit. Tests build their own cache, except the last, which goes
 * through the shared instance.
 */
#include "maps/TileCache.h"

#include <gtest/gtest.h>

using namespace arvane::maps;

namespace {
CachedTile tileOf(std::size_t bytes, char fill = 'x') { return {std::string(bytes, fill), "image/png"}; }
constexpr std::size_t kMiB = 1048576;
} // namespace

TEST(TileCache, BoundIsOnBodyBytes)
{
    TileCache cache;
    cache.put("a", tileOf(10));
    cache.put("huge", tileOf(TileCache::capacityBytes + 1));
    EXPECT_FALSE(cache.get("huge")) << "a body above the bound is not stored";
    EXPECT_TRUE(cache.get("a")) << "and does not evict the others";
    EXPECT_EQ(cache.usedBytes(), 10u);

    // A body of exactly the bound still fits, but only alone, so the 10 bytes of "a" have to go.
    cache.put("full", tileOf(TileCache::capacityBytes));
    EXPECT_TRUE(cache.get("full"));
    EXPECT_FALSE(cache.get("a"));
    EXPECT_EQ(cache.usedBytes(), TileCache::capacityBytes);
}

TEST(TileCache, ReplacingAKeyCountsOnlyTheNewBody)
{
    TileCache cache;
    cache.put("k", tileOf(100, 'a'));
    cache.put("k", {std::string(40, 'b'), "image/webp"});
    const auto got = cache.get("k");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, std::string(40, 'b'));
    EXPECT_EQ(got->contentType, "image/webp");
    // 40 and not 140: the old body's 100 bytes are given back on replacement.
    EXPECT_EQ(cache.usedBytes(), 40u);
}

TEST(TileCache, LeastRecentlyUsedGoesFirst)
{
    TileCache cache;
    cache.put("old", tileOf(30 * kMiB));
    cache.put("mid", tileOf(30 * kMiB));
    ASSERT_TRUE(cache.get("old")); // now "mid" is the oldest
    // Three bodies of 30 MiB make 90, above the bound, while two make 60 and fit, so exactly one
    // is evicted.
    cache.put("new", tileOf(30 * kMiB));
    EXPECT_TRUE(cache.get("old"));
    EXPECT_FALSE(cache.get("mid"));
    EXPECT_TRUE(cache.get("new"));
    EXPECT_EQ(cache.usedBytes(), 60 * kMiB);

    // A returned copy is independent of the cache.
    auto copy = cache.get("new");
    copy->body.clear();
    EXPECT_EQ(cache.get("new")->body.size(), 30 * kMiB);

    cache.clear();
    EXPECT_FALSE(cache.get("old"));
    EXPECT_FALSE(cache.get("new"));
    EXPECT_EQ(cache.usedBytes(), 0u);
}

TEST(TileCache, OneCachePerProcess)
{
    tileCache().put("shared", tileOf(3));
    EXPECT_TRUE(tileCache().get("shared"));
    // The instance outlives this test, so it is emptied for whatever runs next in the process.
    tileCache().clear();
}
