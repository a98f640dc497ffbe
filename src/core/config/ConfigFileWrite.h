#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace arvane::core {
class ISecretStore;
}

namespace arvane::core {

class ConfigStore;

// One requested change of a file of the gateway configuration; `path` is
// relative to the configuration file's folder.
struct ConfigFileChange {
    std::string path;
    std::string content;
    bool present = true;  // false: delete the file
};

struct GatewayConfigWriteSuccess {
    nlohmann::json document;
    std::vector<std::string> normalisedPaths;
};

// The saved document and the changed files stored in another form, or the refusal.
using GatewayConfigWriteResult = std::variant<GatewayConfigWriteSuccess, std::string>;

// Applies a set of file changes (version control, assistant proposals) as one
// save through `configStore`. A result below the current schema is migrated
// first with `secrets` (by default the store's secret store), or refused.
// Every refusal is returned as text; nothing is written then. `adjust`, when
// given, may change the merged document before it is saved, so that what the
// caller must keep as it is goes into the same one write.
GatewayConfigWriteResult writeGatewayConfigFile(ConfigStore& configStore, const std::filesystem::path& configPath,
                                                const std::vector<ConfigFileChange>& changes,
                                                core::ISecretStore* secrets = nullptr,
                                                const std::function<void(nlohmann::json&)>& adjust = {});

}  // namespace arvane::core
