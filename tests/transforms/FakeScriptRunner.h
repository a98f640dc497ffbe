/*
 * Records each call, computes the answer on the calling thread and hands it to the completion
 * either there or from a new thread.
 */
#pragma once
// Stands in for the scripting engine, which is not part of this library:
// answers each call from a table, at once or later from its own thread.

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "transforms/IScriptRunner.h"

namespace kordo::testsupport {

struct ScriptAnswer {
    std::string text;
    bool ok = true;
    std::string error;
};

class FakeScriptRunner final : public arvane::transforms::IScriptRunner {
public:
    using Script = std::function<ScriptAnswer(const std::string& code, const std::string& inputJson)>;

    FakeScriptRunner(Script script, bool answerLater) : script_(std::move(script)), later_(answerLater) {}
    ~FakeScriptRunner() override {
        // Waits for pending completions, so whatever they use has to outlive this object.
        for (auto& t : threads_) t.join();
    }

    void evaluateFunctionBody(std::string code, std::string inputJson, arvane::transforms::ScriptCaller caller,
                              std::string label, arvane::transforms::ScriptCompletion done) override {
        {
            // Recorded before the answer is computed, so a completion that looks at calls()
            // already finds its own call. The lock ends here, leaving the script and a direct
            // completion free to call back into the runner.
            std::lock_guard lock(mutex_);
            calls_.push_back({code, inputJson, caller.username, label});
        }
        ScriptAnswer answer = script_(code, inputJson);
        if (!later_) return done(answer.text, answer.ok, answer.error);
        std::lock_guard lock(mutex_);
        // The thread holds its own completion and answer, as the locals are gone once this method
        // returns.
        threads_.emplace_back([done = std::move(done), answer] { done(answer.text, answer.ok, answer.error); });
    }

    struct Call {
        std::string code;
        std::string input;
        std::string user;
        std::string label;
    };
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    Script script_;
    bool later_;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<std::thread> threads_;
};

}  // namespace kordo::testsupport
