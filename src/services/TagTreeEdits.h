#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/tags/InternalProvider.h"
#include "core/tags/TagSample.h"

namespace arvane::core {
class TagManager;
class TagGroupManager;
class TagQualityMonitor;
class IExpressionEngine;
class DeviceTagRegistry;
}  // namespace arvane::core

namespace arvane::services {

// Changes to the shape of the tag tree (tags and folders made, renamed and
// removed; a saved document's tag settings applied), for the designer routes
// that have admitted their caller already. Value reads and writes are the tag
// service's; nothing here decides who may do what. Throws what the tag
// manager throws for a path it refuses.
class TagTreeEdits final {
public:
    explicit TagTreeEdits(core::TagManager* tags) : tags_(tags) {}

    // False without a tag manager: every edit would be unavailable.
    bool available() const noexcept { return tags_ != nullptr; }

    bool isTag(const std::string& path) const;
    // A tag, a folder of its own, or the folder that tags below it make.
    bool pathInUse(const std::string& fullPath) const;
    std::vector<std::string> folders() const;

    void createFolder(const std::string& provider, const std::string& path);
    void createTag(const std::string& provider, const std::string& path, const core::TagSample& initial,
                   bool persistent);
    void removeTag(const std::string& fullPath);
    void removeFolderCascade(const std::string& folderPath);
    void renameTag(const std::string& oldPath, const std::string& newPath);
    // The number of tags moved.
    int renameFolder(const std::string& oldPath, const std::string& newPath);

    // The designer routes' live steps after a saved definition: the tag
    // (re)registered in its provider, a provider made, a current value read.
    std::optional<core::TagSample> current(const std::string& path) const;
    bool hasProvider(const std::string& name) const;
    void registerProvider(const std::string& name, const std::string& configPath);
    void registerTag(const std::string& provider, const std::string& path, const core::TagSample& initial,
                     bool persistent, const std::string& historyConnection, core::RegistrationMode mode);
    // A saved tag definition's properties (units, ranges, descriptions...) set on the running tag.
    void applyProperties(const nlohmann::json& entry, const std::string& fullPath);
    // A saved tag definition made live as the project loader makes it at start.
    void loadDefinition(const nlohmann::json& entry, const std::string& providerName,
                        core::IExpressionEngine* expressions, core::DeviceTagRegistry& registry,
                        const std::set<std::string>& deviceNames, const std::string& defaultHistoryConnection,
                        const std::vector<std::string>& historyConnections);
    // A saved tag definition, new or in place of `previous`, made live: the
    // old device binding and expression let go, the definition loaded (a tag
    // of another kind than before starts anew), an expression computed at
    // once. Throws what the loader throws.
    void applyDefinition(const nlohmann::json& entry, const nlohmann::json* previous, const std::string& providerName,
                         core::IExpressionEngine* expressions, core::DeviceTagRegistry& registry,
                         const std::set<std::string>& deviceNames, const std::string& defaultHistoryConnection,
                         const std::vector<std::string>& historyConnections);
    // A deleted tag definition taken out of the running system: its binding,
    // its expression and the tag, with everything below it unless other
    // definitions still live there (`keepBelow`).
    void removeDefinition(const std::string& fullPath, bool keepBelow, core::IExpressionEngine* expressions,
                          core::DeviceTagRegistry* registry);

    // A saved document's tag settings (groups, policies, quality watch) applied to the running tags.
    void applySettings(const nlohmann::json& document, core::TagGroupManager* groups, core::TagQualityMonitor* monitor);

private:
    core::TagManager* tags_;
};

}  // namespace arvane::services
