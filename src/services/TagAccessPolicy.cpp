/*
 * Answers whether a tag may be read or written without signing in, and whether writing it is
 * marked as admin only. The gateway document is first turned into sets of normalised tag paths
 * plus two flags, and the finished record is then swapped in for the old one. Queries normalise
 * their path before the look-up, because the sets hold only that form. A private entry beats a
 * public one, and a tag with neither falls back to the document's default.
 */
#include "services/TagAccessPolicy.h"

#include <mutex>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/config/DefaultTagAccess.h"
#include "core/tags/TagPath.h"

namespace arvane::services {

namespace {

using nlohmann::json;

// Keys carry the provider upper-cased: provider line1 with path Tank/Level is stored as
// [LINE1]Tank/Level, and a provider without a name counts as DEFAULT. When publicRead or
// publicWrite is absent or not a boolean, the tag lands in neither set of that pair and is left to
// the default. A name, path or writeAccess of the wrong type makes value throw.
void collectEntries(const json& providers, TagAccessPolicy::Sets& sets) {
    if (!providers.is_array()) return;
    for (const auto& provider : providers) {
        if (!provider.is_object()) continue;
        const std::string name = core::upperAscii(provider.value("name", std::string("DEFAULT")));
        const auto tags = provider.find("tags");
        if (tags == provider.end() || !tags->is_array()) continue;
        for (const auto& entry : *tags) {
            if (!entry.is_object()) continue;
            const std::string path = entry.value("path", std::string());
            if (path.empty()) continue;
            std::string key = core::composeTagPath(name, path);
            if (entry.value("writeAccess", std::string("operator")) == "admin") sets.adminWriteTags.insert(key);
            if (const auto w = entry.find("publicWrite"); w != entry.end() && w->is_boolean())
                (w->get<bool>() ? sets.publicWriteTags : sets.writePrivateTags).insert(key);
            if (const auto r = entry.find("publicRead"); r != entry.end() && r->is_boolean())
                (r->get<bool>() ? sets.publicReadTags : sets.readPrivateTags).insert(key);
        }
    }
}

bool hasFullStop(std::string_view path) { return path.find('.') != std::string_view::npos; }

}  // namespace

TagAccessPolicy::Sets TagAccessPolicy::build(const json& doc) {
    Sets sets;
    if (!doc.is_object()) return sets;
    sets.defaultOpen = core::defaultTagAccessOpen(doc);
    if (const auto p = doc.find("providers"); p != doc.end()) collectEntries(*p, sets);
    const auto projects = doc.find("projects");
    const bool haveProjects = projects != doc.end() && projects->is_array();
    if (haveProjects) {
        for (const auto& project : *projects) {
            if (!project.is_object()) continue;
            if (const auto p = project.find("providers"); p != project.end()) collectEntries(*p, sets);
        }
    }
    if (const auto k = doc.find("kordo"); k != doc.end() && k->is_object())
        sets.anonymousRuntime = k->value("anonymousRuntime", false);
    // Anonymous runtime access is one flag for the whole gateway: a project can switch it on but
    // not off, and the first true ends the search.
    if (haveProjects) {
        for (const auto& project : *projects) {
            if (sets.anonymousRuntime) break;
            if (project.is_object()) sets.anonymousRuntime = project.value("anonymousRuntime", false);
        }
    }
    return sets;
}

void TagAccessPolicy::apply(const json& document) {
    auto fresh = std::make_shared<const Sets>(build(document));
    const Sets& s = *fresh;
    {
        std::unique_lock lock(lock_);
        // After the swap fresh holds the old record and outlives this block, so its sets are freed
        // only once readers can enter again.
        sets_.swap(fresh);
    }
    spdlog::info("[TagController] Write-access policy: {} admin-write tag(s), default {}, {} public-write tag(s), {} "
                 "explicitly private",
                 s.adminWriteTags.size(), s.defaultOpen ? "OPEN" : "restricted", s.publicWriteTags.size(),
                 s.writePrivateTags.size());
}

void TagAccessPolicy::reset() {
    auto fresh = std::make_shared<const Sets>();
    std::unique_lock lock(lock_);
    sets_.swap(fresh);
}

bool TagAccessPolicy::isAdminWriteTag(std::string_view path) const {
    const std::string key = core::normaliseTagPath(path);
    std::shared_lock lock(lock_);
    return sets_->adminWriteTags.count(key) != 0;
}

bool TagAccessPolicy::isPublicWritable(std::string_view path) const {
    const std::string key = core::normaliseTagPath(path);
    std::shared_lock lock(lock_);
    // These two are tested first, so a tag with writeAccess admin and publicWrite true is not
    // publicly writable, even under an open default.
    if (sets_->adminWriteTags.count(key) || sets_->writePrivateTags.count(key)) return false;
    if (sets_->publicWriteTags.count(key)) return true;
    return sets_->defaultOpen;
}

bool TagAccessPolicy::isPublicReadable(std::string_view path) const {
    const std::string key = core::normaliseTagPath(path);
    std::shared_lock lock(lock_);
    if (sets_->readPrivateTags.count(key)) return false;
    if (sets_->publicReadTags.count(key)) return true;
    return sets_->defaultOpen;
}

bool TagAccessPolicy::isPublicReadableTag(std::string_view path) const {
    return !hasFullStop(path) && isPublicReadable(path);
}

bool TagAccessPolicy::isAnonymousReadable(std::string_view path) const {
    const std::string key = core::normaliseTagPath(path);
    std::shared_lock lock(lock_);
    // The order of the tests decides the answer. A private entry refuses its path even with
    // anonymous runtime access on; that flag then admits paths with a full stop too. Without it a
    // full stop refuses the path before public entries and the default are looked at.
    if (sets_->readPrivateTags.count(key)) return false;
    if (sets_->anonymousRuntime) return true;
    if (hasFullStop(path)) return false;
    if (sets_->publicReadTags.count(key)) return true;
    return sets_->defaultOpen;
}

bool TagAccessPolicy::anonymousRuntimeEnabled() const {
    std::shared_lock lock(lock_);
    return sets_->anonymousRuntime;
}

bool TagAccessPolicy::defaultTagAccessOpen() const {
    std::shared_lock lock(lock_);
    return sets_->defaultOpen;
}

bool TagAccessPolicy::hasPrivateReadTags() const {
    std::shared_lock lock(lock_);
    return !sets_->readPrivateTags.empty();
}

}  // namespace arvane::services
