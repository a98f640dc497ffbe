#pragma once
// User tools: AI tools defined in the project (a project's "mcpTools" array)
// with a Python handler. The parser is the one gate every definition goes
// through, whether it comes from a request or from the stored document; it
// never refuses to return, so an invalid definition can still be listed with
// what is wrong with it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/ToolRegistry.h"

namespace arvane::mcp {

inline constexpr std::size_t kUserToolDescriptionBytes = 2048;
inline constexpr std::size_t kUserToolSourceBytes = 65536;
inline constexpr std::size_t kUserToolSchemaBytes = 16384;
inline constexpr std::int32_t kUserToolMinTimeoutMs = 100;
inline constexpr std::int32_t kUserToolMaxTimeoutMs = 10000;
inline constexpr std::uint64_t kUserToolMaxResultBytes = 262144;
// How many user tools a gateway offers, across all its projects.
inline constexpr std::size_t kMaxUserTools = 64;

struct UserToolDefinition {
    std::string name;
    std::string description;
    ai::ToolClass toolClass = ai::ToolClass::read;
    bool enabled = true;
    nlohmann::json inputSchema = {{"type", "object"}, {"properties", nlohmann::json::object()}};
    std::int32_t timeoutMs = 5000;
    std::uint64_t maxResultBytes = 65536;
    std::string source;
    // Filled in by the loader: never stored.
    std::string project;
    bool valid = true;
    std::string problem;

    bool operator==(const UserToolDefinition&) const = default;

    // Invalid and never offered, for the given reason only.
    void markInvalid(std::string reason);
};

struct ParsedUserTool {
    UserToolDefinition definition;
    std::vector<std::string> problems;

    void addProblem(const std::string& message);
};

// 1 to 48 bytes of a-z, 0-9 and '_', starting with a letter.
bool isValidUserToolName(std::string_view name);

// `registry` may be null: the rule against built-in tool names is skipped.
ParsedUserTool parseUserToolDefinition(const nlohmann::json& value, const ai::ToolRegistry* registry);

// The checks of an input schema: the small subset of JSON Schema that the
// argument check actually enforces, so that nothing a user writes into a
// schema is silently ignored.
std::optional<std::string> checkInputSchema(const nlohmann::json& schema);
std::optional<std::string> checkSchemaNode(const nlohmann::json& node, const std::string& path, int depth);

// The stored form: exactly the eight members the parser accepts.
nlohmann::json userToolToJson(const UserToolDefinition& definition);

// At most `maxBytes` of `text`, followed by "..." when it was longer.
std::string truncateText(std::string_view text, std::size_t maxBytes);

}  // namespace arvane::mcp
