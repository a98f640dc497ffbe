/*
 * Edits the folder and tag tree of internal providers and lists the content of all providers. Each
 * edit resolves the provider through findShared and narrows it to InternalProvider; creating and
 * renaming throw when that fails, while the removals return quietly. The removals also keep
 * registeredTags_ in step with what was really removed, and a rename leaves the count alone. The
 * listing methods walk providers_ under the shared lock and turn inner paths into full ones.
 */
#include <shared_mutex>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "core/tags/TagManager.h"
#include "core/tags/TagPath.h"

namespace arvane::core {

namespace {
using SharedLock = std::shared_lock<ReentrantSharedMutex>;
}

void TagManager::createFolder(const std::string& provider, const std::string& folderPath) {
    // The name is upper-cased before the lookup, as normaliseTagPath does for the provider part of
    // a full path.
    const std::string upper = upperAscii(provider);
    const ProviderPtr p = findShared(upper);
    if (!p) throw std::invalid_argument("createFolder: unknown provider: " + upper);
    auto* internal = dynamic_cast<InternalProvider*>(p.get());
    if (internal == nullptr) throw std::runtime_error("createFolder: provider is not internal: " + upper);
    // Parents are created before children: "A/B/C" creates "A", then "A/B", and the call after the
    // loop adds "A/B/C". Parents that already exist are passed to createFolder again. The empty
    // check keeps a leading '/' from creating a folder with no name.
    std::string prefix;
    for (char c : folderPath) {
        if (c == '/' && !prefix.empty()) internal->createFolder(prefix);
        prefix += c;
    }
    internal->createFolder(folderPath);
    spdlog::info("[TagManager] Created folder '[{}]{}'.", upper, folderPath);
}

void TagManager::removeTag(const std::string& tagPath) {
    const auto [prov, inner] = parsePath(tagPath);
    const ProviderPtr p = findShared(prov);
    auto* internal = dynamic_cast<InternalProvider*>(p.get());
    if (internal == nullptr) return;
    if (internal->removeTag(inner)) {
        // Counted only when the provider reports a removal, so removing the same tag twice lowers
        // the count once.
        --registeredTags_;
        spdlog::debug("[TagManager] Removed tag '{}'.", tagPath);
    }
}

void TagManager::removeFolderCascade(const std::string& folderPath) {
    const auto [prov, inner] = parsePath(folderPath);
    const ProviderPtr p = findShared(prov);
    auto* internal = dynamic_cast<InternalProvider*>(p.get());
    if (internal == nullptr) return;
    // The path may name a tag as well as a folder, and that tag is counted here, apart from n.
    // With 3 tags below it, registeredTags_ drops by 4 while the log says 3.
    if (internal->removeTag(inner)) --registeredTags_;
    internal->removeFolderEntry(inner);
    const std::int32_t n = internal->removeTagsUnder(inner);
    registeredTags_ -= n;
    internal->removeFolderTree(inner);
    if (n > 0) spdlog::debug("[TagManager] Cascade-removed {} tags under '{}'.", n, folderPath);
}

void TagManager::renameTag(const std::string& oldPath, const std::string& newPath) {
    const auto [oldProv, oldInner] = parsePath(oldPath);
    const auto [newProv, newInner] = parsePath(newPath);
    // Everything that can be checked from the arguments is rejected before the provider is
    // touched. Bad arguments throw invalid_argument, a provider of the wrong kind runtime_error.
    if (newInner.empty()) throw std::invalid_argument("renameTag: new path is empty");
    if (oldProv != newProv) throw std::invalid_argument("renameTag: cannot move a tag between providers");
    const ProviderPtr p = findShared(oldProv);
    if (!p) throw std::invalid_argument("renameTag: unknown provider: " + oldProv);
    auto* internal = dynamic_cast<InternalProvider*>(p.get());
    if (internal == nullptr) throw std::runtime_error("renameTag: provider is not internal: " + oldProv);
    // One false stands for both a missing source and a taken target, which is why the message
    // names both.
    if (!internal->renameTag(oldInner, newInner)) {
        throw std::invalid_argument("renameTag: source tag does not exist or target path is already taken");
    }
    spdlog::info("[TagManager] Renamed tag '{}' -> '{}'.", oldPath, newPath);
}

int TagManager::renameFolder(const std::string& oldPath, const std::string& newPath) {
    const auto [oldProv, oldInner] = parsePath(oldPath);
    const auto [newProv, newInner] = parsePath(newPath);
    if (newInner.empty()) throw std::invalid_argument("renameFolder: new path is empty");
    if (oldProv != newProv) throw std::invalid_argument("renameFolder: cannot move a folder between providers");
    const ProviderPtr p = findShared(oldProv);
    if (!p) throw std::invalid_argument("renameFolder: unknown provider: " + oldProv);
    auto* internal = dynamic_cast<InternalProvider*>(p.get());
    if (internal == nullptr) throw std::runtime_error("renameFolder: provider is not internal: " + oldProv);
    const std::int32_t moved = internal->renameFolder(oldInner, newInner);
    // Only a negative result is a failure; 0 is a successful rename of a folder that holds no
    // tags.
    if (moved < 0) {
        throw std::invalid_argument("renameFolder: source folder does not exist or target path is already taken");
    }
    spdlog::info("[TagManager] Renamed folder '{}' -> '{}' ({} tag(s) moved).", oldPath, newPath, moved);
    return moved;
}

std::vector<std::string> TagManager::providerNames() const {
    SharedLock lk(providerLock_);
    std::vector<std::string> out;
    out.reserve(providers_.size());
    for (const auto& entry : providers_) out.push_back(entry.first);
    return out;
}

std::vector<std::string> TagManager::listFolders() const {
    SharedLock lk(providerLock_);
    std::vector<std::string> out;
    for (const auto& [name, p] : providers_) {
        // Providers report inner paths, so "Area" under PLANT is listed as "[PLANT]Area".
        for (const auto& folder : p->listFolders()) out.push_back(composeTagPath(name, folder));
    }
    return out;
}

std::vector<TagSnapshot> TagManager::snapshotTags() const {
    SharedLock lk(providerLock_);
    std::vector<TagSnapshot> out;
    for (const auto& [name, p] : providers_) {
        for (auto& entry : p->snapshot()) {
            // composeTagPath builds a new string before the assignment, so entry.path can be both
            // its input and its target. The finished entry is then moved, not copied, into the
            // result.
            entry.path = composeTagPath(name, entry.path);
            out.push_back(std::move(entry));
        }
    }
    return out;
}

}  // namespace arvane::core
