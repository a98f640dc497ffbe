#pragma once

// OPC UA client: one secure channel and one session to one server, with
// subscriptions, driven by the thread that owns it.
//
// Threading: a Client is not thread-safe. One thread at a time calls it;
// typically one IO thread calls runIterate() in a loop and runs every other
// call (directly or through its own task queue). Every callback runs on the
// thread that is inside runIterate(), connect() or disconnect(), never on a
// thread of the client's own (it has none). Synchronous service calls made
// from inside a callback are allowed; replies to other requests that arrive
// meanwhile are kept and their callbacks run in the next runIterate().
//
// Errors: service calls answer a StatusCode (or a Result with one); a
// service-level Bad is also what a lost connection, a time-out or a refused
// reply gives. Nothing here throws for network or peer faults.
//
// Re-establishment: after connectAsync() the client keeps the connection up
// by itself while runIterate() is called: a lost channel is reopened every
// reconnectIntervalMs and a fresh session is created and activated. The
// subscriptions of the lost session are gone (onSubscriptionDeleted is
// called for each); recreate them from onSessionActivated.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "opcua/Services.h"
#include "opcua/StatusCodes.h"
#include "opcua/Types.h"
#include "opcua/UaTcp.h"

namespace arvane::opcua {

template <class T>
struct Result {
    StatusCode status;
    T value{};
    bool ok() const { return status.isGood(); }
};

namespace policy_uri {
inline constexpr const char* None = "http://opcfoundation.org/UA/SecurityPolicy#None";
inline constexpr const char* Basic256Sha256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
inline constexpr const char* Aes128Sha256RsaOaep = "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep";
inline constexpr const char* Aes256Sha256RsaPss = "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss";
}  // namespace policy_uri

struct ClientConfig {
    std::string applicationUri = "urn:arvane:kordo:opcua-client";
    std::string applicationName = "Arvane Kordo OPC-UA Client";
    std::string productUri = "urn:arvane:kordo";
    std::string sessionName = "kordo";

    // Security. With a mode other than None the server's endpoint list is
    // asked first and the endpoint of that mode with the strongest policy we
    // support is chosen (or exactly `securityPolicyUri` when it is set).
    MessageSecurityMode securityMode = MessageSecurityMode::None;
    std::string securityPolicyUri;  // empty: choose
    Bytes certificate;              // our application certificate, DER
    Bytes privateKey;               // its key, PEM or DER
    // Server certificates (DER) trusted; the server's must be one of them.
    // An empty list trusts nothing: a secured connect is then refused.
    std::vector<Bytes> trustedCertificates;

    // Identity: anonymous when userName is empty. The password is encrypted
    // with the server's key unless the token policy says None.
    std::string userName;
    std::string password;

    std::uint32_t requestTimeoutMs = 5000;
    std::uint32_t connectTimeoutMs = 5000;
    double sessionTimeoutMs = 60000;
    std::uint32_t secureChannelLifetimeMs = 600000;  // renewed at 75 %
    std::uint32_t reconnectIntervalMs = 1000;
    // With no subscription, a Read of the server state every this many ms
    // proves the connection; a failed one drops it.
    std::uint32_t keepAliveIntervalMs = 5000;
    std::uint32_t publishRequestsInFlight = 2;
    // Requests sent and not yet answered; more are refused with
    // BadTooManyOperations instead of queueing without end.
    std::uint32_t maxOutstandingRequests = 4096;

    TcpLimits tcpLimits;
    DecodeLimits decodeLimits;
};

// Callbacks of the connection; each may be empty.
struct ClientCallbacks {
    std::function<void()> onConnected;          // secure channel open
    std::function<void()> onDisconnected;       // secure channel closed or lost
    std::function<void()> onSessionActivated;   // session created and activated
    std::function<void()> onSessionClosed;      // session closed or lost
};

struct SubscriptionParameters {
    double publishingIntervalMs = 100;
    std::uint32_t lifetimeCount = 10000;
    std::uint32_t maxKeepAliveCount = 10;
    std::uint32_t maxNotificationsPerPublish = 0;
    std::uint8_t priority = 0;
};

struct SubscriptionCallbacks {
    // One call per monitored item notification, in the order received.
    std::function<void(std::uint32_t subscriptionId, std::uint32_t clientHandle, const DataValue& value)> onDataChange;
    // The subscription is gone: deleted, timed out on the server, or its
    // session lost.
    std::function<void(std::uint32_t subscriptionId)> onDeleted;
};

struct SubscriptionInfo {
    std::uint32_t subscriptionId = 0;
    double revisedPublishingIntervalMs = 0;
    std::uint32_t revisedLifetimeCount = 0;
    std::uint32_t revisedMaxKeepAliveCount = 0;
};

struct ClientStats {
    std::uint64_t channelsOpened = 0;
    std::uint64_t sessionsActivated = 0;
    std::uint64_t channelRenewals = 0;
    std::uint64_t publishResponses = 0;
    std::uint64_t dataChanges = 0;
};

class Client final {
public:
    explicit Client(ClientConfig config);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void setCallbacks(ClientCallbacks callbacks);
    // Called when a channel opened but no session could be created or
    // activated on it (a refused user, say); runs after onDisconnected.
    void setSessionFailedCallback(std::function<void(StatusCode)> callback);
    const ClientConfig& config() const;

