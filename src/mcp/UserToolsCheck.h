#pragma once
// The check of the "mcpTools" arrays that runs on every save of the project
// document, whichever road the save takes (the user tool endpoints, a whole
// project saved, a restore from version control, an approved proposal): a
// save may not bring in a definition that the user tool parser refuses, a
// second tool of one name, more tools than a gateway offers, or a new or
// changed propose tool unless it comes through the user tool service (whose
// endpoints ask for AiAdmin). What the document already held passes as it
// is, so a stored definition that has become invalid does not block
// unrelated saves; the loader lists it with its problem.

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace arvane::ai {
class ToolRegistry;
}

namespace arvane::mcp {

// `before` is the document as it stands (null when there is none yet).
std::optional<std::string> checkUserToolsInDocument(const nlohmann::json* before, const nlohmann::json& after,
                                                    const ai::ToolRegistry* registry, bool proposeEditsAllowed);

// Marks the saves made on this thread while it lives as edits of the user tool
// service, which may add and change propose tools.
class UserToolEditScope final {
public:
    UserToolEditScope();
    ~UserToolEditScope();
    UserToolEditScope(const UserToolEditScope&) = delete;
    UserToolEditScope& operator=(const UserToolEditScope&) = delete;

    static bool active();

private:
    bool previous_;
};

}  // namespace arvane::mcp
