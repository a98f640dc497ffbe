#pragma once
// What a check of a draft found: errors make the draft unusable, warnings
// say what could not be confirmed. Each list is capped so that whatever a
// draft holds, the answer a model or a person reads stays small.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace arvane::ai::validation {

inline constexpr std::size_t kMaxProblems = 25;

struct ValidationProblem {
    std::int32_t line = 0;    // 1-based; 0 when it points at no line
    std::int32_t column = 0;  // 1-based byte position within the line; 0 when none
    std::string message;
};

struct ValidationResult {
    bool ok = true;
    std::vector<ValidationProblem> errors;
    std::vector<ValidationProblem> warnings;

    // An error offered to a full list is dropped but still clears `ok`.
    void addError(std::string message, std::int32_t line = 0, std::int32_t column = 0);
    void addWarning(std::string message, std::int32_t line = 0, std::int32_t column = 0);
    void merge(const ValidationResult& other);
};

// Whether a document nests arrays and objects more than `limit` levels
// below itself; walked without recursion, so any parsed document can be
// asked before something that copies or walks it recursively gets it.
bool nestedDeeperThan(const nlohmann::json& value, std::size_t limit);
inline constexpr std::size_t kMaxDocumentDepth = 256;

// 1-based line and byte column of a zero-based offset into `text` (an offset
// past the end counts as the end).
std::pair<std::int32_t, std::int32_t> placeOf(std::string_view text, std::size_t at);

// {"message"} plus "line" and "col" only when they are above 0.
nlohmann::json problemJson(const ValidationProblem& problem);
// {"ok", "errors", "warnings"}.
nlohmann::json validationResultJson(const ValidationResult& result);

}  // namespace arvane::ai::validation
