#pragma once
// Evaluates a transform expression and renders the outcome as one comparable
// text: the compact JSON result, or "CODE: message" for an error.

#include <nlohmann/json.hpp>

#include <string>

#include "transforms/LangEvaluator.h"
#include "transforms/LangValue.h"

namespace kordo::testsupport {

inline std::string evalText(const std::string& expression, const nlohmann::json& input = nullptr,
                            const std::string& timeZone = "UTC") {
    using namespace arvane::transforms;
    try {
        const LangValue v = evaluateExpression(expression, LangContext{jsonToLangValue(input), timeZone});
        return langValueToJson(v).dump();
    } catch (const LangError& e) {
        return e.code + ": " + e.message;
    }
}

// The result's own text form rather than its JSON, for NaN and infinities.
inline std::string evalNumberText(const std::string& expression, const nlohmann::json& input = nullptr) {
    using namespace arvane::transforms;
    return numberToText(toNumber(evaluateExpression(expression, LangContext{jsonToLangValue(input), "UTC"})));
}

}  // namespace kordo::testsupport
