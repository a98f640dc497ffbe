/*
 * Shares one build of a reply among concurrent callers through a future stored in the map. get()
 * claims the entry under the mutex, runs the build with the mutex released, then locks again to
 * record the size. trimLocked() expects the mutex to be held and runs both when an entry is
 * claimed and when its size becomes known.
 */
#include "api/projects/ProjectReplyCache.h"

#include <exception>
#include <vector>

namespace arvane::api {

namespace {

bool sameSnapshot(const std::weak_ptr<const nlohmann::json>& kept, const std::shared_ptr<const nlohmann::json>& document) {
    // The owner, not the address: a freed snapshot's address may be reused,
    // but not while a weak pointer still holds its control block.
    return !kept.expired() && !kept.owner_before(document) && !document.owner_before(kept);
}

}  // namespace

ProjectReplyCache::Body ProjectReplyCache::get(const std::shared_ptr<const nlohmann::json>& document,
                                               const std::string& project, std::uint32_t callerKind, const Build& build) {
    const Key key{project, callerKind};
    std::promise<Body> promise;
    std::uint64_t id = 0;
    {
        std::unique_lock lock(mutex_);
        const auto it = entries_.find(key);
        if (it != entries_.end() && sameSnapshot(it->second.document, document)) {
            const auto pending = it->second.body;
            // Waiting with the mutex held would deadlock, since the builder needs it again to
            // finish. The copied future stays valid even if the entry is evicted meanwhile.
            lock.unlock();
            return pending.get();
        }
        if (it != entries_.end()) {
            bytes_ -= it->second.bytes;
            entries_.erase(it);
        }
        id = nextId_++;
        // Counts as 0 bytes until built, so erasing an unfinished entry leaves bytes_ correct.
        entries_[key] = Entry{document, promise.get_future().share(), 0, id};
        trimLocked(document, key);
    }
    Body body;
    try {
        body = std::make_shared<const std::string>(build());
    } catch (...) {
        promise.set_exception(std::current_exception());
        std::lock_guard lock(mutex_);
        if (const auto it = entries_.find(key); it != entries_.end() && it->second.id == id) entries_.erase(it);
        throw;
    }
    promise.set_value(body);
    std::lock_guard lock(mutex_);
    // The id shows whether this is still our entry: during the build it may have been trimmed,
    // cleared or replaced under the same key, and then its size must not be counted.
    if (const auto it = entries_.find(key); it != entries_.end() && it->second.id == id) {
        if (body->size() > maxBytes_) {
            entries_.erase(it);
        } else {
            it->second.bytes = body->size();
            bytes_ += body->size();
            trimLocked(document, key);
        }
    }
    return body;
}

void ProjectReplyCache::trimLocked(const std::shared_ptr<const nlohmann::json>& document, const Key& keep) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->first != keep && !sameSnapshot(it->second.document, document)) {
            bytes_ -= it->second.bytes;
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    // Evicts in key order, by project and then caller kind, not by age. With 257 entries, the
    // lowest key other than `keep` goes.
    for (auto it = entries_.begin(); (entries_.size() > kMaxEntries || bytes_ > maxBytes_) && it != entries_.end();) {
        if (it->first == keep) {
            ++it;
            continue;
        }
        bytes_ -= it->second.bytes;
        it = entries_.erase(it);
    }
}

void ProjectReplyCache::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    bytes_ = 0;
}

std::size_t ProjectReplyCache::keptBytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

}  // namespace arvane::api
