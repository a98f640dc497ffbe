#pragma once
// Where `arvane.ai` meets the AI layer, which owns the settings, budgets,
// redaction and rate limits behind these calls.

#include <cstdint>
#include <optional>
#include <string>

namespace arvane::scripting {

struct ScriptAiAskRequest {
    std::string source;  // the gateway script's name, else the run's label
    std::string prompt;
    std::optional<std::string> data;  // untrusted data: text as given, anything else as JSON
    std::string system;
    std::int32_t maxTokens = 512;
    std::int32_t timeoutSeconds = 20;
};

struct ScriptAiResult {
    bool ok = false;
    std::string text;         // the reply of a question
    std::int64_t number = 0;  // the id of a filed proposal
    std::string code;         // with message, when ok is false
    std::string message;
};

class IScriptAi {
public:
    virtual ~IScriptAi() = default;
    // Both are called without the interpreter held and may block.
    virtual ScriptAiResult ask(const ScriptAiAskRequest& request) = 0;
    // Files a proposal only; nothing is written until a person approves it.
    virtual ScriptAiResult fileTagProposal(const std::string& author, const std::string& path,
                                           const std::string& valueJson, const std::string& rationale) = 0;
};

}  // namespace arvane::scripting
