#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drivers/opcua/OpcUaTypes.h"

namespace arvane::drivers {

// What a device connection builds its client from.
struct OpcUaClientConfig {
    UaSecurityMode mode = UaSecurityMode::None;
    std::string securityPolicyUri;          // the endpoint chosen must offer this policy; empty with mode None
    std::vector<std::uint8_t> certificate;  // DER or PEM, as read from the file
    std::vector<std::uint8_t> privateKey;
    std::vector<std::vector<std::uint8_t>> trustedCertificates;
    bool acceptAnyServerCertificate = false;  // endpoint discovery only
    std::int32_t requestTimeoutMs = 0;        // 0: the stack's default
    std::int32_t sessionTimeoutMs = 0;        // 0: the stack's default
    std::string username;                     // empty: anonymous
    std::string password;
    std::string applicationUri;
};

struct UaSubscriptionParams {
    double publishingIntervalMs = 100;
    std::uint32_t lifetimeCount = 10000;
    std::uint32_t maxKeepAliveCount = 10;
    std::uint32_t maxNotificationsPerPublish = 0;
    std::uint8_t priority = 0;
};

struct UaMonitoredItemParams {
    UaNodeId node;
    double samplingIntervalMs = 100;
    std::uint32_t queueSize = 1;
    bool discardOldest = true;
};

// The OPC UA client as a device connection drives it. Every call except
// isConnected, stop and the constructor's own happens on the connection's IO
// thread, or on a caller's thread while no IO thread runs. Completions and
// notifications run inside runIterate or disconnect, on the thread calling it.
class IOpcUaClient {
public:
    struct Callbacks {
        std::function<void()> connected;         // the secure channel opened
        std::function<void()> sessionActivated;  // a session was (re)activated
        std::function<void()> sessionClosed;
        std::function<void()> disconnected;  // the secure channel closed or was lost
        // A channel opened but the server refused the session; the status name.
        std::function<void(const std::string& status)> sessionRefused;
    };
    using StatusDone = std::function<void(UaStatusCode status)>;
    using SubscriptionDone = std::function<void(UaStatusCode status, std::uint32_t subscriptionId)>;
    using SubscriptionDeleted = std::function<void(std::uint32_t subscriptionId)>;
    using ItemDone = std::function<void(UaStatusCode status, std::uint32_t monitoredItemId)>;
    using DataChange =
        std::function<void(std::uint32_t subscriptionId, std::uint32_t monitoredItemId, const UaDataValue& value)>;

    virtual ~IOpcUaClient() = default;

    virtual void setCallbacks(Callbacks callbacks) = 0;
    // Starts connecting (channel and session) and returns at once; the stack
    // reconnects by itself while iterated. Throws when it cannot even start.
    virtual void connectAsync(const std::string& endpointUrl) = 0;
    // Processes network events for up to timeoutMs. Throws what failed.
    virtual void runIterate(int timeoutMs) = 0;
    // Ends a running iteration early; any thread.
    virtual void stop() = 0;
    // Closes session and channel; the callbacks run before it returns.
    virtual void disconnect() = 0;

    // Browse plus BrowseNext of the forward hierarchical references (subtypes
    // included) of a node. Throws on a failed service call.
    virtual std::vector<UaReference> browseChildren(const UaNodeId& node) = 0;
    virtual UaReadResult readAttribute(const UaNodeId& node, UaAttribute attribute) = 0;
    // Writes the Value attribute with a data value that holds the value only.
    virtual UaStatusCode writeValue(const UaNodeId& node, const UaVariant& value) = 0;

    virtual void createSubscription(const UaSubscriptionParams& params, SubscriptionDone done,
                                    SubscriptionDeleted deleted) = 0;
    virtual void createMonitoredItem(std::uint32_t subscriptionId, const UaMonitoredItemParams& params, ItemDone done,
                                     DataChange onChange) = 0;
    virtual void deleteMonitoredItem(std::uint32_t subscriptionId, std::uint32_t monitoredItemId, StatusDone done) = 0;
    // Synchronous; answers the status and the revised sampling interval.
    virtual std::pair<UaStatusCode, double> modifySamplingInterval(std::uint32_t subscriptionId,
                                                                   std::uint32_t monitoredItemId,
                                                                   double samplingIntervalMs) = 0;
};

// Builds clients and owns the stack's certificate helpers.
class IOpcUaClientFactory {
public:
    virtual ~IOpcUaClientFactory() = default;
    // Throws when the configuration cannot be built.
    virtual std::unique_ptr<IOpcUaClient> createClient(const OpcUaClientConfig& config) = 0;
    // GetEndpoints through a temporary client. Throws on failure.
    virtual std::vector<UaEndpoint> discoverEndpoints(const std::string& endpointUrl,
                                                      const OpcUaClientConfig& config) = 0;
    // A managed pair (the connection's default files) is generated when
    // missing and renewed when the two files do not belong together; a pair
    // the operator configured is only checked. False on failure.
    virtual bool ensureApplicationCertificate(const std::string& certPath, const std::string& keyPath,
                                              const std::string& applicationUri, const std::string& applicationName,
                                              bool managed) = 0;
    // "/CN=.../O=..." of DER bytes; empty when they do not parse.
    virtual std::string certificateSubject(const std::vector<std::uint8_t>& der) = 0;
};

}  // namespace arvane::drivers
