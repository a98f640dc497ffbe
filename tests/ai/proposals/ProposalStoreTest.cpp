/*
 * These tests pin down how a SQLite-backed store of change proposals treats its rows, from
 * insertion through a single decision to expiry, purge and reading damaged data. Each test builds
 * its own store. An empty path gives a private in-memory database, while the tests that need a
 * real path use a temp directory named after the process id. Two small builders supply the
 * records, and checks go through the store's own calls, except where one test edits the file with
 * a raw SQLite connection.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>

#include "ai/proposals/ProposalStore.h"

namespace arvane::ai::proposals {
namespace {

namespace fs = std::filesystem;

// Leaves the state at its default. The times share one fixed-width UTC format, so comparing them
// as text gives the same order as comparing them as times.
ChangeProposal pending(std::string proposer = "alice", std::string expires = "2030-01-01T00:00:00Z") {
    ChangeProposal p;
    p.target = "[DEFAULT]Line1/Speed";
    p.newValue = 5;
    p.proposer = std::move(proposer);
    p.created = "2025-01-01T10:00:00Z";
    p.expires = std::move(expires);
    return p;
}

// Carries only the approver and time, because recordDecision takes the new state as a separate
// argument.
ChangeProposal decidedAt(std::string decided) {
    ChangeProposal d;
    d.approver = "bob";
    d.decided = std::move(decided);
    return d;
}

TEST(ProposalStore, InsertStartsPendingWhateverTheRecordSays) {
    ProposalStore store({});
    ChangeProposal p = pending();
    p.state = ProposalState::Approved;
    p.approver = "mallory";
    p.reason = "x";
    // 0xFF can't occur in UTF-8, so the store swaps it for U+FFFD, the bytes EF BF BD. The space
    // after the escape matters: a hex digit there would be read as part of it.
    p.newValue = std::string("bad \xFF byte");
    const auto id = store.insert(p);
    ASSERT_GT(id, 0);
    const auto back = store.get(id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->state, ProposalState::Pending);
    EXPECT_EQ(back->approver, "");
    EXPECT_EQ(back->reason, "");
    EXPECT_EQ(back->newValue, "bad \xEF\xBF\xBD byte");
}

TEST(ProposalStore, OneDecisionWins) {
    ProposalStore store({});
    const auto id = store.insert(pending());
    EXPECT_TRUE(store.recordDecision(id, ProposalState::Rejected, decidedAt("2025-01-01T10:01:00Z")));
    EXPECT_FALSE(store.recordDecision(id, ProposalState::Approved, decidedAt("2025-01-01T10:02:00Z")));
    // An unknown id gives the same false as a row already decided, so the result alone can't tell
    // the two apart.
    EXPECT_FALSE(store.recordDecision(id + 100, ProposalState::Approved, decidedAt("2025-01-01T10:02:00Z")));
    EXPECT_EQ(store.get(id)->state, ProposalState::Rejected);
    // A pending reason no longer applies once the row is decided, so this call changes nothing and
    // the reason stays empty.
    store.setPendingReason(id, "late");
    EXPECT_EQ(store.get(id)->reason, "");
}

TEST(ProposalStore, ListPagesNewestFirstWithinClampedLimits) {
    ProposalStore store({});
    // A new database numbers its rows from 1, so the ids here are 1 to 12 and the literals 3 and 9
    // below depend on that.
    for (int i = 0; i < 12; ++i) store.insert(pending());
    store.recordDecision(3, ProposalState::Rejected, decidedAt("2025-01-01T10:01:00Z"));
    // A limit of 0 is raised to 1 instead of returning nothing.
    EXPECT_EQ(store.list("", 0, 0).size(), 1U);
    EXPECT_EQ(store.list("", 1000, 0).size(), 12U);
    // The last argument is an id to page back from, not an offset: ids below 10 leave 9 down to 1,
    // nine rows. An offset of 10 would leave two. Zero or a negative value starts at the newest
    // row.
    const auto page = store.list("", 100, 10);
    ASSERT_EQ(page.size(), 9U);
    EXPECT_EQ(page.front().id, 9);
    EXPECT_EQ(store.list("", 100, -4).size(), 12U);
    EXPECT_EQ(store.list("rejected", 100, 0).size(), 1U);
    // An unknown state name matches no rows; it doesn't fall back to the unfiltered list.
    EXPECT_EQ(store.list("nonsense", 100, 0).size(), 0U);
    EXPECT_EQ(store.count("pending"), 11);
    EXPECT_EQ(store.count(""), 12);
}

TEST(ProposalStore, ExpiryScanAndPurgeCompareTimeTextsStrictly) {
    ProposalStore store({});
    const auto due = store.insert(pending("a", "2025-01-01T10:15:00Z"));
    // A proposal is not yet due at the very second it expires, only once the given time is later.
    EXPECT_TRUE(store.listDueForExpiry("2025-01-01T10:15:00Z").empty());
    ASSERT_EQ(store.listDueForExpiry("2025-01-01T10:15:01Z").size(), 1U);
    EXPECT_EQ(store.purgeDecidedBefore("2099-01-01T00:00:00Z"), 0);  // pending rows stay
    store.recordDecision(due, ProposalState::Expired, decidedAt("2025-01-02T00:00:00Z"));
    EXPECT_TRUE(store.listDueForExpiry("2099-01-01T00:00:00Z").empty());
    EXPECT_EQ(store.purgeDecidedBefore("2025-01-02T00:00:00Z"), 0);  // decided exactly at the cutoff
    EXPECT_EQ(store.purgeDecidedBefore("2025-01-02T00:00:01Z"), 1);
}

TEST(ProposalStore, MergeKeepsOtherMembersAndReadsBadRowsWithDefaults) {
    const fs::path dir = fs::temp_directory_path() / ("kordo-proposals-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left. The directory is then
    // absent, so the store has to create it when it opens the file.
    fs::remove_all(dir);
    const fs::path file = dir / "arvane_ai.db";
    {
        ProposalStore store(file);
        ASSERT_EQ(store.openError(), "");
        ChangeProposal d = decidedAt("2025-01-01T10:01:00Z");
        d.result = {{"commit", "abc"}};
        const auto id = store.insert(pending());
        store.recordDecision(id, ProposalState::Approved, d);
        store.mergeResult(id, {{"restoredAt", "t"}});
        EXPECT_EQ(store.get(id)->result, (nlohmann::json{{"commit", "abc"}, {"restoredAt", "t"}}));
        // Merging into an id that doesn't exist is ignored and must not create a row.
        store.mergeResult(999, {{"x", 1}});
        EXPECT_FALSE(store.get(999));
        store.recordModelUsage({id}, "openai", "m1", 10, 20, 7);
        EXPECT_EQ(store.get(id)->model, "m1");
        EXPECT_EQ(store.get(id)->completionTokens, 20U);
    }
    {
        SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
        // Each column gets a different kind of damage: unknown names for state and kind, text that
        // isn't JSON, and valid JSON that is an array where an object is expected.
        db.exec("UPDATE proposals SET state = 'weird', kind = 'odd', new_value = '{nope', result = '[1]'");
    }
    ProposalStore store(file);
    const auto back = store.get(1);
    ASSERT_TRUE(back);
    // An unreadable state becomes Failed, not Pending, so the row doesn't come back as one still
    // awaiting a decision.
    EXPECT_EQ(back->state, ProposalState::Failed);
    EXPECT_EQ(back->kind, ProposalKind::TagWrite);
    EXPECT_TRUE(back->newValue.is_null());
    EXPECT_EQ(back->result, nlohmann::json::object());
    fs::remove_all(dir);
}

TEST(ProposalStore, AStoreThatCannotOpenAnswersNeutrally) {
    const fs::path dir = fs::temp_directory_path() / ("kordo-proposals-dir-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The path names a directory, which SQLite can't open as a database. The constructor doesn't
    // throw; the failure shows in openError, and later calls return empty, zero or false.
    ProposalStore store(dir);
    EXPECT_NE(store.openError(), "");
    EXPECT_EQ(store.insert(pending()), 0);
    EXPECT_FALSE(store.get(1));
    EXPECT_TRUE(store.list("", 10, 0).empty());
    EXPECT_EQ(store.count(""), 0);
    EXPECT_FALSE(store.recordDecision(1, ProposalState::Approved, decidedAt("x")));
    fs::remove_all(dir);
}

TEST(ProposalStore, InMemoryStoresAreSeparate) {
    ProposalStore one({});
    ProposalStore two({});
    one.insert(pending());
    EXPECT_EQ(two.count(""), 0);
}

}  // namespace
}  // namespace arvane::ai::proposals
