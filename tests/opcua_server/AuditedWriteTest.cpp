// OPC UA writes of the gateway's tags with their audit rows in a real SQLite
// trail: replies only once rows are committed, refusals with their codes, and
// a commit held up by another connection's lock stalls the writing session
// only, never the reads of another.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "opcua/Client.h"
#include "opcua/StatusCodes.h"
#include "opcua_server/OpcUaServerEngine.h"
#include "LoopbackConfig.h"
#include "opcua_server/TagNodes.h"
#include "security/AuditLogger.h"
#include "services/IdempotencyStore.h"
#include "services/TagAccessPolicy.h"
#include "services/TagService.h"
#include "support/TagManagerSupport.h"
#include "support/TempDir.h"

using namespace arvane;
using namespace arvane::opcua_server;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Tags W0 to W3. The session test gives W0, W1 and W2 to one session each and aims its wrongly
// typed writes at W3, so a session count above four would name a tag that is not registered.
constexpr int kWritable = 4;

// Fixture with the whole write path behind a running server: tag manager, access policy, audit
// logger on a SQLite file, tag service and engine. The service is given raw pointers to the tag
// manager and the logger, and the engine raw pointers to the service and the logger, so the order
// of building and tearing down matters.
class AuditedWriteTest : public ::testing::Test {
protected:
    // Builds from the bottom up, because each layer takes pointers to the ones before it. The
    // policy is applied before the engine starts, so no client meets a server without its rules. A
    // start that fails ends SetUp with a fatal failure, and gtest then skips the test body.
    void SetUp() override {
        tags_ = kordo::tagsupport::makeTagManager(dir_);
        json entries = json::array();
        for (int i = 0; i < kWritable; ++i) {
            const std::string path = "Plant/W" + std::to_string(i);
            tags_->registerTagInProvider("DEFAULT", path, kordo::tagsupport::good(std::int32_t{0}), false, "");
            entries.push_back({{"path", path}, {"publicRead", true}, {"publicWrite", true}});
        }
        tags_->registerTagInProvider("DEFAULT", "Plant/ReadOnly", kordo::tagsupport::good(std::int32_t{0}), false, "");
        // No publicWrite here, unlike the W tags: a client may read this tag, but its writes must
        // be refused.
        entries.push_back({{"path", "Plant/ReadOnly"}, {"publicRead", true}});
        tags_->registerTagInProvider("DEFAULT", "Plant/Real", kordo::tagsupport::good(0.0), false, "");
        // The 0.0f makes this a float tag, while Plant/Real above holds a double. The difference
        // is what lets a finite double be too large for one tag and fine for the other.
        tags_->registerTagInProvider("DEFAULT", "Plant/Single", kordo::tagsupport::good(0.0f), false, "");
        tags_->registerTagInProvider("DEFAULT", "Plant/Rate", kordo::tagsupport::good(std::int32_t{0}), false, "");
        for (const char* path : {"Plant/Real", "Plant/Single", "Plant/Rate"})
            entries.push_back({{"path", path}, {"publicRead", true}, {"publicWrite", true}});
        // With a cap of one, the first write to this tag passes and the one right after it is
        // throttled.
        tags_->setWriteRateLimit("[DEFAULT]Plant/Rate", 1);
        // A second provider, absent from the policy applied below, which lists DEFAULT only. The
        // handle is kept in a member for the life of the fixture.
        system_ = kordo::tagsupport::addProvider(*tags_, dir_, "SYSTEM");
        tags_->registerTagInProvider("SYSTEM", "Uptime", kordo::tagsupport::good(std::int32_t{0}), false, "");
        policy_.apply(json{{"kordo", {{"anonymousRuntime", true}}}, {"providers", {{{"name", "DEFAULT"}, {"tags", entries}}}}});
        // The trail is a file, not an in-memory database, so that tests can open it from
        // connections of their own and see just what has been committed.
        audit_ = std::make_unique<security::AuditLogger>(auditPath());
        service_ = std::make_unique<services::TagService>(
            services::TagServiceDeps{tags_.get(), nullptr, audit_.get(), nullptr, {}}, policy_, idempotency_);
        engine_ = std::make_unique<OpcUaServerEngine>(service_.get(), audit_.get());
        engine_->setCertificateDirectory(dir_.path() / "certs");
        ASSERT_TRUE(engine_->start(test::loopbackConfig()));
    }
    // Takes down in the reverse order of SetUp: the engine goes first because it points at the
    // service and the logger, then the service because it points at the logger.
    void TearDown() override {
        engine_.reset();
        service_.reset();
        audit_.reset();
    }
    std::string auditPath() const { return dir_.file("audit.db"); }
    std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(engine_->boundPort()); }
    // Puts the provider in brackets before the path, so node("W0") stands for "[DEFAULT]Plant/W0".
    // The audit rows carry the same text as their target, which is how the tests match the two.
    static opcua::NodeId node(const std::string& name) { return tagNodeId(2, "[DEFAULT]Plant/" + name); }
    // Fills in the value alone; every other part of the written data value keeps its default.
    static opcua::WriteValue valueWrite(const opcua::NodeId& n, opcua::Variant v) {
        opcua::WriteValue wv;
        wv.nodeId = n;
        wv.attributeId = opcua::AttributeId::Value;
        wv.value.value = std::move(v);
        return wv;
    }
    // (target, new value) of every committed TAG_WRITE row, read on a connection of its own.
    std::set<std::pair<std::string, std::string>> auditedWrites() const {
        // Opened anew on each call, so each result shows the trail as it stands at that moment.
        // SQLite hides another connection's open transaction, so a row still waiting for its
        // commit does not appear.
        SQLite::Database db(auditPath(), SQLite::OPEN_READONLY);
        SQLite::Statement q(db, "SELECT target, new_value FROM audit_events WHERE action = 'TAG_WRITE'");
        std::set<std::pair<std::string, std::string>> out;
        while (q.executeStep()) out.insert({q.getColumn(0).getString(), q.getColumn(1).getString()});
        return out;
    }
    // Turns the client's loop until the condition holds or the time is up. The condition is
    // checked once more at the end, so a reply that arrives in the last turn still counts. The
    // steady clock keeps a change of the system time from cutting the wait short.
    static bool runUntil(opcua::Client& c, const std::function<bool()>& done, std::chrono::milliseconds within = 10s) {
        const auto until = std::chrono::steady_clock::now() + within;
        while (!done() && std::chrono::steady_clock::now() < until) c.runIterate(5);
        return done();
    }

    // Declared first and so destroyed last: the folder outlives the members that keep files in it.
    kordo::testsupport::TempDir dir_;
    std::unique_ptr<core::TagManager> tags_;
    services::TagAccessPolicy policy_;
    services::IdempotencyStore idempotency_;
    std::unique_ptr<security::AuditLogger> audit_;
    std::unique_ptr<services::TagService> service_;
    std::unique_ptr<OpcUaServerEngine> engine_;
    std::shared_ptr<core::InternalProvider> system_;
};

