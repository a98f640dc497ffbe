// `arvane.ai` against a stand-in for the AI layer (which this gateway does not
// have yet): the checks that run before anything is asked, what reaches the
// layer, how its refusals come back, and the shared wait limit.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "scripting/IScriptAi.h"
#include "scripting/ScriptAi.h"
#include "scripting/ScriptEngineFixture.h"
#include "scripting/ScriptHttp.h"

namespace arvane::scripting::test {

namespace {

using json = nlohmann::json;

// The arguments of one fileTagProposal call, kept as received so that tests can compare them
// later.
struct Proposal {
    std::string author, path, valueJson, rationale;
};

// Records what reaches the AI layer and picks its reply by the prompt. Script runs may call it
// from other threads while a test looks on, so one mutex guards the records and the hold flag, and
// one condition variable announces changes to either.
class StandInAi final : public IScriptAi {
public:
    ScriptAiResult ask(const ScriptAiAskRequest& request) override {
        std::unique_lock lock(mutex_);
        // Recorded before any waiting, so waitForAsks can see a question that is still being held.
        asks.push_back(request);
        changed_.notify_all();
        // The wait gives up the mutex, so release() and further calls can get in; with holdAsks
        // false it passes straight through.
        changed_.wait(lock, [&] { return !holdAsks; });
        // The two special prompts stand for the two ways to fail: a refusal with its own code and
        // text, and an exception, which the script is expected to see as PROVIDER.
        if (request.prompt == "refuse") return {false, {}, 0, "BUDGET", "the scripts' AI budget is spent"};
        if (request.prompt == "throw") throw std::runtime_error("provider socket closed");
        return {true, "answer to " + request.prompt, 0, {}, {}};
    }
    ScriptAiResult fileTagProposal(const std::string& author, const std::string& path, const std::string& valueJson,
                                   const std::string& rationale) override {
        std::lock_guard lock(mutex_);
        proposals.push_back({author, path, valueJson, rationale});
        changed_.notify_all();
        // The size is taken after the push, so the first proposal gets 41, the second 42 and so
        // on; the tests count on these numbers.
        return {true, {}, 40 + static_cast<std::int64_t>(proposals.size()), {}, {}};
    }
    void release() {
        std::lock_guard lock(mutex_);
        // Changed under the mutex, so a held call cannot check the flag, miss the change and then
        // sleep through the notification.
        holdAsks = false;
        changed_.notify_all();
    }
    // Returns false after ten seconds, so a question that never arrives fails the test instead of
    // hanging it.
    bool waitForAsks(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return asks.size() >= n; });
    }
    // Hands out a copy made under the lock, so it can be polled while scripts are still filing
    // proposals.
    std::vector<Proposal> proposalsSeen() {
        std::lock_guard lock(mutex_);
        return proposals;
    }

    // This and asks are open to the tests without a lock: set the flag before a call starts, and
    // read the list once the calls have returned.
    bool holdAsks = false;
    std::vector<ScriptAiAskRequest> asks;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Proposal> proposals;
};

// Returns the answer, or [code, message] of the AiError a call raised.
constexpr const char* kHelper = R"PY(
def attempt(call):
    try:
        return call()
    except arvane.ai.AiError as e:
        return [e.code, e.message]
)PY";

class ScriptAiTest : public ScriptEngineFixture {
protected:
    void TearDown() override {
        // ai is a member of this class and is destroyed before the base fixture's members, so the
        // engine has to let go of it here first.
        engine->services().clearScriptAi(&ai);
        // The limit is set through a free function rather than on the engine, so it is put back
        // here for the tests that follow.
        setScriptWaitLimit(0);
        ScriptEngineFixture::TearDown();
    }

    json attempt(const std::string& call, services::Caller caller = gatewayScriptCaller()) {
        // The lambda delays the call until it is inside the helper's try block; written as a plain
        // argument, it would raise before attempt was entered.
        const Evaluation e = evaluate(std::string(kHelper) + "return attempt(lambda: " + call + ")", "null", caller);
        EXPECT_TRUE(e.ok) << call << ": " << e.error;
        // A failed run yields JSON null, so the caller's comparison fails as well and json::parse
        // never sees an empty result.
        return e.ok ? json::parse(e.result) : json();
    }

    StandInAi ai;
};

// The same two-element list that the helper returns for a caught AiError, so the two can be
// compared directly.
json refusal(const char* code, const std::string& message) { return json::array({code, message}); }

