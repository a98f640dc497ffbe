/*
 * Counts open connections per client session under one mutex. acquire derives the key, creates or
 * extends the session and returns the key, which the caller keeps and passes to release once when
 * that connection ends. find and snapshot return copies, so callers hold no reference into the map
 * after the lock is gone.
 */
#include "websocket/ClientSessionRegistry.h"

#include <algorithm>
#include <chrono>

namespace arvane::websocket {

namespace {

bool isClientSessionIdChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// An unusable id is refused whole, not trimmed or repaired, and comes back as empty text.
std::string sanitizeClientSessionId(std::string_view sessionId) {
    if (sessionId.empty() || sessionId.size() > 64) return {};
    if (!std::all_of(sessionId.begin(), sessionId.end(), isClientSessionIdChar)) return {};
    return std::string(sessionId);
}

// Id "tab-1" with user "op" gives "tab-1@op", and "tab-1@" when anonymous. Id "a b" is unusable
// because of the space, so connection "0x1f" gets "@conn:0x1f", a session of its own.
std::string clientSessionKey(const ClientSessionRequest& request) {
    const std::string usable = sanitizeClientSessionId(request.sessionId);
    if (usable.empty()) return "@conn:" + request.connectionId;
    return usable + "@" + request.username;
}

std::string ClientSessionRegistry::acquire(const ClientSessionRequest& request) {
    std::string key = clientSessionKey(request);
    std::lock_guard lock(mutex_);
    const auto [it, inserted] = sessions_.try_emplace(key);
    if (inserted) {
        // The first connection fixes the kind, address, project and start time; later ones only
        // raise the count, even if theirs differ.
        it->second = ClientSessionInfo{key,         request.kind, request.username, request.remoteAddress,
                                       request.project, nowMs(),  1};
    } else {
        ++it->second.connections;
    }
    return key;
}

void ClientSessionRegistry::release(const std::string& key) {
    if (key.empty()) return;
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(key);
    if (it == sessions_.end()) return;
    // Erasing at the last connection means no stored session ever has a count of 0.
    if (it->second.connections <= 1) {
        sessions_.erase(it);
    } else {
        --it->second.connections;
    }
}

bool ClientSessionRegistry::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    return sessions_.erase(key) > 0;
}

std::optional<ClientSessionInfo> ClientSessionRegistry::find(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(key);
    if (it == sessions_.end()) return std::nullopt;
    return it->second;
}

std::vector<ClientSessionInfo> ClientSessionRegistry::snapshot() const {
    // Copies under the lock and sorts after releasing it, so other calls are not held up by the
    // sort.
    std::vector<ClientSessionInfo> out;
    {
        std::lock_guard lock(mutex_);
        out.reserve(sessions_.size());
        for (const auto& [key, info] : sessions_) out.push_back(info);
    }
    std::sort(out.begin(), out.end(), [](const ClientSessionInfo& a, const ClientSessionInfo& b) {
        if (a.connectedAtMs != b.connectedAtMs) return a.connectedAtMs < b.connectedAtMs;
        // Keys are unique, so this tie-break makes the order independent of the map's own.
        return a.id < b.id;  // std::string compares bytes as unsigned char
    });
    return out;
}

}  // namespace arvane::websocket
