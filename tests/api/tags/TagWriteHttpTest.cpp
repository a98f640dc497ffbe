// Value writes over HTTP: the refusals with their exact codes and audit rows,
// anonymous and admin-write access, idempotent replays, command writes, and
// member writes persisted into the project file.

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "TagApiFixture.h"

namespace arvane::test {
namespace {

using nlohmann::json;

// Configures nine tags in one provider, covering each value type, the range limits, read-only,
// public and admin-only writes, and a direct-mode group whose writes are not optimistic. Position
// and count matter: the member-write test reads T as the first tag in the saved file and expects
// nine entries there. Locked is disabled as well as read-only, and the refusal expected for it is
// the read-only one.
json writeProject() {
    return json{{"tagGroups", json::array({json{{"name", "commanded"}, {"mode", "direct"}, {"rateMs", 1000},
                                                {"optimisticWrites", false}}})},
                {"providers",
                 json::array({json{{"name", "DEFAULT"},
                                   {"tags", json::array({
                                                json{{"path", "T"}, {"dataType", "int"}, {"engHigh", 4}},
                                                json{{"path", "D"}, {"dataType", "double"}, {"engUnit", "degC"},
                                                     {"engLow", -10}, {"engHigh", 100}},
                                                json{{"path", "B"}, {"dataType", "bool"}},
                                                json{{"path", "S"}, {"dataType", "string"}},
                                                json{{"path", "Rate"}, {"dataType", "int"}},
                                                json{{"path", "Locked"}, {"dataType", "int"}, {"readOnly", true},
                                                     {"enabled", false}},
                                                json{{"path", "Pub"}, {"dataType", "int"}, {"publicWrite", true}},
                                                json{{"path", "Admin"}, {"dataType", "int"}, {"writeAccess", "admin"},
                                                     {"publicWrite", true}},
                                                json{{"path", "Cmd"}, {"dataType", "int"}, {"tagGroup", "commanded"}},
                                            })}}})}};
}

// One refused write, with its reply checked to the exact wording and its audit action checked
// separately.
struct Refusal {
    const char* path;
    json value;
    int status;
    const char* code;
    const char* message;
    const char* auditAction;  // "" when the refusal writes no row
};

// One server takes all the refusals in turn, so the audit trail grows as the test runs and later
// checks see earlier rows.
TEST(TagWriteHttp, RefusalsCarryTheirCodesAndAuditRows) {
    TagApiServer gw(writeProject());
    const Refusal rows[] = {
        {"[DEFAULT]T", "abc", 400, "E_TYPE", "Tag '[DEFAULT]T' is a int tag; 'abc' is not a valid int value",
         "TAG_WRITE_BAD_TYPE"},
        {"[DEFAULT]T", 3000000000LL, 400, "E_RANGE", "Tag '[DEFAULT]T': 3000000000 is out of range for an int tag",
         "TAG_WRITE_OUT_OF_RANGE"},
        {"[DEFAULT]T", 5, 400, "E_RANGE", "Tag '[DEFAULT]T': 5 is above EngHigh (4.000000)", "TAG_WRITE_OUT_OF_RANGE"},
        {"[DEFAULT]B", 2, 400, "E_TYPE", "Tag '[DEFAULT]B' is a bool tag; 2 is not a valid bool value",
         "TAG_WRITE_BAD_TYPE"},
        {"[DEFAULT]D", true, 400, "E_TYPE", "Tag '[DEFAULT]D' is a double tag; true is not a valid double value",
         "TAG_WRITE_BAD_TYPE"},
        {"[DEFAULT]Locked", 1, 403, "E_READONLY", "Tag is read-only (ReadOnly): [DEFAULT]Locked",
         "TAG_WRITE_READONLY"},
        {"[DEFAULT]Nope", 1, 404, "E_NOT_FOUND", "Tag not found: [DEFAULT]Nope", ""},
        {"[SYSTEM]Uptime", 1, 403, "E_READONLY", "SYSTEM tags are read-only", ""},
    };
    for (const auto& row : rows) {
        const auto r = gw.call("POST", std::string("/api/tags/") + row.path, "Operator", json{{"value", row.value}});
        const auto body = bodyOf(r);
        EXPECT_EQ(r.status, row.status) << row.path << " " << r.body;
        EXPECT_EQ(body["code"], row.code) << r.body;
        EXPECT_EQ(body["message"], row.message) << r.body;
        // Narrows the trail to failures on this tag. T is refused three times, so its text holds
        // several rows by the end, which is why the action is searched for and not compared with
        // the whole text.
        const std::string where = "target = '" + std::string(row.path) + "' AND result = 'failure'";
        const std::string audited = gw.auditRows(where);
        // Tests the first character, so "" means that no row may exist for the path at all.
        if (*row.auditAction)
            EXPECT_NE(audited.find(std::string(row.auditAction) + "|user-Operator|" + row.path + "|failure"),
                      std::string::npos)
                << audited;
        else
            EXPECT_EQ(audited, "") << row.path;
    }

    // EngHigh refusals carry the bound and the unit.
    const auto high = bodyOf(gw.call("POST", "/api/tags/[DEFAULT]D", "Operator", json{{"value", 150.5}}));
    // D ends at 100, so 150.5 is refused with the limit, the value as sent and the tag's unit as
    // separate fields, sparing a client from parsing the message.
    EXPECT_EQ(high["error"], "E_RANGE");
    EXPECT_EQ(high["bound"], "high");
    EXPECT_EQ(high["limit"], 100.0);
    EXPECT_EQ(high["value"], 150.5);
    EXPECT_EQ(high["unit"], "degC");
    const auto edge = gw.call("POST", "/api/tags/[DEFAULT]D", "Operator", json{{"value", 100}});
    EXPECT_EQ(edge.status, 200) << "a value equal to EngHigh passes: " << edge.body;
    // 3000000000 does not fit a 32-bit int, whose largest value is 2147483647. The code is E_RANGE
    // here too, but the int type sets the limit and not EngHigh, so the reply names no bound.
    const auto overflow = bodyOf(gw.call("POST", "/api/tags/[DEFAULT]T", "Operator", json{{"value", 3000000000LL}}));
    EXPECT_FALSE(overflow.contains("bound"));

    // The write-rate cap: two per second, the third in the same instant refused.
    gw.tags().setWriteRateLimit("[DEFAULT]Rate", 2);
    // Writes 0, 1 and 2 follow each other at once against a cap of two, so at least one must come
    // back as 429. Each value fits the tag, which has no limits of its own, leaving the cap as the
    // only reason to refuse.
    int refused = 0;
    for (int i = 0; i < 3; ++i) {
        const auto r = gw.call("POST", "/api/tags/[DEFAULT]Rate", "Operator", json{{"value", i}});
        if (r.status == 429) {
            ++refused;
            EXPECT_EQ(bodyOf(r)["code"], "E_THROTTLED");
        }
    }
    EXPECT_GE(refused, 1);
    EXPECT_NE(gw.auditRows("action = 'TAG_WRITE_THROTTLED'").find("[DEFAULT]Rate|failure"), std::string::npos);
}

// A write may arrive in a different JSON type from its tag's. The reply and the audit row show the
// converted value, not the one that was sent.
TEST(TagWriteHttp, ConversionsAndSuccessReply) {
    TagApiServer gw(writeProject());
    const auto r = gw.call("POST", "/api/tags/[default]T", "Operator", json{{"value", "+3"}});
    EXPECT_EQ(r.status, 200) << r.body;
    // Compares the whole body, so an added or missing field fails as well. The path comes back as
    // [DEFAULT] although the request said [default], and the text "+3" comes back as the number 3.
    EXPECT_EQ(bodyOf(r), (json{{"written", true}, {"path", "[DEFAULT]T"}, {"pending", false}, {"dataType", "int"}, {"value", 3}}));
    // Surrounding spaces and letter case do not matter when text is converted to a bool.
    EXPECT_EQ(bodyOf(gw.call("POST", "/api/tags/[DEFAULT]B", "Operator", json{{"value", " TRUE "}}))["value"], true);
    // A string tag accepts a number and keeps it as its text.
    EXPECT_EQ(bodyOf(gw.call("POST", "/api/tags/[DEFAULT]S", "Operator", json{{"value", 12.5}}))["value"], "12.5");
    // A null value and an absent 'value' are different mistakes with different errors: the first
    // field is there but cannot be written, while the second body lacks it.
    EXPECT_EQ(bodyOf(gw.call("POST", "/api/tags/[DEFAULT]T", "Operator", json{{"value", nullptr}}))["error"],
              "Unsupported value type");
    EXPECT_EQ(bodyOf(gw.call("POST", "/api/tags/[DEFAULT]T", "Operator", json{{"other", 1}}))["error"],
              "Request body must include 'value'");
    // The audit row keeps old and new values with their types.
    EXPECT_NE(gw.auditRows("action = 'TAG_WRITE'").find("TAG_WRITE|user-Operator|[DEFAULT]T|success|3"),
              std::string::npos);
}

// For a tag not marked for public writes, 401 means the caller has to sign in and 403 that the
// signed-in role is not enough. The Admin tag shows both, and then the one role that passes.
TEST(TagWriteHttp, AnonymousAndAdminWriteAccess) {
    TagApiServer gw(writeProject());
    // Setting absent: restricted, so only publicWrite tags take anonymous writes.
    EXPECT_EQ(gw.call("POST", "/api/tags/[DEFAULT]Pub", "", json{{"value", 1}}).status, 200);
    EXPECT_EQ(gw.call("POST", "/api/tags/[DEFAULT]T", "", json{{"value", 1}}).status, 401);
    EXPECT_NE(gw.auditRows("action = 'TAG_WRITE'").find("anonymous|[DEFAULT]Pub|success"), std::string::npos);
    // A header that is present but invalid never falls back to the public rule.
    const auto bad = gw.call("POST", "/api/tags/[DEFAULT]Pub", "", json{{"value", 1}},
                             {{"Authorization", "Bearer nonsense"}});
    // The same tag took an anonymous write above, so the invalid token alone causes this refusal.
    // Falling back would hide an expired or mistyped token from its sender.
    EXPECT_EQ(bad.status, 401);
    // Admin-write beats publicWrite; TagWrite alone is not enough.
    EXPECT_EQ(gw.call("POST", "/api/tags/[DEFAULT]Admin", "", json{{"value", 1}}).status, 401);
    EXPECT_EQ(gw.call("POST", "/api/tags/[DEFAULT]Admin", "Operator", json{{"value", 1}}).status, 403);
    EXPECT_EQ(gw.call("POST", "/api/tags/[DEFAULT]Admin", "Admin", json{{"value", 1}}).status, 200);
}

// A replay needs the same key and the same request, and only an accepted write is remembered. The
// header tells a replay from a real write, since status and body are equal.
TEST(TagWriteHttp, IdempotentReplayWritesOnce) {
    TagApiServer gw(writeProject());
    const std::map<std::string, std::string> key{{"Idempotency-Key", "k-1"}};
    const auto first = gw.call("POST", "/api/tags/[DEFAULT]T", "Operator", json{{"value", 2}}, key);
    const auto again = gw.call("POST", "/api/tags/[DEFAULT]T", "Operator", json{{"value", 2}}, key);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.header("idempotent-replay"), "true");
    EXPECT_EQ(first.header("idempotent-replay"), "");
    // 2 and "2" are different requests, and so is a refused one repeated.
    const auto text = gw.call("POST", "/api/tags/[DEFAULT]T", "Operator", json{{"value", "2"}}, key);
    EXPECT_EQ(text.header("idempotent-replay"), "");
    // 9 is above EngHigh 4. The repeat is judged afresh and refused again, not answered from the
    // first refusal.
    const auto refusedOnce = gw.call("POST", "/api/tags/[DEFAULT]T", "Operator", json{{"value", 9}}, key);
    const auto refusedTwice = gw.call("POST", "/api/tags/[DEFAULT]T", "Operator", json{{"value", 9}}, key);
    EXPECT_EQ(refusedTwice.status, 400);
    EXPECT_EQ(refusedTwice.header("idempotent-replay"), "");
    const std::string rows = gw.auditRows("action = 'TAG_WRITE'");
    // Two rows: one for the number 2 and one for the text "2". The replay adds none, and the
    // refusals of 9 are recorded under another action, which the filter leaves out.
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 2) << rows;
    (void)refusedOnce;
}

