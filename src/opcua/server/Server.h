#pragma once

// An OPC UA server over our binary stack: UA-TCP listener, secure channels,
// sessions, the attribute, view and subscription services over a NodeStore.
// It has no thread of its own: the owner calls start() once and then
// iterate() in a loop on one thread, which alone touches the server.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "opcua/UaTcp.h"
#include "opcua/server/NodeStore.h"

namespace arvane::opcua::server {

struct UserIdentity {
    enum class Kind { Anonymous, UserName };
    Kind kind = Kind::Anonymous;
    std::string userName;
    std::string password;
};

// Who may open a session and what each may do. Called on the server thread.
class IAccessControl {
public:
    virtual ~IAccessControl() = default;
    // The policies offered; UserName ones are never offered on an unsecured endpoint.
    virtual std::vector<UserTokenPolicy> userTokenPolicies() const = 0;
    virtual StatusCode activateSession(const NodeId& sessionId, const UserIdentity& identity,
                                       const std::string& clientAddress) = 0;
    virtual void closeSession(const NodeId& sessionId) = 0;
    // The session's access level on a node whose own level is `nodeAccessLevel`.
    virtual std::uint8_t userAccessLevel(const NodeId& sessionId, const NodeId& node, std::uint8_t nodeAccessLevel) = 0;
    virtual bool allowBrowseNode(const NodeId& sessionId, const NodeId& node) = 0;
};

struct ServerLimits {
    // When either connection cap is reached, the oldest connection without an
    // activated session (on that address, for the address cap) makes way for
    // the new one; with none to spare, the new one is refused.
    std::size_t maxConnections = 64;
    std::size_t maxConnectionsPerAddress = 16;
    std::size_t maxSessions = 32;
    std::size_t maxSubscriptionsPerSession = 16;
    std::size_t maxMonitoredItemsPerSubscription = 5000;
    std::size_t maxNodesPerRequest = 5000;
    std::size_t maxReferencesPerNode = 1000;
    std::size_t maxContinuationPointsPerSession = 16;
    std::size_t maxPublishRequestsPerSession = 16;
    std::size_t maxRetransmissionQueue = 16;
    double minPublishingIntervalMs = 50;
    double maxPublishingIntervalMs = 3600000;
    double minSamplingIntervalMs = 50;
    double maxSamplingIntervalMs = 3600000;
    double minSessionTimeoutMs = 10000;
    double maxSessionTimeoutMs = 3600000;
    std::uint32_t minChannelLifetimeMs = 10000;
    std::uint32_t maxChannelLifetimeMs = 3600000;
    // Deadlines of a connection's way in: TCP connect to Hello, Hello to an
    // open secure channel, channel to an activated session on it (counted
    // again from when its last activated session leaves it).
    std::uint32_t helloTimeoutMs = 10000;
    std::uint32_t openTimeoutMs = 10000;
    std::uint32_t activationTimeoutMs = 30000;
    // From the first byte of a chunk, and from the first chunk of a message,
    // to the last.
    std::uint32_t messageTimeoutMs = 30000;
    // Unfinished chunks and messages held for clients, in all and per address;
    // past a cap, connections without an activated session holding such bytes
    // are closed first (oldest first), then the one that went over.
    std::size_t maxBufferedBytes = 64 * 1024 * 1024;
    std::size_t maxBufferedBytesPerAddress = 32 * 1024 * 1024;
    std::size_t maxOutboundBytes = 64 * 1024 * 1024;  // per connection, unsent replies
    // Node writes handed to value backends and not finished yet, per session
    // and in all. A Write that finds either full waits, with whatever follows
    // it on its channel, and the channel is not read meanwhile: the client
    // sees a slower server, as over a slow link, rather than a refusal it
    // would have to retry. A Write starts while fewer than the bound are in
    // flight, so one large request can pass it by its own size.
    std::size_t maxWritesInFlightPerSession = 256;
    std::size_t maxWritesInFlight = 2048;
    // The longest a Write waits for its backend: past it the nodes not yet
    // finished answer BadTimeout; their outcome, when it comes, still counts
    // against the bounds until then.
    std::uint32_t writeAnswerTimeoutMs = 10000;
    // How long shutdown waits for writes in flight so that their replies go out.
    std::uint32_t shutdownWriteWaitMs = 5000;
    TcpLimits tcp;  // buffers and message sizes offered in the Acknowledge
};

// One offered endpoint: a security policy URI and a message security mode.
struct EndpointSecurity {
    std::string policyUri;
    MessageSecurityMode mode = MessageSecurityMode::None;
};

struct ServerConfig {
    std::uint16_t port = 4840;
    std::string bindAddress = "0.0.0.0";
    std::string endpointHost;  // in the endpoint URL; empty: bindAddress, or the host name for 0.0.0.0
    std::string applicationUri = "urn:arvane:opcua-server";
    std::string applicationName = "OPC UA Server";
    std::string productUri = "urn:arvane:kordo";
    std::vector<EndpointSecurity> endpoints{{"http://opcfoundation.org/UA/SecurityPolicy#None", MessageSecurityMode::None}};
    Bytes certificate;  // DER; needed for secured endpoints
    Bytes privateKey;   // PEM or DER
    // Checks a client certificate of a secured channel once its OPN signature
    // has verified; Good admits it. Without a check every certificate that
    // proves its key is admitted.
    std::function<StatusCode(const Bytes& certificateDer)> verifyClientCertificate;
    // Accepts unsecured channels for GetEndpoints and FindServers only, when
    // no None endpoint is offered, so clients can discover the secured ones.
    bool noneForDiscovery = true;
    ServerLimits limits;
};

// What revoking a client certificate ended.
struct RevokedClient {
    std::size_t channels = 0;
    std::size_t sessions = 0;
};

struct ServerStats {
    std::size_t connections = 0;
    std::size_t sessions = 0;
    std::size_t subscriptions = 0;
    std::size_t writesInFlight = 0;  // node writes handed to backends, not finished yet
    std::size_t heldRequests = 0;    // requests waiting behind a write or a bound
};

class Server final {
public:
    Server(ServerConfig config, NodeStore& nodes, IAccessControl& accessControl);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens; false with `error` (port taken, bad address).
    bool start(std::string& error);
    // Accepts, reads and answers what is ready, samples and publishes;
    // waits at most `maxWaitMs` for the network.
    void iterate(int maxWaitMs);
    // Closes every connection and session.
    void shutdown();
    bool isListening() const;
    std::uint16_t boundPort() const;
    std::size_t sessionCount() const;
    ServerStats stats() const;
    std::string endpointUrl() const;

    // A client certificate that is no longer trusted: closes at once every
    // channel that presented it and every session made with it, and refuses
    // it on new channels for as long as this server runs.
    RevokedClient revokeClientCertificate(const Bytes& certificateDer);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace arvane::opcua::server
