/*
 * Checks how the bus numbers subscriptions, matches events to them, orders the callbacks and copes
 * with callbacks that throw, unsubscribe or publish again. Each test builds its own bus and
 * publishes on the test thread; since publish runs the callbacks before it returns, plain vectors
 * and counters are enough to record the calls.
 */
#include "core/tags/EventBus.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "TagTestSupport.h"

using namespace arvane::core;

namespace {

TagChangeEvent event(const std::string& provider, const std::string& path) {
    TagChangeEvent e;
    e.provider = provider;
    e.path = path;
    e.fullPath = "[" + provider + "]" + path;
    return e;
}

TEST(EventBus, IdsAreSharedAndNeverReused) {
    EventBus bus;
    EXPECT_EQ(bus.subscribe("[DEFAULT]a", [](const TagChangeEvent&) {}), 1u);
    EXPECT_EQ(bus.subscribeProvider("DEFAULT", [](const TagChangeEvent&) {}), 2u);
    EXPECT_EQ(bus.subscribeGlobal([](const TagChangeEvent&) {}), 3u);
    bus.unsubscribe(3);
    EXPECT_EQ(bus.subscribeGlobal([](const TagChangeEvent&) {}), 4u);
    // Four subscriptions were made and one removed; its id 3 was not handed out again.
    EXPECT_EQ(bus.subscriptionCount(), 3u);
}

TEST(EventBus, OrderAndCaseRules) {
    EventBus bus;
    std::vector<std::string> calls;
    bus.subscribeGlobal([&](const TagChangeEvent&) { calls.push_back("global"); });
    bus.subscribeProvider("default", [&](const TagChangeEvent&) { calls.push_back("provider"); });
    bus.subscribe("[default]Tank1/Level", [&](const TagChangeEvent&) { calls.push_back("path"); });
    bus.subscribe("[DEFAULT]tank1/level", [&](const TagChangeEvent&) { calls.push_back("other-case"); });
    bus.subscribe("Tank1/Level", [&](const TagChangeEvent&) { calls.push_back("bare"); });
    EXPECT_EQ(bus.subscriptionCount(), 5u);

    bus.publish(event("DEFAULT", "Tank1/Level"));
    // Delivery goes from the narrowest match to the widest, the reverse of the subscription order
    // above. The path in another case and the path without a provider do not match.
    EXPECT_EQ(calls, (std::vector<std::string>{"path", "provider", "global"}));
    calls.clear();
    bus.publish(event("default", "Tank1/Level"));
    EXPECT_EQ(calls, (std::vector<std::string>{"path", "provider", "global"}));
    calls.clear();
    TagChangeEvent bare;
    bare.fullPath = "Tank1/Level";
    bus.publish(bare);
    // With no provider set, the provider subscription stays silent and only the exact bare path
    // and the global one match.
    EXPECT_EQ(calls, (std::vector<std::string>{"bare", "global"}));
}

TEST(EventBus, ThrowingCallbacksAndUnsubscribeDuringPublish) {
    tagtest::LogCapture log;
    EventBus bus;
    int after = 0;
    int selfCalls = 0;
    SubscriptionId self = 0;
    bus.subscribe("[DEFAULT]x", [](const TagChangeEvent&) { throw std::runtime_error("boom"); });
    // Calling an empty std::function throws std::bad_function_call, so this one is logged on each
    // publish.
    bus.subscribe("[DEFAULT]x", TagChangeCallback{});  // an empty callable fails like a throwing one
    self = bus.subscribe("[DEFAULT]x", [&](const TagChangeEvent&) {
        ++selfCalls;
        // self already holds 3 when publish runs. Removing the entry during delivery must not stop
        // the global callback, and the second publish no longer reaches this one.
        bus.unsubscribe(self);
    });
    bus.subscribeGlobal([&](const TagChangeEvent&) { ++after; });
    bus.publish(event("DEFAULT", "x"));
    bus.publish(event("DEFAULT", "x"));
    EXPECT_EQ(after, 2);
    EXPECT_EQ(selfCalls, 1);
    EXPECT_EQ(log.count(spdlog::level::err, "[EventBus] Callback exception during publish for [DEFAULT]x: boom"), 2u);
    // This shorter text matches both failing callbacks over two publishes, hence 4; the longer one
    // above matches only "boom", hence 2.
    EXPECT_EQ(log.count(spdlog::level::err, "[EventBus] Callback exception during publish for [DEFAULT]x"), 4u);

    // The callback already removed this id, so this second attempt only warns and the debug line
    // stays at one.
    bus.unsubscribe(self);
    EXPECT_EQ(log.count(spdlog::level::warn, "Attempted to unsubscribe non-existent ID: 3"), 1u);
    EXPECT_EQ(log.count(spdlog::level::debug, "Subscription ID 3 removed."), 1u);
}

TEST(EventBus, NestedPublishCompletesBeforeTheNextCallback) {
    EventBus bus;
    std::vector<std::string> calls;
    bus.subscribe("[DEFAULT]a", [&](const TagChangeEvent&) {
        calls.push_back("a1");
        bus.publish(event("DEFAULT", "b"));
    });
    bus.subscribe("[DEFAULT]a", [&](const TagChangeEvent&) { calls.push_back("a2"); });
    bus.subscribe("[DEFAULT]b", [&](const TagChangeEvent&) { calls.push_back("b"); });
    bus.publish(event("DEFAULT", "a"));
    // The inner publish runs to its end inside the first callback, so b comes before a2.
    EXPECT_EQ(calls, (std::vector<std::string>{"a1", "b", "a2"}));
}

}  // namespace
