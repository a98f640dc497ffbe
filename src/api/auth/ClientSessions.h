#pragma once

// What the session endpoints need of the WebSocket server's client-session
// registry. The WebSocket server implements it; tests use a fake.

#include <cstdint>
#include <string>
#include <vector>

namespace arvane::api {

enum class ClientKind : int { Unknown = 0, Vantrell = 1, Zorv = 2, Brisal = 3, Wendloria = 4, Designer = 5 };
std::string clientKindName(ClientKind kind);

struct ClientSessionInfo {
    std::string id;
    ClientKind kind = ClientKind::Unknown;
    std::string username;
    std::string remoteAddress;
    std::string project;
    std::int64_t connectedAtMs = 0;
    std::int32_t connections = 0;
};

class IClientSessions {
public:
    virtual ~IClientSessions() = default;
    // Oldest connection first; equal times by id in byte order.
    virtual std::vector<ClientSessionInfo> listSessions() const = 0;
    // False when the id is empty, unknown, or the server has shut down.
    virtual bool terminateSession(const std::string& id, const std::string& actor, const std::string& actorRole,
                                  const std::string& clientAddress) = 0;
};

}  // namespace arvane::api
