/*
 * Runs tool calls from request to answer and checks the outcome, the audit row and the caller's
 * slot in flight. A fixture wires a registry to a real work pool, to a sink that collects audit
 * rows and to a set of small tools that echo, fail, throw or block on a gate. Calls go in through
 * the blocking, callback, prepared or inline form, and the tests compare what the caller is told
 * with what is audited. Tests that block handlers must open the gate before they wait for the held
 * answers, or those answers come by timeout.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "ai/AiWorkPool.h"
#include "ai/ToolRegistry.h"

namespace arvane::ai {
namespace {

using nlohmann::json;
using security::auth::Capability;

// A latch the test opens to let blocked handlers finish.
struct Gate {
    // Guards `open`, which pool threads read and the test thread writes.
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock lock(m);
        // The predicate covers spurious wake-ups and a handler that arrives after release(): it
        // sees `open` set and goes straight on. The gate does not close again, so one release
        // serves handlers that start later as well.
        cv.wait(lock, [this] { return open; });
    }
    void release() {
        {
            // The flag changes under the lock so that a waiter cannot test it, miss the
            // notification and then sleep for good.
            const std::lock_guard lock(m);
            open = true;
        }
        cv.notify_all();
    }
};

// The audit members are declared before the registry, whose sink uses them, so they are built
// earlier and destroyed later than it.
struct ToolCallFixture {
    std::mutex auditMutex;
    std::vector<AuditRow> audits;
    std::shared_ptr<AiWorkPool> pool = std::make_shared<AiWorkPool>(AiWorkPool::Options{12, 64});
    // The first gate gives a caller named "guest" the AiUse capability and nothing else, and any
    // other name every capability. The second one returns true, the state in which "propose" is
    // open to a user. The third argument is the blocking audit sink.
    ToolRegistry registry{
        ToolGates{[](const Principal& p, Capability c) { return p.name != "guest" || c == Capability::AiUse; },
                  [] { return true; }},
        [this](const AuditRow& row) {
            // Rows can arrive from pool threads while the test thread reads them, hence the lock
            // here and in auditRows().
            const std::lock_guard lock(auditMutex);
            audits.push_back(row);
        },
        pool};
    Gate gate;

    ToolCallFixture() {
        // Returns its arguments as the result, so a test can see what the handler was given. Null
        // arguments reach it as an empty object: OutcomesOfOneCall expects 2 bytes, the length of
        // "{}".
        add("echo", [](const json& args, ToolContext&) { return ToolResult{true, args, {}, {}}; });
        // "n" is the serialised size wanted, not the character count: n = 100 gives 98 characters
        // and two quotes, exactly the cap of 100, and n = 101 goes one byte over. Callers must
        // pass at least 2, because the subtraction would otherwise go negative and become a huge
        // length.
        add(
            "sized",
            [](const json& args, ToolContext&) {
                // A string of n characters serialises to n + 2 bytes.
                return ToolResult{true, std::string(args.value("n", 0) - 2, 'x'), {}, {}};
            },
            100);
        add("fails", [](const json&, ToolContext&) { return toolErrorResult("", "nope"); });
        // The byte 0xFF cannot occur in UTF-8, so the handler itself succeeds and the failure
        // comes when its result is serialised.
        add("badutf8", [](const json&, ToolContext&) { return ToolResult{true, std::string("a\xFF"), {}, {}}; });
        add("throws", [](const json&, ToolContext&) -> ToolResult { throw std::runtime_error("disk on fire"); });
        // Occupies its thread until the gate opens, which lets a test hold a known number of calls
        // in flight.
        add("blocks", [this](const json&, ToolContext&) {
            gate.wait();
            return ToolResult{};
        });
        // Built by hand because add() takes no input schema. The required "path" makes a call with
        // empty arguments fail before the handler matters.
        ToolEntry strict;
        strict.name = "strict";
        strict.capabilities = {Capability::RuntimeAccess};
        strict.inputSchema =
            json::parse(R"({"type":"object","required":["path"],"properties":{"path":{"type":"string"}}})");
        strict.handler = [](const json&, ToolContext&) { return ToolResult{}; };
        registry.add(std::move(strict));
        add(
            "secret", [](const json&, ToolContext&) { return ToolResult{}; }, 262144, Capability::KordoConfig);
        // Returns the surface of the principal the handler sees, so the inline test can tell how
        // the registry changed it on the way.
        add(
            "propose",
            [](const json&, ToolContext& ctx) {
                return ToolResult{true, ctx.principal.surface, {}, {}};
            },
            262144, Capability::RuntimeAccess, ToolClass::propose);
    }
    // The gate opens before the pool stops so that blocked handlers can return while the fixture's
    // members still exist. This also covers a test that left early through a failed ASSERT.
    ~ToolCallFixture() {
        gate.release();
        pool->stop();
    }
    // The default cap of 262144 is the one the registry gives an entry that sets none, so tools
    // added without a cap behave like ordinary entries.
    void add(const std::string& name, std::function<ToolResult(const json&, ToolContext&)> handler,
             std::size_t cap = 262144, Capability capability = Capability::RuntimeAccess,
             ToolClass toolClass = ToolClass::read) {
        ToolEntry s;
        s.name = name;
        s.capabilities = {capability};
        s.maxResponseBytes = cap;
        s.toolClass = toolClass;
        s.handler = std::move(handler);
        registry.add(std::move(s));
    }
    // Hands out a copy made under the lock, so a test can index the rows while later calls still
    // append.
    std::vector<AuditRow> auditRows() {
        const std::lock_guard lock(auditMutex);
        return audits;
    }
};

// Calls through either answer form. The prepared form's answer is made as
// soon as the outcome is known (counted in `prepared`) and sent on its own.
void callEither(ToolRegistry& registry, bool preparedForm, const Principal& caller, const std::string& name,
                const json& arguments, std::function<void(ToolCallOutcome)> done,
                std::atomic<int>* prepared = nullptr) {
    if (!preparedForm) return registry.callAsync(caller, name, arguments, std::move(done));
    // The outer callback runs when the outcome is known and returns a second one that sends it;
    // the gap between the two is what the audit tests measure.
    registry.callAsyncPrepared(caller, name, arguments, [done = std::move(done), prepared](ToolCallOutcome outcome) {
        // Counts answers made, not answers sent, so a test can see eight prepared while no caller
        // has heard anything yet.
        if (prepared != nullptr) ++*prepared;
        // The outcome is shared so that the returned callback stays copyable and can still move
        // out of it. It is moved on sending, so the answer can be sent with its content just once.
        auto made = std::make_shared<ToolCallOutcome>(std::move(outcome));
        return ToolRegistry::PreparedAnswer([done, made] { done(std::move(*made)); });
    });
}

// The role and surface are set because the tests look for them in the audit row, as "Operator" and
// "surface=chat".
Principal user(const std::string& name) {
    Principal p;
    p.name = name;
    p.role = "Operator";
    p.surface = "chat";
    return p;
}

TEST(ToolCalls, OutcomesOfOneCall) {
    ToolCallFixture f;
    const Principal ann = user("ann");
    // `bytes` is the serialised size of the result. It is also reported when the result is refused
    // for its size, as 101 against a cap of 100, and is 0 for the other outcomes that carry no
    // result.
    const struct {
        const char* tool;
        json arguments;
        ToolOutcome code;
        const char* errorCode;
        const char* message;
        std::size_t bytes;
    } cases[] = {
        {"echo", nullptr, ToolOutcome::OK, "", "", 2},
        {"missing", json::object(), ToolOutcome::UNKNOWN_TOOL, "UNKNOWN_TOOL", "Unknown tool: missing", 0},
        {"secret", json::object(), ToolOutcome::UNKNOWN_TOOL, "UNKNOWN_TOOL", "Unknown tool: secret", 0},
        {"strict", json::object(), ToolOutcome::BAD_ARGUMENTS, "BAD_ARGUMENTS", "arguments: 'path' is required", 0},
        {"sized", {{"n", 100}}, ToolOutcome::OK, "", "", 100},
        {"sized",
         {{"n", 101}},
         ToolOutcome::RESPONSE_TOO_LARGE,
         "RESPONSE_TOO_LARGE",
         "The response exceeded this tool's 100-byte cap. Narrow the request or lower 'limit'.",
         101},
        {"fails", json::object(), ToolOutcome::TOOL_ERROR, "TOOL_ERROR", "nope", 0},
        {"badutf8", json::object(), ToolOutcome::FAILED, "TOOL_FAILED",
         "The tool failed. The gateway log has the detail.", 0},
        {"throws", json::object(), ToolOutcome::FAILED, "TOOL_FAILED",
         "The tool failed. The gateway log has the detail.", 0},
    };
    // "secret" needs a capability "ann" lacks only when the gates say so; use a guest for it.
    for (const auto& c : cases) {
        const Principal who = std::string(c.tool) == "secret" ? user("guest") : ann;
        const auto outcome = f.registry.call(who, c.tool, c.arguments);
        // Compares names instead of enum values so that a failing row prints readable text.
        EXPECT_EQ(toolOutcomeName(outcome.code), toolOutcomeName(c.code)) << c.tool;
        EXPECT_EQ(outcome.errorCode, c.errorCode) << c.tool;
        EXPECT_EQ(outcome.message, c.message) << c.tool;
        EXPECT_EQ(outcome.bytes, c.bytes) << c.tool;
        if (c.code == ToolOutcome::OK) {
            EXPECT_FALSE(outcome.result.is_null());
        } else {
            EXPECT_TRUE(outcome.result.is_null()) << c.tool;
        }
    }
    const auto rows = f.auditRows();
    ASSERT_EQ(rows.size(), std::size(cases));  // exactly one record per call
    // The 55 characters end inside the reason code, before the parts of the row that change from
    // run to run.
    EXPECT_EQ(rows[1].target.substr(0, 55), "tool=missing surface=chat outcome=UNKNOWN_TOOL/UNKNOWN_");
    // The guest is told the same "Unknown tool" as for a name that does not exist, so the answer
    // does not reveal that "secret" is there. The audit row keeps the real reason, CAPABILITY.
    EXPECT_NE(rows[2].target.find("outcome=UNKNOWN_TOOL/CAPABILITY "), std::string::npos);
    // "denied" marks calls refused for access or for an unknown name; bad arguments, in row 3,
    // count as "failure".
    EXPECT_EQ(rows[1].result, "denied");
    EXPECT_EQ(rows[2].result, "denied");
    EXPECT_EQ(rows[0].result, "success");
    EXPECT_EQ(rows[3].result, "failure");
    EXPECT_EQ(rows[0].action, "AI_TOOL_CALL");
    EXPECT_EQ(rows[0].role, "Operator");
    EXPECT_NE(rows[6].target.find("outcome=TOOL_ERROR"), std::string::npos);
}

TEST(ToolCalls, AuditedArgumentsAreRedactedAndCut) {
    ToolCallFixture f;
    // Two pairs that each start with a string make a json object, not an array. The padding is 200
    // times two bytes, 400 in all, which takes the serialised arguments past the 300-byte cut.
    json args = {{"password", "hunter2"}, {"pad", [] {
                                               std::string pad;
                                               for (int i = 0; i < 200; ++i) pad += "p ";
                                               return pad;
                                           }()}};
    f.registry.call(user("ann"), "echo", args);
    const auto target = f.auditRows().at(0).target;
    EXPECT_EQ(target.find("hunter2"), std::string::npos);
    const auto at = target.find(" args=");
    ASSERT_NE(at, std::string::npos);
    // The 6 is the length of " args=", so the difference is the length of the argument text alone.
    EXPECT_EQ(target.size() - at - 6, 300u + 3u);  // 300 bytes and the three-byte ellipsis
    EXPECT_EQ(target.substr(target.size() - 3), "\xE2\x80\xA6");
}

TEST(ToolCalls, PerCallerCapAndTimeout) {
    ToolCallFixture f;
    Principal key;
    key.kind = PrincipalKind::Key;
    key.keyId = "k1";
    key.name = "plant";
    std::vector<std::future<ToolCallOutcome>> running;
    for (int i = 0; i < 8; ++i) {
        // The promise is held by shared_ptr because std::function needs a copyable callable and a
        // promise can only be moved.
        auto promise = std::make_shared<std::promise<ToolCallOutcome>>();
        running.push_back(promise->get_future());
        f.registry.callAsync(key, "blocks", json::object(),
                             [promise](ToolCallOutcome o) { promise->set_value(std::move(o)); });
    }
    // The ninth call of the same key is refused at once, another caller goes through.
    const auto ninth = f.registry.call(key, "echo", json::object());
    EXPECT_EQ(ninth.code, ToolOutcome::BUSY);
    EXPECT_EQ(ninth.message, "This caller already has 8 Vyra calls in flight. Wait for one to finish.");
    EXPECT_EQ(f.registry.call(user("ann"), "echo", json::object()).code, ToolOutcome::OK);
    // Opened before the answers are collected; otherwise each get() would wait for its call to
    // time out.
    f.gate.release();
    for (auto& r : running) {
        const auto o = r.get();
        // Handlers blocked past the default limit may time out; either way exactly one outcome arrives.
        EXPECT_TRUE(o.code == ToolOutcome::OK || o.code == ToolOutcome::TIMEOUT);
    }
}

// With a sink that answers once a row is stored, a pool call's answer waits
// for its row (no pool thread waits with it), the row is the one the blocking
// sink gets, and the caller's slot stays taken until the answer has gone.
// Refusals are still answered before the call returns. A prepared answer is
// made before its row is stored and sent only after.
TEST(ToolCalls, AnswersFollowTheirStoredAuditRow) {
    for (const bool preparedForm : {false, true}) {
        SCOPED_TRACE(preparedForm ? "prepared answers" : "answer callbacks");
        ToolCallFixture f;
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::pair<AuditRow, std::function<void()>>> pending;
        // Keeps each `stored` callback without running it, which leaves the answers waiting until
        // the test decides the rows are stored.
        f.registry.setAuditThenSink([&](const AuditRow& row, std::function<void()> stored) {
            {
                const std::lock_guard lock(m);
                pending.emplace_back(row, std::move(stored));
            }
            cv.notify_all();
        });
        const auto waitPending = [&](std::size_t n) {
            std::unique_lock lock(m);
            // The limit of ten seconds turns a missing row into a failed assertion instead of a
            // hanging test.
            return cv.wait_for(lock, std::chrono::seconds(10), [&] { return pending.size() >= n; });
        };
        Principal key;
        key.kind = PrincipalKind::Key;
        key.keyId = "k1";
        key.name = "plant";
        key.surface = "mcp";
        std::atomic<int> prepared{0};
        std::vector<std::future<ToolCallOutcome>> answers;
        for (int i = 0; i < 8; ++i) {
            auto promise = std::make_shared<std::promise<ToolCallOutcome>>();
            answers.push_back(promise->get_future());
            callEither(
                f.registry, preparedForm, key, "echo", json{{"n", i}},
                [promise](ToolCallOutcome o) { promise->set_value(std::move(o)); }, &prepared);
        }
        ASSERT_TRUE(waitPending(8));
        // A wait of zero only polls. The handlers are done by now, since their rows have arrived,
        // so an answer that is ready here was sent ahead of its row.
        for (auto& a : answers) EXPECT_EQ(a.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        EXPECT_EQ(prepared.load(), preparedForm ? 8 : 0);
        // Eight answers wait for their rows: the key's slots are all still taken.
        bool refusedAtOnce = false;
        // The callback writes to a local by reference and the flag is read right after the call,
        // which relies on a refusal being answered before callEither returns.
        callEither(f.registry, preparedForm, key, "echo", json::object(),
                   [&](ToolCallOutcome o) { refusedAtOnce = o.code == ToolOutcome::BUSY; });
        EXPECT_TRUE(refusedAtOnce);
        {
            // The callbacks run while `m` is held. That works because the answers they let go
            // merely fulfil promises and start no call that would bring a new row to the sink.
            const std::lock_guard lock(m);
            for (auto& [row, stored] : pending) {
                EXPECT_EQ(row.action, "AI_TOOL_CALL");
                EXPECT_EQ(row.result, "success");
                EXPECT_TRUE(row.target.starts_with("tool=echo surface=mcp outcome=OK ms=")) << row.target;
                stored();
            }
        }
        for (int i = 0; i < 8; ++i) {
            ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(10)), std::future_status::ready);
            const ToolCallOutcome outcome = answers[i].get();
            EXPECT_EQ(outcome.code, ToolOutcome::OK);
            EXPECT_EQ(outcome.result, json({{"n", i}}));
        }
        // The refusal went to the blocking sink before it was answered.
        ASSERT_EQ(f.auditRows().size(), 1u);
        EXPECT_TRUE(f.auditRows()[0].target.starts_with("tool=echo surface=mcp outcome=BUSY ms="))
            << f.auditRows()[0].target;
    }
}

// A client sends its next call as soon as it has an answer (over a kept
// connection nothing comes between the two): the answered call's slot is free
// by then, or a caller at its cap would be told it is busy.
TEST(ToolCalls, ACallerMayCallAgainAsSoonAsItIsAnswered) {
    for (const bool preparedForm : {false, true}) {
        for (const bool afterStoredRow : {false, true}) {
            SCOPED_TRACE(std::string(preparedForm ? "prepared answer, " : "answer callback, ") +
                         (afterStoredRow ? "answer after its stored row" : "answer at once"));
            ToolCallFixture f;
            if (afterStoredRow)
                f.registry.setAuditThenSink([](const AuditRow&, std::function<void()> stored) { stored(); });
            Principal key;
            key.kind = PrincipalKind::Key;
            key.keyId = "k1";
            key.name = "plant";
            std::vector<std::future<ToolCallOutcome>> held;
            // Seven blocked calls and the first echo fill the cap of eight. The second echo, made
            // inside the first one's answer, can pass only if that slot was given back before the
            // answer was delivered.
            for (int i = 0; i < 7; ++i) {
                auto promise = std::make_shared<std::promise<ToolCallOutcome>>();
                held.push_back(promise->get_future());
                f.registry.callAsync(key, "blocks", json::object(),
                                     [promise](ToolCallOutcome o) { promise->set_value(std::move(o)); });
            }
            auto again = std::make_shared<std::promise<ToolCallOutcome>>();
            auto next = again->get_future();
            callEither(f.registry, preparedForm, key, "echo", json::object(),
                       [&f, key, again, preparedForm](ToolCallOutcome first) {
                           EXPECT_EQ(first.code, ToolOutcome::OK);
                           callEither(f.registry, preparedForm, key, "echo", json::object(),
                                      [again](ToolCallOutcome o) { again->set_value(std::move(o)); });
                       });
            // Waiting here also keeps the fixture alive until the nested call, which refers to it,
            // has answered.
            ASSERT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            EXPECT_EQ(next.get().code, ToolOutcome::OK);
            f.gate.release();
            for (auto& h : held) h.wait();
        }
    }
}

TEST(ToolCalls, SlowHandlerTimesOutOnce) {
    ToolCallFixture f;
    ToolEntry slow;
    slow.name = "slow";
    slow.capabilities = {Capability::RuntimeAccess};
    slow.timeoutMs = 1;
    // The handler cannot finish until the test opens the gate, and that happens after call() has
    // returned, so the 1 ms limit runs out first on a machine of any speed.
    slow.handler = [&f](const json&, ToolContext&) {
        f.gate.wait();
        return ToolResult{};
    };
    f.registry.add(std::move(slow));
    const auto outcome = f.registry.call(user("ann"), "slow", json::object());
    EXPECT_EQ(outcome.code, ToolOutcome::TIMEOUT);
    EXPECT_EQ(outcome.message, "The tool did not finish within 1 ms.");
    // Lets the blocked handler go on and deliver its late result, which must leave the row count
    // at one.
    f.gate.release();
    f.pool->stop();  // the late result is dropped, not audited a second time
    EXPECT_EQ(f.auditRows().size(), 1u);
}

TEST(ToolCalls, InlineCallsForUserTools) {
    ToolCallFixture f;
    std::vector<ToolEntry> mine(1);
    mine[0].name = "mine";
    mine[0].capabilities = {Capability::RuntimeAccess};
    mine[0].handler = [](const json&, ToolContext&) { return ToolResult{}; };
    f.registry.addUserTool(std::move(mine));
    const Principal ann = user("ann");

    // The last argument names the user tool that makes the call. Ann holds the capability "mine"
    // asks for, so what is refused is the call from "mine" to a user tool, here itself.
    auto r = f.registry.callInline(ann, "mine", json::object(), "mine");
    EXPECT_EQ(r.errorCode, "DENIED");
    EXPECT_EQ(r.message, "this caller may not use 'mine'");
    // An inline caller is told DENIED for a missing capability, where call() answers UNKNOWN_TOOL
    // for the same tool and guest.
    EXPECT_EQ(f.registry.callInline(user("guest"), "secret", json::object(), "mine").errorCode, "DENIED");
    EXPECT_EQ(f.registry.callInline(ann, "strict", nullptr, "mine").errorCode, "BAD_ARGUMENTS");
    r = f.registry.callInline(ann, "propose", nullptr, "mine");
    EXPECT_TRUE(r.ok);
    // The handler sees the caller's surface with the calling tool appended: "chat" becomes
    // "chat:tool:mine".
    EXPECT_EQ(r.value, "chat:tool:mine");
    r = f.registry.callInline(ann, "badutf8", nullptr, "mine");  // returned unchanged inline
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value.get<std::string>(), "a\xFF");
    EXPECT_EQ(f.registry.callInline(ann, "throws", nullptr, "mine").errorCode, "TOOL_FAILED");
    const auto rows = f.auditRows();
    // Six inline calls leave six rows, so the refused ones are audited too.
    ASSERT_EQ(rows.size(), 6u);
    // An inline row names both sides as caller>callee. The trailing space in the 15 characters
    // proves that the second name ends there.
    EXPECT_EQ(rows[0].target.substr(0, 15), "tool=mine>mine ");
}

}  // namespace
}  // namespace arvane::ai
