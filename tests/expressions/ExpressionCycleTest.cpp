// Derived tags that read each other: refused where a definition is checked,
// held Bad (and never recomputed) by the engine when one appears anyway,
// and computed again once the cycle is broken.
#include <nlohmann/json.hpp>

#include "EngineTestSupport.h"
#include "expressions/ExpressionCycles.h"

using namespace exprtest;

namespace {

// D and E read each other. The first registration is harmless, as E is still a plain tag; the
// second closes the loop.
TEST_F(EngineTest, ACycleIsHeldBadAndNotComputedUntilItIsBroken) {
    kordo::testsupport::LogCapture log;
    engine->registerExpression("[DEFAULT]D", "{[DEFAULT]E} + 1");
    engine->registerExpression("[DEFAULT]E", "{[DEFAULT]D} + 1");
    // The chain starts at the definition that closed the loop, E, and is logged once, not once per
    // member.
    EXPECT_EQ(log.count(spdlog::level::err,
                        "Circular expression reference: [DEFAULT]E -> [DEFAULT]D -> [DEFAULT]E"),
              1u);
    for (const char* path : {"[DEFAULT]D", "[DEFAULT]E"}) EXPECT_EQ(read(path).quality, TagQuality::Bad) << path;

    // Nothing climbs: neither an evaluation asked for nor an input written computes them.
    const auto changes = countChanges("[DEFAULT]D");
    engine->evaluate("[DEFAULT]D");
    engine->evaluateAll();
    // E is an input of D, so outside a cycle this write would recompute D.
    write("[DEFAULT]E", 7.0);
    EXPECT_EQ(changes->load(), 0);
    EXPECT_EQ(log.count("recursion depth"), 0u);

    // Broken by a new definition of one of them: both follow their inputs again.
    engine->registerExpression("[default]E", "{[DEFAULT]A} + 1");
    EXPECT_TRUE(engine->cyclicPaths().empty());
    write("[DEFAULT]A", 1.0);
    EXPECT_EQ(number("[DEFAULT]E"), 2.0);
    EXPECT_EQ(number("[DEFAULT]D"), 3.0);
    EXPECT_EQ(read("[DEFAULT]D").quality, TagQuality::Good);
}

// A rename can close a loop without any expression text changing. X reads B and Y reads X, which
// is a plain chain until Y's definition moves onto B; then B reads X and X reads B.
TEST_F(EngineTest, ACycleClosedByARenameIsFoundAndOpenedByADelete) {
    kordo::testsupport::LogCapture log;
    tags->registerTagInProvider("DEFAULT", "Loop/B", good(0.0), false, "");
    tags->registerTagInProvider("DEFAULT", "Loop/X", withQuality(0.0, TagQuality::Uncertain), false, "");
    engine->registerExpression("[DEFAULT]Loop/X", "{[DEFAULT]Loop/B} + 1");
    engine->registerExpression("[DEFAULT]Loop/Y", "{[DEFAULT]Loop/X} + 1");
    EXPECT_TRUE(engine->cyclicPaths().empty());

    // The result counts the moved definitions, here the single one at Loop/Y.
    EXPECT_EQ(engine->renameExpressions("[DEFAULT]Loop/Y", "[DEFAULT]Loop/B"), 1);
    EXPECT_EQ(log.count(spdlog::level::err,
                        "Circular expression reference: [DEFAULT]Loop/B -> [DEFAULT]Loop/X -> [DEFAULT]Loop/B"),
              1u);
    auto held = engine->cyclicPaths();
    // Sorted so that the comparison does not depend on the order in which the engine lists the
    // paths.
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, (std::vector<std::string>{"[DEFAULT]Loop/B", "[DEFAULT]Loop/X"}));
    EXPECT_EQ(read("[DEFAULT]Loop/X").quality, TagQuality::Bad);
    EXPECT_EQ(log.count("recursion depth"), 0u);

    // Drops B's definition but leaves the tag itself, which turns back into a plain input. Writing
    // 4 to it then gives X = 4 + 1 = 5.
    engine->unregisterExpression("[DEFAULT]Loop/B");
    EXPECT_TRUE(engine->cyclicPaths().empty());
    write("[DEFAULT]Loop/B", 4.0);
    EXPECT_EQ(number("[DEFAULT]Loop/X"), 5.0);
}

