#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace arvane::api {

// The folder of a project's uploaded assets: "assets/<project>" beside the
// project configuration file. None for a name that could leave that folder
// ("", ".", "..", separators, NUL) or when no configuration file is set.
std::optional<std::filesystem::path> projectAssetFolder(const std::filesystem::path& configPath,
                                                        std::string_view project);

// Removes the project's asset folder; true when none is left (also when there
// never was one). A failure is logged with its cause.
bool removeProjectAssets(const std::filesystem::path& configPath, std::string_view project);

}  // namespace arvane::api
