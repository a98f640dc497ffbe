#include "core/base/ReplyFence.h"

#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using arvane::core::ReplyFence;

namespace {

TEST(ReplyFenceTest, TheReplyWaitsForEveryHoldAndGoesOutOnTheThreadOfTheLast) {
    auto fence = std::make_shared<ReplyFence>();
    std::vector<std::function<void()>> releases{fence->hold(), fence->hold()};
    std::thread::id sentOn;
    int sent = 0;
    fence->whenClear([&] {
        ++sent;
        sentOn = std::this_thread::get_id();
    });
    fence->whenClear([&] { sent += 100; });  // a second answer is never sent
    releases[0]();
    EXPECT_EQ(sent, 0);
    // The holds keep the fence alive past its owner, as a reply's commit
    // outlives the handler that began it.
    std::weak_ptr<ReplyFence> watch = fence;
    fence.reset();
    ASSERT_FALSE(watch.expired());
    std::thread last(releases[1]);
    const auto lastId = last.get_id();
    last.join();
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(sentOn, lastId);
    releases.clear();
    EXPECT_TRUE(watch.expired());

    // Nothing held: the reply goes at once, on the caller's thread.
    auto clear = std::make_shared<ReplyFence>();
    bool now = false;
    clear->whenClear([&] { now = true; });
    EXPECT_TRUE(now);
}

TEST(ReplyFenceTest, ScopesNestAndOnlyTheirThreadSeesThem) {
    EXPECT_EQ(ReplyFence::current(), nullptr);
    auto outer = std::make_shared<ReplyFence>();
    auto inner = std::make_shared<ReplyFence>();
    {
        const ReplyFence::Scope a(*outer);
        EXPECT_EQ(ReplyFence::current(), outer);
        {
            const ReplyFence::Scope b(*inner);
            EXPECT_EQ(ReplyFence::current(), inner);
        }
        EXPECT_EQ(ReplyFence::current(), outer);
        std::shared_ptr<ReplyFence> seenElsewhere = outer;
        std::thread([&] { seenElsewhere = ReplyFence::current(); }).join();
        EXPECT_EQ(seenElsewhere, nullptr);
    }
    EXPECT_EQ(ReplyFence::current(), nullptr);
}

}  // namespace
