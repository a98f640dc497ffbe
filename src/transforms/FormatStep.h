#pragma once
// The format step: spreadsheet-style number patterns ("#,##0.00", "0.0%",
// "0.00E00", "$#,##0;($#,##0)") and date patterns over epoch milliseconds.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <utility>

#include "transforms/TransformConfig.h"

namespace arvane::transforms {

struct NumberPatternSection {
    std::string prefix;
    std::string suffix;
    std::string core;
    bool percent = false;
    bool perMille = false;
};

// Throws LangError E_FORMAT for a number pattern without a digit placeholder.
nlohmann::json applyFormatStep(const FormatTransformConfig& config, const nlohmann::json& input,
                               const std::string& timeZone);
NumberPatternSection parseNumberPatternSection(const std::string& section);
// Integer digits and exactly `fractionDigits` fraction digits of a >= 0,
// rounded half to even on the exact binary value.
std::pair<std::string, std::string> fixedDigits(double a, int fractionDigits);
std::string formatNumberPattern(const std::string& pattern, double value);

}  // namespace arvane::transforms
