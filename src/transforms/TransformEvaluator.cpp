/*
 * Reads a binding's transform list into step records and passes a value through them, each output
 * becoming the next step's input. An entry that cannot be read becomes a failed record in its
 * place, so the error surfaces when the run reaches it. Asynchronous evaluation keeps its state in
 * a shared run object, which loops over the steps and pauses while a script answer is pending; the
 * answering thread then resumes the loop. The first failure ends a run. A separate synchronous
 * path handles lists without scripts and shares the same code for the immediate steps.
 */
#include "transforms/TransformEvaluator.h"

#include <exception>
#include <memory>
#include <mutex>

#include <spdlog/spdlog.h>

#include "transforms/FormatStep.h"
#include "transforms/LangEvaluator.h"
#include "transforms/LangValue.h"
#include "transforms/MapStep.h"
#include "transforms/NodeGraph.h"
#include "transforms/ScriptGraphCompiler.h"

namespace arvane::transforms {

using nlohmann::json;

namespace {

using ParsedStep = TransformEvaluator::ParsedStep;
using StepResult = TransformEvaluator::StepResult;

// The message is stored twice on purpose: in the step's error, which the run loop checks first,
// and in the config, which still carries it after the step has been reduced to its config.
ParsedStep failedStep(std::string type, const std::string& code, std::string message) {
    return {FailedTransformConfig{type, code, message}, type, message};
}

// A missing member and one that is not a string both read as empty text, so such a step is still
// created and not marked as failed.
std::string textMember(const json& entry, const char* key) {
    const auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

ParsedStep readMapStep(const json& entry) {
    MapTransformConfig config;
    if (const auto entries = entry.find("entries"); entries != entry.end() && entries->is_array()) {
        for (const auto& e : *entries) {
            if (!e.is_object()) continue;
            const auto from = e.find("from");
            const auto to = e.find("to");
            // A pair with a missing or non-text side is dropped by itself; the other pairs keep
            // their order, duplicates included.
            if (from != e.end() && from->is_string() && to != e.end() && to->is_string())
                config.entries.emplace_back(from->get<std::string>(), to->get<std::string>());
        }
    }
    // A null fallback counts as absent. Numbers and booleans are turned into text, but an object
    // or array makes the whole step a failed one.
    if (const auto fallback = entry.find("fallback"); fallback != entry.end() && !fallback->is_null()) {
        if (fallback->is_object() || fallback->is_array())
            return failedStep("map", "E_TRANSFORM", "map fallback must be text");
        config.hasFallback = true;
        config.fallback = fallback->is_string() ? fallback->get<std::string>() : valueToText(jsonToLangValue(*fallback));
    }
    if (const auto output = entry.find("outputType"); output != entry.end()) {
        // The evaluation never reads the output type, so one without a text form keeps the default.
        if (output->is_string()) config.outputType = output->get<std::string>();
        else if (output->is_null()) config.outputType.clear();
        else if (output->is_primitive()) config.outputType = output->dump();
    }
    return {std::move(config), "map", {}};
}

ParsedStep readNodeStep(const json& entry) {
    const auto graph = entry.find("graph");
    std::string error;
    std::string source;
    if (graph == entry.end() || !graph->is_object()) {
        error = "Node transform missing graph";
    } else {
        // Compiling during parsing means a bad graph is found once, here. Exceptions from reading
        // or compiling it, such as a size cap being exceeded, become a failed step, so the other
        // entries are still parsed.
        try {
            source = compileBindingGraph(parseNodeGraph(*graph), "binding");
            if (source.empty()) error = "Node graph compiled to empty program";
        } catch (const std::exception& e) {
            error = std::string("Node graph compile error: ") + e.what();
        }
    }
    if (!error.empty()) {
        spdlog::warn("[TransformEvaluator] {}", error);
        return failedStep("node", "E_GRAPH", error);
    }
    spdlog::debug("[TransformEvaluator] Compiled node graph \xE2\x86\x92 {} chars", source.size());
    // From here on the step runs as a script; only the type text still says "node", and that is
    // what step results report.
    return {ScriptTransformConfig{std::move(source)}, "node", {}};
}

ParsedStep readStep(const json& entry) {
    const auto type = entry.is_object() ? entry.find("type") : entry.end();
    if (!entry.is_object() || type == entry.end() || !type->is_string())
        return failedStep("unknown", "E_TRANSFORM", "Malformed transform entry");
    const std::string name = type->get<std::string>();
    if (name == "map") return readMapStep(entry);
    if (name == "format") return {FormatTransformConfig{textMember(entry, "pattern")}, name, {}};
    if (name == "expression") return {ExpressionTransformConfig{textMember(entry, "expression")}, name, {}};
    if (name == "script") return {ScriptTransformConfig{textMember(entry, "source")}, name, {}};
    if (name == "node") return readNodeStep(entry);
    return failedStep(name, "E_TRANSFORM", "Unknown transform type: " + name);
}

// The case numbers follow the order of alternatives in TransformConfig, so reordering that variant
// requires changing them too. A compiled node graph gives "script", because the config does not
// record where its source came from.
std::string kindOf(const TransformConfig& config) {
    switch (config.index()) {
        case 0: return "map";
        case 1: return "format";
        case 2: return "expression";
        case 3: return "script";
        default: return std::get<FailedTransformConfig>(config).type;
    }
}

// Runs a step that needs no script; throws LangError.
json runImmediateStep(const TransformConfig& config, const json& value, const std::string& timeZone) {
    if (const auto* map = std::get_if<MapTransformConfig>(&config)) return applyMapStep(*map, value, timeZone);
    if (const auto* format = std::get_if<FormatTransformConfig>(&config))
        return applyFormatStep(*format, value, timeZone);
    if (const auto* expression = std::get_if<ExpressionTransformConfig>(&config))
        return langValueToJson(evaluateExpression(expression->expression, LangContext{jsonToLangValue(value), timeZone}));
    if (const auto* failed = std::get_if<FailedTransformConfig>(&config)) throw LangError{failed->code, failed->message};
    // Only a script config gets this far. The run loop handles scripts before calling here, so
    // this is the answer for the synchronous path, which has no runner.
    throw LangError{"E_SCRIPT", "Script engine unavailable"};
}

// One evaluation. At most one thread advances it at a time: the caller's
// thread until a script step, then whichever thread delivers the answer. A
// runner that answers before evaluateFunctionBody returns hands the answer
// back to the loop instead of nesting a new one.
struct Run : std::enable_shared_from_this<Run> {
    // Calling covers the time until evaluateFunctionBody has returned and its outcome is examined.
    // An answer in that time moves to Answered and is left to the loop; otherwise the loop sets
    // Waiting, and the answer's own thread continues the run.
    enum class Phase { Idle, Calling, Answered, Waiting };

    std::vector<ParsedStep> steps;
    std::size_t index = 0;
    json value;
    std::vector<StepResult> results;
    TransformEvaluator::StepsDone onDone;
    IScriptRunner* scripts = nullptr;
    std::string timeZone;
    ScriptCaller caller;

    // Guards phase and the answer fields during the handover. The remaining state needs no lock,
    // as one thread at a time advances the run.
    std::mutex handoff;
    Phase phase = Phase::Idle;
    std::string answerText;
    bool answerOk = false;
    std::string answerError;

    void fail(std::string error, std::string code) {
        // The failed step is recorded with a null value and the later steps get no entry, so
        // results can be shorter than steps.
        results.push_back({steps[index].type, nullptr, false, std::move(error), std::move(code)});
        finish();
    }
    void succeed(json output) {
        value = std::move(output);
        results.push_back({steps[index].type, value, true, {}, {}});
        // The index moves only after the result is recorded, since the record takes its type from
        // steps[index].
        ++index;
    }
    void finish() {
        // The callback is moved out before it is called, so a second finish would find nothing to
        // call and the run no longer holds what the callback captured.
        auto done = std::move(onDone);
        onDone = nullptr;
        if (done) done(std::move(results));
    }

    // Records the script's answer; false when the run has finished.
    bool applyAnswer() {
        if (answerOk) {
            try {
                succeed(json::parse(answerText));
                return true;
            } catch (const json::exception& e) {
                fail(std::string("Script result is not valid JSON: ") + e.what(), "E_SCRIPT");
                return false;
            }
        }
        fail(answerError.empty() ? "Script evaluation error" : answerError, "E_SCRIPT");
        return false;
    }

    void onAnswer(std::string text, bool ok, std::string error) {
        {
            std::lock_guard lock(handoff);
            answerText = std::move(text);
            answerOk = ok;
            answerError = std::move(error);
            if (phase == Phase::Calling) {
                phase = Phase::Answered;
                return;
            }
            phase = Phase::Idle;
        }
        // The lock is released by now because runSteps may start another script, which takes the
        // same non-recursive mutex.
        if (applyAnswer()) runSteps();
    }

    // Starts a script step; true when its answer is already in and recorded
    // and the loop may go on.
    bool callScript(const std::string& source) {
        {
            std::lock_guard lock(handoff);
            phase = Phase::Calling;
        }
        // The callback's copy keeps the run alive while the script works, after the caller's own
        // pointer has gone.
        auto self = shared_from_this();
        try {
            scripts->evaluateFunctionBody(source, compactJson(value), caller, "transform",
                                          [self](std::string text, bool ok, std::string error) {
                                              self->onAnswer(std::move(text), ok, std::move(error));
                                          });
        } catch (const std::exception& e) {
            std::lock_guard lock(handoff);
            // If an answer arrived before the exception, that answer stands. Otherwise the
            // exception is stored as a failed answer and takes the normal path below.
            if (phase == Phase::Calling) {
                phase = Phase::Answered;
                answerOk = false;
                answerError = e.what();
            }
        }
        {
            std::lock_guard lock(handoff);
            if (phase != Phase::Answered) {
                // Once Waiting is set and the lock released, another thread may be advancing the
                // run, so this one must return without touching its state.
                phase = Phase::Waiting;
                return false;
            }
            phase = Phase::Idle;
        }
        return applyAnswer();
    }

    void runSteps() {
        while (index < steps.size()) {
            const ParsedStep& step = steps[index];
            // Failed configs that arrive without step error text pass this check and fail in
            // runImmediateStep with the same code and message.
            if (!step.error.empty()) {
                const auto* failed = std::get_if<FailedTransformConfig>(&step.config);
                return fail(step.error, failed != nullptr ? failed->code : "E_TRANSFORM");
            }
            if (const auto* script = std::get_if<ScriptTransformConfig>(&step.config)) {
                if (scripts == nullptr) return fail("Script engine unavailable", "E_SCRIPT");
                // False means the run has either finished or is waiting for an answer; in both
                // cases this loop must stop. On true the index has already moved on.
                if (!callScript(script->source)) return;
                continue;
            }
            try {
                succeed(runImmediateStep(step.config, value, timeZone));
            } catch (const LangError& e) {
                return fail(e.message, e.code);
            } catch (const std::exception& e) {
                return fail(e.what(), "E_TRANSFORM");
            }
        }
        finish();
    }
};

}  // namespace

// One step comes out per array entry, bad ones included, so step positions match the configured
// list. Anything but an array gives no steps.
std::vector<ParsedStep> TransformEvaluator::parseSteps(const json& transforms) {
    std::vector<ParsedStep> steps;
    if (!transforms.is_array()) return steps;
    steps.reserve(transforms.size());
    for (const auto& entry : transforms) steps.push_back(readStep(entry));
    return steps;
}

std::vector<TransformConfig> TransformEvaluator::parseConfigs(const json& transforms) {
    std::vector<TransformConfig> configs;
    for (auto& step : parseSteps(transforms)) configs.push_back(std::move(step.config));
    return configs;
}

// Without script steps, onDone runs on the calling thread before this returns. The run copies the
// runner pointer without owning it, so the runner must outlive the run.
void TransformEvaluator::evaluateSteps(json input, std::vector<ParsedStep> steps, StepsDone onDone,
                                       ScriptCaller caller) const {
    auto run = std::make_shared<Run>();
    run->results.reserve(steps.size());
    run->steps = std::move(steps);
    run->value = std::move(input);
    run->onDone = std::move(onDone);
    run->scripts = scripts_;
    run->timeZone = timeZone_;
    run->caller = std::move(caller);
    run->runSteps();
}

void TransformEvaluator::evaluateFinal(json input, std::vector<TransformConfig> configs, FinalDone onDone,
                                       ScriptCaller caller) const {
    if (configs.empty()) return onDone(std::move(input), std::nullopt);
    std::vector<ParsedStep> steps;
    steps.reserve(configs.size());
    for (auto& config : configs) {
        // The type is taken before the config is moved from on the next line.
        std::string type = kindOf(config);
        steps.push_back({std::move(config), std::move(type), {}});
    }
    auto fallback = std::make_shared<json>(input);
    evaluateSteps(
        std::move(input), std::move(steps),
        [onDone = std::move(onDone), fallback](std::vector<StepResult> results) {
            std::optional<TransformError> error;
            for (std::size_t i = 0; i < results.size(); ++i)
                if (!results[i].ok) {
                    error = TransformError{i, results[i].type, results[i].code, results[i].error};
                    break;
                }
            // After a failure the last result is the failed one, so the final value is null, not
            // the output of the last good step.
            json final = results.empty() ? std::move(*fallback) : std::move(results.back().value);
            onDone(std::move(final), std::move(error));
        },
        std::move(caller));
}

// Runs entirely on the calling thread. A failure returns null and, if error is given, fills in the
// zero-based step position; error is not written on success, so the caller should clear it
// beforehand.
json TransformEvaluator::applyAll(const json& input, const std::vector<TransformConfig>& configs,
                                  TransformError* error, const std::string& timeZone) {
    json value = input;
    for (std::size_t n = 0; n < configs.size(); ++n) {
        try {
            value = runImmediateStep(configs[n], value, timeZone);
        } catch (const LangError& e) {
            if (error != nullptr) *error = TransformError{n, kindOf(configs[n]), e.code, e.message};
            return nullptr;
        } catch (const std::exception& e) {
            if (error != nullptr) *error = TransformError{n, kindOf(configs[n]), "E_TRANSFORM", e.what()};
            return nullptr;
        }
    }
    return value;
}

// Also true for node steps that compiled, since they are stored as scripts. Such lists need
// evaluateSteps or evaluateFinal, because applyAll stops at a script with E_SCRIPT.
bool hasScriptTransform(const std::vector<TransformConfig>& configs) {
    for (const auto& config : configs)
        if (std::holds_alternative<ScriptTransformConfig>(config)) return true;
    return false;
}

}  // namespace arvane::transforms
