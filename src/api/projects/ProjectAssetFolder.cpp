#include "api/projects/ProjectAssetFolder.h"

#include <spdlog/spdlog.h>

namespace arvane::api {

namespace fs = std::filesystem;

std::optional<fs::path> projectAssetFolder(const fs::path& configPath, std::string_view project) {
    if (configPath.empty() || !configPath.has_parent_path()) return std::nullopt;
    if (project.empty() || project == "." || project == "..") return std::nullopt;
    if (project.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return std::nullopt;
    return configPath.parent_path() / "assets" / fs::path(std::string(project));
}

bool removeProjectAssets(const fs::path& configPath, std::string_view project) {
    const auto folder = projectAssetFolder(configPath, project);
    if (!folder) return true;
    std::error_code ec;
    fs::remove_all(*folder, ec);
    if (ec) {
        spdlog::warn("[ProjectAssets] Could not remove the assets of project '{}': {}", project, ec.message());
        return false;
    }
    return !fs::exists(*folder, ec);
}

}  // namespace arvane::api
