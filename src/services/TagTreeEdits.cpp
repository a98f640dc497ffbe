/*
 * Edits the live tag tree through one tag manager, held as a pointer that may be null, and puts
 * definitions read as JSON into effect on it. Queries, registrations and definition changes test
 * that pointer first and fall back to false, an empty result or no action; the plain create,
 * remove, rename and settings calls use it directly. Replacing a definition first drops what the
 * old one left behind, then goes through the same loading step as a new one. The expression engine
 * and device registry are passed in per call, so no state but the manager is shared between calls
 * here.
 */
#include "services/TagTreeEdits.h"

#include <nlohmann/json.hpp>

#include "core/config/ConfigLoader.h"
#include "core/config/RuntimeServices.h"
#include "core/groups/TagPolicyApply.h"
#include "core/tags/DeviceTagRegistry.h"
#include "core/tags/TagManager.h"
#include "core/tags/TagPath.h"

namespace arvane::services {

namespace {

// Matches the folder itself or anything below it. The '/' check keeps siblings apart: for folder
// "a/b", key "a/b/c" has '/' at index 3 and matches, while "a/bc" has 'c' there and does not. The
// size test comes first so that index is always inside the key. Case and spelling are compared as
// given, so callers normalise both sides.
bool startsWithFolder(const std::string& key, const std::string& folder) {
    return key == folder ||
           (key.size() > folder.size() && key.compare(0, folder.size(), folder) == 0 && key[folder.size()] == '/');
}

}  // namespace

bool TagTreeEdits::isTag(const std::string& path) const { return tags_ != nullptr && tags_->tagExists(path); }

std::optional<core::TagSample> TagTreeEdits::current(const std::string& path) const {
    return tags_ != nullptr ? tags_->readTag(path) : std::nullopt;
}

bool TagTreeEdits::hasProvider(const std::string& name) const {
    return tags_ != nullptr && tags_->provider(name) != nullptr;
}

void TagTreeEdits::registerProvider(const std::string& name, const std::string& configPath) {
    if (tags_ != nullptr) core::ConfigLoader::registerProviderLive(name, configPath, *tags_);
}

void TagTreeEdits::registerTag(const std::string& provider, const std::string& path, const core::TagSample& initial,
                               bool persistent, const std::string& historyConnection, core::RegistrationMode mode) {
    if (tags_ != nullptr) tags_->registerTagInProvider(provider, path, initial, persistent, historyConnection, mode);
}

void TagTreeEdits::applyProperties(const nlohmann::json& entry, const std::string& fullPath) {
    if (tags_ != nullptr) core::ConfigLoader::applyTagProperties(entry, fullPath, *tags_);
}

void TagTreeEdits::loadDefinition(const nlohmann::json& entry, const std::string& providerName,
                                  core::IExpressionEngine* expressions, core::DeviceTagRegistry& registry,
                                  const std::set<std::string>& deviceNames, const std::string& defaultHistoryConnection,
                                  const std::vector<std::string>& historyConnections) {
    if (tags_ == nullptr) return;
    core::ConfigLoader::loadTag(entry, providerName, *tags_, expressions, registry, deviceNames,
                                defaultHistoryConnection, historyConnections, nullptr);
}

// Only the type of `previous` is used. The path comes from `entry` alone, so a definition that
// moved leaves whatever stands at its old path untouched.
void TagTreeEdits::applyDefinition(const nlohmann::json& entry, const nlohmann::json* previous,
                                   const std::string& providerName, core::IExpressionEngine* expressions,
                                   core::DeviceTagRegistry& registry, const std::set<std::string>& deviceNames,
                                   const std::string& defaultHistoryConnection,
                                   const std::vector<std::string>& historyConnections) {
    if (tags_ == nullptr) return;
    // A missing type counts as "memory" on both sides, so adding an explicit "memory" to an entry
    // that had none is no change of kind.
    const std::string type = entry.value("type", std::string("memory"));
    // Stays empty when there is no earlier object, which later keeps an existing tag from being
    // removed as though its kind had changed.
    const std::string previousType =
        previous != nullptr && previous->is_object() ? previous->value("type", std::string("memory")) : std::string();
    const std::string fullPath = core::composeTagPath(providerName, entry.value("path", std::string()));
    // Either side being a device is enough: device to memory must lose its binding, and device to
    // device must lose the old one before loading runs again with the same registry.
    if (type == "device" || previousType == "device") registry.removeBinding(fullPath);
    if ((type == "expression" || previousType == "expression") && expressions != nullptr)
        expressions->unregisterExpression(fullPath);
    // A tag of another kind starts anew, as it would at the next start; one
    // of the same kind keeps its live value (a changed starting value waits
    // for the next start, like a patched one).
    if (!previousType.empty() && previousType != type) tags_->removeTag(fullPath);
    loadDefinition(entry, providerName, expressions, registry, deviceNames, defaultHistoryConnection,
                   historyConnections);
    // Has to follow loading, since the old expression was unregistered above.
    if (type == "expression" && expressions != nullptr) expressions->evaluateInitial(fullPath);
}

// With `keepBelow` only the tag at this path goes; otherwise the removal cascades from it as from
// a folder. A null engine or registry just skips its own step.
void TagTreeEdits::removeDefinition(const std::string& fullPath, bool keepBelow, core::IExpressionEngine* expressions,
                                    core::DeviceTagRegistry* registry) {
    if (tags_ == nullptr) return;
    if (registry != nullptr) registry->removeBinding(fullPath);
    if (expressions != nullptr) expressions->unregisterExpression(fullPath);
    if (keepBelow)
        tags_->removeTag(fullPath);
    else
        tags_->removeFolderCascade(fullPath);
}

// True for a tag, a listed folder, or a path that merely lies above some tag: with a tag at
// "p/a/b", "p/a" is in use even if no folder of that name is listed. The direct lookup runs first,
// so the walks over folders and tags happen only when it finds nothing.
bool TagTreeEdits::pathInUse(const std::string& fullPath) const {
    if (tags_ == nullptr) return false;
    if (tags_->tagExists(fullPath)) return true;
    // Both sides of the later comparisons are normalised, so spellings that normalise alike count
    // as the same path.
    const std::string wanted = core::normaliseTagPath(fullPath);
    for (const auto& folder : tags_->listFolders())
        if (core::normaliseTagPath(folder) == wanted) return true;
    for (const auto& tag : tags_->snapshotTags())
        if (startsWithFolder(core::normaliseTagPath(tag.path), wanted)) return true;
    return false;
}

// An empty list may also mean there is no manager, not just a tree without folders.
std::vector<std::string> TagTreeEdits::folders() const {
    return tags_ != nullptr ? tags_->listFolders() : std::vector<std::string>{};
}

// From here down a manager must be present: these calls dereference it unconditionally, so a
// caller has to know it is set beforehand.
void TagTreeEdits::createFolder(const std::string& provider, const std::string& path) {
    tags_->createFolder(provider, path);
}

void TagTreeEdits::createTag(const std::string& provider, const std::string& path, const core::TagSample& initial,
                             bool persistent) {
    tags_->createTag(provider, path, initial, persistent, "");
}

void TagTreeEdits::removeTag(const std::string& fullPath) { tags_->removeTag(fullPath); }

void TagTreeEdits::removeFolderCascade(const std::string& folderPath) { tags_->removeFolderCascade(folderPath); }

void TagTreeEdits::renameTag(const std::string& oldPath, const std::string& newPath) {
    tags_->renameTag(oldPath, newPath);
}

int TagTreeEdits::renameFolder(const std::string& oldPath, const std::string& newPath) {
    return tags_->renameFolder(oldPath, newPath);
}

void TagTreeEdits::applySettings(const nlohmann::json& document, core::TagGroupManager* groups,
                                 core::TagQualityMonitor* monitor) {
    core::applyTagPolicies(document, *tags_, groups, monitor);
}

}  // namespace arvane::services
