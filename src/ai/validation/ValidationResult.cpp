/*
 * Gathers the findings of a check into capped lists, turns text offsets into line and column
 * pairs, and renders a finished result as JSON. The verdict flag is kept apart from the lists, so
 * it holds even when a list has no room left. Partial results are joined under the same cap before
 * the JSON is built one problem at a time.
 */
#include "ai/validation/ValidationResult.h"

#include <algorithm>

namespace arvane::ai::validation {

void ValidationResult::addError(std::string message, std::int32_t line, std::int32_t column) {
    ok = false;
    if (errors.size() < kMaxProblems) errors.push_back({line, column, std::move(message)});
}

void ValidationResult::addWarning(std::string message, std::int32_t line, std::int32_t column) {
    if (warnings.size() < kMaxProblems) warnings.push_back({line, column, std::move(message)});
}

void ValidationResult::merge(const ValidationResult& other) {
    // The flag is taken over before any copying, so a failure counts even if nothing fits. With 20
    // errors here and 10 in the other result, the first 5 are copied.
    if (!other.ok) ok = false;
    for (const auto& e : other.errors) {
        if (errors.size() >= kMaxProblems) break;
        errors.push_back(e);
    }
    for (const auto& w : other.warnings) {
        if (warnings.size() >= kMaxProblems) break;
        warnings.push_back(w);
    }
}

bool nestedDeeperThan(const nlohmann::json& value, std::size_t limit) {
    std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (!node->is_structured()) continue;
        if (depth >= limit) return !node->empty();
        for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
    }
    return false;
}

std::pair<std::int32_t, std::int32_t> placeOf(std::string_view text, std::size_t at) {
    at = std::min(at, text.size());
    std::int32_t line = 1;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < at; ++i) {
        if (text[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    }
    return {line, static_cast<std::int32_t>(at - lineStart + 1)};
}

nlohmann::json problemJson(const ValidationProblem& problem) {
    nlohmann::json out{{"message", problem.message}};
    if (problem.line > 0) out["line"] = problem.line;
    if (problem.column > 0) out["col"] = problem.column;
    return out;
}

nlohmann::json validationResultJson(const ValidationResult& result) {
    // Starting from an explicit array makes an empty list come out as [] and not null.
    nlohmann::json errors = nlohmann::json::array();
    for (const auto& e : result.errors) errors.push_back(problemJson(e));
    nlohmann::json warnings = nlohmann::json::array();
    for (const auto& w : result.warnings) warnings.push_back(problemJson(w));
    return {{"ok", result.ok}, {"errors", std::move(errors)}, {"warnings", std::move(warnings)}};
}

}  // namespace arvane::ai::validation
