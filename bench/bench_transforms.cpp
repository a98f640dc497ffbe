// Value transforms of screen bindings: one expression step per call beside
// muparser on the same arithmetic, number text beside fmt's shortest form,
// a whole display chain (map, expression, format) beside a bare fmt call,
// and node-graph compilation.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <muParser.h>
#include <nlohmann/json.hpp>

#include "transforms/LangEvaluator.h"
#include "transforms/LangValue.h"
#include "transforms/NodeGraph.h"
#include "transforms/ScriptGraphCompiler.h"
#include "transforms/TransformEvaluator.h"

namespace {

using namespace arvane::transforms;

// Both expression benchmarks pick from this list by index. It must stay above their BENCHMARK
// lines, which read its size during static initialisation, in order of definition.
const std::vector<const char*> kExpressions = {"value * 2 + 1", "(value + 3) * (value - 3) / 2",
                                               "value > 10 ? value - 10 : 10 - value", "sqrt(value * value + 4)"};

// The expression text is passed on every call, while the muparser baseline sets its text once
// before the loop.
void BM_TransformExpression(benchmark::State& state) {
    const std::string text = kExpressions[static_cast<std::size_t>(state.range(0))];
    LangContext context{LangValue::num(1.5), ""};
    double sum = 0;
    for (auto _ : state) {
        // A tiny step gives each call a new input yet keeps the value near 1.5, so the conditional
        // expression stays on its second branch: 10 - 1.5 = 8.5.
        context.value.number += 1e-9;
        sum += evaluateExpression(text, context).number;
    }
    benchmark::DoNotOptimize(sum);
    state.SetLabel(text);
}
BENCHMARK(BM_TransformExpression)->DenseRange(0, static_cast<int>(kExpressions.size()) - 1);

// The baseline: the same arithmetic in muparser.
void BM_MuparserBaseline(benchmark::State& state) {
    std::string text = kExpressions[static_cast<std::size_t>(state.range(0))];
    double value = 1.5;
    mu::Parser parser;
    // The parser keeps the address of value, so the loop's changes reach Eval without setting the
    // expression again.
    parser.DefineVar("value", &value);
    parser.SetExpr(text);
    double sum = 0;
    for (auto _ : state) {
        value += 1e-9;
        sum += parser.Eval();
    }
    benchmark::DoNotOptimize(sum);
    state.SetLabel(text);
}
BENCHMARK(BM_MuparserBaseline)->DenseRange(0, static_cast<int>(kExpressions.size()) - 1);

void BM_NumberText(benchmark::State& state) {
    double v = 1234.5678;
    // Adding 0.001 gathers binary rounding, so the numbers often need many digits in their
    // shortest form.
    for (auto _ : state) benchmark::DoNotOptimize(numberToText(v += 0.001));
}
BENCHMARK(BM_NumberText);

// The baseline: fmt's shortest round-trip text of the same numbers.
void BM_FmtShortestBaseline(benchmark::State& state) {
    double v = 1234.5678;
    for (auto _ : state) benchmark::DoNotOptimize(fmt::format("{}", v += 0.001));
}
BENCHMARK(BM_FmtShortestBaseline);

// Configs are parsed once, outside the timing. The value only rises from 20, so the map's
// condition "value < 0" never holds.
void BM_DisplayChain(benchmark::State& state) {
    const auto configs = TransformEvaluator::parseConfigs(nlohmann::json::parse(R"([
        {"type": "map", "entries": [{"from": "value < 0", "to": "0"}]},
        {"type": "expression", "expression": "value * 1.8 + 32"},
        {"type": "format", "pattern": "#,##0.00 'F'"}])"));
    double v = 20;
    for (auto _ : state) benchmark::DoNotOptimize(TransformEvaluator::applyAll(v += 0.01, configs, nullptr, ""));
}
BENCHMARK(BM_DisplayChain);

// The baseline: the same arithmetic and two-decimal text with no chain.
void BM_FmtFixedBaseline(benchmark::State& state) {
    double v = 20;
    // The first round gives 20.01 * 1.8 + 32 = 68.018, written "68.02 F". This form puts no
    // separators between thousands, which the chain's pattern asks for.
    for (auto _ : state) benchmark::DoNotOptimize(fmt::format("{:.2f} F", (v += 0.01) * 1.8 + 32));
}
BENCHMARK(BM_FmtFixedBaseline);

// Builds a chain in which each lerp takes the previous node on port "a" and the last one feeds the
// return node. A length of 2 gives l0, l1, l2, r; a length of 10 gives 13 nodes and 12 edges.
void BM_CompileBindingGraph(benchmark::State& state) {
    nlohmann::json nodes = {{{"id", "s"}, {"type", "start"}}, {{"id", "r"}, {"type", "return"}},
                            {{"id", "l0"}, {"type", "value"}}};
    nlohmann::json edges = {{{"fromNode", "s"}, {"toNode", "r"}},
                            {{"fromNode", "l" + std::to_string(state.range(0))}, {"toNode", "r"}, {"toPort", "value"}}};
    for (int i = 1; i <= state.range(0); ++i) {
        nodes.push_back({{"id", "l" + std::to_string(i)}, {"type", "lerp"}});
        edges.push_back({{"fromNode", "l" + std::to_string(i - 1)}, {"toNode", "l" + std::to_string(i)}, {"toPort", "a"}});
    }
    // Building and parsing the graph stay outside the loop, so only compilation is timed.
    const NodeGraph graph = parseNodeGraph({{"nodes", nodes}, {"edges", edges}});
    for (auto _ : state) benchmark::DoNotOptimize(compileBindingGraph(graph, "binding"));
}
// Two lengths ten times apart show how the cost grows with the depth of the chain.
BENCHMARK(BM_CompileBindingGraph)->Arg(10)->Arg(100);

}  // namespace