// A write is answered only once its audit row is committed. This checks that such a wait does not
// hold a web thread, by asking for a read while eight writes are stuck.
TEST(TagWriteHttp, WritesWaitingForTheirAuditRowsLeaveTheWebThreadsFree) {
    TagApiServer gw(writeProject());
    // Made once up front and only read afterwards, so the writer threads do not ask the fixture
    // for tokens at the same time.
    const std::map<std::string, std::string> operatorToken{{"Authorization", gw.token("Operator")}};
    // Another connection holds the audit database, so no audit row can commit.
    SQLite::Database holder(gw.auditPath().string(), SQLite::OPEN_READWRITE);
    // IMMEDIATE takes the write lock right away, without this connection having to change
    // anything.
    holder.exec("BEGIN IMMEDIATE");

    // More writers than the server has web threads.
    std::vector<std::future<HttpReply>> writes;
    for (int i = 0; i < 8; ++i) {
        // launch::async gives each write its own thread. Under the default policy a call could be
        // deferred until get(), and the requests would not be in flight when the read is made. The
        // index is captured by value because the loop goes on changing it.
        writes.push_back(std::async(std::launch::async, [&gw, &operatorToken, i] {
            return gw.call("POST", "/api/tags/[DEFAULT]S", "", json{{"value", "w" + std::to_string(i)}},
                           operatorToken);
        }));
    }
    // Gives the writes time to reach the server and start waiting. Without the pause the read
    // could be answered before they arrive and would prove nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto read = gw.call("GET", "/api/tags/[DEFAULT]T", "Operator");
    EXPECT_EQ(read.status, 200) << read.body;
    // The read was answered while every write still waited for its row.
    for (auto& w : writes) EXPECT_EQ(w.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // Has to come before get(): the writes are waiting for this lock, so collecting them first
    // would block the test.
    holder.exec("COMMIT");
    for (auto& w : writes) {
        const auto r = w.get();
        EXPECT_EQ(r.status, 200) << r.body;
    }
    const std::string rows = gw.auditRows("action = 'TAG_WRITE' AND result = 'success'");
    // The order in which the eight writes finish is not fixed, so the rows are counted and not
    // compared as text.
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 8) << rows;
    // A row that had to wait for the lock is late, not failed, and must not raise the failure
    // count.
    EXPECT_EQ(gw.audit().writeFailures(), 0u);
}

