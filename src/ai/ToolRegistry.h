#pragma once
// The registry of the tools a model or an outside AI client may call. The
// argument check lives here so every call path refuses the same shapes the
// same way before any handler spends work on them.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace arvane::ai {

// One line naming where an argument problem is and what it is.
std::string schemaProblem(const std::string& path, const std::string& text);

class ToolRegistry {
public:
    // Checks a whole argument object against a tool's input schema; empty when it passes.
    static std::optional<std::string> checkArguments(const nlohmann::json& schema, const nlohmann::json& arguments);

    // Checks one value against one schema node; stops at the first problem.
    static std::optional<std::string> validateArguments(const nlohmann::json& schema, const nlohmann::json& value,
                                                        const std::string& path);
};

}  // namespace arvane::ai
