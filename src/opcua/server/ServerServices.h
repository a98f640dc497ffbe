/*
 * Defines the request and response records for the services a server has to handle, each paired
 * with a describe() template that lists its fields once. An Io object passed to describe() visits
 * those fields in the listed order, so one listing can serve both reading and writing, and the
 * order is the message layout. Nested records such as browse paths are reached through their own
 * describe() when the outer one hands them over. Top-level messages also carry a kTypeId taken
 * from the sids constants, while nested parts have none. The handlers for monitoring mode,
 * publishing mode, republish and transfer decode these requests and fill in the matching
 * responses.
 */
#pragma once

// Service messages only a server needs to read or answer, in the same
// describe-once style as the shared service records.

#include <cstdint>
#include <string>
#include <vector>

#include "opcua/Services.h"

namespace arvane::opcua::server {

namespace sids {
// These are the OPC UA ids of the binary encodings, not of the data types themselves, so a wrong
// value makes a peer take the message for another type.
inline constexpr std::uint32_t FindServersRequest = 422;
inline constexpr std::uint32_t FindServersResponse = 425;
inline constexpr std::uint32_t TranslateBrowsePathsRequest = 554;
inline constexpr std::uint32_t TranslateBrowsePathsResponse = 557;
inline constexpr std::uint32_t RegisterNodesRequest = 560;
inline constexpr std::uint32_t RegisterNodesResponse = 563;
inline constexpr std::uint32_t UnregisterNodesRequest = 566;
inline constexpr std::uint32_t UnregisterNodesResponse = 569;
inline constexpr std::uint32_t SetMonitoringModeRequest = 769;
inline constexpr std::uint32_t SetMonitoringModeResponse = 772;
inline constexpr std::uint32_t SetPublishingModeRequest = 799;
inline constexpr std::uint32_t SetPublishingModeResponse = 802;
inline constexpr std::uint32_t RepublishRequest = 830;
inline constexpr std::uint32_t RepublishResponse = 833;
inline constexpr std::uint32_t TransferSubscriptionsRequest = 841;
inline constexpr std::uint32_t TransferSubscriptionsResponse = 844;
}  // namespace sids

// The two lists narrow the search in OPC UA: an empty serverUris asks for every known server, and
// localeIds are given in order of preference.
struct FindServersRequest {
    static constexpr std::uint32_t kTypeId = sids::FindServersRequest;
    RequestHeader requestHeader;
    std::string endpointUrl;
    std::vector<std::string> localeIds;
    std::vector<std::string> serverUris;
};
template <class Io>
void describe(Io& io, FindServersRequest& v) { io(v.requestHeader, v.endpointUrl, v.localeIds, v.serverUris); }

struct FindServersResponse {
    static constexpr std::uint32_t kTypeId = sids::FindServersResponse;
    ResponseHeader responseHeader;
    std::vector<ApplicationDescription> servers;
};
template <class Io>
void describe(Io& io, FindServersResponse& v) { io(v.responseHeader, v.servers); }

// One hop of a path: follow a reference of the given type, then match the browse name. The
// defaults describe a forward hop that also accepts subtypes of the reference type.
struct RelativePathElement {
    NodeId referenceTypeId;
    bool isInverse = false;
    bool includeSubtypes = true;
    QualifiedName targetName;
};
// Field order here is wire order. Swapping the two bools would still compile and still decode, but
// with their meanings exchanged.
template <class Io>
void describe(Io& io, RelativePathElement& v) { io(v.referenceTypeId, v.isInverse, v.includeSubtypes, v.targetName); }

// Hops apply from first to last, each starting from the nodes that the previous one reached.
struct RelativePath {
    std::vector<RelativePathElement> elements;
};
template <class Io>
void describe(Io& io, RelativePath& v) { io(v.elements); }

struct BrowsePath {
    NodeId startingNode;
    RelativePath relativePath;
};
template <class Io>
void describe(Io& io, BrowsePath& v) { io(v.startingNode, v.relativePath); }

struct BrowsePathTarget {
    ExpandedNodeId targetId;
    // The maximum value means the whole path was resolved. Any other value is the index of the
    // first element left unprocessed: 1 for a three-hop path that leaves this server after its
    // first hop.
    std::uint32_t remainingPathIndex = 0xFFFFFFFFu;
};
template <class Io>
void describe(Io& io, BrowsePathTarget& v) { io(v.targetId, v.remainingPathIndex); }

// One path can match several nodes, hence a list of targets beside a single status.
struct BrowsePathResult {
    StatusCode statusCode;
    std::vector<BrowsePathTarget> targets;
};
template <class Io>
void describe(Io& io, BrowsePathResult& v) { io(v.statusCode, v.targets); }

struct TranslateBrowsePathsRequest {
    static constexpr std::uint32_t kTypeId = sids::TranslateBrowsePathsRequest;
    RequestHeader requestHeader;
    std::vector<BrowsePath> browsePaths;
};
template <class Io>
void describe(Io& io, TranslateBrowsePathsRequest& v) { io(v.requestHeader, v.browsePaths); }

// Results pair with browsePaths by position, so a path that fails still needs its entry.
struct TranslateBrowsePathsResponse {
    static constexpr std::uint32_t kTypeId = sids::TranslateBrowsePathsResponse;
    ResponseHeader responseHeader;
    std::vector<BrowsePathResult> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
};
template <class Io>
void describe(Io& io, TranslateBrowsePathsResponse& v) { io(v.responseHeader, v.results, v.diagnosticInfos); }

struct RegisterNodesRequest {
    static constexpr std::uint32_t kTypeId = sids::RegisterNodesRequest;
    RequestHeader requestHeader;
    std::vector<NodeId> nodesToRegister;
};
template <class Io>
void describe(Io& io, RegisterNodesRequest& v) { io(v.requestHeader, v.nodesToRegister); }

// Ids are matched to nodesToRegister by position, so the list has to keep the request's length and
// order.
struct RegisterNodesResponse {
    static constexpr std::uint32_t kTypeId = sids::RegisterNodesResponse;
    ResponseHeader responseHeader;
    std::vector<NodeId> registeredNodeIds;
};
template <class Io>
void describe(Io& io, RegisterNodesResponse& v) { io(v.responseHeader, v.registeredNodeIds); }

struct UnregisterNodesRequest {
    static constexpr std::uint32_t kTypeId = sids::UnregisterNodesRequest;
    RequestHeader requestHeader;
    std::vector<NodeId> nodesToUnregister;
};
template <class Io>
void describe(Io& io, UnregisterNodesRequest& v) { io(v.requestHeader, v.nodesToUnregister); }

// Carries no per-node results; the header's status is the whole answer.
struct UnregisterNodesResponse {
    static constexpr std::uint32_t kTypeId = sids::UnregisterNodesResponse;
    ResponseHeader responseHeader;
};
template <class Io>
void describe(Io& io, UnregisterNodesResponse& v) { io(v.responseHeader); }

// One mode applies to all listed items of one subscription.
struct SetMonitoringModeRequest {
    static constexpr std::uint32_t kTypeId = sids::SetMonitoringModeRequest;
    RequestHeader requestHeader;
    std::uint32_t subscriptionId = 0;
    // Decoding can yield a number outside the enum, so setMonitoringMode() checks the range before
    // storing it.
    MonitoringMode monitoringMode = MonitoringMode::Reporting;
    std::vector<std::uint32_t> monitoredItemIds;
};
template <class Io>
void describe(Io& io, SetMonitoringModeRequest& v) {
    io(v.requestHeader, v.subscriptionId, v.monitoringMode, v.monitoredItemIds);
}

// The handler adds one status per requested item id, in request order, and leaves diagnosticInfos
// empty.
struct SetMonitoringModeResponse {
    static constexpr std::uint32_t kTypeId = sids::SetMonitoringModeResponse;
    ResponseHeader responseHeader;
    std::vector<StatusCode> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
};
template <class Io>
void describe(Io& io, SetMonitoringModeResponse& v) { io(v.responseHeader, v.results, v.diagnosticInfos); }

// The ids name subscriptions, not items, and the one flag is applied to each of them.
struct SetPublishingModeRequest {
    static constexpr std::uint32_t kTypeId = sids::SetPublishingModeRequest;
    RequestHeader requestHeader;
    bool publishingEnabled = true;
    std::vector<std::uint32_t> subscriptionIds;
};
template <class Io>
void describe(Io& io, SetPublishingModeRequest& v) { io(v.requestHeader, v.publishingEnabled, v.subscriptionIds); }

struct SetPublishingModeResponse {
    static constexpr std::uint32_t kTypeId = sids::SetPublishingModeResponse;
    ResponseHeader responseHeader;
    std::vector<StatusCode> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
};
template <class Io>
void describe(Io& io, SetPublishingModeResponse& v) { io(v.responseHeader, v.results, v.diagnosticInfos); }

// Names a single message by subscription and sequence number; republish() looks it up among the
// messages not yet acknowledged.
struct RepublishRequest {
    static constexpr std::uint32_t kTypeId = sids::RepublishRequest;
    RequestHeader requestHeader;
    std::uint32_t subscriptionId = 0;
    std::uint32_t retransmitSequenceNumber = 0;
};
template <class Io>
void describe(Io& io, RepublishRequest& v) { io(v.requestHeader, v.subscriptionId, v.retransmitSequenceNumber); }

struct RepublishResponse {
    static constexpr std::uint32_t kTypeId = sids::RepublishResponse;
    ResponseHeader responseHeader;
    // A copy of the stored message, with its original sequence number and publish time.
    NotificationMessage notificationMessage;
};
template <class Io>
void describe(Io& io, RepublishResponse& v) { io(v.responseHeader, v.notificationMessage); }

// transferSubscriptions() sets just the status here, because it moves no subscription and so has
// no sequence numbers to offer.
struct TransferResult {
    StatusCode statusCode;
    std::vector<std::uint32_t> availableSequenceNumbers;
};
template <class Io>
void describe(Io& io, TransferResult& v) { io(v.statusCode, v.availableSequenceNumbers); }

struct TransferSubscriptionsRequest {
    static constexpr std::uint32_t kTypeId = sids::TransferSubscriptionsRequest;
    RequestHeader requestHeader;
    std::vector<std::uint32_t> subscriptionIds;
    bool sendInitialValues = false;
};
template <class Io>
void describe(Io& io, TransferSubscriptionsRequest& v) { io(v.requestHeader, v.subscriptionIds, v.sendInitialValues); }

// Each result answers the subscription id at the same position in the request.
struct TransferSubscriptionsResponse {
    static constexpr std::uint32_t kTypeId = sids::TransferSubscriptionsResponse;
    ResponseHeader responseHeader;
    std::vector<TransferResult> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
};
template <class Io>
void describe(Io& io, TransferSubscriptionsResponse& v) { io(v.responseHeader, v.results, v.diagnosticInfos); }

}  // namespace arvane::opcua::server