// Refusals a client meets in order, each with its code; only the policy
// refusals (here the write-rate cap) leave a row, the value checks none.
TEST_F(AuditedWriteTest, RefusalsAnswerTheirCodesAndOnlyPolicyRefusalsLeaveARow) {
    opcua::Client client(opcua::ClientConfig{});
    ASSERT_EQ(client.connect(url()), opcua::status::Good);
    struct Case {
        opcua::NodeId node;
        opcua::Variant value;
        opcua::StatusCode status;
        const char* row;  // "" for none
    };
    // The order matters for the last two entries: the write of 1 uses up the cap on Plant/Rate, so
    // the write of 2 is refused. NaN and infinity are refused even on a double tag. 1e300 is a
    // valid double but lies far beyond the largest float, about 3.4e38, whereas 2.5 is exact in a
    // float and so appears unchanged in the row.
    const Case cases[] = {
        {tagNodeId(2, "[SYSTEM]Uptime"), opcua::Variant(std::int32_t{1}), opcua::status::BadNotWritable, ""},
        {node("Real"), opcua::Variant(std::numeric_limits<double>::quiet_NaN()), opcua::status::BadTypeMismatch, ""},
        {node("Real"), opcua::Variant(-std::numeric_limits<double>::infinity()), opcua::status::BadTypeMismatch, ""},
        {node("Single"), opcua::Variant(1e300), opcua::status::BadTypeMismatch, ""},
        {node("Single"), opcua::Variant(2.5), opcua::status::Good,
         "TAG_WRITE|anonymous|OpcUaClient|[DEFAULT]Plant/Single|success|2.5"},
        {node("Rate"), opcua::Variant(std::int32_t{1}), opcua::status::Good,
         "TAG_WRITE|anonymous|OpcUaClient|[DEFAULT]Plant/Rate|success|1"},
        {node("Rate"), opcua::Variant(std::int32_t{2}), opcua::status::BadTooManyOperations,
         "TAG_WRITE_THROTTLED|anonymous|OpcUaClient|[DEFAULT]Plant/Rate|failure|"},
    };
    // Highest row id read so far. Each case asks only for ids above it, so it sees the rows it
    // caused itself and none from the cases before.
    std::int64_t seen = 0;
    for (const auto& c : cases) {
        std::optional<opcua::StatusCode> answered;
        // Takes the code of the single write when the request as a whole succeeded, and otherwise
        // the code of the request.
        client.writeAsync({valueWrite(c.node, c.value)}, [&](opcua::StatusCode st, const std::vector<opcua::StatusCode>& r) {
            answered = st.isGood() && r.size() == 1 ? r[0] : st;
        });
        ASSERT_TRUE(runUntil(client, [&] { return answered.has_value(); }));
        EXPECT_EQ(*answered, c.status) << opcua::statusCodeName(*answered) << " for " << c.row;
        // The reply came once any row was committed.
        SQLite::Database db(auditPath(), SQLite::OPEN_READONLY);
        // Joins the columns into one text to compare with the case. In SQL a NULL operand makes
        // the whole joined text NULL, so the throttled row, expected to end in "failure|", must
        // hold an empty new_value and not NULL.
        SQLite::Statement q(db, "SELECT id, action || '|' || username || '|' || role || '|' || target || '|' || result "
                                "|| '|' || new_value FROM audit_events WHERE id > ? ORDER BY id");
        q.bind(1, seen);
        std::string rows;
        while (q.executeStep()) {
            seen = q.getColumn(0).getInt64();
            // Rows are appended without a separator, so a second, unexpected row also makes the
            // comparison fail.
            rows += q.getColumn(1).getString();
        }
        EXPECT_EQ(rows, c.row);
    }
}

