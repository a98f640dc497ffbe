#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "security/auth/Capability.h"

namespace arvane::services {

// What a caller may see of the projects. Two rights decide it: DesignerAccess
// shows the authoring material (project and event scripts, named queries,
// reports, MCP tools, alarm pipelines and the source of inline component
// scripts), AiAdmin shows the agents. Every door that shows project content
// (the project routes, the AI and MCP read tools, version control, backups)
// asks here, so no door decides it on its own.
struct ProjectRights {
    bool designer = false;
    bool agentAdmin = false;

    // Everything is shown.
    bool full() const noexcept { return designer && agentAdmin; }
    // Callers with the same rights see the same thing: a key for kept replies.
    std::uint32_t kind() const noexcept { return (designer ? 1u : 0u) | (agentAdmin ? 2u : 0u); }

    static ProjectRights all() noexcept { return {true, true}; }
    // The rights of whoever holds the capabilities `holds` answers yes for.
    static ProjectRights of(const std::function<bool(security::auth::Capability)>& holds);
};

// How much of one piece of project content a caller sees.
enum class ProjectViewKind : std::int32_t { Shown = 0, Redacted = 1, Withheld = 2 };

struct ViewedText {
    ProjectViewKind kind = ProjectViewKind::Shown;
    std::string text;  // what is shown; empty when withheld
};

class ProjectView final {
public:
    ProjectView() = delete;

    // The project members this caller never sees, in a fixed order.
    static std::vector<std::string> withheldKeys(const ProjectRights& rights);

    // One project of the gateway document as the caller sees it: the parent's
    // screens merged in (marked inherited), withheld members left out, and
    // inline script sources erased for a caller without design rights.
    static nlohmann::json project(const nlohmann::json& document, const nlohmann::json& project,
                                  const ProjectRights& rights);
    // The same over one project object on its own (no inheritance).
    static void withhold(nlohmann::json& project, const ProjectRights& rights);
    // Every project of a gateway document withheld as `withhold` does.
    static void withholdDocument(nlohmann::json& document, const ProjectRights& rights);

    // Erases the source of every inline script action of the project's
    // screens; the actions themselves stay.
    static void stripInlineScriptSources(nlohmann::json& project);
    // Calls `visit(place, action)` for every inline script action of the
    // project's screens, `place` naming where it sits.
    static void forEachInlineScriptAction(nlohmann::json& project,
                                          const std::function<void(const std::string&, nlohmann::json&)>& visit);
    static void forEachInlineScriptAction(const nlohmann::json& project,
                                          const std::function<void(const std::string&, const nlohmann::json&)>& visit);

    // --- the files of the project tree (paths relative to the gateway folder) ---
    // A whole file the caller never sees: the item files of the withheld
    // collections ("projects/<p>/projectScripts/...").
    static bool withholdsPath(std::string_view path, const ProjectRights& rights);
    // The path as the caller may see it listed: unchanged, or the folder of
    // the withheld collection it lies in.
    static std::string listedPath(std::string_view path, const ProjectRights& rights);
    // One file's text as the caller sees it: shown as stored, rewritten
    // without what is withheld (a project's own file, a screen file), or
    // withheld whole.
    static ViewedText fileText(std::string_view path, std::string_view text, const ProjectRights& rights);
};

}  // namespace arvane::services
