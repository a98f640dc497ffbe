#pragma once
// Where each kind of project resource lives in a project object, and the
// project look-ups the project tools share.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/ToolRegistry.h"
#include "ai/tools/ReadToolSupport.h"
#include "services/ProjectView.h"

namespace arvane::ai::tools {

struct ProjectResourceKind {
    std::string kind;
    std::string section;  // empty: the array is a member of the project itself
    std::string arrayKey;
    std::string idKey;
};

const std::vector<ProjectResourceKind>& projectResourceKinds();
const ProjectResourceKind* findResourceKind(std::string_view kind);
const nlohmann::json* findResourceArray(const nlohmann::json& project, const ProjectResourceKind& kind);
// The gateway document, or the error result a tool answers with.
ToolResult loadToolConfig(const ReadToolServices& s, std::shared_ptr<const nlohmann::json>& document);
// What of the projects the calling principal may see (services::ProjectView).
services::ProjectRights projectRightsOf(const ToolContext& context);
// The project as the calling principal may see it, parent screens merged in.
std::optional<nlohmann::json> findToolProject(const nlohmann::json& document, const std::string& name,
                                              const ToolContext& context);
// True when the kind lies in a member the calling principal never sees.
bool resourceKindWithheld(const ProjectResourceKind& kind, const ToolContext& context);
// Project content leaves through the AI core's redaction, string by string.
void redactProjectContent(const ReadToolServices& s, nlohmann::json& value);

}  // namespace arvane::ai::tools
