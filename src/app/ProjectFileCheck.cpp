#include "app/ProjectFileCheck.h"

#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

namespace arvane {

ProjectFileCheck checkProjectFile(const std::filesystem::path& projectPath) {
    std::error_code ec;
    if (!std::filesystem::exists(projectPath, ec) || ec) return {ProjectFileStatus::Missing, {}};

    std::ifstream in(projectPath, std::ios::binary);
    if (!in) {
        return {ProjectFileStatus::Unparseable,
                "cannot read the gateway config: Cannot open config file: " + projectPath.string()};
    }
    try {
        const auto document = nlohmann::json::parse(in, nullptr, true, false);
        if (!document.is_object()) return {ProjectFileStatus::Unparseable, "the gateway config is not a JSON object"};
    } catch (const std::exception& e) {
        return {ProjectFileStatus::Unparseable, std::string("cannot read the gateway config: ") + e.what()};
    }
    return {ProjectFileStatus::Loaded, {}};
}

}  // namespace arvane