// Each thread has a client of its own and writes only to its own slot of the two vectors. The main
// thread reads them after the joins, so they need no lock.
TEST_F(AuditedWriteTest, WritesFromSeveralSessionsAreAnsweredWithTheirRowsCommittedAndRefusalsKeepTheirCodes) {
    constexpr int kSessions = 3;
    constexpr int kWritesEach = 30;
    // One text per session, empty when all went well. A later problem replaces an earlier one.
    std::vector<std::string> problems(kSessions);
    std::vector<std::set<std::pair<std::string, std::string>>> answered(kSessions);
    std::vector<std::thread> sessions;
    for (int s = 0; s < kSessions; ++s)
        sessions.emplace_back([&, s] {
            opcua::Client client(opcua::ClientConfig{});
            if (client.connect(url()) != opcua::status::Good) {
                problems[s] = "no session";
                return;
            }
            const std::string name = "W" + std::to_string(s);
            int replies = 0;
            for (std::int32_t i = 1; i <= kWritesEach; ++i) {
                // Gives each write a value of its own: session 0 sends 1001 to 1030, session 1
                // sends 2001 to 2030, session 2 sends 3001 to 3030. A target and value pair
                // therefore points to exactly one write.
                const std::int32_t v = (s + 1) * 1000 + i;
                // Beside its own tag: a tag it may not write, and a value of the wrong type.
                client.writeAsync(
                    {valueWrite(node(name), opcua::Variant(v)), valueWrite(node("ReadOnly"), opcua::Variant(v)),
                     valueWrite(node("W3"), opcua::Variant(std::string("text")))},
                    [&, v, name](opcua::StatusCode st, const std::vector<opcua::StatusCode>& r) {
                        // Counted before any check, so that a bad reply still brings the wait
                        // below to its end and is reported as what it is, not as a missing answer.
                        ++replies;
                        // A refused item must not fail its neighbours: the request itself answers
                        // Good and brings three codes, in the order in which the writes were
                        // listed.
                        if (st != opcua::status::Good || r.size() != 3) {
                            problems[s] = "write answered " + opcua::statusCodeName(st);
                            return;
                        }
                        if (r[0] == opcua::status::Good)
                            answered[s].insert({"[DEFAULT]Plant/" + name, std::to_string(v)});
                        else
                            problems[s] = "own tag answered " + opcua::statusCodeName(r[0]);
                        if (r[1] != opcua::status::BadUserAccessDenied && r[1] != opcua::status::BadNotWritable)
                            problems[s] = "read-only tag answered " + opcua::statusCodeName(r[1]);
                        if (r[2] != opcua::status::BadTypeMismatch)
                            problems[s] = "wrong type answered " + opcua::statusCodeName(r[2]);
                    });
            }
            // The loop above has queued all 30 requests before this wait starts, so it does not go
            // one reply at a time.
            if (!runUntil(client, [&] { return replies == kWritesEach; }))
                problems[s] = std::to_string(replies) + " of " + std::to_string(kWritesEach) + " answered";
            client.disconnect();
        });
    for (auto& t : sessions) t.join();
    // Replies came only after their rows were committed, so the trail, read
    // now on a connection of its own, holds every one answered Good.
    const auto rows = auditedWrites();
    for (int s = 0; s < kSessions; ++s) {
        EXPECT_EQ(problems[s], "") << "session " << s;
        // The set drops duplicates, but the values are distinct, so 30 accepted writes give
        // exactly 30 entries.
        EXPECT_EQ(answered[s].size(), static_cast<std::size_t>(kWritesEach)) << "session " << s;
        for (const auto& row : answered[s]) EXPECT_TRUE(rows.count(row)) << row.first << " " << row.second;
    }
    // The last value of each session's tag is the last it wrote.
    for (int s = 0; s < kSessions; ++s) {
        const auto sample = tags_->readTag("[DEFAULT]Plant/W" + std::to_string(s));
        ASSERT_TRUE(sample.has_value());
        // For session 1 this is 2 * 1000 + 30 = 2030. Any other value would mean that a session's
        // writes were applied out of order. std::get throws if the tag no longer holds an int32.
        EXPECT_EQ(std::get<std::int32_t>(sample->value), (s + 1) * 1000 + kWritesEach);
    }
}