TEST_F(ScriptAiTest, RefusesBadCallsBeforeTheAiIsAskedAndIsDisabledWithoutIt) {
    ASSERT_TRUE(engine->start());
    // The numeric rows sit one step outside their limits, such as 16385 characters for 16 KB
    // (16384) or 0 and 61 seconds for 1 to 60. In the data row neither the NaN nor the integer key
    // is what gets reported, only the list that contains itself.
    const std::pair<std::string, json> checks[] = {
        {"arvane.ai.ask('')", refusal("INVALID", "prompt must be 1 to 16 KB of text.")},
        {"arvane.ai.ask('p' * 16385)", refusal("INVALID", "prompt must be 1 to 16 KB of text.")},
        {"arvane.ai.ask('p', system='s' * 4097)", refusal("INVALID", "system is over 4 KB.")},
        {"arvane.ai.ask('p', max_tokens=0)", refusal("INVALID", "max_tokens must be 1 to 4096.")},
        {"arvane.ai.ask('p', max_tokens=4097)", refusal("INVALID", "max_tokens must be 1 to 4096.")},
        {"arvane.ai.ask('p', timeout=0)", refusal("INVALID", "timeout must be 1 to 60 seconds.")},
        {"arvane.ai.ask('p', timeout=61)", refusal("INVALID", "timeout must be 1 to 60 seconds.")},
        {"arvane.ai.ask('p', data=[float('nan'), {1: 2}, (lambda l: l.append(l) or l)([])])",
         refusal("INVALID", "data could not be serialized to JSON: ValueError: Circular reference detected")},
        {"arvane.ai.propose_tag_write('[DEFAULT]Output', [1], 'why')",
         refusal("INVALID", "value must be a bool, int, float or str.")},
        {"arvane.ai.propose_tag_write('[DEFAULT]Output', float('inf'), 'why')",
         refusal("INVALID", "value must be a finite number.")},
    };
    // With the AI wired, nothing may reach it; without it, the same checks still come first.
    for (const bool wired : {true, false}) {
        // The first pass would show up in ai.asks if a check let a call through; the second shows
        // that INVALID is reported ahead of DISABLED.
        engine->services().setScriptAi(wired ? &ai : nullptr);
        for (const auto& [call, expected] : checks) EXPECT_EQ(attempt(call), expected) << call;
    }
    EXPECT_TRUE(ai.asks.empty());
    EXPECT_TRUE(ai.proposalsSeen().empty());

    // Exactly 16 KB is still accepted, so this call gets past the checks and meets the missing AI.
    EXPECT_EQ(attempt("arvane.ai.ask('p' * 16384)"), refusal("DISABLED", "Vyra is not running on this gateway."));
    EXPECT_EQ(attempt("arvane.ai.propose_tag_write('[DEFAULT]Output', 1, 'why')"),
              refusal("DISABLED", "Vyra is not running on this gateway."));
    // A wrong argument type raises Python's own TypeError, not an AiError. The helper would not
    // catch it, so the call is evaluated directly.
    const Evaluation typed = evaluate("return arvane.ai.ask('p', system=5)");
    EXPECT_TRUE(typed.error.starts_with("TypeError: ")) << typed.error;
}

TEST_F(ScriptAiTest, AsksWithTheRunsSourceAndReturnsTheReplyOrTheRefusal) {
    ASSERT_TRUE(engine->start());
    engine->services().setScriptAi(&ai);
    EXPECT_EQ(attempt("arvane.ai.ask('why?')"), "answer to why?");
    EXPECT_EQ(attempt("arvane.ai.ask('why?', data={'ids': {3}, 'n': 'é'}, "
                      "system='be brief', max_tokens=64, timeout=3)"),
              "answer to why?");
    // Text given as data is passed on as it is, without the JSON quotes that a serialized string
    // would have.
    EXPECT_EQ(attempt("arvane.ai.ask('why?', data='raw text')", sessionScriptCaller("operator1", "Operator")),
              "answer to why?");
    EXPECT_EQ(attempt("arvane.ai.ask('refuse')"), refusal("BUDGET", "the scripts' AI budget is spent"));
    EXPECT_EQ(attempt("arvane.ai.ask('throw')"), refusal("PROVIDER", "provider socket closed"));

    // The refused and the throwing question count too, since they are recorded before their
    // outcome is chosen.
    ASSERT_EQ(ai.asks.size(), 5u);
    EXPECT_EQ(ai.asks[0].source, "test");
    EXPECT_FALSE(ai.asks[0].data.has_value());
    EXPECT_EQ(ai.asks[0].system, "");
    // The first call named no options, so this is the default length; 64 below was given
    // explicitly.
    EXPECT_EQ(ai.asks[0].maxTokens, 512);
    // A hosted run's call never outlives the run: it gets at most the time
    // the run has left.
    if (engine->scriptHostPids().empty()) {
        // The default when the call names no timeout.
        EXPECT_EQ(ai.asks[0].timeoutSeconds, 20);
    } else {
        EXPECT_GE(ai.asks[0].timeoutSeconds, 1);
        EXPECT_LE(ai.asks[0].timeoutSeconds, 5);
    }
    // Values JSON cannot hold go as their str(); non-ASCII stays as it is.
    EXPECT_EQ(ai.asks[1].data, R"({"ids": "{3}", "n": "é"})");
    EXPECT_EQ(ai.asks[1].system, "be brief");
    EXPECT_EQ(ai.asks[1].maxTokens, 64);
    EXPECT_EQ(ai.asks[1].timeoutSeconds, 3);
    // A call from a session adds its user to the source; the first call, made as the gateway, has
    // the bare name.
    EXPECT_EQ(ai.asks[2].source, "test for 'operator1'");
    EXPECT_EQ(ai.asks[2].data, "raw text");
}

