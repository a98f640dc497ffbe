/*
 * Turns a batch of file edits into one save of the whole gateway configuration. The gateway file
 * and the project tree are read, the changes are laid over them in memory, and the result is
 * merged into one document, adjusted, migrated and handed to the store. Problems found on the way
 * return a text refusal before the store is called. After the save the files are read back to
 * report which ones differ from the request.
 */
#include "core/config/ConfigFileWrite.h"

#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "core/config/ConfigMigration.h"
#include "core/config/ConfigStore.h"
#include "core/project/ProjectFileTree.h"

namespace arvane::core {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps line endings, so the comparison after the save is exact to the byte. An empty
// file gives an empty string; nullopt means it could not be opened or read.
std::optional<std::string> readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return out.str();
}

constexpr std::string_view kTreePrefix = "projects/";

}  // namespace

GatewayConfigWriteResult writeGatewayConfigFile(ConfigStore& configStore, const fs::path& configPath,
                                                const std::vector<ConfigFileChange>& changes,
                                                core::ISecretStore* secrets,
                                                const std::function<void(json&)>& adjust) {
    fs::path root = configPath.parent_path();
    // A bare file name has an empty parent path, so the current folder is named explicitly.
    if (root.empty()) root = ".";
    const std::string gatewayName = configPath.filename().string();

    std::optional<std::string> gatewayText;
    for (const auto& c : changes) {
        if (c.path != gatewayName) continue;
        if (!c.present) return std::string("the gateway config file cannot be deleted");
        gatewayText = c.content;
    }
    // The file on disk is read only when no change supplies it, so a change can replace one that
    // is missing or damaged.
    if (!gatewayText) {
        gatewayText = readBytes(configPath);
        if (!gatewayText) return "cannot read '" + configPath.string() + "'";
    }
    json gateway;
    try {
        gateway = json::parse(*gatewayText, nullptr, true, false);
    } catch (const std::exception& e) {
        return "'" + gatewayName + "' is not valid JSON: " + e.what();
    }
    if (!gateway.is_object()) return "'" + gatewayName + "' is not a JSON object";

    TreeFileMap files;
    std::error_code ec;
    const bool treeExisted = fs::is_directory(root / "projects", ec);
    if (treeExisted) {
        auto read = ProjectFileTree::readFiles(root, "projects");
        if (!read) return "cannot read the project tree: " + read.error();
        // Keys get the "projects/" prefix so that they compare directly with the paths of the
        // changes.
        for (auto& [p, text] : read.value()) files.emplace(std::string(kTreePrefix) + p, std::move(text));
    }

    bool treeChanged = false;
    std::set<std::string> folders;
    for (const auto& c : changes) {
        if (c.path == gatewayName) continue;
        if (c.path.rfind(kTreePrefix, 0) != 0) return "'" + c.path + "' is not part of the gateway configuration";
        if (c.present) {
            files[c.path] = c.content;
        } else {
            files.erase(c.path);
        }
        treeChanged = true;
        const std::string rest = c.path.substr(kTreePrefix.size());
        // Notes which project a change touches: "projects/line1/views/a.json" gives "line1". A
        // file directly below "projects/" belongs to none.
        if (const auto slash = rest.find('/'); slash != std::string::npos) folders.insert(rest.substr(0, slash));
    }
    for (const auto& folder : folders) {
        const std::string prefix = std::string(kTreePrefix) + folder + "/";
        // A folder without project.json, for instance after its deletion, is not merged here; its
        // remaining files go to the consistency check as they are.
        if (files.count(prefix + "project.json") == 0) continue;
        TreeFileMap projectFiles;
        // The map is ordered, so a folder's files are adjacent. The slash ending the prefix keeps
        // "line1" from also taking in "line10".
        for (auto it = files.lower_bound(prefix); it != files.end() && it->first.rfind(prefix, 0) == 0; ++it) {
            projectFiles.emplace(it->first.substr(prefix.size()), it->second);
        }
        auto merged = ProjectFileTree::mergeDocument(projectFiles);
        if (!merged) return "project '" + folder + "': " + merged.error();
        files[prefix + "project.json"] = merged.value().at("project.json");
    }

    // Embedded projects and an edited tree would be two sources for the same data, so the change
    // is refused.
    if (treeChanged && gateway.contains("projects")) {
        return std::string("the gateway config still embeds 'projects'; it has not been split into a tree");
    }
    json document = gateway;
    // With no tree on disk and none in the changes, the gateway document goes on without a merge.
    if (treeChanged || treeExisted) {
        auto merged = ProjectFileTree::checkConsistency(gateway, files);
        if (!merged) return "the result is not a valid project tree: " + merged.error();
        document = std::move(merged).value();
    }
    // Runs before the migration, so whatever the caller puts in is brought to the current schema
    // too.
    if (adjust) {
        try {
            adjust(document);
        } catch (const std::exception& e) {
            return std::string("the gateway refused the result: ") + e.what();
        }
    }
    convertReportShapesToBandY(document, nullptr);
    // A file from another build or an old backup is brought to the current
    // schema with the secret store before it can be saved.
    if (auto refusal = migrateDocumentForSave(document, secrets != nullptr ? secrets : configStore.secretStore())) {
        return "the gateway refused the result: " + *refusal;
    }
    try {
        configStore.save(configPath, document);
    } catch (const std::exception& e) {
        return std::string("the gateway refused the result: ") + e.what();
    }

    GatewayConfigWriteSuccess ok;
    ok.document = std::move(document);
    // Lists a path when its stored bytes differ from the request, when it cannot be read back, or
    // when a file to be deleted still exists. symlink_status does not follow links, so a dangling
    // link counts as existing.
    for (const auto& c : changes) {
        const fs::path file = root / c.path;
        if (c.present) {
            const auto now = readBytes(file);
            if (!now || *now != c.content) ok.normalisedPaths.push_back(c.path);
        } else if (fs::exists(fs::symlink_status(file, ec))) {
            ok.normalisedPaths.push_back(c.path);
        }
    }
    return ok;
}

}  // namespace arvane::core
