#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace arvane::core {

class ConfigStore;

struct ConfigValidationResult {
    bool ok = true;
    std::vector<std::string> errors;
};

// Checks a gateway configuration file without changing anything: it must be
// readable with its project tree, be of a schema this build reads (older ones
// are checked as the migration would convert them), and its settings, tag
// groups, providers, tags and scripts must load. The file is read through
// `store`, so a save of it in flight is never seen half done.
ConfigValidationResult validateConfigFile(ConfigStore& store, const std::filesystem::path& path);

}  // namespace arvane::core
