// A keyed write holds its Idempotency-Key only while it runs: a success is
// replayed, anything else (a refusal, an exception) lets the next retry run.

#include <stdexcept>

#include <gtest/gtest.h>

#include "services/IdempotencyStore.h"

namespace arvane::services {
namespace {

using Clock = std::chrono::steady_clock;

TEST(IdempotentAttempt, OnlyACompletedWriteKeepsItsKey) {
    IdempotencyStore store;
    const auto now = Clock::now();
    IdempotentReply reply;

    // An exception out of the write releases the key on the way out.
    ASSERT_EQ(store.begin("k-throw", reply, now), IdempotencyStore::New);
    EXPECT_THROW(
        {
            IdempotentAttempt attempt(store, "k-throw");
            EXPECT_EQ(store.begin("k-throw", reply, now), IdempotencyStore::InProgress);
            throw std::runtime_error("pipeline failed");
        },
        std::runtime_error);
    EXPECT_EQ(store.begin("k-throw", reply, now), IdempotencyStore::New);

    // A refusal releases it at once.
    ASSERT_EQ(store.begin("k-refused", reply, now), IdempotencyStore::New);
    {
        IdempotentAttempt attempt(store, "k-refused");
        attempt.release();
        EXPECT_EQ(store.begin("k-refused", reply, now), IdempotencyStore::New);
        store.forget("k-refused");
    }

    // A success stays and is replayed; leaving the scope does not drop it.
    ASSERT_EQ(store.begin("k-ok", reply, now), IdempotencyStore::New);
    {
        IdempotentAttempt attempt(store, "k-ok");
        attempt.complete(IdempotentReply{std::string("written")}, now);
    }
    IdempotentReply replayed;
    EXPECT_EQ(store.begin("k-ok", replayed, now), IdempotencyStore::Replay);
    ASSERT_NE(std::any_cast<std::string>(&replayed.result), nullptr);
    EXPECT_EQ(std::any_cast<std::string>(replayed.result), "written");
}

}  // namespace
}  // namespace arvane::services
