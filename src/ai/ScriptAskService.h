#pragma once
// Answers `arvane.ai.ask` from user scripts: one model call without tools
// through the chat path under the "scriptAsk" feature, waited for on the
// script's own thread, its failures reduced to the codes a script sees.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "scripting/IScriptAi.h"

namespace arvane::ai {

class AiService;
struct CancelToken;

class ScriptAskService final : public scripting::IScriptAi {
public:
    explicit ScriptAskService(AiService& service) : service_(service) {}

    scripting::ScriptAiResult ask(const scripting::ScriptAiAskRequest& request) override;
    scripting::ScriptAiResult fileTagProposal(const std::string& author, const std::string& path,
                                              const std::string& valueJson, const std::string& rationale) override;

    // Refuses new questions, cancels the ones waiting on the model and waits
    // (bounded) until their script threads have been answered.
    void shutdown();

    static std::string scriptErrorCode(std::string_view code);
    // The code a script sees for a refusal of the proposal service.
    static std::string scriptProposalCode(std::string_view code);
    static std::string composeScriptQuestion(const std::string& prompt, const std::string& data, bool hasData);

private:
    void auditRefusal(const std::string& script, const std::string& code, const std::string& text) const;

    bool enter(const std::shared_ptr<CancelToken>& cancel);
    void leave(const std::shared_ptr<CancelToken>& cancel);
    bool stoppingNow();

    AiService& service_;
    std::atomic<std::int32_t> inFlight_{0};
    std::mutex activeMutex_;
    std::condition_variable activeCv_;
    std::set<std::shared_ptr<CancelToken>> active_;
    bool shuttingDown_ = false;
};

}  // namespace arvane::ai
