#include <mutex>

#include <spdlog/spdlog.h>

#include "core/base/ValueText.h"
#include "core/tags/InternalProvider.h"
#include "core/tags/MemoryTagStore.h"
#include "core/tags/TagStore.h"

namespace arvane::core {

namespace {
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}
}  // namespace

void InternalProvider::createFolder(const std::string& path) {
    bool added = false;
    {
        std::unique_lock lk(lock_);
        added = folders_.insert(path).second;
    }
    persistence_->addFolder(path);
    if (added) structureChanged();
}

bool InternalProvider::removeFolderEntry(const std::string& path) {
    bool removed = false;
    {
        std::unique_lock lk(lock_);
        removed = folders_.erase(path) != 0;
    }
    if (removed) {
        persistence_->removeFolderEntry(path);
        structureChanged();
    }
    return removed;
}

void InternalProvider::removeFolderTree(const std::string& path) {
    const std::string prefix = path + "/";
    bool removed = false;
    {
        std::unique_lock lk(lock_);
        for (auto it = folders_.begin(); it != folders_.end();) {
            if (*it == path || startsWith(*it, prefix)) {
                it = folders_.erase(it);
                removed = true;
            } else {
                ++it;
            }
        }
    }
    persistence_->removeFolder(path);
    if (removed) structureChanged();
}

std::int32_t InternalProvider::removeTagsUnder(const std::string& path) {
    const std::string prefix = path + "/";
    std::int32_t count = 0;
    for (const auto& tagPath : store_->allPaths()) {
        if ((tagPath == path || startsWith(tagPath, prefix)) && removeTag(tagPath)) ++count;
    }
    return count;
}

bool InternalProvider::renameTag(const std::string& oldPath, const std::string& newPath,
                                 bool* persistedCopyConfirmed) {
    if (persistedCopyConfirmed) *persistedCopyConfirmed = true;
    if (newPath.empty() || newPath == oldPath || !store_->contains(oldPath) || store_->contains(newPath)) {
        return false;
    }
    bool persistent = false;
    std::string route;
    std::int64_t interval = 0;
    {
        std::shared_lock lk(lock_);
        persistent = persistentPaths_.count(oldPath) != 0;
        if (const auto it = historyRoutes_.find(oldPath); it != historyRoutes_.end()) route = it->second;
        if (const auto it = historyIntervals_.find(oldPath); it != historyIntervals_.end()) interval = it->second;
    }
    const auto props = store_->properties(oldPath);
    const auto sample = store_->getTag(oldPath);
    if (!sample) return false;  // removed meanwhile
    registerTag(newPath, *sample, persistent, route, RegistrationMode::KeepLive);
    if (interval > 0) setHistoryMaxInterval(newPath, interval);
    for (const auto& [name, value] : props) store_->setProperty(newPath, name, value);

    bool confirmed = true;
    if (persistent) {
        const char* reason = nullptr;
        if (!persistence_->persistTag(newPath, *sample)) {
            reason = "write failed";
        } else {
            const auto back = persistence_->loadOne(newPath);
            if (!back || !tagValueEquals(back->value, sample->value)) reason = "read-back after write did not match";
        }
        if (reason) {
            spdlog::warn(
                "[PersistenceStore] Could not confirm the persisted copy of '{}' at its renamed path '{}' ({}) — "
                "leaving the old row at '{}' in place.",
                oldPath, newPath, reason, oldPath);
            confirmed = false;
        }
    }
    if (persistedCopyConfirmed) *persistedCopyConfirmed = confirmed;

    if (store_->removeTag(oldPath)) {
        {
            std::unique_lock lk(lock_);
            persistentPaths_.erase(oldPath);
            historyRoutes_.erase(oldPath);
            historyIntervals_.erase(oldPath);
        }
        announceRouting(oldPath, false);
        structureChanged();
    }
    if (confirmed) persistence_->removeTag(oldPath);
    return true;
}

std::int32_t InternalProvider::renameFolder(const std::string& oldPath, const std::string& newPath) {
    if (oldPath.empty() || newPath.empty() || oldPath == newPath) return -1;
    const std::string oldPrefix = oldPath + "/";
    const std::string newPrefix = newPath + "/";
    if (startsWith(newPath, oldPrefix)) return -1;

    bool oldIsFolder = false;
    std::vector<std::string> folders;
    {
        std::shared_lock lk(lock_);
        for (const auto& f : folders_) {
            if (f == newPath || startsWith(f, newPrefix)) return -1;
            if (f == oldPath) {
                oldIsFolder = true;
                folders.push_back(f);
            } else if (startsWith(f, oldPrefix)) {
                folders.push_back(f);
            }
        }
    }
    std::vector<std::string> tags;
    for (const auto& path : store_->allPaths()) {
        if (path == oldPath || path == newPath || startsWith(path, newPrefix)) return -1;
        if (startsWith(path, oldPrefix)) tags.push_back(path);
    }
    if (!oldIsFolder && tags.empty()) return -1;

    for (const auto& f : folders) {
        createFolder(newPath + f.substr(oldPath.size()));
        removeFolderEntry(f);
    }
    if (!oldIsFolder) createFolder(newPath);
    std::int32_t moved = 0;
    for (const auto& path : tags) {
        if (renameTag(path, newPath + path.substr(oldPath.size()))) ++moved;
    }
    return moved;
}

void InternalProvider::migrateFromSharedStore(PersistenceStore& shared,
                                              const std::unordered_set<std::string>& defaultPersistent,
                                              std::int32_t& migrated, std::int32_t& ambiguous,
                                              std::int32_t& notMigrated) {
    migrated = ambiguous = notMigrated = 0;
    for (const auto& path : persistentPathsCopy()) {
        if (persistence_->loadOne(path)) continue;
        const auto row = shared.loadOne(path);
        if (!row) continue;
        if (defaultPersistent.count(path) != 0) {
            ++ambiguous;
            spdlog::warn(
                "[PersistenceStore] Ambiguous ownership for '{}' — both [DEFAULT] and '[{}]' declare it a "
                "persistent memory tag; leaving the shared row for [DEFAULT].",
                path, name_);
            continue;
        }
        const char* reason = nullptr;
        if (!persistence_->persistTag(path, *row)) {
            reason = "write failed";
        } else {
            const auto back = persistence_->loadOne(path);
            if (!back || !tagValueEquals(back->value, row->value)) reason = "read-back after write did not match";
        }
        if (reason) {
            ++notMigrated;
            spdlog::warn("[PersistenceStore] Could not migrate '{}' into '[{}]''s own store ({}) — leaving the shared "
                         "row in place.",
                         path, name_, reason);
            continue;
        }
        if (!shared.removeTag(path)) {
            spdlog::warn(
                "[PersistenceStore] Migrated '{}' into '[{}]' but could not remove the shared copy — it will be "
                "ignored on future boots.",
                path, name_);
        }
        ++migrated;
    }
}

}  // namespace arvane::core
