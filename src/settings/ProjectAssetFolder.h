#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace arvane::settings {

// Project and asset names that may become one path segment: not empty, not
// "." or "..", no control byte, no "/", "\" or ":", no ".." anywhere, and
// no longer than a file name may be (255 bytes).
bool isSafeAssetName(std::string_view name);
// Why `name` cannot be one (its kind, "project" or "asset", names it); empty
// when it can.
std::string assetNameProblem(std::string_view kind, std::string_view name);

// The folder of a project's uploaded assets: "assets/<project>" beside the
// project configuration file. None for an unsafe name or when no
// configuration file is set.
std::optional<std::filesystem::path> projectAssetFolder(const std::filesystem::path& configPath,
                                                        std::string_view project);

// Removes the project's asset folder; true when none is left (also when there
// never was one, or no configuration file is set), false for an unsafe name
// or a failed removal, which is logged with its cause.
bool removeProjectAssets(const std::filesystem::path& configPath, std::string_view project);

}  // namespace arvane::settings