// Two servers wired in one process: a key used on one means nothing to the
// other, and a hook set on one hears only its own writes.
TEST(TagWriteHttp, EachServerKeepsItsOwnReplaysAndHooks) {
    TagApiServer first(writeProject());
    TagApiServer second(writeProject());
    // The hook is called while a request is being served, which need not be on the test's own
    // thread, so the list is shared under a lock.
    std::mutex heardMutex;
    std::vector<std::string> heard;
    first.tagController().setOnMemberWritten([&](const std::string& path, const std::string& member) {
        std::lock_guard lock(heardMutex);
        heard.push_back(path + "." + member);
    });
    // Returns a copy made under the lock, so the checks can compare it after the lock is released.
    const auto heardNow = [&] {
        std::lock_guard lock(heardMutex);
        return heard;
    };

    // Key, role, path and value are the same on both servers, so a shared store would have to
    // answer the second write as a replay.
    const std::map<std::string, std::string> key{{"Idempotency-Key", "shared"}};
    const auto one = first.call("POST", "/api/tags/[DEFAULT]T", "Operator", json{{"value", 2}}, key);
    const auto two = second.call("POST", "/api/tags/[DEFAULT]T", "Operator", json{{"value", 2}}, key);
    EXPECT_EQ(one.status, 200) << one.body;
    EXPECT_EQ(two.status, 200) << two.body;
    EXPECT_EQ(two.header("idempotent-replay"), "");
    // The second server's own trail has the row, which shows that the write was carried out there.
    EXPECT_NE(second.auditRows("action = 'TAG_WRITE'").find("[DEFAULT]T|success"), std::string::npos);
    EXPECT_EQ(first.call("POST", "/api/tags/[DEFAULT]T", "Operator", json{{"value", 2}}, key).header("idempotent-replay"),
              "true");

    // The second server goes first, while the list must still be empty. The same write on the
    // first server then adds exactly one entry, already present when its reply arrives.
    EXPECT_EQ(second.call("POST", "/api/tags/[DEFAULT]T.EngUnit", "Developer", json{{"value", "bar"}}).status, 200);
    EXPECT_TRUE(heardNow().empty());
    EXPECT_EQ(first.call("POST", "/api/tags/[DEFAULT]T.EngUnit", "Developer", json{{"value", "bar"}}).status, 200);
    EXPECT_EQ(heardNow(), (std::vector<std::string>{"[DEFAULT]T.EngUnit"}));
}

