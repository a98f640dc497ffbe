/*
 * Follows transform lists from JSON to result. parseSteps and parseConfigs turn each array entry
 * into a typed config, and a bad entry becomes a failed config that keeps its place. The evaluator
 * then passes a value down the list, each step taking the previous result, and ends at the first
 * failure. evaluateSteps reports the steps it ran, while evaluateFinal and applyAll give the last
 * value or one error. Script and compiled node steps go to FakeScriptRunner, which answers either
 * before the call returns or from another thread, so step reports are collected through run, which
 * blocks until they arrive.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "FakeScriptRunner.h"
#include "support/LogCapture.h"
#include "transforms/TransformEvaluator.h"

namespace arvane::transforms {
namespace {

using kordo::testsupport::FakeScriptRunner;
using kordo::testsupport::ScriptAnswer;
using nlohmann::json;
using Result = TransformEvaluator::StepResult;

// Flattens a report into one line so that a single comparison covers types, values, errors and the
// number of steps run. Values are dumped as JSON, so text shows its quotes: a number prints as
// 2469 and a string as "2,469.0".
std::string describe(const std::vector<Result>& results) {
    std::string out;
    for (const auto& r : results) {
        if (!out.empty()) out += " | ";
        out += r.type + (r.ok ? " ok " + r.value.dump() : " " + r.code + " " + r.error);
    }
    return out;
}

// Runs the list and waits for its report, which may come from another thread.
struct Outcome {
    std::vector<Result> results;
    bool doneBeforeReturn = false;
    std::thread::id doneThread;
};

// The callback refers to locals of this function, so waiting on the future before returning is
// what keeps them alive for a report from another thread.
Outcome run(const TransformEvaluator& evaluator, const json& transforms, json input) {
    std::promise<Outcome> promise;
    std::atomic<bool> returned = false;
    std::atomic<bool> doneEarly = false;
    evaluator.evaluateSteps(
        std::move(input), TransformEvaluator::parseSteps(transforms),
        [&](std::vector<Result> results) {
            // This must be stored before set_value, because the waiting thread reads doneEarly as
            // soon as the future is ready.
            doneEarly = !returned;
            // The flag is a placeholder that run fills in after the wait. A promise takes one
            // value, so a second report would throw std::future_error.
            promise.set_value(Outcome{std::move(results), false, std::this_thread::get_id()});
        },
        ScriptCaller::signedIn("designer", "Designer"));
    returned = true;
    Outcome outcome = promise.get_future().get();
    outcome.doneBeforeReturn = doneEarly;
    return outcome;
}

// A graph that returns value * 2: nodes v and two feed ports a and b of the multiply node m, whose
// result goes to the value port of r. It serves both the parsing test and the compiled script
// test.
const json kGraphReturningDouble = {
    {"nodes", {{{"id", "s"}, {"type", "start"}}, {{"id", "r"}, {"type", "return"}},
               {{"id", "m"}, {"type", "multiply"}}, {{"id", "v"}, {"type", "value"}},
               {{"id", "two"}, {"type", "constant"}, {"props", {{"value", 2}}}}}},
    {"edges", {{{"fromNode", "s"}, {"toNode", "r"}}, {{"fromNode", "m"}, {"toNode", "r"}, {"toPort", "value"}},
               {{"fromNode", "v"}, {"toNode", "m"}, {"toPort", "a"}},
               {{"fromNode", "two"}, {"toNode", "m"}, {"toPort", "b"}}}}};

// The list that doors ask (who may bring a step along) names exactly the
// step types the evaluator runs as code: every type it reads, and names it
// does not, held against the list.
TEST(TransformParsing, TheCodeStepListIsWhatTheEvaluatorRunsAsCode) {
    // The smallest graph used here that compiles, a start wired to a return. If it failed to
    // compile, the node row would hold a FailedTransformConfig and no longer match the list.
    const json graph = json::parse(R"({"nodes": [{"id": "s", "type": "start"}, {"id": "r", "type": "return"}],
                                       "edges": [{"fromNode": "s", "toNode": "r"}]})");
    const json steps[] = {
        {{"type", "map"}},
        {{"type", "format"}, {"pattern", "0"}},
        {{"type", "expression"}, {"expression", "value"}},
        {{"type", "script"}, {"source", "return value"}},
        {{"type", "node"}, {"graph", graph}},
        {{"type", "nodeGraph"}, {"graph", graph}},
        {{"type", "Script"}, {"source", "return value"}},
        {{"type", "python"}, {"source", "return value"}},
    };
    for (const auto& step : steps) {
        const std::string type = step["type"];
        const auto parsed = TransformEvaluator::parseSteps(json::array({step}));
        ASSERT_EQ(parsed.size(), 1u);
        // A node step is expected to hold a ScriptTransformConfig too, since its graph is compiled
        // to script source while parsing.
        EXPECT_EQ(std::holds_alternative<ScriptTransformConfig>(parsed[0].config), stepTypeRunsCode(type)) << type;
    }
    // The loop above sees just the types that have a row. This reverse check fails when a type is
    // added to kCodeStepTypes without one.
    for (const auto type : kCodeStepTypes) {
        const bool listed = std::any_of(std::begin(steps), std::end(steps),
                                        [&](const json& s) { return s["type"].get<std::string>() == type; });
        EXPECT_TRUE(listed) << type << " runs code but has no row here";
    }
}

TEST(TransformParsing, EveryEntryBecomesOneStep) {
    kordo::testsupport::LogCapture log;
    const json transforms = json::parse(R"([
        "map", {"type": "Map"}, {"type": 3}, {},
        {"type": "map", "entries": [{"from": "1", "to": "a"}, {"from": 2, "to": "b"}, {"from": "3"}], "fallback": false},
        {"type": "map", "fallback": null, "outputType": 7},
        {"type": "map", "fallback": []},
        {"type": "format"}, {"type": "expression", "expression": 5}, {"type": "script", "source": "return 1"},
        {"type": "node", "graph": []}, {"type": "node", "graph": {"nodes": []}},
        {"type": "node", "graph": {"nodes": [{"id": "a", "type": "start", "x": "10"}]}},
        {"type": "map", "outputType": {"a": 1}}
    ])");
    const auto steps = TransformEvaluator::parseSteps(transforms);
    // Step i belongs to entry i, and the checks below index by that position, so a wrong count has
    // to stop the test here.
    ASSERT_EQ(steps.size(), transforms.size());
    // std::get throws if the step did not fail, so calling this also proves the kind of config. It
    // checks that the message is the same in the config and on the step.
    const auto failure = [&](std::size_t i) {
        const auto& f = std::get<FailedTransformConfig>(steps[i].config);
        EXPECT_EQ(f.message, steps[i].error);
        return steps[i].type + "/" + f.code + "/" + f.message;
    };
    EXPECT_EQ(failure(0), "unknown/E_TRANSFORM/Malformed transform entry");
    EXPECT_EQ(failure(1), "Map/E_TRANSFORM/Unknown transform type: Map");
    EXPECT_EQ(failure(2), "unknown/E_TRANSFORM/Malformed transform entry");
    EXPECT_EQ(failure(3), "unknown/E_TRANSFORM/Malformed transform entry");
    const auto& map = std::get<MapTransformConfig>(steps[4].config);
    // Just the pair with text on both sides survives: the second entry has a number as its from,
    // and the third has no to.
    EXPECT_EQ(map.entries, (std::vector<std::pair<std::string, std::string>>{{"1", "a"}}));
    EXPECT_TRUE(map.hasFallback);
    // A fallback of false is kept as the text "false", whereas null below counts as no fallback
    // and an array fails the whole step.
    EXPECT_EQ(map.fallback, "false");
    EXPECT_EQ(map.outputType, "value");
    const auto& noFallback = std::get<MapTransformConfig>(steps[5].config);
    EXPECT_FALSE(noFallback.hasFallback);
    EXPECT_EQ(noFallback.outputType, "7");
    EXPECT_EQ(failure(6), "map/E_TRANSFORM/map fallback must be text");
    // A missing pattern, or an expression that is not text, is read as empty text and does not
    // fail at parse time.
    EXPECT_EQ(std::get<FormatTransformConfig>(steps[7].config).pattern, "");
    EXPECT_EQ(std::get<ExpressionTransformConfig>(steps[8].config).expression, "");
    EXPECT_EQ(std::get<ScriptTransformConfig>(steps[9].config).source, "return 1");
    EXPECT_EQ(failure(10), "node/E_GRAPH/Node transform missing graph");
    EXPECT_EQ(failure(11), "node/E_GRAPH/Node graph compiled to empty program");
    // rfind with position 0 tests for a prefix, which leaves the wording of the compile error
    // itself open.
    EXPECT_EQ(failure(12).rfind("node/E_GRAPH/Node graph compile error: ", 0), 0u) << failure(12);
    EXPECT_EQ(std::get<MapTransformConfig>(steps[13].config).outputType, "value");
    // One log line for each of the three node entries that fail, 10 to 12.
    EXPECT_EQ(log.count("[TransformEvaluator] Node"), 3u);

    // Input that is not an array gives an empty list, not a single failed step.
    EXPECT_TRUE(TransformEvaluator::parseSteps(json::object()).empty());
    EXPECT_TRUE(TransformEvaluator::parseSteps("map").empty());
    EXPECT_TRUE(TransformEvaluator::parseSteps(nullptr).empty());

    const auto configs = TransformEvaluator::parseConfigs(
        json::array({{{"type", "script"}}, {{"type", "node"}, {"graph", kGraphReturningDouble}}, {{"type", "format"}}}));
    ASSERT_EQ(configs.size(), 3u);
    // parseConfigs yields the bare configs, so the node type is no longer visible here: what
    // remains is a script that defines evaluate(value).
    EXPECT_TRUE(std::holds_alternative<ScriptTransformConfig>(configs[1]));
    EXPECT_NE(std::get<ScriptTransformConfig>(configs[1]).source.find("def evaluate(value):"), std::string::npos);
    EXPECT_TRUE(hasScriptTransform(configs));
}

TEST(TransformPipeline, ImmediateStepsRunInOrderUntilTheFirstFailure) {
    const TransformEvaluator evaluator;
    const json chain = json::parse(R"([
        {"type": "map", "entries": [{"from": "value > 10", "to": "1234.5"}], "fallback": "0"},
        {"type": "expression", "expression": "value * 2"},
        {"type": "format", "pattern": "#,##0.0"}])");
    const auto ok = run(evaluator, chain, 11);
    EXPECT_TRUE(ok.doneBeforeReturn);
    // Input 11 meets value > 10, so the map gives 1234.5, a number despite being written as text.
    // Doubled it is 2469, and the pattern adds the comma and one decimal place.
    EXPECT_EQ(describe(ok.results), "map ok 1234.5 | expression ok 2469 | format ok \"2,469.0\"");
    EXPECT_TRUE(ok.results[1].value.is_number_integer());

    const auto failing = run(evaluator, json::parse(R"([{"type": "expression", "expression": "value / 0"},
                                                        {"type": "format", "pattern": "0"}])"), 1);
    // The failed step is the last result; the format step after it leaves no entry.
    EXPECT_EQ(describe(failing.results), "expression E_DIV0 division by zero");
    EXPECT_TRUE(failing.results[0].value.is_null());

    const auto malformed = run(evaluator, json::parse(R"([{"type": "expression", "expression": "value + 1"}, 5,
                                                          {"type": "format", "pattern": "0"}])"), 1);
    // A malformed entry fails when its turn comes, not up front, so the expression before it still
    // runs and gives 2.
    EXPECT_EQ(describe(malformed.results), "expression ok 2 | unknown E_TRANSFORM Malformed transform entry");

    // An empty list still reports, and does so before the call returns.
    const auto empty = run(evaluator, json::array(), 1);
    EXPECT_TRUE(empty.doneBeforeReturn);
    EXPECT_TRUE(empty.results.empty());
}

TEST(TransformPipeline, ScriptStepsWithoutAnEngineFailAtOnce) {
    // Without a runner, steps that need no script still work: the map falls back to "x", then the
    // script step fails and the format step is not reached.
    const TransformEvaluator evaluator;
    const auto outcome = run(evaluator, json::parse(R"([{"type": "map", "entries": [], "fallback": "x"},
        {"type": "script", "source": "return value"}, {"type": "format", "pattern": "0"}])"), 1);
    EXPECT_TRUE(outcome.doneBeforeReturn);
    EXPECT_EQ(describe(outcome.results), "map ok \"x\" | script E_SCRIPT Script engine unavailable");
}

TEST(TransformPipeline, ScriptAnswersResumeTheListOnTheAnsweringThread) {
    FakeScriptRunner scripts(
        [](const std::string& code, const std::string& input) {
            // The input arrives as JSON text and can be spliced in directly: 5 gives
            // {"in":5,"b":[1,2]}.
            if (code == "wrap") return ScriptAnswer{"{\"in\":" + input + ",\"b\":[1,2]}", true, ""};
            return ScriptAnswer{"null", true, ""};
        },
        true);
    const TransformEvaluator evaluator(&scripts);
    const auto outcome = run(evaluator, json::parse(R"([{"type": "script", "source": "wrap"},
        {"type": "script", "source": "wrap"}, {"type": "expression", "expression": "value + '!'"},
        {"type": "script", "source": "nothing"}])"), 5);
    EXPECT_FALSE(outcome.doneBeforeReturn);
    EXPECT_NE(outcome.doneThread, std::this_thread::get_id());
    // The JSON library sorts object keys, so b comes before in. The second wrap nests the first
    // result, and adding '!' turns the whole object into its JSON text.
    EXPECT_EQ(describe(outcome.results),
              "script ok {\"b\":[1,2],\"in\":5} | script ok {\"b\":[1,2],\"in\":{\"b\":[1,2],\"in\":5}} | "
              "expression ok \"{\\\"b\\\":[1,2],\\\"in\\\":{\\\"b\\\":[1,2],\\\"in\\\":5}}!\" | script ok null");
    const auto calls = scripts.calls();
    // Four steps but three calls, because the expression is evaluated without the runner.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].input, "5");
    EXPECT_EQ(calls[0].user, "designer");
    EXPECT_EQ(calls[0].label, "transform");
}

TEST(TransformPipeline, ScriptFailuresEndTheRun) {
    struct Case {
        ScriptAnswer answer;
        const char* expected;
    };
    // Each answer holds the result text, the success flag and the error text. When a failure has
    // an empty error, a general message takes its place.
    const Case cases[] = {
        {{"null", false, "script engine not running"}, "script E_SCRIPT script engine not running"},
        {{"null", false, ""}, "script E_SCRIPT Script evaluation error"},
        {{"ValueError: bad", false, "ValueError: bad"}, "script E_SCRIPT ValueError: bad"},
    };
    for (const auto& c : cases) {
        FakeScriptRunner scripts([&](const std::string&, const std::string&) { return c.answer; }, false);
        const auto outcome = run(TransformEvaluator(&scripts),
                                 json::parse(R"([{"type": "script"}, {"type": "format", "pattern": "0"}])"), 1);
        EXPECT_TRUE(outcome.doneBeforeReturn);
        EXPECT_EQ(describe(outcome.results), c.expected);
    }
    // An answer marked as successful can still fail the step: its text has to parse as JSON, and
    // {oops does not.
    FakeScriptRunner garbage([](const std::string&, const std::string&) { return ScriptAnswer{"{oops", true, ""}; }, true);
    // The temporary evaluator lives until this full statement ends, and run returns only after the
    // report, so it outlasts the answer from the other thread.
    const auto outcome = run(TransformEvaluator(&garbage), json::parse(R"([{"type": "script"}, {"type": "format"}])"), 1);
    ASSERT_EQ(outcome.results.size(), 1u);
    EXPECT_EQ(outcome.results[0].code, "E_SCRIPT");
    EXPECT_EQ(outcome.results[0].error.rfind("Script result is not valid JSON: ", 0), 0u);
}

TEST(TransformPipeline, AnswersAtOnceDoNotDeepenTheStack) {
    FakeScriptRunner scripts([](const std::string&, const std::string& input) { return ScriptAnswer{input, true, ""}; }, false);
    json chain = json::array();
    // If each immediate answer started the next step from inside its own callback, the calls would
    // nest 100000 deep and could exhaust the stack. The runner echoes its input, so 7 must come
    // out at the end unchanged.
    for (int i = 0; i < 100000; ++i) chain.push_back({{"type", "script"}, {"source", "return value"}});
    const auto outcome = run(TransformEvaluator(&scripts), chain, 7);
    ASSERT_EQ(outcome.results.size(), 100000u);
    EXPECT_EQ(outcome.results.back().value, 7);
}

TEST(TransformPipeline, NodeStepsRunAsCompiledScripts) {
    FakeScriptRunner scripts([](const std::string&, const std::string&) { return ScriptAnswer{"\"boom\"", false, "RuntimeError: boom"}; }, false);
    const json chain = json::array({{{"type", "node"}, {"graph", kGraphReturningDouble}}});
    const auto outcome = run(TransformEvaluator(&scripts), chain, 4);
    // The step report keeps the type written in the list, node, although a script ran. The message
    // comes from the error text, not from the result text "boom".
    EXPECT_EQ(describe(outcome.results), "node E_SCRIPT RuntimeError: boom");
    ASSERT_EQ(scripts.calls().size(), 1u);
    // Proves that the runner got source generated from the graph, with the constant 2 written into
    // the product.
    EXPECT_NE(scripts.calls()[0].code.find("return ((value * 2))"), std::string::npos) << scripts.calls()[0].code;

    std::optional<TransformEvaluator::TransformError> error;
    json final;
    // This runner answers before the call returns, so error and final can be read straight
    // afterwards without waiting.
    TransformEvaluator(&scripts).evaluateFinal(
        4, TransformEvaluator::parseConfigs(chain),
        [&](json value, std::optional<TransformEvaluator::TransformError> e) {
            final = std::move(value);
            error = std::move(e);
        },
        {});
    ASSERT_TRUE(error);
    // The same failure is called script here, because evaluateFinal sees just the configs, and a
    // compiled node is a ScriptTransformConfig.
    EXPECT_EQ(error->kind, "script");
    EXPECT_TRUE(final.is_null());
}

TEST(TransformPipeline, EvaluateFinalAndApplyAll) {
    const TransformEvaluator evaluator;
    // Starts as text that no case here produces, so a value left over from a callback that did not
    // run would show up.
    json final = "unset";
    std::optional<TransformEvaluator::TransformError> error;
    const auto capture = [&](json value, std::optional<TransformEvaluator::TransformError> e) {
        final = std::move(value);
        error = std::move(e);
    };
    evaluator.evaluateFinal(3, {}, capture, {});
    EXPECT_EQ(final, 3);
    EXPECT_FALSE(error);

    // The expression would succeed with 4, but a later failure discards it: final is null, and
    // step 1 is the zero-based position of the failed config.
    const std::vector<TransformConfig> broken = {ExpressionTransformConfig{"value + 1"},
                                                 FailedTransformConfig{"unknown", "E_TRANSFORM", "Malformed transform entry"},
                                                 FormatTransformConfig{"0"}};
    evaluator.evaluateFinal(3, broken, capture, {});
    EXPECT_TRUE(final.is_null());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->step, 1u);
    EXPECT_EQ(error->kind, "unknown");
    EXPECT_EQ(error->code, "E_TRANSFORM");

    // The expression gives 1000, which HH:mm reads as milliseconds since the epoch, one second
    // past midnight UTC. Read as seconds it would show 00:16. Tokyo is nine hours ahead, hence
    // 09:00.
    const std::vector<TransformConfig> good = {ExpressionTransformConfig{"value * 1000"}, FormatTransformConfig{"HH:mm"}};
    EXPECT_EQ(TransformEvaluator::applyAll(1, good, nullptr, "UTC"), "00:00");
    EXPECT_EQ(TransformEvaluator::applyAll(1, good, nullptr, "Asia/Tokyo"), "09:00");

    TransformEvaluator::TransformError failure;
    // applyAll is called without an evaluator and so has no runner for the script. The default
    // map, with no entries and no fallback, does not fail, which puts the error at step 1.
    const std::vector<TransformConfig> scripted = {MapTransformConfig{}, ScriptTransformConfig{"return 1"}};
    EXPECT_TRUE(TransformEvaluator::applyAll(1, scripted, &failure, "").is_null());
    EXPECT_EQ(failure.step, 1u);
    EXPECT_EQ(failure.kind, "script");
    EXPECT_EQ(failure.message, "Script engine unavailable");
    // The error pointer is optional: with null the failure shows only as a null result.
    EXPECT_TRUE(TransformEvaluator::applyAll(1, scripted, nullptr, "").is_null());
}

}  // namespace
}  // namespace arvane::transforms
