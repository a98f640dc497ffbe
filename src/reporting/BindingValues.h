#pragma once
// The conversions every part of the binding machinery shares, so that a value
// prints, counts as a number and counts as true or false in exactly one way.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace arvane::reporting {

// Raised by the aggregates; `BindingEngine::evaluate` turns it into empty text.
class BindingEvaluationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string toDisplayString(const nlohmann::json& value);
// The number and whether the value reads as one.
std::pair<double, bool> toNumber(const nlohmann::json& value);
bool isTruthy(const nlohmann::json& value);
// strtol syntax, whole text, 32-bit range.
std::optional<int> parseWholeInt(std::string_view text);
// strtod syntax, whole text (not even trailing blanks), no range error.
std::optional<double> parseWholeDouble(std::string_view text);
std::string trimSpaces(std::string_view text);
// printf's "%g": six significant digits.
std::string formatGeneral(double value);

}  // namespace arvane::reporting
