#include "security/auth/VerifiedTokenCache.h"

#include <mutex>

namespace arvane::security::auth {

VerifiedTokenCache::VerifiedTokenCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

std::optional<VerifiedTokenCache::Entry> VerifiedTokenCache::find(std::string_view token, SysTime now) const {
    std::shared_lock lock(mutex_);
    const auto it = entries_.find(token);
    if (it == entries_.end() || now > it->second.validUntil) return std::nullopt;
    return it->second;
}

void VerifiedTokenCache::remember(std::string_view token, Entry entry, SysTime now) {
    if (token.size() > kMaxTokenBytes || now > entry.validUntil) return;
    std::unique_lock lock(mutex_);
    if (entries_.size() >= capacity_) {
        std::erase_if(entries_, [now](const auto& item) { return now > item.second.validUntil; });
        // Still full of live tokens: start over rather than track recency;
        // the next request of each client simply verifies its token again.
        if (entries_.size() >= capacity_) entries_.clear();
    }
    entries_.insert_or_assign(std::string(token), std::move(entry));
}

std::size_t VerifiedTokenCache::size() const {
    std::shared_lock lock(mutex_);
    return entries_.size();
}

}  // namespace arvane::security::auth
