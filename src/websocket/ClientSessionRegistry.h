#pragma once
// Client sessions: the open connections of one client application, grouped
// by the session id it passes on each connection and by its user, so that a
// connection can never join another user's session.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "websocket/ProtocolVersion.h"

namespace arvane::websocket {

struct ClientSessionRequest {
    std::string sessionId;     // as the client sent it
    std::string connectionId;  // unique among open connections ("0x...")
    ClientKind kind = ClientKind::Unknown;
    std::string username;      // empty: anonymous
    std::string remoteAddress;
    std::string project;
};

struct ClientSessionInfo {
    std::string id;  // the session key
    ClientKind kind = ClientKind::Unknown;
    std::string username;
    std::string remoteAddress;
    std::string project;
    std::int64_t connectedAtMs = 0;
    std::int32_t connections = 0;
};

// 1 to 64 bytes of letters, digits, "-", "." and "_"; anything else is not usable.
std::string sanitizeClientSessionId(std::string_view sessionId);

// A usable session id followed by "@" and the user name (nothing for an
// anonymous connection); otherwise "@conn:" and the connection id. "@" never
// appears in a usable id, so keys of different users cannot meet.
std::string clientSessionKey(const ClientSessionRequest& request);

class ClientSessionRegistry final {
public:
    // Counts the connection in its session (created when new); returns the key.
    std::string acquire(const ClientSessionRequest& request);
    // One connection fewer; the session goes with its last one. Empty or
    // unknown keys are ignored.
    void release(const std::string& key);
    // Drops the session whatever its count; false when unknown.
    bool remove(const std::string& key);
    std::optional<ClientSessionInfo> find(const std::string& key) const;
    // Oldest first; equal times by key in byte order.
    std::vector<ClientSessionInfo> snapshot() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, ClientSessionInfo> sessions_;
};

}  // namespace arvane::websocket
