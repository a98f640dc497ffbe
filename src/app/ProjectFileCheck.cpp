#include "app/ProjectFileCheck.h"

#include <system_error>

#include "core/config/ConfigStore.h"
#include "core/config/ConfigValidation.h"

namespace arvane {

ProjectFileCheck checkProjectFile(const std::filesystem::path& projectPath) {
    std::error_code ec;
    if (!std::filesystem::exists(projectPath, ec) || ec) return {ProjectFileStatus::Missing, {}};
    // The check runs before any gateway owns the file: nothing else saves it.
    core::ConfigStore store;
    const core::ConfigValidationResult result = core::validateConfigFile(store, projectPath);
    if (result.ok) return {ProjectFileStatus::Loaded, {}};
    std::string text;
    for (const auto& error : result.errors) {
        if (!text.empty()) text += "; ";
        text += error;
    }
    return {ProjectFileStatus::Unparseable, text.empty() ? std::string("the configuration does not load") : text};
}

}  // namespace arvane
