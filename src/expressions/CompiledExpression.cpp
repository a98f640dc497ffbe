#include "expressions/CompiledExpression.h"

#include <algorithm>

namespace arvane::expressions {

std::optional<double> CompiledExpression::evaluate(const std::vector<double>& values) {
    if (!ok) return std::nullopt;
    std::lock_guard lock(evalMutex);
    std::copy_n(values.begin(), std::min(values.size(), inputCount), inputValues.get());
    return program->evaluate();
}

}  // namespace arvane::expressions
