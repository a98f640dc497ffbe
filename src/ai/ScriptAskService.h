#pragma once
// Answers `arvane.ai.ask` from user scripts: one model call without tools
// through the chat path under the "scriptAsk" feature, waited for on the
// script's own thread, its failures reduced to the codes a script sees.

#include <atomic>
#include <string>
#include <string_view>

#include "scripting/IScriptAi.h"

namespace arvane::ai {

class AiService;

class ScriptAskService final : public scripting::IScriptAi {
public:
    explicit ScriptAskService(AiService& service) : service_(service) {}

    scripting::ScriptAiResult ask(const scripting::ScriptAiAskRequest& request) override;
    scripting::ScriptAiResult fileTagProposal(const std::string& author, const std::string& path,
                                              const std::string& valueJson, const std::string& rationale) override;

    static std::string scriptErrorCode(std::string_view code);
    static std::string composeScriptQuestion(const std::string& prompt, const std::string& data, bool hasData);

private:
    void auditRefusal(const std::string& script, const std::string& code, const std::string& text) const;

    AiService& service_;
    std::atomic<std::int32_t> inFlight_{0};
};

}  // namespace arvane::ai
