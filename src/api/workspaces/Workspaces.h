#pragma once
// The gateway's workspaces: the fixed catalogue, the installer's marker
// folder and the operator's override file that say which optional ones are
// withheld, and the rule that combines the two.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace arvane::api {

struct WorkspaceEntry {
    std::string id;
    std::string name;
    std::optional<std::string> module;
    bool core = false;
};

struct WorkspaceStatus {
    std::string id;
    std::string name;
    bool installed = true;
};

using WithheldSet = std::set<std::string>;

const std::vector<WorkspaceEntry>& workspaceCatalog();
const WorkspaceEntry* findWorkspace(std::string_view id);
const WorkspaceEntry* findWorkspaceByModule(std::string_view module);

std::filesystem::path installStatePath(const std::filesystem::path& dataDirectory);
bool installStateExists(const std::filesystem::path& path);
// Each reader answers the empty set (every workspace installed) for a source
// it cannot use, and says why in `warnings`.
WithheldSet readInstallStateFile(const std::filesystem::path& path, std::vector<std::string>* warnings,
                                 bool* usable = nullptr);
WithheldSet parseInstallState(const nlohmann::json& document, std::vector<std::string>* warnings,
                              bool* usable = nullptr);
WithheldSet readWorkspaceMarkerDirectory(const std::filesystem::path& directory, std::vector<std::string>* warnings);
bool writeInstallStateFile(const std::filesystem::path& path, const WithheldSet& withheld, bool removeWhenEmpty,
                           std::string* error);
std::vector<WorkspaceStatus> workspaceStates(const WithheldSet& withheld);

// The selection in force for a data directory: a usable override file
// decides, even one that withholds nothing; otherwise the marker folder.
WithheldSet resolveWorkspaceSelection(const std::filesystem::path& dataDirectory, std::vector<std::string>& warnings);

}  // namespace arvane::api