// Both clients are driven from this one thread, which fixes the order: lock, write, reads, check
// for silence, release, reply.
TEST_F(AuditedWriteTest, ACommitHeldUpByALockStallsTheWritingSessionButNotAnotherSessionsReads) {
    opcua::Client writer(opcua::ClientConfig{});
    opcua::Client reader(opcua::ClientConfig{});
    ASSERT_EQ(writer.connect(url()), opcua::status::Good);
    ASSERT_EQ(reader.connect(url()), opcua::status::Good);

    // Another connection holds the trail's write lock: the audit writer's
    // next commit waits on it.
    auto lock = std::make_unique<SQLite::Database>(auditPath(), SQLite::OPEN_READWRITE);
    // IMMEDIATE takes the write lock at once; a plain BEGIN would wait until the first write.
    // Readers are still let in, so auditedWrites() works while the lock is held.
    lock->exec("BEGIN IMMEDIATE");
    std::optional<opcua::StatusCode> written;
    writer.writeAsync({valueWrite(node("W0"), opcua::Variant(std::int32_t{77}))},
                      [&](opcua::StatusCode st, const std::vector<opcua::StatusCode>& r) {
                          written = st.isGood() && r.size() == 1 ? r[0] : st;
                      });
    // Gives the writer a turn so that its request is under way before the reads begin.
    writer.runIterate(50);

    // Meanwhile another session reads, again and again, and is answered each time.
    for (int i = 0; i < 20; ++i) {
        // W1 is never written in this test, so each read must bring back the 0 it was registered
        // with.
        const auto r = reader.readAttribute(node("W1"));
        ASSERT_TRUE(r.ok()) << "read " << i << ": " << opcua::statusCodeName(r.status);
        ASSERT_TRUE(r.value.value);
        EXPECT_EQ(*r.value.value->get<std::int32_t>(), 0);
    }
    // Another turn, so that a reply sent too early would be picked up. Without it the next check
    // could pass merely because nobody had looked.
    writer.runIterate(100);
    EXPECT_FALSE(written.has_value()) << "answered before its audit row could be committed";
    EXPECT_FALSE(auditedWrites().count({"[DEFAULT]Plant/W0", "77"}));

    // Ends the transaction without having changed anything, which frees the write lock and lets
    // the waiting commit go on.
    lock->exec("ROLLBACK");
    lock.reset();
    ASSERT_TRUE(runUntil(writer, [&] { return written.has_value(); }));
    EXPECT_EQ(*written, opcua::status::Good);
    EXPECT_TRUE(auditedWrites().count({"[DEFAULT]Plant/W0", "77"}));
}

}  // namespace
