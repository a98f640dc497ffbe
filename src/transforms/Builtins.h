#pragma once
// The builtin functions of the transform language, in table order.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "transforms/LangValue.h"

namespace arvane::transforms {

using BuiltinFn = LangValue (*)(const std::vector<LangValue>& args, const LangContext& context);

struct BuiltinFunction {
    std::string_view name;
    std::int32_t minArgs;
    std::int32_t maxArgs;  // -1: no upper bound
    BuiltinFn function;    // null for if, iif and coalesce, which evaluate lazily
};

std::span<const BuiltinFunction> builtinTable();
// By name in any letter case; null when there is no such builtin.
const BuiltinFunction* findBuiltin(std::string_view name);

}  // namespace arvane::transforms