// cycleWith() judges proposed definitions on top of the registered ones. Here D reads E, and E
// reads F and A, so whatever F is made to read decides whether a loop closes.
TEST_F(EngineTest, ACheckNamesTheCycleADefinitionWouldClose) {
    engine->registerExpression("[DEFAULT]D", "{[DEFAULT]E} * 2");
    engine->registerExpression("[DEFAULT]E", "{[DEFAULT]F} + tag('[DEFAULT]A')");
    struct Case {
        std::vector<std::pair<std::string, std::string>> definitions;
        // Empty when the definitions close no cycle, otherwise the full message, which starts and
        // ends with the same path.
        std::optional<std::string> refusal;
    };
    // The first row ends in A, which has no definition, so nothing closes. The second goes from F
    // to D to E and back to F, and matches D although the provider is spelled in lower case. The
    // third shows that tag('...') counts as a reference just like braces.
    const Case cases[] = {
        {{{"[DEFAULT]F", "{[DEFAULT]A} + 1"}}, std::nullopt},
        {{{"[DEFAULT]F", "{[default]D} + 1"}},
         "Circular expression reference: [DEFAULT]F -> [DEFAULT]D -> [DEFAULT]E -> [DEFAULT]F"},
        {{{"[DEFAULT]F", "tag('[DEFAULT]E') * 3"}},
         "Circular expression reference: [DEFAULT]F -> [DEFAULT]E -> [DEFAULT]F"},
        {{{"[DEFAULT]Self", "{[DEFAULT]Self} + 1"}}, "Circular expression reference: [DEFAULT]Self -> [DEFAULT]Self"},
        // A new definition of a registered tag replaces it: E no longer reads F.
        {{{"[DEFAULT]E", "{[DEFAULT]A}"}, {"[DEFAULT]F", "{[DEFAULT]D}"}}, std::nullopt},
        // Two new ones that only close a cycle together.
        {{{"[DEFAULT]P", "{[DEFAULT]Q}"}, {"[DEFAULT]Q", "{[DEFAULT]P}"}},
         "Circular expression reference: [DEFAULT]P -> [DEFAULT]Q -> [DEFAULT]P"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(engine->cycleWith(c.definitions), c.refusal) << c.definitions.front().second;
    }
    EXPECT_EQ(engine->registeredCount(), 2u);  // checking registers nothing
}

// Searches a JSON configuration for cycles without an engine or a tag manager. References are
// resolved by the provider name and the tag path found in the document.
TEST(ExpressionCycleInDocument, LooksAtEveryProviderAndProject) {
    using nlohmann::json;
    const auto derived = [](const std::string& path, const std::string& expression) {
        return json{{"path", path}, {"type", "expression"}, {"expression", expression}};
    };
    // X reads Y, but Y carries no expression, so the chain ends there.
    const json acyclic = {{"providers", json::array({{{"name", "DEFAULT"},
                                                       {"tags", json::array({derived("X", "{[DEFAULT]Y}+1"),
                                                                             {{"path", "Y"}, {"dataType", "int"}}})}}})}};
    EXPECT_EQ(arvane::expressions::expressionCycleInDocument(acyclic), std::nullopt);

    // The loop runs across two providers. X refers to Y in PLANT, and Y refers back to [DEFAULT]
    // although the provider is named "default"; the message keeps the document's spelling.
    const json twoProviders = {
        {"providers", json::array({{{"name", "default"}, {"tags", json::array({derived("Loop/X", "{[PLANT]Y}+1")})}},
                                   {{"name", "PLANT"}, {"tags", json::array({derived("Y", "{[DEFAULT]Loop/X}+1")})}}})}};
    EXPECT_EQ(arvane::expressions::expressionCycleInDocument(twoProviders),
              "Circular expression reference: [default]Loop/X -> [PLANT]Y -> [default]Loop/X");

    // The top-level provider list is empty, so the self-reference can be found only by descending
    // into the project's own providers.
    const json inProject = {{"providers", json::array()},
                            {"projects", json::array({{{"name", "p"},
                                                       {"providers", json::array({{{"name", "P"},
                                                                                   {"tags", json::array({derived(
                                                                                                "A", "{[P]A}")})}}})}}})}};
    EXPECT_EQ(arvane::expressions::expressionCycleInDocument(inProject), "Circular expression reference: [P]A -> [P]A");
}

}  // namespace
