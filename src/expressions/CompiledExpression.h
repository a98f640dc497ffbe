#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/expression/Expression.h"
#include "core/expression/SymbolTable.h"

namespace arvane::expressions {

// One compiled derived-tag expression with the storage its input variables
// are bound to. Built by rewriteTagReferences; never moved once built, since
// the program points into `inputValues`.
struct CompiledExpression {
    std::unique_ptr<double[]> inputValues;
    std::size_t inputCount = 0;
    core::expression::SymbolTable symbolTable;
    std::unique_ptr<core::expression::Program> program;
    std::mutex evalMutex;  // the input storage is shared by every evaluation
    bool ok = false;
    std::string parsedText;   // the text after the tag-reference rewrite
    std::string error;        // the first fault when !ok
    std::int32_t errorPosition = -1;  // in the registered text, from 0; -1 when unknown

    CompiledExpression() = default;
    CompiledExpression(const CompiledExpression&) = delete;
    CompiledExpression& operator=(const CompiledExpression&) = delete;

    // Nothing when the text did not compile. `values` holds one value per input.
    std::optional<double> evaluate(const std::vector<double>& values);
};

}  // namespace arvane::expressions
