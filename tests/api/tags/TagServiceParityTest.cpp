// The tag services driven directly, as the WebSocket server, scripts, the OPC
// UA server and MCP will call them, against the same requests over REST: the
// same refusals and the same audit rows, whichever door the caller uses.

#include <chrono>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "TagApiFixture.h"
#include "core/base/ValueJson.h"
#include "core/base/ValueText.h"
#include "services/IdempotencyStore.h"
#include "services/TagAccessPolicy.h"
#include "services/TagService.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

namespace arvane::test {
namespace {

using nlohmann::json;
using services::Caller;
using services::CallerSource;
using services::Outcome;

// Configures four int tags, one for each write rule the tests need. T has engHigh 4, so a write of
// 5 is out of range while 2 passes; Locked refuses writes as read-only; Pub takes a write from a
// caller who has not signed in; Admin refuses an Operator and accepts an Admin. The expected
// outcomes and audit rows in the case tables depend on these settings, so changing a tag here
// means changing its rows there.
json parityProject() {
    return json{{"providers",
                 json::array({json{{"name", "DEFAULT"},
                                   {"tags", json::array({
                                                json{{"path", "T"}, {"dataType", "int"}, {"engHigh", 4}},
                                                json{{"path", "Locked"}, {"dataType", "int"}, {"readOnly", true}},
                                                json{{"path", "Pub"}, {"dataType", "int"}, {"publicWrite", true}},
                                                json{{"path", "Admin"}, {"dataType", "int"}, {"writeAccess", "admin"}},
                                            })}}})}};
}

// One write and what it must give. The test sends each case over REST and then directly, once per
// caller source, so the expectations have to hold on every repeat, not just on a fresh server.
struct WriteCase {
    const char* role;  // "" writes without signing in
    const char* path;
    json value;
    int restStatus;
    Outcome outcome;
    const char* code;      // the pipeline's code; "" for access refusals
    const char* audited;   // the row it leaves, "" for none
    // The row an OPC UA caller leaves instead, when its door differs: an
    // anonymous session's refusal is TAG_WRITE_DENIED.
    const char* opcUaAudited = nullptr;
};

// Pairs a running server with the parts needed to call the service without HTTP. Both doors share
// the server's tags, authentication and audit trail, which is what makes their results and rows
// comparable.
class TagServiceParity : public ::testing::Test {
protected:
    // The direct door's policy is built from the configuration text the server itself reads back,
    // so both doors decide from the same document.
    TagServiceParity() : gw_(parityProject()) { policy_.apply(json::parse(gw_.readConfigText())); }

    // Returns a new service on each call. Whatever must outlast one call lives in the fixture: a
    // key used through one service is found by the next because idempotency_ is shared.
    services::TagService direct() {
        services::TagServiceDeps deps;
        deps.tags = &gw_.tags();
        deps.auth = &gw_.auth();
        deps.audit = &gw_.audit();
        return services::TagService(deps, policy_, idempotency_);
    }
    // An empty role gives an anonymous caller. Otherwise the name is "user-" plus the role, so
    // "Operator" shows up in the audit rows as user-Operator.
    Caller callerFor(const std::string& role, CallerSource source) {
        if (role.empty()) return Caller::anonymous(source, "127.0.0.1");
        gw_.token(role);  // makes the role known to the authentication manager
        security::auth::TokenClaims who;
        who.username = "user-" + role;
        who.role = role;
        return Caller::signedInAs(who, source, "127.0.0.1");
    }
    // The audit rows written since the last call.
    std::string newRows() {
        // Reads the whole trail as text and cuts off what was already seen. This relies on the
        // trail only growing, with earlier rows unchanged; a shorter text would make substr throw.
        const std::string all = gw_.auditRows();
        const std::string fresh = all.substr(seen_);
        seen_ = all.size();
        return fresh;
    }

    // The same, for a REST refusal whose row is queued as its reply goes:
    // waits up to five seconds for as many rows as expected.
    std::string newRowsFor(const std::string& expected) {
        // Rows add up across polls because each newRows() call consumes what it returns. Only the
        // length is waited for, so the caller still has to compare the text. With "" expected, the
        // condition holds at the first poll.
        std::string rows;
        kordo::testsupport::waitFor([&] {
            rows += newRows();
            return rows.size() >= expected.size();
        }, std::chrono::seconds(5));
        return rows;
    }

