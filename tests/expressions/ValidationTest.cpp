/*
 * Tests the two ways to use an expression without registering it. validateExpression() returns a
 * verdict with a message, a position and the inputs; evaluateStandalone() computes a value and
 * keeps the compilations in a bounded cache, observed here through its counters.
 */
#include "EngineTestSupport.h"

using namespace exprtest;

namespace {

struct Row {
    std::string text;
    bool valid;
    std::string message;
    // Counted from 0 in the text as the user wrote it; -1 when the message points to no place.
    std::int32_t position;
};

TEST_F(EngineTest, ValidationMessages) {
    // A vertical tab is not treated as blank, so it reaches the parser and fails at the end of the
    // text. A text function is checked less strictly: concat(x + , 1) passes. For foo, the
    // reference takes 22 characters and " * 2 + " another 7, which gives 29, although the parser
    // sees a shorter rewritten text.
    const std::vector<Row> rows = {
        {"", false, "The expression is empty.", -1},
        {" \n\t\r ", false, "The expression is empty.", -1},
        {"{[DEFAULT]A}", true, "", -1},
        {"\v", false, "Unexpected end of the expression.", 1},
        {"concat('a', 'b'", false, "A bracket is not closed.", -1},
        {"concat('a'))", false, "Unbalanced closing bracket.", 11},
        {"concat('a", false, "A string literal is not closed.", -1},
        {"concat(x + , 1)", true, "", -1},
        {"concat({[DEFAULT]A}, ' units')", true, "", -1},
        {"1 + clampVal({[default]A}, 0, 10)", true, "", -1},
        {"1 + clampVals({[default]A}, 0, 10)", false, "Undefined symbol 'clampVals'.", 4},
        // Positions count in the text as written, past the tag references.
        {"{[DEFAULT]Line1/Speed} * 2 + foo", false, "Undefined symbol 'foo'.", 29},
        {"tag('[DEFAULT]Line1/Speed') +* 2", false, "Unexpected '*'.", 29},
        {"{[DEFAULT]A} {[DEFAULT]B}", false, "Unexpected '0'.", 13},
        {"toInt({[DEFAULT]A}, 2)", false, "Function 'toInt' takes 1 argument, not 2.", 0},
        {"bitShift({[DEFAULT]A}, 2) / now()", true, "", -1},
        {"{[DEFAULT]A} == 'on'", false, "A text can only be compared with another text.", 13},
        {"{[DEFAULT]A} := 1", false, "Assignment is not supported.", 13},
        {"tag(\"A') * 2", false, "Texts are written in single quotes.", 4},
    };
    for (const auto& row : rows) {
        const auto r = engine->validateExpression(row.text);
        EXPECT_EQ(r.valid, row.valid) << row.text;
        EXPECT_EQ(r.message, row.message) << row.text;
        EXPECT_EQ(r.position, row.position) << row.text;
    }
    // The inputs come back in order of appearance and in the spelling used.
    const auto r = engine->validateExpression("1 + clampVal({[default]A}, 0, {B})");
    EXPECT_EQ(r.inputs, (std::vector<std::string>{"[default]A", "B"}));
}

TEST_F(EngineTest, StandaloneEvaluationCachesCompilations) {
    write("[DEFAULT]A", 7.0, TagQuality::Bad);
    auto r = engine->evaluateStandalone("{[DEFAULT]A} > 5");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, 1.0);  // a Bad input is still evaluated with its value
    r = engine->evaluateStandalone("{[DEFAULT]A} > 5");
    // The second call with the same text reuses the first compilation.
    EXPECT_EQ(engine->standaloneCompileCount(), 1u);

    EXPECT_FALSE(engine->evaluateStandalone("{[DEFAULT]Missing} > 5").ok);
    EXPECT_FALSE(engine->evaluateStandalone("{[DEFAULT]Missing} > 5").ok);
    EXPECT_FALSE(engine->evaluateStandalone("concat('a')").ok);  // no string functions here
    EXPECT_FALSE(engine->evaluateStandalone("1 +").ok);
    // Three more texts were compiled: Missing, concat and the incomplete sum. Failed texts count
    // too, and repeating Missing adds nothing.
    EXPECT_EQ(engine->standaloneCompileCount(), 4u);

    // Adds 257 different texts to a cache that holds 256, so "0 + ..." is pushed out along with
    // the texts from above.
    for (int i = 0; i < 257; ++i) engine->evaluateStandalone(std::to_string(i) + " + {[DEFAULT]A}");
    EXPECT_EQ(engine->standaloneCacheSize(), 256u);
    const auto before = engine->standaloneCompileCount();
    engine->evaluateStandalone("256 + {[DEFAULT]A}");  // most recent: cached
    EXPECT_EQ(engine->standaloneCompileCount(), before);
    // Being evicted costs one more compilation but does not change the result, 0 + 7.
    r = engine->evaluateStandalone("0 + {[DEFAULT]A}");  // evicted: compiled again
    EXPECT_EQ(engine->standaloneCompileCount(), before + 1);
    EXPECT_EQ(r.value, 7.0);
}

}  // namespace
