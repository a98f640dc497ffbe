/*
 * Checks how connections are grouped into counted sessions and when a session ends. The tests feed
 * a fresh registry with requests that differ in session id, connection or user, then look at it
 * through the returned keys or a snapshot. A key stays usable until the last release or a remove.
 */
#include "websocket/ClientSessionRegistry.h"

#include <gtest/gtest.h>

namespace arvane::websocket {
namespace {

ClientSessionRequest request(std::string sessionId, std::string connection, std::string user = "ann") {
    ClientSessionRequest r;
    r.sessionId = std::move(sessionId);
    r.connectionId = std::move(connection);
    r.username = std::move(user);
    r.remoteAddress = "10.0.0.5";
    r.project = "plant";
    r.kind = ClientKind::Vantrell;
    return r;
}

TEST(ClientSessionRegistryTest, ConnectionsOfOneUserAndSessionIdShareASession) {
    ClientSessionRegistry registry;
    const auto a = registry.acquire(request("tab-1.a_B", "0x1"));
    auto second = request("tab-1.a_B", "0x2");
    second.project = "other";
    const auto b = registry.acquire(second);
    ASSERT_EQ(a, b);
    auto info = registry.find(a);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->connections, 2);
    EXPECT_EQ(info->project, "plant");  // the first connection's record stays

    // Each acquire needs its own release: the count goes from 2 to 1, and the session disappears
    // with the last.
    registry.release(a);
    EXPECT_EQ(registry.find(a)->connections, 1);
    registry.release(a);
    EXPECT_FALSE(registry.find(a));
}

// The user is part of a session's identity, so the same id under another name opens a second
// session.
TEST(ClientSessionRegistryTest, AnotherUserCannotJoinASession) {
    ClientSessionRegistry registry;
    const auto mine = registry.acquire(request("shared", "0x1", "ann"));
    const auto theirs = registry.acquire(request("shared", "0x2", "bob"));
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(registry.find(mine)->connections, 1);
    EXPECT_EQ(registry.find(theirs)->username, "bob");
}

TEST(ClientSessionRegistryTest, UnusableIdsGiveEachConnectionItsOwnSession) {
    ClientSessionRegistry registry;
    // 64 characters are still accepted. An id of 65, a slash, a space, a non-ASCII letter or
    // nothing at all sanitizes to "", and the key is then built from the connection id.
    const std::string sixtyFour(64, 'a');
    EXPECT_EQ(sanitizeClientSessionId(sixtyFour), sixtyFour);
    for (const std::string& bad : {std::string(65, 'a'), std::string("a/b"), std::string("a b"), std::string("\xC3\xA9"),
                                  std::string()}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(sanitizeClientSessionId(bad), "");
        const auto one = registry.acquire(request(bad, "0xa"));
        const auto two = registry.acquire(request(bad, "0xb"));
        EXPECT_EQ(one, "@conn:0xa");
        EXPECT_EQ(two, "@conn:0xb");
        registry.release(one);
        registry.release(two);
    }
    // Ids are case-sensitive.
    EXPECT_NE(registry.acquire(request("Tab", "0x1")), registry.acquire(request("tab", "0x2")));
}

TEST(ClientSessionRegistryTest, RemoveEndsASessionAndANewOneStartsFresh) {
    ClientSessionRegistry registry;
    const auto key = registry.acquire(request("s1", "0x1"));
    registry.acquire(request("s1", "0x2"));
    // Removal drops the session though two connections still hold it. Releasing unknown keys does
    // nothing, and the next acquire under the same id counts from 1, not 3.
    EXPECT_TRUE(registry.remove(key));
    EXPECT_FALSE(registry.remove(key));
    EXPECT_FALSE(registry.remove(""));
    registry.release("");
    registry.release("nope");
    registry.acquire(request("s1", "0x3"));
    EXPECT_EQ(registry.find(key)->connections, 1);
}

TEST(ClientSessionRegistryTest, SnapshotListsOldestFirstThenByKey) {
    ClientSessionRegistry registry;
    EXPECT_TRUE(registry.snapshot().empty());
    registry.acquire(request("zeta", "0x1"));
    registry.acquire(request("", "0x2"));
    registry.acquire(request("1abc", "0x3"));
    const auto list = registry.snapshot();
    ASSERT_EQ(list.size(), 3u);
    for (std::size_t i = 1; i < list.size(); ++i) {
        const auto& a = list[i - 1];
        const auto& b = list[i];
        // Sessions made within the same millisecond share a timestamp, so the test cannot expect
        // one fixed order; the id settles ties.
        EXPECT_TRUE(a.connectedAtMs < b.connectedAtMs || (a.connectedAtMs == b.connectedAtMs && a.id < b.id));
    }
}

}  // namespace
}  // namespace arvane::websocket
