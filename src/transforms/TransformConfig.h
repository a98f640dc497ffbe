#pragma once
// The records a binding's "transforms" array is read into.

#include <string>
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

using TransformConfig = std::variant<MapTransformConfig, FormatTransformConfig, ExpressionTransformConfig,
                                     ScriptTransformConfig, FailedTransformConfig>;

}  // namespace arvane::transforms
