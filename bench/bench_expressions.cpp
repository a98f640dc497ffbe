// Derived-tag expressions: compiled evaluation per call beside muparser on the
// same expressions, and the latency from an input write to the derived tag's
// publish through the real tag manager.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <muParser.h>
#include <spdlog/spdlog.h>

#include "core/expression/Expression.h"
#include "core/tags/EventBus.h"
#include "core/tags/InternalProvider.h"
#include "core/tags/TagManager.h"
#include "expressions/ExpressionEngine.h"

namespace {

using namespace arvane;

// One row of the comparison: the label shown in the results and the expression for each evaluator.
// Both benchmarks define just a and b, so an expression can use no other variable.
struct Case {
    const char* name;
    const char* ours;
    const char* muparser;
};

// The same computation in each dialect (they differ only in logic operators).
const std::vector<Case> kCases = {
    {"linear", "a*2 + b", "a*2 + b"},
    {"polynomial", "(a + b) * (a - b) / 2 + a^2", "(a + b) * (a - b) / 2 + a^2"},
    {"functions", "sqrt(a*a + b*b) + sin(a) * cos(b)", "sqrt(a*a + b*b) + sin(a) * cos(b)"},
    {"conditional", "a > b ? a - b : b - a", "a > b ? a - b : b - a"},
    {"logic", "(a > 1 and b < 5) or a == b", "(a > 1 && b < 5) || a == b"},
    {"minmax", "min(a, b, 3) + max(a, 2)", "min(a, b, 3) + max(a, 2)"},
};

void BM_Ours(benchmark::State& state) {
    const Case& c = kCases[static_cast<std::size_t>(state.range(0))];
    double a = 1.5, b = 2.5;
    core::expression::SymbolTable symbols;
    // The table takes addresses, so the program sees each new value of a without compiling again;
    // a and b must outlive it.
    symbols.addVariable("a", &a);
    symbols.addVariable("b", &b);
    const auto compiled = core::expression::compile(c.ours, symbols);
    if (!compiled.ok()) {
        state.SkipWithError(compiled.error.message.c_str());
        return;
    }
    double sum = 0;
    for (auto _ : state) {
        // A changing input keeps the evaluations from all being the same. The step is small enough
        // to leave the branches alone: a starts at 1.5 and needs about a billion iterations to
        // reach b = 2.5, so "conditional" stays on b - a until then.
        a += 1e-9;
        sum += compiled.program->evaluate();
    }
    benchmark::DoNotOptimize(sum);
    state.SetLabel(c.name);
}

void BM_Muparser(benchmark::State& state) {
    const Case& c = kCases[static_cast<std::size_t>(state.range(0))];
    double a = 1.5, b = 2.5;
    mu::Parser parser;
    parser.DefineVar("a", &a);
    parser.DefineVar("b", &b);
    parser.SetExpr(c.muparser);
    try {
        // muParser parses on the first Eval, so this call brings syntax errors out here and keeps
        // the parsing outside the timed loop.
        parser.Eval();
    } catch (const mu::Parser::exception_type& e) {
        state.SkipWithError(e.GetMsg().c_str());
        return;
    }
    double sum = 0;
    for (auto _ : state) {
        a += 1e-9;
        sum += parser.Eval();
    }
    benchmark::DoNotOptimize(sum);
    state.SetLabel(c.name);
}

// DenseRange includes both ends, hence the - 1: six cases give the arguments 0 to 5. kCases has to
// be defined above this line, since its size is read during static initialisation.
BENCHMARK(BM_Ours)->DenseRange(0, static_cast<int>(kCases.size()) - 1);
BENCHMARK(BM_Muparser)->DenseRange(0, static_cast<int>(kCases.size()) - 1);

// Times compilation alone, including the release of each result. It picks the "functions" case by
// position, so reordering kCases changes what is measured.
void BM_CompileOurs(benchmark::State& state) {
    double a = 1.5, b = 2.5;
    core::expression::SymbolTable symbols;
    symbols.addVariable("a", &a);
    symbols.addVariable("b", &b);
    for (auto _ : state) benchmark::DoNotOptimize(core::expression::compile(kCases[2].ours, symbols));
}
BENCHMARK(BM_CompileOurs);

// A tag manager on a throw-away folder with memory tag A and derived tag D.
struct Gateway {
    std::filesystem::path dir;
    std::unique_ptr<core::TagManager> tags;
    std::unique_ptr<expressions::ExpressionEngine> engine;

    explicit Gateway(bool withExpression) {
        // mkdtemp overwrites the X's in place, so it needs a writable string and not a literal.
        std::string pattern = (std::filesystem::temp_directory_path() / "kordo-bench-expr-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        auto bus = std::make_unique<core::EventBus>();
        auto provider = std::make_unique<core::InternalProvider>("DEFAULT", (dir / "arvane_memory.db").string());
        // Taken before the bus is moved into the tag manager. The move hands over ownership but
        // leaves the object where it is, so the listener's pointer stays valid as long as the
        // manager keeps the bus.
        core::EventBus* raw = bus.get();
        provider->setChangeListener([raw](const core::TagChangeEvent& e) { raw->publish(e); });
        tags = std::make_unique<core::TagManager>(std::move(provider), std::move(bus));
        const core::TagSample zero{0.0, core::TagQuality::Good, 1};
        tags->registerTagInProvider("DEFAULT", "A", zero, false, "");
        tags->registerTagInProvider("DEFAULT", "D", zero, false, "");
        if (withExpression) {
            // The engine gets plain pointers to the tag manager and its bus, and therefore must be
            // destroyed before them.
            engine = std::make_unique<expressions::ExpressionEngine>(tags.get(), tags->eventBus());
            // Writing 1 to A makes D 3, writing 2 makes it 5.
            engine->registerExpression("[DEFAULT]D", "{[DEFAULT]A} * 2 + 1");
        }
    }
    ~Gateway() {
        // The order matters: the engine goes while the tags and bus it points to still exist, and
        // both are gone before the folder with the database is deleted. Leaving this to the
        // members' own destructors would delete the folder first.
        engine.reset();
        tags.reset();
        std::filesystem::remove_all(dir);
    }
};

// Input write to the derived tag's publish, on the writing thread.
void BM_WriteToDerivedPublish(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    Gateway gw(true);
    // Starts at 0 for each call of this function, as state.iterations() does, so the two can be
    // compared at the end.
    std::int64_t published = 0;
    gw.tags->subscribe("[DEFAULT]D", [&](const core::TagChangeEvent&) { ++published; });
    double v = 0;
    // Each write carries a new value, so both A and D change every time. Building the gateway and
    // subscribing happen before the loop and are not timed.
    for (auto _ : state) gw.tags->writeTag("[DEFAULT]A", core::TagSample{v += 1.0, core::TagQuality::Good, 1});
    // Comparing right after the loop relies on the publish having happened before writeTag
    // returns. An extra publish fails the check just as a missing one does.
    if (published != state.iterations()) state.SkipWithError("a derived publish was missed");
}
BENCHMARK(BM_WriteToDerivedPublish);

// The same write with no derived tag: the baseline of the ratio.
void BM_WriteWithoutDerivedTag(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    // D is still registered, but there is no engine and no subscriber. The difference to the
    // benchmark above is therefore the evaluation, the write and publish of D, and the counting
    // callback.
    Gateway gw(false);
    double v = 0;
    for (auto _ : state) gw.tags->writeTag("[DEFAULT]A", core::TagSample{v += 1.0, core::TagQuality::Good, 1});
}
BENCHMARK(BM_WriteWithoutDerivedTag);

}  // namespace
