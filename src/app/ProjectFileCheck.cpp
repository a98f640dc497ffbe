#include "app/ProjectFileCheck.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "core/config/ConfigStore.h"
#include "core/config/ConfigValidation.h"
#include "expressions/ExpressionCycles.h"

namespace arvane::app {

ProjectFileCheck checkProjectFile(const std::filesystem::path& projectPath) {
    std::error_code ec;
    if (!std::filesystem::exists(projectPath, ec) || ec) return {ProjectFileStatus::Missing, {}};
    // The check runs before any gateway owns the file: nothing else saves it.
    core::ConfigStore store;
    core::ConfigValidationResult result = core::validateConfigFile(store, projectPath);
    if (result.ok) {
        // Derived tags that read each other would be held Bad at the start.
        try {
            if (auto cycle = expressions::expressionCycleInDocument(store.load(projectPath))) {
                result.ok = false;
                result.errors.push_back("providers and tags: " + *cycle);
            }
        } catch (const std::exception& e) {
            result.ok = false;
            result.errors.push_back(e.what());
        }
    }
    if (result.ok) return {ProjectFileStatus::Loaded, {}};
    std::string text;
    for (const auto& error : result.errors) {
        if (!text.empty()) text += "; ";
        text += error;
    }
    return {ProjectFileStatus::Unparseable, text.empty() ? std::string("the configuration does not load") : text};
}

}  // namespace arvane::app
