// The result record every check fills: its caps, merging, and the text and
// JSON forms that models and people read.

#include <gtest/gtest.h>

#include "ai/validation/Validator.h"

namespace arvane::ai::validation {
namespace {

using nlohmann::json;

TEST(ValidationResultTest, ListsKeepTheFirstTwentyFiveAndOkFollowsEveryErrorOffered) {
    ValidationResult errors;
    // The 26th error meets a full list: e26 is dropped and e25 stays last.
    for (int i = 1; i <= 26; ++i) errors.addError("e" + std::to_string(i), i);
    EXPECT_FALSE(errors.ok);
    ASSERT_EQ(errors.errors.size(), 25u);
    EXPECT_EQ(errors.errors.front().message, "e1");
    EXPECT_EQ(errors.errors.back().message, "e25");

    ValidationResult warnings;
    for (int i = 0; i < 30; ++i) warnings.addWarning("w");
    EXPECT_TRUE(warnings.ok);
    EXPECT_EQ(warnings.warnings.size(), 25u);

    // A merged result that failed without a kept error still fails.
    ValidationResult failedQuietly;
    // Set by hand with an empty error list, so merge has to carry the flag itself and cannot infer
    // it from the errors.
    failedQuietly.ok = false;
    ValidationResult target;
    target.merge(failedQuietly);
    EXPECT_FALSE(target.ok);

    // A full error list takes none of the other's errors but still its warnings.
    ValidationResult other;
    other.addError("late");
    other.addWarning("kept");
    // The target already holds 25 errors, so 'late' is dropped, while its empty warning list still
    // has room for 'kept'.
    errors.merge(other);
    EXPECT_EQ(errors.errors.back().message, "e25");
    ASSERT_EQ(errors.warnings.size(), 1u);
    EXPECT_EQ(errors.warnings[0].message, "kept");
}

TEST(ValidationResultTest, ErrorsRenderOneALineWithTheirPlaceAndATailWhenCut) {
    struct Case {
        std::vector<ValidationProblem> errors;
        std::size_t limit;
        std::string text;
    };
    std::vector<ValidationProblem> twelve;
    std::string tenLines;
    for (int i = 1; i <= 12; ++i) {
        twelve.push_back({i, 0, "m" + std::to_string(i) + "."});
        if (i <= 10) tenLines += (i == 1 ? "" : "\n") + std::string("line ") + std::to_string(i) + ": m" + std::to_string(i) + ".";
    }
    const std::vector<ValidationProblem> ten(twelve.begin(), twelve.begin() + 10);
    // The tail appears only when something was cut: twelve errors at limit 10 get it, exactly ten
    // do not. At limit 0 a single error leaves just the tail with its leading newline. A column
    // without a line is left out of the text.
    const std::vector<Case> cases = {
        {{}, 10, ""},
        {{}, 0, ""},
        {{{0, 0, "Only."}}, 0, "\n... and more"},
        {{{3, 7, "Here."}}, 10, "line 3:7: Here."},
        {{{4, 0, "No column."}}, 10, "line 4: No column."},
        {{{0, 9, "No line."}}, 10, "No line."},
        {twelve, 10, tenLines + "\n... and more"},
        {ten, 10, tenLines},
    };
    for (const auto& c : cases) {
        ValidationResult r;
        // The arguments run message, line, column, while the struct's fields run line, column,
        // message.
        for (const auto& e : c.errors) r.addError(e.message, e.line, e.column);
        r.addWarning("warnings are never rendered");
        EXPECT_EQ(Validator::formatProblems(r, c.limit), c.text);
    }
}

TEST(ValidationResultTest, JsonCarriesPlacesOnlyWhereKnown) {
    EXPECT_EQ(validationResultJson(ValidationResult{}), json::parse(R"({"ok":true,"errors":[],"warnings":[]})"));
    ValidationResult r;
    // Zero means unknown, and line and column are judged separately: unlike the text form, JSON
    // keeps column 5 although the line is missing.
    r.addError("a", 0, 5);
    r.addError("b", 2, 0);
    r.addWarning("c", 1, 1);
    EXPECT_EQ(validationResultJson(r), json::parse(R"({"ok":false,
        "errors":[{"message":"a","col":5},{"message":"b","line":2}],
        "warnings":[{"message":"c","line":1,"col":1}]})"));
}

}  // namespace
}  // namespace arvane::ai::validation
