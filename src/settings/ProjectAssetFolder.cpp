/*
 * Decides which names may become a path segment and uses that to find and delete a project's asset
 * folder. Deletion is recursive, so the name check in projectAssetFolder is what keeps it inside
 * one project's folder.
 */
#include "settings/ProjectAssetFolder.h"

#include <spdlog/spdlog.h>

namespace arvane::settings {

namespace fs = std::filesystem;

namespace {

// The longest file name the folder's file system takes.
constexpr std::size_t kMaxSegmentBytes = 255;

}  // namespace

std::string assetNameProblem(std::string_view kind, std::string_view name) {
    const std::string what = "The " + std::string(kind) + " name";
    if (name.empty()) return what + " is empty.";
    if (name.size() > kMaxSegmentBytes)
        return what + " is longer than " + std::to_string(kMaxSegmentBytes) + " bytes.";
    // Refuses the pair anywhere, so "a..b" fails as well as "..".
    if (name.find("..") != std::string_view::npos) return what + " cannot contain \"..\".";
    for (const char c : name) {
        // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up would be negative
        // and be taken for control characters.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return what + " cannot contain control characters.";
        if (c == '/' || c == '\\' || c == ':') return what + " cannot contain /, \\ or :.";
    }
    // A lone dot would resolve to the "assets" folder itself, and removing that would take every
    // project's files.
    if (name == ".") return what + " cannot be \".\".";
    return {};
}

bool isSafeAssetName(std::string_view name) { return assetNameProblem("asset", name).empty(); }

std::optional<fs::path> projectAssetFolder(const fs::path& configPath, std::string_view project) {
    if (configPath.empty() || !configPath.has_parent_path() || !isSafeAssetName(project)) return std::nullopt;
    return configPath.parent_path() / "assets" / fs::path(std::string(project));
}

bool removeProjectAssets(const fs::path& configPath, std::string_view project) {
    if (configPath.empty() || !configPath.has_parent_path()) return true;
    const auto folder = projectAssetFolder(configPath, project);
    if (!folder) return false;
    std::error_code ec;
    // The error_code overload reports failure instead of throwing, and a folder that does not
    // exist is no error, so repeating a removal succeeds.
    fs::remove_all(*folder, ec);
    if (ec) {
        spdlog::warn("[ProjectAssets] Could not remove assets for deleted project '{}': {}", project, ec.message());
        return false;
    }
    return true;
}

}  // namespace arvane::settings
