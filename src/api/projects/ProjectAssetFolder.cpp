/*
 * Turns a project name into the path of its assets folder and removes that folder when asked. The
 * name is checked before it becomes part of a path, so removal works only on a folder under
 * "assets".
 */
#include "api/projects/ProjectAssetFolder.h"

#include <spdlog/spdlog.h>

namespace arvane::api {

namespace fs = std::filesystem;

bool isSafeAssetName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // Refuses two dots anywhere, so "a..b" is refused as well.
    if (name.find("..") != std::string_view::npos) return false;
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F || c == '/' || c == '\\' || c == ':') return false;
    }
    return true;
}

// With "/data/projects.json" and "demo" the result is "/data/assets/demo"; a bare "projects.json"
// has no parent path and gives none.
std::optional<fs::path> projectAssetFolder(const fs::path& configPath, std::string_view project) {
    if (configPath.empty() || !configPath.has_parent_path() || !isSafeAssetName(project)) return std::nullopt;
    return configPath.parent_path() / "assets" / fs::path(std::string(project));
}

bool removeProjectAssets(const fs::path& configPath, std::string_view project) {
    if (configPath.empty() || !configPath.has_parent_path()) return true;
    const auto folder = projectAssetFolder(configPath, project);
    if (!folder) return false;
    std::error_code ec;
    fs::remove_all(*folder, ec);
    if (ec) {
        spdlog::warn("[ProjectAssets] Could not remove assets for deleted project '{}': {}", project, ec.message());
        return false;
    }
    return true;
}

}  // namespace arvane::api
