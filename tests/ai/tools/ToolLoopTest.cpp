// The model and tool loop with a real registry and pool: a scripted model
// asks for tools, the loop runs them through the call path and hands their
// results back, and each limit of the run stops it with its own message.

#include <deque>

#include <gtest/gtest.h>

#include "ai/ToolLoop.h"
#include "ai/ToolRegistry.h"

namespace arvane::ai {
namespace {

using nlohmann::json;

// Builds a successful reply that asks for no tools, which ends the loop. Each reply built here
// reports 10 prompt tokens, so the loop's total shows how many replies it has added up.
ProviderReply answer(std::string text) {
    ProviderReply r;
    r.ok = true;
    r.text = std::move(text);
    r.finishReason = "stop";
    r.usage = {10, 2, false};
    return r;
}

// Starts from answer(), so a tool step reports the same usage as a final answer. The filled
// toolCalls are what make the loop go round again.
ProviderReply asks(std::vector<ModelToolCall> calls) {
    ProviderReply r = answer("");
    r.finishReason = "tool_calls";
    r.toolCalls = std::move(calls);
    return r;
}

// Fixture that runs the loop against a script. The constructor registers four tools, run() plays
// the replies in order, and seen_ and events_ record what the loop sent and reported.
class ToolLoopTest : public ::testing::Test {
protected:
    ToolLoopTest() {
        ToolGates gates;
        // Grants RuntimeAccess and nothing else to whoever asks, so a tool that needs another
        // capability is withheld from every caller in these tests.
        gates.hasCapability = [](const Principal&, Capability c) { return c == Capability::RuntimeAccess; };
        gates.tagAccessRestricted = [] { return true; };
        registry_ = std::make_unique<ToolRegistry>(std::move(gates), nullptr, pool_);
        ToolEntry echo;
        echo.name = "echo";
        echo.description = "Echoes its arguments.";
        echo.capabilities = {Capability::RuntimeAccess};
        // Returns the parsed arguments unchanged, so the result message shows exactly what the
        // loop made of the model's argument text.
        echo.handler = [](const json& args, ToolContext&) {
            ToolResult r;
            r.value = args;
            return r;
        };
        registry_->add(echo);
        // The other tools are copies of echo and inherit its description and capability. Each one
        // changes only what its tests depend on.
        ToolEntry check = echo;
        check.name = "check_draft";
        check.handler = [](const json&, ToolContext&) {
            // The loop recognises this error code when it counts failed validations, and the lines
            // after the first newline are the ones it quotes in its final message.
            return toolErrorResult("VALIDATION_FAILED", "The draft failed validation.\n- line 1: bad");
        };
        registry_->add(check);
        ToolEntry propose = echo;
        propose.name = "propose_tag_write";
        // The class, not the name, marks this as a proposal tool. It still has the capability the
        // caller holds, so only the run's options decide whether it is offered.
        propose.toolClass = ToolClass::propose;
        propose.handler = [](const json&, ToolContext&) {
            ToolResult r;
            r.value = {{"proposalId", 17}};
            return r;
        };
        registry_->add(propose);
        ToolEntry admin = echo;
        admin.name = "admin_only";
        // Keeps the echo handler but asks for a capability the gate above denies, so the tool is
        // registered yet must look unknown to the caller.
        admin.capabilities = {Capability::KordoConfig};
        registry_->add(admin);
    }
    // A destructor body runs before the members are destroyed, so the pool is stopped while the
    // registry and its handlers still exist.
    ~ToolLoopTest() override { pool_->stop(); }

    // May be called more than once in a test. Hooks and messages are replaced each time, but seen_
    // and events_ keep growing, so index them with care after a second run.
    ToolLoopResult run(std::deque<ProviderReply> replies, ToolLoopOptions options = {}) {
        hooks_.send = [this, replies](const ChatRequest& request) mutable {
            // Keeps a copy of the request as it stood at this step: seen_.at(1) holds the messages
            // of the second step, with the first step's results in them.
            seen_.push_back(request);
            // Once the script is used up the model simply answers, so a script that ends on tool
            // calls still finishes unless a limit stops it first.
            if (replies.empty()) return answer("done");
            ProviderReply next = replies.front();
            replies.pop_front();
            return next;
        };
        hooks_.onEvent = [this](const ChatEvent& e) {
            // Labels an event with its name or, failing that, its text, as in "tool_call:echo".
            // The data must be a JSON object, because value() throws on other types.
            events_.push_back(e.type + ":" + e.data.value("name", e.data.value("text", std::string())));
            return true;
        };
        request_.messages = {ChatMessage{"user", "How full is tank 1?", {}, {}, nullptr}};
        return runToolLoop(registry_.get(), caller_, request_, true, options, hooks_);
    }

