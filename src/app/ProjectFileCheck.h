#pragma once

#include <filesystem>
#include <string>

namespace arvane::app {

enum class ProjectFileStatus { Loaded, Missing, Unparseable };

struct ProjectFileCheck {
    ProjectFileStatus status = ProjectFileStatus::Missing;
    std::string errorText;  // set when Unparseable
};

// The check behind --validate-config: the full configuration validation. It
// reads and never writes.
ProjectFileCheck checkProjectFile(const std::filesystem::path& projectPath);

}  // namespace arvane::app
