#pragma once
// One accepted WebSocket connection, as route handlers see it.

#include "web/HttpTypes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace arvane::web {

enum class WebSocketMessageType : std::uint8_t { Text, Binary, Ping, Pong, Close };

/// Close codes the system uses.
namespace CloseCode {
inline constexpr std::uint16_t Normal = 1000;
inline constexpr std::uint16_t GoingAway = 1001;
inline constexpr std::uint16_t PolicyViolation = 1008;
inline constexpr std::uint16_t MessageTooBig = 1009;
}  // namespace CloseCode

/// Every member is safe from any thread. Frames sent from several threads
/// leave in the order the send calls returned. Unsent frames count against
/// the server's outbound budget (WebSocketBudget): a connection over its
/// share is switched to latest-only (see sendLatest) until it has taken
/// everything queued, and is closed (1008, "Too slow", backlog dropped) when
/// even that leaves it over its share, rather than letting memory grow.
/// One frame's text, never changed once made: the connections a change goes
/// to all queue the same text rather than a copy each.
using SharedFrame = std::shared_ptr<const std::string>;

class WebSocketConnection {
public:
    virtual ~WebSocketConnection() = default;

    /// Queues one text frame; false when the connection is closed or closing.
    virtual bool send(std::string text) = 0;
    /// The same for a text other connections may queue too (null: false).
    virtual bool sendShared(SharedFrame text) { return text && send(*text); }
    /// Queues a text frame that stands for the current state of `key` (one
    /// value, say). While the connection is latest-only, a newer frame with
    /// the same key takes the place of one still waiting, so a client that
    /// does not keep up gets the latest state of each key and not every step.
    virtual bool sendLatest(std::string key, std::string text) = 0;
    virtual bool sendLatestShared(std::string key, SharedFrame text) {
        return text && sendLatest(std::move(key), *text);
    }
    /// Queues one binary frame.
    virtual bool sendBinary(std::string data) = 0;
    /// Queues a ping; the client's pong is reported as a Pong message.
    virtual bool ping(std::string payload = {}) = 0;
    /// Starts the close handshake with code and reason (frames queued
    /// before it still go out first). Later sends fail.
    virtual void close(std::uint16_t code = CloseCode::Normal, std::string reason = {}) = 0;
    /// True from the upgrade until close starts or the peer goes away.
    virtual bool isConnected() const = 0;

    /// Peer address as text, IPv6 without brackets.
    virtual const std::string& peerAddress() const = 0;
    virtual std::uint16_t peerPort() const = 0;
    /// Whether the upgrade request came over TLS.
    virtual bool isSecure() const = 0;
    /// Bytes queued and not yet written.
    virtual std::size_t pendingBytes() const = 0;
    /// Whether the connection has the smaller anonymous share of the
    /// outbound budget; every connection starts anonymous, until its owner
    /// knows who is connected.
    virtual void setAnonymous(bool anonymous) = 0;

    /// Slot for the owner's per-connection state.
    virtual void setContext(std::shared_ptr<void> context) = 0;
    virtual std::shared_ptr<void> context() const = 0;
};

struct WebSocketHandlers {
    /// After the upgrade, on the connection's IO thread, before any message.
    std::function<void(const HttpRequestPtr&, const WebSocketConnectionPtr&)> onOpen;
    /// Each complete message (Text, Binary, and Pong for answered pings).
    std::function<void(const WebSocketConnectionPtr&, std::string&&, WebSocketMessageType)> onMessage;
    /// Once, when the connection has ended for any reason.
    std::function<void(const WebSocketConnectionPtr&)> onClose;
};

}  // namespace arvane::web