    std::shared_ptr<AiWorkPool> pool_ = std::make_shared<AiWorkPool>(AiWorkPool::Options{2, 16});
    std::unique_ptr<ToolRegistry> registry_;
    Principal caller_ = [] {
        Principal p;
        p.name = "ann";
        p.role = "Operator";
        return p;
    }();
    ChatRequest request_;
    ToolLoopHooks hooks_;
    std::vector<ChatRequest> seen_;
    std::vector<std::string> events_;
};

TEST_F(ToolLoopTest, OffersWhatTheCallerMayUseAndFeedsResultsBack) {
    const auto result = run({asks({{"", "echo", R"({"path":"[DEFAULT]Tank1"})"}, {"", "echo", ""}}), answer("Half full.")});
    ASSERT_TRUE(result.ok) << result.error << " " << result.message;
    EXPECT_EQ(result.text, "Half full.");
    EXPECT_EQ(result.steps, 2);
    // Usage is summed over the steps: two replies of 10 prompt tokens each.
    EXPECT_EQ(result.usage.promptTokens, 20u);
    EXPECT_EQ(result.toolsCalled, (std::vector<std::string>{"echo", "echo"}));
    std::vector<std::string> offered;
    for (const auto& t : seen_.front().tools) offered.push_back(t.name);
    EXPECT_EQ(offered, (std::vector<std::string>{"echo", "check_draft"}));  // no proposals unless allowed, no admin tool
    const auto& second = seen_.at(1).messages;
    // The question, one message for the model's turn, then one result per call in call order. The
    // result of call n is therefore at index n + 2.
    ASSERT_EQ(second.size(), 4u);
    EXPECT_EQ(second[2].toolCallId, "call_1_0");
    // The exact text can be compared because nlohmann::json keeps object keys sorted, which puts
    // "data" before "ok".
    EXPECT_EQ(second[2].content, R"({"data":{"path":"[DEFAULT]Tank1"},"ok":true})");
    EXPECT_EQ(second[3].toolCallId, "call_1_1");
    EXPECT_EQ(second[3].content, R"({"data":{},"ok":true})");
    // Each result is reported before the next call is announced, so the calls of one step appear
    // one after another and not interleaved.
    EXPECT_EQ(events_, (std::vector<std::string>{"tool_call:echo", "tool_result:echo", "tool_call:echo", "tool_result:echo"}));
}

// Ten calls in one step with a limit of eight. Calls 0 to 2 have bad arguments, 3 and 4 name tools
// that were not offered, and 8 and 9 are over the limit, which makes 7 refused. Only calls 5, 6
// and 7 run, so refused calls use up places too.
TEST_F(ToolLoopTest, RefusesBadCallsWithoutRunningThem) {
    // The first two texts are valid JSON but not objects, and the third does not parse. All of
    // them count as bad arguments.
    std::vector<ModelToolCall> calls{{"a", "echo", "null"}, {"b", "echo", "[]"}, {"c", "echo", "{"},
                                     {"d", "admin_only", "{}"}, {"e", "propose_tag_write", "{}"}};
    for (int i = 0; i < 5; ++i) calls.push_back({"", "echo", "{}"});
    ToolLoopOptions options;
    options.maxCallsPerStep = 8;
    const auto result = run({asks(calls)}, options);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.refusedCalls, 7);
    EXPECT_EQ(result.toolsCalled.size(), 3u);
    const auto& messages = seen_.at(1).messages;
    EXPECT_EQ(messages[2].content,
              R"({"error":"BAD_ARGUMENTS","message":"The arguments were not a valid JSON object. Send an object that matches the tool's schema.","ok":false})");
    // A tool the caller may not use gets the same answer as one that does not exist, so the reply
    // does not reveal that it is registered.
    EXPECT_EQ(messages[5].content, R"({"error":"UNKNOWN_TOOL","message":"Unknown tool: admin_only","ok":false})");
    EXPECT_EQ(messages[6].content, R"({"error":"UNKNOWN_TOOL","message":"Unknown tool: propose_tag_write","ok":false})");
    EXPECT_EQ(messages[10].content,
              R"({"error":"TOO_MANY_CALLS","message":"At most 8 tool calls are run per step. Ask again if you still need this.","ok":false})");
    // Calls over the limit are answered as well, each under its own id. The id is built from the
    // step, counted from 1, and the call's index, counted from 0.
    EXPECT_EQ(messages[10].toolCallId, "call_1_8");
}

TEST_F(ToolLoopTest, StopsAtTheStepLimitAndOnRepeatedValidationFailures) {
    ToolLoopOptions one;
    // A limit of zero is raised to one, as the "1 steps" in the message shows. The tools asked for
    // in that last step still run before the loop stops.
    one.maxSteps = 0;
    const auto limited = run({asks({{"", "echo", "{}"}})}, one);
    EXPECT_FALSE(limited.ok);
    EXPECT_EQ(limited.error, "STEP_LIMIT");
    EXPECT_EQ(limited.message,
              "The model was still calling tools after 1 steps, so the answer was stopped. Try a narrower question.");
    EXPECT_EQ(limited.toolsCalled.size(), 1u);

    // Both drafts fail in the first step and "a" fails again in the second. If the loop had not
    // stopped by then, the fallback answer would have ended the run without an error.
    const auto twice = run({asks({{"", "check_draft", R"({"path":"a"})"}, {"", "check_draft", R"({"path":"b"})"}}),
                            asks({{"", "check_draft", R"({"path":"a"})"}})});
    EXPECT_EQ(twice.error, "VALIDATION_FAILED");
    EXPECT_EQ(twice.message,
              "The assistant's change could not be offered: it failed validation twice, so nothing was proposed. "
              "The problems found:\n- line 1: bad");
}

TEST_F(ToolLoopTest, ProposalsAreOfferedOnlyWhenAllowedAndTheirIdsCollected) {
    ToolLoopOptions options;
    options.allowProposals = true;
    options.proposalTools = {"propose_tag_write"};
    options.operatorSurface = true;
    // An answer of nothing but white space counts as no answer, so the loop puts its own text in
    // its place.
    const auto result = run({asks({{"", "propose_tag_write", "{}"}}), answer("  \n")}, options);
    ASSERT_TRUE(result.ok);
    // The id is read from the "proposalId" field of the tool's result.
    EXPECT_EQ(result.proposalIds, (std::vector<std::int64_t>{17}));
    EXPECT_EQ(result.text,
              "Vyra did not produce an answer to that, and nothing was changed. If you wanted a change made, name the "
              "tag and the value and Vyra will file a proposal for a person to approve.");
    // rfind with position 0 is a starts-with test. The last event must be a delta, so the
    // substituted text also reaches whoever listens to the events.
    EXPECT_EQ(events_.back().rfind("delta:", 0), 0u);
}

TEST_F(ToolLoopTest, AnExhaustedBudgetAfterToolsGivesAPartialAnswer) {
    ToolLoopOptions options;
    options.operatorSurface = true;
    // Leaves ok at its default and carries only the error, as a provider reply does when the
    // budget refuses the request.
    ProviderReply spent;
    spent.errorCode = "BUDGET_EXCEEDED";
    spent.errorMessage = "The daily AI budget is used up.";
    // echo runs twice but is named once in the answer, in order of first use. check_draft is
    // listed although it returned an error.
    const auto result = run({asks({{"", "echo", "{}"}, {"", "check_draft", "{}"}, {"", "echo", "{}"}}), spent}, options);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.finishReason, "budget");
    EXPECT_EQ(result.text,
              "I could not finish this answer: The daily AI budget is used up. I had already looked up: echo, "
              "check_draft. Ask your administrator to raise the limit, or try again later.");
    // The same refusal on the first step is a plain failure, because no tool has run and there is
    // nothing partial to report.
    const auto first = run({spent}, options);
    EXPECT_FALSE(first.ok);
    EXPECT_EQ(first.error, "BUDGET_EXCEEDED");
}

TEST(ToolLoopText, TruncationKeepsWholeCharacters) {
    // The limit counts bytes of the original text and leaves out the marker: 15 bytes with a limit
    // of 10 keep 10 and omit 5.
    EXPECT_EQ(truncateToolResult("0123456789abcde", 10), "0123456789\xE2\x80\xA6[truncated: 5 bytes omitted]");
    // Nine ASCII bytes and one three-byte character make 12. A cut at 10 would split that
    // character, so it moves back to 9 and 3 bytes are omitted.
    EXPECT_EQ(truncateToolResult("012345678\xE2\x82\xAC", 10), "012345678\xE2\x80\xA6[truncated: 3 bytes omitted]");
    EXPECT_EQ(truncateToolResult("abc", 0), "\xE2\x80\xA6[truncated: 3 bytes omitted]");
    EXPECT_EQ(truncateToolResult("abc", 3), "abc");
}

}  // namespace
}  // namespace arvane::ai
