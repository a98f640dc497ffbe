#pragma once

#include <filesystem>
#include <string>

namespace arvane {

enum class ProjectFileStatus { Loaded, Missing, Unparseable };

struct ProjectFileCheck {
    ProjectFileStatus status = ProjectFileStatus::Missing;
    std::string errorText;  // set when Unparseable
};

// The check behind --validate-config. It reads and never writes. For now it
// proves the file exists and holds one JSON object; the full configuration
// validation plugs in here once the configuration layer offers it.
ProjectFileCheck checkProjectFile(const std::filesystem::path& projectPath);

}  // namespace arvane
