#pragma once
// Turns element bindings into text, numbers and colours against one report
// definition and one render's context. A template replaces each {path}; a
// text that starts with "=" is an expression of literals, + - * /, functions
// and aggregates. A binding never stops a render: failures print as empty
// text with a warning.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "reporting/RenderTarget.h"

namespace arvane::reporting {

struct ReportData;
class ReportContext;

class BindingEngine final {
public:
    // Expression data sources nest at most this deep.
    static constexpr int kMaxDataSourceDepth = 8;
    // Parentheses, unary minus and function calls nest at most this deep.
    static constexpr int kMaxExpressionNesting = 64;

    BindingEngine(const ReportData& report, ReportContext& context) : report_(&report), context_(&context) {}

    std::string evaluate(std::string_view text, int depth = 0);
    double evaluateNumber(std::string_view text, double fallback);
    Rgba evaluateColor(std::string_view text, const Rgba& fallback);

    ReportContext& context() noexcept { return *context_; }
    const ReportData& report() const noexcept { return *report_; }

private:
    struct Cursor;
    std::string interpolateTemplate(std::string_view text, int depth);
    nlohmann::json resolvePath(std::string_view path, int depth, bool& found);
    std::string evaluateExpression(std::string_view text, int depth);
    nlohmann::json parseAdditive(Cursor& c, int depth);
    nlohmann::json parseMultiplicative(Cursor& c, int depth);
    nlohmann::json parseUnary(Cursor& c, int depth);
    nlohmann::json parsePrimary(Cursor& c, int depth);
    nlohmann::json callFunction(const std::string& name, Cursor& c, int depth);
    nlohmann::json resolveParameter(std::string_view name) const;
    nlohmann::json resolveRowField(std::string_view name) const;
    nlohmann::json resolvePageValue(std::string_view word) const;
    nlohmann::json resolveDataSourceValue(std::string_view nameText, std::string_view field, int depth);

    const ReportData* report_;
    ReportContext* context_;
};

}  // namespace arvane::reporting
