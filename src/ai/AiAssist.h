#pragma once
// Designer assist: explain, fix, generate or complete the code of one
// editor (a project script, a named query or a tag expression) in one or
// two model turns. Code the model suggests is checked before it is offered;
// a failed check earns the model one retry with the problems fed back.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/AiRecords.h"

namespace arvane::ai {

struct AssistInput {
    std::string editor;
    std::string action;
    std::string text;
    std::string selection;
    std::optional<std::int64_t> cursor;
    std::string error;
    std::string resource;
    std::string database;
    std::shared_ptr<CancelToken> cancel;
};

struct AssistOutcome {
    bool ok = false;
    std::string errorCode;
    std::string message;
    services::Outcome outcome = services::Outcome::Ok;
    std::string explanation;
    std::string suggestion;
    std::string scope;
    nlohmann::json validation;
    std::string provider;
    std::string model;
    TokenUsage usage;
    std::int32_t attempts = 0;
    std::int64_t transcriptId = 0;
};

// What a check of suggested code found: `result` is the JSON form shown to
// the client ({ok, errors, warnings}); `problems` the text fed back to the
// model, one problem a line.
struct AssistCheck {
    bool ok = true;
    nlohmann::json result;
    std::string problems;
};
// Checks a text written for an editor ("script", "namedQuery" or
// "expression"); `database` names a named query's connection.
using AssistChecker =
    std::function<AssistCheck(const std::string& editor, const std::string& text, const std::string& database)>;

// What can be known of a text without the engines that run it (size,
// encoding, and for a named query that it is one read-only statement); the
// check of an editor the validator has no check for.
AssistCheck basicAssistCheck(const std::string& editor, const std::string& text, const std::string& database);

// "<<<LABEL\n" + body + "\nLABEL>>>", with the body unable to close it early.
std::string markBlock(std::string_view label, std::string_view body);
std::string assistSystemPrompt(const AssistInput& input);
std::string assistUserMessage(const AssistInput& input);
// The code of a model answer: the first fenced block, or the trimmed whole
// answer when there is no fence; empty when there is none.
std::string extractAssistCode(std::string_view content);

nlohmann::json assistOutcomeJson(const AssistOutcome& outcome);

}  // namespace arvane::ai