TEST_F(ScriptAiTest, ProposalsCarryTheirAuthorAndTheValueAsJson) {
    engine->loadScripts({script("Hourly", core::ScriptTrigger::Startup,
                                "arvane.ai.propose_tag_write('[DEFAULT]Output', 7, 'from the hourly script')\n")});
    // Both the script and the AI are in place before start(), because the startup script files its
    // proposal as the engine comes up.
    engine->services().setScriptAi(&ai);
    ASSERT_TRUE(engine->start());
    // The startup script runs in its own time. Waiting for it fixes the order, so it holds number
    // 41 and the calls below get 42 to 44.
    ASSERT_TRUE(kordo::testsupport::waitFor([&] { return ai.proposalsSeen().size() == 1; }));

    EXPECT_EQ(attempt("arvane.ai.propose_tag_write('[DEFAULT]Output', True, 'r')"), 42);
    EXPECT_EQ(attempt("arvane.ai.propose_tag_write('Output', 2.5, 'r')", sessionScriptCaller("operator1", "Operator")),
              43);
    EXPECT_EQ(attempt("arvane.ai.propose_tag_write('[DEFAULT]Text', 'on \"hold\"', 'r')"), 44);
    // 2 ** 70 does not fit in 64 bits. The call fails and files nothing, which is why four
    // proposals are counted below, not five.
    const Evaluation huge = evaluate("return arvane.ai.propose_tag_write('[DEFAULT]Output', 2 ** 70, 'r')");
    EXPECT_FALSE(huge.ok);

    const auto seen = ai.proposalsSeen();
    ASSERT_EQ(seen.size(), 4u);
    // The author shows the kind of run: a loaded script by its name, an evaluation by the gateway,
    // or one by a named user.
    EXPECT_EQ(seen[0].author, "gateway/Hourly");
    EXPECT_EQ(seen[0].valueJson, "7");
    EXPECT_EQ(seen[0].rationale, "from the hourly script");
    EXPECT_EQ(seen[1].author, "gateway-run/test");
    EXPECT_EQ(seen[1].valueJson, "true");
    EXPECT_EQ(seen[2].author, "user/operator1/test");
    EXPECT_EQ(seen[2].path, "Output");
    EXPECT_EQ(seen[2].valueJson, "2.5");
    EXPECT_EQ(seen[3].valueJson, R"("on \"hold\"")");
}

TEST_F(ScriptAiTest, SharesTheWaitLimitAndRefusesOffAScriptRun) {
    ASSERT_TRUE(engine->start());
    engine->services().setScriptAi(&ai);
    setScriptWaitLimit(1);
    // Set before the other thread exists, so the first question is sure to be held and to keep the
    // only place under the limit.
    ai.holdAsks = true;
    // Needs a thread of its own, since the call does not return until release() is called further
    // down.
    auto waiting = std::async(std::launch::async, [&] { return attempt("arvane.ai.ask('first')"); });
    ASSERT_TRUE(ai.waitForAsks(1));
    // The answer comes while the first question is still held: the second is turned away, not
    // queued, and never reaches the AI, so asks stays at one.
    EXPECT_EQ(attempt("arvane.ai.ask('second')"), refusal("RATE", scriptsWaitingText() + "."));
    ai.release();
    EXPECT_EQ(waiting.get(), "answer to first");
    EXPECT_EQ(ai.asks.size(), 1u);

    // The script below imports threading, so the sandbox is turned off for it.
    engine->setSandboxEnabled(false);
    const Evaluation e = evaluate(std::string(kHelper) +
                                  "import threading\nout = []\n"
                                  "t = threading.Thread(target=lambda: out.append(attempt(lambda: "
                                  "arvane.ai.propose_tag_write('[DEFAULT]Output', 1, 'r'))))\n"
                                  "t.start()\nt.join()\nreturn out[0]");
    ASSERT_TRUE(e.ok) << e.error;
    // The thread is joined before out[0] is read, so the list holds its result. The refusal is an
    // ordinary AiError with the code CONTEXT, which the helper catches inside the thread.
    EXPECT_EQ(json::parse(e.result),
              refusal("CONTEXT", "arvane.ai.propose_tag_write was called outside a script run (a strict-sandbox "
                                 "run, or a thread the script started itself), where it cannot wait."));
}

}  // namespace

}  // namespace arvane::scripting::test
