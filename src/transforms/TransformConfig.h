#pragma once
// The records a binding's "transforms" array is read into.

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace arvane::transforms {

struct MapTransformConfig {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string fallback;
    bool hasFallback = false;
    std::string outputType = "value";
};

struct FormatTransformConfig {
    std::string pattern;
};

struct ExpressionTransformConfig {
    std::string expression;
};

// A script step, or a node step once its graph compiled to script text.
struct ScriptTransformConfig {
    std::string source;
};

// Stands where an entry could not be read; running it fails with this error.
struct FailedTransformConfig {
    std::string type;
    std::string code;
    std::string message;
};

// The step types that run code on the gateway: a script, and a node graph,
// which is compiled to a script. Every door that decides who may supply a
// step asks this one list.
inline constexpr std::array<std::string_view, 2> kCodeStepTypes{"script", "node"};

constexpr bool stepTypeRunsCode(std::string_view type) noexcept {
    for (const auto code : kCodeStepTypes)
        if (code == type) return true;
    return false;
}

using TransformConfig = std::variant<MapTransformConfig, FormatTransformConfig, ExpressionTransformConfig,
                                     ScriptTransformConfig, FailedTransformConfig>;

}  // namespace arvane::transforms