    // Declared first, so it is built before the other members and destroyed after them.
    TagApiServer gw_;
    services::TagAccessPolicy policy_;
    services::IdempotencyStore idempotency_;
    // An offset in characters into the audit text, not a number of rows.
    std::size_t seen_ = 0;
};

TEST_F(TagServiceParity, WritesFromEveryDoorMeetTheSameRefusalsAndAuditRows) {
    // The values pick the rule that answers: "abc" cannot become an int, 5 is above engHigh 4, and
    // "+2" converts to 2. "[default]Pub" also checks that the reply and the row use the provider's
    // own spelling, [DEFAULT]. Accepted writes repeat the same value, and each repeat must still
    // leave its row.
    const WriteCase cases[] = {
        {"Operator", "[DEFAULT]T", "abc", 400, Outcome::Invalid, "E_TYPE",
         "TAG_WRITE_BAD_TYPE|user-Operator|[DEFAULT]T|failure|\n"},
        {"Operator", "[DEFAULT]T", 5, 400, Outcome::OutOfRange, "E_RANGE",
         "TAG_WRITE_OUT_OF_RANGE|user-Operator|[DEFAULT]T|failure|\n"},
        {"Operator", "[DEFAULT]Locked", 1, 403, Outcome::Forbidden, "E_READONLY",
         "TAG_WRITE_READONLY|user-Operator|[DEFAULT]Locked|failure|\n"},
        {"Operator", "[DEFAULT]Nope", 1, 404, Outcome::NotFound, "E_NOT_FOUND", ""},
        {"Operator", "[SYSTEM]Uptime", 1, 403, Outcome::Forbidden, "E_READONLY", ""},
        {"Operator", "[DEFAULT]Admin", 1, 403, Outcome::Forbidden, "",
         "TAG_WRITE_FORBIDDEN|user-Operator|[DEFAULT]Admin|failure|\n"},
        {"Viewer", "[DEFAULT]T", 1, 403, Outcome::Forbidden, "", "TAG_WRITE_FORBIDDEN|user-Viewer|[DEFAULT]T|failure|\n"},
        {"", "[DEFAULT]T", 1, 401, Outcome::SignInRequired, "", "", "TAG_WRITE_DENIED|anonymous|[DEFAULT]T|failure|\n"},
        {"", "[default]Pub", 3, 200, Outcome::Ok, "", "TAG_WRITE|anonymous|[DEFAULT]Pub|success|3\n"},
        {"Operator", "[DEFAULT]T", "+2", 200, Outcome::Ok, "", "TAG_WRITE|user-Operator|[DEFAULT]T|success|2\n"},
        {"Admin", "[DEFAULT]Admin", 4, 200, Outcome::Ok, "", "TAG_WRITE|user-Admin|[DEFAULT]Admin|success|4\n"},
    };
    // Rest is left out of the list because the REST reply is what the other sources are measured
    // against.
    for (const auto source : {CallerSource::WebSocket, CallerSource::Script, CallerSource::OpcUa, CallerSource::Mcp}) {
        for (const auto& c : cases) {
            const std::string what = std::string(services::callerSourceName(source)) + " " + c.role + " " + c.path;
            // Moves the starting point past any rows still unread from the case before, so they
            // are not counted for this one.
            newRows();
            const auto rest = gw_.call("POST", std::string("/api/tags/") + c.path, c.role, json{{"value", c.value}});
            EXPECT_EQ(rest.status, c.restStatus) << what << " " << rest.body;
            // A body without a code reads as "", which is what the table holds for access refusals
            // and accepted writes.
            EXPECT_EQ(bodyOf(rest).value("code", std::string()), c.code) << what;
            EXPECT_EQ(newRowsFor(c.audited), c.audited) << what << " over REST";

            const json v = c.value;
            // Keeps the type the JSON had, so "+2" reaches the service as text and the service has
            // to convert it. Only strings and int32 values are handled: a case with 2.5 would be
            // cut to 2 here without an error.
            const core::TagValue value = v.is_string() ? core::TagValue(v.get<std::string>())
                                                       : core::TagValue(v.get<std::int32_t>());
            const auto result = direct().write(callerFor(c.role, source), services::TagAddress(c.path), value);
            EXPECT_EQ(result.outcome, c.outcome) << what;
            EXPECT_EQ(result.detail.code, c.code) << what;
            // Only pipeline refusals must match the REST message word for word; the wording of
            // access refusals is not compared.
            if (result.fromPipeline && result.outcome != Outcome::Ok) {
                EXPECT_EQ(result.reason, bodyOf(rest)["message"]) << what;
            }
            if (result.outcome == Outcome::Ok) {
                // The REST reply says what the typed result holds.
                EXPECT_EQ(result.path, bodyOf(rest)["path"]) << what;
                // Guards the dereferences below. A failure here ends the whole test, so the
                // remaining cases and sources do not run.
                ASSERT_TRUE(result.detail.value) << what;
                EXPECT_EQ(core::tagValueToJson(*result.detail.value), bodyOf(rest)["value"]) << what;
                EXPECT_EQ(core::dataTypeName(*result.detail.value), bodyOf(rest)["dataType"]) << what;
                EXPECT_EQ(result.detail.pending, bodyOf(rest)["pending"]) << what;
            }
            // The override applies only to the OPC UA source and only where a case sets one: the
            // anonymous write to T, which leaves no row through the other doors.
            const char* audited = source == CallerSource::OpcUa && c.opcUaAudited ? c.opcUaAudited : c.audited;
            // No waiting here: a direct write must have its row readable by the time write()
            // returns, for refusals as well as successes.
            EXPECT_EQ(newRows(), audited) << what << " directly";
        }
    }
}

// A keyed write repeated is answered from what the first one ended with, in
// the service's own terms: every door says a replay as it says a write.
TEST_F(TagServiceParity, AReplayedWriteKeepsTheFirstWritesResult) {
    const Caller op = callerFor("Operator", CallerSource::Mcp);
    const services::TagAddress tag("[default]T");
    newRows();
    // The two writes go through two separate service objects, so the replay has to come from the
    // shared store and not from the service.
    const auto first = direct().write(op, tag, core::TagValue(std::string("+3")), "k-typed");
    ASSERT_EQ(first.outcome, Outcome::Ok) << first.reason;
    const auto again = direct().write(op, tag, core::TagValue(std::string("+3")), "k-typed");
    EXPECT_EQ(again.outcome, Outcome::Replayed);
    EXPECT_EQ(again.path, "[DEFAULT]T");
    ASSERT_TRUE(again.detail.value);
    // Both hold the int 3, although "+3" was sent as text each time.
    EXPECT_TRUE(core::tagValueEquals(*again.detail.value, *first.detail.value));  // converted, not as sent
    EXPECT_EQ(again.detail.pending, first.detail.pending);
    EXPECT_EQ(newRows(), "TAG_WRITE|user-Operator|[DEFAULT]T|success|3\n");  // written once
}

// Refusals nobody waits for (REST answers them at once) queue their rows
// within a bound: while the trail cannot commit, the rows past it are
// dropped with one warning, not one a refusal, and the rest are written.
TEST_F(TagServiceParity, UnwaitedRefusalRowsStayWithinTheirBound) {
    auto service = direct();
    const Caller viewer = callerFor("Viewer", CallerSource::Rest);
    const services::TagAddress tag("[DEFAULT]T");
    newRows();
    // Must exist before the refusals start, or the single warning would be missed.
    kordo::testsupport::LogCapture log;
    {
        // Another connection holds the trail's write lock: nothing commits.
        SQLite::Database holder(gw_.auditPath().string(), SQLite::OPEN_READWRITE);
        // IMMEDIATE takes the write lock at once; a plain BEGIN would take it only at the first
        // write, and this connection never writes.
        holder.exec("BEGIN IMMEDIATE");
        // With a bound of 1024, 1100 refusals leave 76 rows to be dropped.
        for (int i = 0; i < 1100; ++i) service.auditWriteRefusal(viewer, tag);
        holder.exec("ROLLBACK");
    }
    const std::string row = "TAG_WRITE_FORBIDDEN|user-Viewer|[DEFAULT]T|failure|\n";
    std::string expected;
    // The rows are identical, so the full text checks the count too: one row more or less makes
    // the comparison fail.
    for (int i = 0; i < 1024; ++i) expected += row;
    EXPECT_EQ(newRowsFor(expected), expected);
    EXPECT_EQ(log.count(spdlog::level::warn, "[TagService] Refused writes are not audited while 1024"), 1u);
}

TEST_F(TagServiceParity, ReadsAndBrowsingAreDecidedTheSameWay) {
    struct ReadCase {
        const char* role;
        const char* path;
        int restStatus;
        Outcome outcome;
    };
    const ReadCase cases[] = {
        {"", "[DEFAULT]T", 401, Outcome::SignInRequired},
        {"Blank", "[DEFAULT]T", 403, Outcome::Forbidden},
        {"Viewer", "[default]T", 200, Outcome::Ok},
        {"Viewer", "[DEFAULT]T.EngHigh", 200, Outcome::Ok},
        {"Viewer", "[DEFAULT]Nope", 404, Outcome::NotFound},
    };
    for (const auto source : {CallerSource::WebSocket, CallerSource::Script, CallerSource::OpcUa, CallerSource::Mcp}) {
        for (const auto& c : cases) {
            const std::string what = std::string(services::callerSourceName(source)) + " " + c.role + " " + c.path;
            const auto rest = gw_.call("GET", std::string("/api/tags/") + c.path, c.role);
            EXPECT_EQ(rest.status, c.restStatus) << what << " " << rest.body;
            const auto reading = direct().read(callerFor(c.role, source), services::TagAddress(c.path));
            EXPECT_EQ(reading.outcome, c.outcome) << what;
            // A refused read carries its text under "error", where the write cases compare
            // "message".
            if (c.outcome == Outcome::NotFound) {
                EXPECT_EQ(reading.reason, bodyOf(rest)["error"]) << what;
            }
            if (c.outcome == Outcome::Ok) {
                EXPECT_EQ(reading.path, bodyOf(rest)["path"]) << what;
            }
        }
        const auto anonymous = direct().browse(Caller::anonymous(source), "[DEFAULT]");
        EXPECT_EQ(anonymous.outcome, Outcome::SignInRequired);
        // The query is the percent-encoded form of [DEFAULT], the same path the direct browse was
        // given.
        EXPECT_EQ(gw_.call("GET", "/api/tags/browse?path=%5BDEFAULT%5D").status, 401);
        const auto viewer = direct().search(callerFor("Viewer", source), "Pu");
        ASSERT_EQ(viewer.outcome, Outcome::Ok);
        const auto rest = bodyOf(gw_.call("GET", "/api/tags/search?q=Pu", "Viewer"));
        // The typed entries go through the server's own tag groups and must equal the REST
        // matches, order included, since JSON arrays compare element by element.
        EXPECT_EQ(services::tag_query_detail::browseEntriesToJson(viewer.entries, &gw_.tagGroups()), rest["matches"]);
        // One character is too short for a search, while the two in "Pu" are accepted.
        EXPECT_EQ(direct().search(callerFor("Viewer", source), "P").outcome, Outcome::Invalid);
    }
}

}  // namespace
// Needs no server, as the policy is built straight from a document. The comparison is exact and
// case-sensitive: "OPEN", an unknown word, an empty string or a missing setting all leave the
// default closed.
TEST(TagAccessPolicyDefault, OnlyAnExplicitOpenOpensTheDefault) {
    const struct {
        // A braced pair whose first element is a string becomes a JSON object, so
        // {{"defaultTagAccess", "open"}} is a document with one setting and not a nested array.
        nlohmann::json document;
        bool open;
    } cases[] = {
        {nlohmann::json::object(), false},
        {{{"defaultTagAccess", "open"}}, true},
        {{{"defaultTagAccess", "restricted"}}, false},
        {{{"defaultTagAccess", "OPEN"}}, false},
        {{{"defaultTagAccess", "public"}}, false},
        {{{"defaultTagAccess", ""}}, false},
    };
    for (const auto& c : cases) {
        // Adds the document to a failure message, which would otherwise not say which row failed.
        SCOPED_TRACE(c.document.dump());
        EXPECT_EQ(services::TagAccessPolicy::build(c.document).defaultOpen, c.open);
    }
}

}  // namespace arvane::test
