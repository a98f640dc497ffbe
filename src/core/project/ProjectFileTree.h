#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/project/TreeFile.h"
#include "core/project/TreeResult.h"

namespace arvane::core {

// One collection of a project that the tree stores as one file per item.
struct TreeCollection {
    std::string_view label;      // name in "$order" and in messages
    std::string_view parentKey;  // empty: the collection is a member of the project itself
    std::string_view key;
    std::string_view idKey;
    std::string_view folder;
    bool allowFolders;
    bool scriptBody;
};

// The seven collections, in the order the split and the merge process them.
const std::vector<TreeCollection>& treeCollections();

// Two paths of one write that would land on one file or folder somewhere.
struct PathCollision {
    std::string first;   // the earlier path
    std::string second;  // the path under test
    std::string message;
};

struct ProjectSplit {
    std::vector<TreeFile> files;  // relative to the project folder
    std::vector<std::string> errors;
};

struct DocumentSplit {
    nlohmann::json gateway;       // null when the document is not an object
    std::vector<TreeFile> files;  // relative to the tree root, all under "projects/"
    std::vector<std::string> errors;
    std::vector<std::string> notes;
};

// Reads the gateway configuration file; may throw.
using GatewayFileReader = std::function<nlohmann::json(const std::filesystem::path&)>;
// Writes the gateway configuration file; what it throws propagates.
using GatewayFileWriter = std::function<void(const std::filesystem::path&, const nlohmann::json&)>;

// The project tree beside the gateway configuration file: the mapping of names
// to paths, the split of the gateway document into tree files and the merge
// back, and the whole-tree read and write. Every refusal is a returned text.
class ProjectFileTree final {
public:
    ProjectFileTree() = delete;

    // --- names and paths (pure) ---
    static std::vector<std::string_view> splitSegments(std::string_view text);
    static TreeResult<std::string> escapeNameSegment(std::string_view segment, std::string_view suffix);
    static TreeResult<std::string> encodeName(std::string_view name, bool allowFolders,
                                              std::string_view suffix);
    // The decoded name when `path` is exactly what encodeName gives for it.
    static TreeResult<std::string> checkCanonicalPath(std::string_view path, bool allowFolders,
                                                      std::string_view suffix);
    static std::string foldCase(std::string_view text);
    static std::vector<PathCollision> checkCollisions(const std::vector<std::string>& paths);

    // --- path safety (reads the disk) ---
    // root/relative in lexical normal form when it lies strictly inside root,
    // also after following the links that exist on disk.
    static TreeResult<std::filesystem::path> resolveUnderRoot(const std::filesystem::path& root,
                                                              std::string_view relative);

    // --- split and merge (pure) ---
    static std::string jsonFileText(const nlohmann::json& value);
    static ProjectSplit splitProject(const nlohmann::json& project);
    static DocumentSplit splitDocument(const nlohmann::json& document);
    static TreeResult<nlohmann::json> parseJsonFile(std::string_view name, std::string_view text);
    // `files` relative to one project folder.
    static TreeResult<nlohmann::json> mergeProject(const TreeFileMap& files);
    // `files` relative to the tree root ("projects/..."); also checks consistency.
    static TreeResult<nlohmann::json> mergeDocument(const nlohmann::json& gateway,
                                                    const TreeFileMap& files);
    static TreeResult<nlohmann::json> checkConsistency(const nlohmann::json& gateway,
                                                       const TreeFileMap& files) {
        return mergeDocument(gateway, files);
    }
    // Brings "$order" of one project folder in line with the item files present;
    // rewrites "project.json" in `files` only when something changed.
    static TreeError reconcileOrder(TreeFileMap& files);
    // The same repair on a copy: the repaired map, or the refusal.
    static TreeResult<TreeFileMap> mergeDocument(const TreeFileMap& projectFiles);

    // --- disk ---
    // Every regular file below root/name, keyed by "/"-joined relative path.
    // Links and other non-regular entries refuse the whole read.
    static TreeResult<TreeFileMap> readFiles(const std::filesystem::path& root, std::string_view name);

    // The gateway document with "projects" merged in from the tree. `wait` is
    // called while a committed transaction is being moved into place.
    static TreeResult<nlohmann::json> read(const std::filesystem::path& configPath,
                                           const GatewayFileReader& reader,
                                           const std::function<void()>& wait = {});
    // Splits the document, replaces the tree through one staging transaction
    // when its files changed, then writes the gateway part. Yields whether the
    // tree was written.
    static TreeResult<bool> write(const std::filesystem::path& configPath,
                                  const nlohmann::json& document, const GatewayFileWriter& writer);
};

// True when the components of `base` lead those of `path`.
bool isPathPrefix(const std::filesystem::path& base, const std::filesystem::path& path);
// True when `candidate` lies strictly inside `root` after following links; false on any error.
bool pathIsWithin(const std::filesystem::path& root, const std::filesystem::path& candidate) noexcept;

// The folder of the gateway configuration file ("." when it has none).
std::filesystem::path projectTreeRoot(const std::filesystem::path& configPath);
// True when root/"projects" is a directory.
bool projectTreeExists(const std::filesystem::path& root);

}  // namespace arvane::core
