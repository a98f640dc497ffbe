#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/TagValue.h"

namespace arvane::core {
class TagManager;
}

namespace arvane::expressions {

// Derived tags that hold text: an expression that starts (after white space)
// with one of toString(, concat(, substring(, uppercase(, lowercase(, trim(,
// dateFormat(, dateDiff(, toDate( is evaluated by these functions instead of
// being compiled as a number. Failures are results (an empty optional), never
// exceptions, except a malformed tag path, which the tag manager refuses.

bool isStringFunctionExpression(std::string_view text);

// The text value of a whole string-function expression.
std::optional<std::string> expandStringFunctions(const core::TagManager& tags, std::string_view text);

// The argument texts of "name(...)": split at commas outside brackets; quotes
// have no meaning here. Empty when the text is not such a call.
std::vector<std::string> splitFunctionArguments(std::string_view text, std::string_view name);

std::optional<std::string> evaluateStringArgument(const core::TagManager& tags, std::string_view argument);
std::optional<double> evaluateNumericArgument(const core::TagManager& tags, std::string_view argument);
std::optional<std::string> substituteTagValues(const core::TagManager& tags, std::string text,
                                               const std::vector<std::string>& inputs);

// printf's "%f": fixed notation, six decimals.
std::string numberText(double value);
// A tag value as the number the expressions compute with (true is 1, text is 0).
double numericValue(const core::TagValue& value);

}  // namespace arvane::expressions
