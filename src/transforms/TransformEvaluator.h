#pragma once
// Runs a binding's list of value transforms over a JSON value, step after
// step. Map, format and expression steps run on the calling thread; a script
// step (or a compiled node step) goes to the script runner and the list
// resumes when its answer arrives, possibly on another thread.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "transforms/IScriptRunner.h"
#include "transforms/TransformConfig.h"

namespace arvane::transforms {

class TransformEvaluator final {
public:
    struct ParsedStep {
        TransformConfig config;
        std::string type;   // as written; "unknown" for a malformed entry
        std::string error;  // read error, empty when the entry was read
    };
    struct StepResult {
        std::string type;
        nlohmann::json value;
        bool ok = false;
        std::string error;
        std::string code;
    };
    struct TransformError {
        std::uint64_t step = 0;
        std::string kind;
        std::string code;
        std::string message;
    };
    using StepsDone = std::function<void(std::vector<StepResult>)>;
    using FinalDone = std::function<void(nlohmann::json, std::optional<TransformError>)>;

    explicit TransformEvaluator(IScriptRunner* scripts = nullptr) : scripts_(scripts) {}

    void setScriptRunner(IScriptRunner* scripts) { scripts_ = scripts; }
    void setTimeZone(std::string timeZone) { timeZone_ = std::move(timeZone); }
    IScriptRunner* scriptRunner() const { return scripts_; }

    // One step per array element; unreadable entries become failed steps.
    static std::vector<ParsedStep> parseSteps(const nlohmann::json& transforms);
    static std::vector<TransformConfig> parseConfigs(const nlohmann::json& transforms);

    // `onDone` gets the results of the executed steps, exactly once.
    void evaluateSteps(nlohmann::json input, std::vector<ParsedStep> steps, StepsDone onDone,
                       ScriptCaller caller) const;
    void evaluateFinal(nlohmann::json input, std::vector<TransformConfig> configs, FinalDone onDone,
                       ScriptCaller caller) const;
    // Synchronous; script steps fail. On failure returns null and fills `error` when given.
    static nlohmann::json applyAll(const nlohmann::json& input, const std::vector<TransformConfig>& configs,
                                   TransformError* error, const std::string& timeZone);

private:
    IScriptRunner* scripts_ = nullptr;
    std::string timeZone_;
};

bool hasScriptTransform(const std::vector<TransformConfig>& configs);

}  // namespace arvane::transforms