    // Blocking connect: channel, session, activation. Good or the first
    // failure. The client does not reconnect by itself after this call
    // unless connectAsync() is used.
    StatusCode connect(const std::string& endpointUrl);
    // Starts connecting and keeps the connection up from runIterate();
    // returns at once. A malformed URL is refused here.
    StatusCode connectAsync(const std::string& endpointUrl);
    // Closes session and channel (callbacks run here) and stops reconnecting.
    void disconnect();

    // Processes network input, timers, reconnection and queued callbacks for
    // up to `timeoutMs` (returns earlier once it has handled something).
    void runIterate(std::uint32_t timeoutMs);

    bool isConnected() const;       // secure channel open
    bool isSessionActive() const;   // session activated
    const std::string& endpointUrl() const;
    // The endpoint of the open channel (policy, mode, server certificate).
    const EndpointDescription& connectedEndpoint() const;
    ClientStats stats() const;

    // ---- services (synchronous; need an active session) ----
    Result<std::vector<BrowseResult>> browse(const std::vector<BrowseDescription>& nodes,
                                             std::uint32_t maxReferencesPerNode = 0);
    Result<BrowseResult> browse(const BrowseDescription& node, std::uint32_t maxReferencesPerNode = 0);
    Result<std::vector<BrowseResult>> browseNext(const std::vector<Bytes>& continuationPoints, bool release);
    Result<std::vector<DataValue>> read(const std::vector<ReadValueId>& nodes,
                                        TimestampsToReturn timestamps = TimestampsToReturn::Both);
    // One attribute; the DataValue's own status says whether the read worked.
    Result<DataValue> readAttribute(const NodeId& node, AttributeId attribute = AttributeId::Value);
    Result<std::vector<StatusCode>> write(const std::vector<WriteValue>& nodes);
    StatusCode writeValue(const NodeId& node, const Variant& value);

    Result<SubscriptionInfo> createSubscription(const SubscriptionParameters& params, SubscriptionCallbacks callbacks);
    Result<SubscriptionInfo> modifySubscription(std::uint32_t subscriptionId, const SubscriptionParameters& params);
    StatusCode deleteSubscription(std::uint32_t subscriptionId);
    Result<std::vector<MonitoredItemCreateResult>> createMonitoredItems(
        std::uint32_t subscriptionId, const std::vector<MonitoredItemCreateRequest>& items,
        TimestampsToReturn timestamps = TimestampsToReturn::Both);
    Result<std::vector<MonitoredItemModifyResult>> modifyMonitoredItems(
        std::uint32_t subscriptionId, const std::vector<MonitoredItemModifyRequest>& items,
        TimestampsToReturn timestamps = TimestampsToReturn::Both);
    Result<std::vector<StatusCode>> deleteMonitoredItems(std::uint32_t subscriptionId,
                                                         const std::vector<std::uint32_t>& monitoredItemIds);

    // ---- services (asynchronous; the callback runs in a later runIterate(),
    // or at once with a Bad status when the request cannot be sent) ----
    void createSubscriptionAsync(const SubscriptionParameters& params, SubscriptionCallbacks callbacks,
                                 std::function<void(StatusCode, const SubscriptionInfo&)> done);
    void createMonitoredItemsAsync(std::uint32_t subscriptionId, std::vector<MonitoredItemCreateRequest> items,
                                   std::function<void(StatusCode, const std::vector<MonitoredItemCreateResult>&)> done,
                                   TimestampsToReturn timestamps = TimestampsToReturn::Both);
    void deleteMonitoredItemsAsync(std::uint32_t subscriptionId, std::vector<std::uint32_t> monitoredItemIds,
                                   std::function<void(StatusCode, const std::vector<StatusCode>&)> done);
    void writeAsync(std::vector<WriteValue> nodes, std::function<void(StatusCode, const std::vector<StatusCode>&)> done);

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Asks a server for its endpoints over a channel without security.
Result<std::vector<EndpointDescription>> getEndpoints(const std::string& endpointUrl,
                                                      std::uint32_t timeoutMs = 5000);

// "opc.tcp://host:port/path" → host and port; nullopt when malformed.
struct EndpointAddress {
    std::string host;
    std::uint16_t port = 4840;
};
std::optional<EndpointAddress> parseEndpointUrl(const std::string& url);

}  // namespace arvane::opcua
