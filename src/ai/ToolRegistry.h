#pragma once
// The registry of the tools a model or an outside AI client may call. The
// argument check lives here so every call path refuses the same shapes the
// same way before any handler spends work on them.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace arvane::ai {

// One line naming where an argument problem is and what it is.
std::string schemaProblem(const std::string& path, const std::string& text);

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD, so a
// page built from device or file text can always be serialised.
std::string validUtf8(std::string_view text);
// The same for every string and member name inside a JSON value.
void makeValidUtf8(nlohmann::json& value);
// At most maxBytes of text, never cutting a character in two.
std::string cutUtf8(std::string_view text, std::size_t maxBytes);

// Cursor texts are "o" and the decimal offset of the next page's first item.
std::string encodeCursor(std::uint64_t offset);
std::optional<std::uint64_t> decodeCursor(std::string_view text);

struct ResultPage {
    nlohmann::json items = nlohmann::json::array();
    std::optional<std::string> nextCursor;
    std::size_t total = 0;
    bool truncatedByBytes = false;
};

class ToolRegistry {
public:
    // {offset, limit} from "cursor" and "limit"; empty (error set) for a cursor this server did not issue.
    static std::optional<std::pair<std::uint64_t, std::uint64_t>> pagingArgs(const nlohmann::json& arguments,
                                                                            std::uint64_t defaultLimit,
                                                                            std::uint64_t maxLimit,
                                                                            std::string* error = nullptr);
    // One page under a count limit and a byte budget. Callers that add members of their
    // own to the page object take those members' size off the budget first.
    static ResultPage pageOf(const nlohmann::json& items, std::uint64_t offset, std::uint64_t limit,
                             std::uint64_t byteBudget);
    static nlohmann::json pageJson(ResultPage&& page, const std::string& itemsKey);

    // Checks a whole argument object against a tool's input schema; empty when it passes.
    static std::optional<std::string> checkArguments(const nlohmann::json& schema, const nlohmann::json& arguments);

    // Checks one value against one schema node; stops at the first problem.
    static std::optional<std::string> validateArguments(const nlohmann::json& schema, const nlohmann::json& value,
                                                        const std::string& path);
};

}  // namespace arvane::ai