// Cmd belongs to the group with optimisticWrites off, so the reply is a 200 that says pending and
// the audit row's result is pending in place of success.
TEST(TagWriteHttp, CommandGroupWriteAnswersPending) {
    TagApiServer gw(writeProject());
    const auto r = gw.call("POST", "/api/tags/[DEFAULT]Cmd", "Operator", json{{"value", 4}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(bodyOf(r)["pending"].get<bool>());
    EXPECT_NE(gw.auditRows("action = 'TAG_WRITE'").find("[DEFAULT]Cmd|pending"), std::string::npos);
}

// Member writes change the tag's configuration, so success is checked in the project file as well
// as in the reply.
TEST(TagWriteHttp, MemberWritesPersistOrAreRefused) {
    TagApiServer gw(writeProject());
    const auto r = gw.call("POST", "/api/tags/[default]T.EngUnit", "Developer", json{{"value", "bar"}});
    EXPECT_EQ(bodyOf(r), (json{{"path", "[DEFAULT]T"}, {"member", "EngUnit"}, {"written", true}, {"persisted", true}}));
    // Read again from the file's text, so the change must already be saved when the reply arrives.
    // The member is written as EngUnit and stored under the key engUnit.
    const auto saved = json::parse(gw.readConfigText());
    EXPECT_EQ(saved["providers"][0]["tags"][0]["engUnit"], "bar");
    // Answers 403 even to a caller who has not signed in, where a value write to the same tag
    // gives 401.
    EXPECT_EQ(gw.call("POST", "/api/tags/[DEFAULT]T.Quality", "", json{{"value", "Bad"}}).status, 403);
    // Developer could change EngUnit above, so this refusal concerns the member and not the role.
    EXPECT_EQ(gw.call("POST", "/api/tags/[DEFAULT]T.Enabled", "Developer", json{{"value", false}}).status, 403);
    EXPECT_EQ(gw.call("POST", "/api/tags/[DEFAULT]T.EngLow", "Developer", json{{"value", "10"}}).status, 400);
    // A tag living only at runtime has no entry to change: refused, not invented.
    gw.tags().createTag("DEFAULT", "RuntimeOnly", core::TagSample{std::int32_t{1}, core::TagQuality::Good, 0});
    const auto orphan = gw.call("POST", "/api/tags/[DEFAULT]RuntimeOnly.EngUnit", "Developer", json{{"value", "x"}});
    EXPECT_EQ(orphan.status, 409) << orphan.body;
    // Still the nine tags from the project: the refused write must not have added an entry for
    // RuntimeOnly.
    EXPECT_EQ(json::parse(gw.readConfigText())["providers"][0]["tags"].size(), 9u);
    EXPECT_NE(gw.auditRows("action = 'TAG_MEMBER_WRITE'").find("[DEFAULT]T.EngUnit|success"), std::string::npos);
}

}  // namespace
}  // namespace arvane::test
