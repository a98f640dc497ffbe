/*
 * Defines the OPC UA service messages as plain structs and the templates that turn them into bytes
 * and back. A structure that can travel under its own encoding id has a kTypeId; the ones nested
 * in others have none. encodeMessage writes that id and then the fields, and decodeMessage checks
 * the id before it decodes the rest. toExtensionObject and fromExtensionObject do the same for
 * typed payloads carried inside a message, such as identity tokens and notifications. The structs
 * do no validation, so ranges and matching array lengths are up to their users.
 */
#pragma once

// The service messages the client and the server exchange, each with its
// binary encoding id and one `describe` listing its fields in wire order.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "opcua/Binary.h"
#include "opcua/Types.h"

namespace arvane::opcua {

// Numeric ids (namespace 0) of the binary encodings and of well-known nodes.
namespace ids {
// These numbers are fixed by the standard and go on the wire, so they cannot be renumbered. Each
// response id here is its request's id plus 3, as in 631 and 634. None is 0, which peekMessageType
// uses for an unrecognised id.
inline constexpr std::uint32_t ServiceFault = 397;
inline constexpr std::uint32_t AnonymousIdentityToken = 321;
inline constexpr std::uint32_t UserNameIdentityToken = 324;
inline constexpr std::uint32_t X509IdentityToken = 327;
inline constexpr std::uint32_t FindServersRequest = 422;
inline constexpr std::uint32_t FindServersResponse = 425;
inline constexpr std::uint32_t GetEndpointsRequest = 428;
inline constexpr std::uint32_t GetEndpointsResponse = 431;
inline constexpr std::uint32_t OpenSecureChannelRequest = 446;
inline constexpr std::uint32_t OpenSecureChannelResponse = 449;
inline constexpr std::uint32_t CloseSecureChannelRequest = 452;
inline constexpr std::uint32_t CloseSecureChannelResponse = 455;
inline constexpr std::uint32_t CreateSessionRequest = 461;
inline constexpr std::uint32_t CreateSessionResponse = 464;
inline constexpr std::uint32_t ActivateSessionRequest = 467;
inline constexpr std::uint32_t ActivateSessionResponse = 470;
inline constexpr std::uint32_t CloseSessionRequest = 473;
inline constexpr std::uint32_t CloseSessionResponse = 476;
inline constexpr std::uint32_t BrowseRequest = 527;
inline constexpr std::uint32_t BrowseResponse = 530;
inline constexpr std::uint32_t BrowseNextRequest = 533;
inline constexpr std::uint32_t BrowseNextResponse = 536;
inline constexpr std::uint32_t ReadRequest = 631;
inline constexpr std::uint32_t ReadResponse = 634;
inline constexpr std::uint32_t WriteRequest = 673;
inline constexpr std::uint32_t WriteResponse = 676;
inline constexpr std::uint32_t CreateMonitoredItemsRequest = 751;
inline constexpr std::uint32_t CreateMonitoredItemsResponse = 754;
inline constexpr std::uint32_t ModifyMonitoredItemsRequest = 763;
inline constexpr std::uint32_t ModifyMonitoredItemsResponse = 766;
inline constexpr std::uint32_t DeleteMonitoredItemsRequest = 781;
inline constexpr std::uint32_t DeleteMonitoredItemsResponse = 784;
inline constexpr std::uint32_t CreateSubscriptionRequest = 787;
inline constexpr std::uint32_t CreateSubscriptionResponse = 790;
inline constexpr std::uint32_t ModifySubscriptionRequest = 793;
inline constexpr std::uint32_t ModifySubscriptionResponse = 796;
inline constexpr std::uint32_t DataChangeNotification = 811;
inline constexpr std::uint32_t StatusChangeNotification = 820;
inline constexpr std::uint32_t PublishRequest = 826;
inline constexpr std::uint32_t PublishResponse = 829;
inline constexpr std::uint32_t DeleteSubscriptionsRequest = 847;
inline constexpr std::uint32_t DeleteSubscriptionsResponse = 850;
inline constexpr std::uint32_t EventNotificationList = 916;

// Nodes.
inline constexpr std::uint32_t RootFolder = 84;
inline constexpr std::uint32_t ObjectsFolder = 85;
// The base of the reference types that build the browse tree; BrowseDescription starts from it and
// includes its subtypes.
inline constexpr std::uint32_t HierarchicalReferences = 33;
// This variable and the next belong to the standard Server object, so a client can read them
// without browsing first.
inline constexpr std::uint32_t Server_ServerStatus_State = 2259;
inline constexpr std::uint32_t Server_ServerStatus_CurrentTime = 2258;
}  // namespace ids

// The numbers are the standard's and do not follow the declaration order: Value is 13 although it
// stands after 18.
enum class AttributeId : std::uint32_t {
    NodeId = 1,
    NodeClass = 2,
    BrowseName = 3,
    DisplayName = 4,
    Description = 5,
    AccessLevel = 17,
    UserAccessLevel = 18,
    Value = 13,
    DataType = 14,
    ValueRank = 15,
    ArrayDimensions = 16,
};

// The modes are wire values. Invalid is 0, so a zeroed field does not pass for a usable mode.
enum class MessageSecurityMode : std::int32_t { Invalid = 0, None = 1, Sign = 2, SignAndEncrypt = 3 };
// Issue opens a new channel; Renew asks for a fresh token on a channel that already exists.
enum class SecurityTokenRequestType : std::int32_t { Issue = 0, Renew = 1 };
enum class ApplicationType : std::int32_t { Server = 0, Client = 1, ClientAndServer = 2, DiscoveryServer = 3 };
enum class UserTokenType : std::int32_t { Anonymous = 0, UserName = 1, Certificate = 2, IssuedToken = 3 };
enum class BrowseDirection : std::int32_t { Forward = 0, Inverse = 1, Both = 2 };
// Each class is a separate bit, so several can be combined in BrowseDescription::nodeClassMask:
// Object and Variable together are 1 + 2 = 3.
enum class NodeClass : std::int32_t {
    Unspecified = 0,
    Object = 1,
    Variable = 2,
    Method = 4,
    ObjectType = 8,
    VariableType = 16,
    ReferenceType = 32,
    DataType = 64,
    View = 128,
};
enum class TimestampsToReturn : std::int32_t { Source = 0, Server = 1, Both = 2, Neither = 3 };
// Sampling keeps filling the item's queue without reporting it, while Disabled stops the sampling
// too.
enum class MonitoringMode : std::int32_t { Disabled = 0, Sampling = 1, Reporting = 2 };

const char* messageSecurityModeName(MessageSecurityMode mode);

struct RequestHeader {
    // Carries the authenticationToken from CreateSessionResponse, not the sessionId. It stays null
    // for requests made before a session exists.
    NodeId authenticationToken;
    DateTime timestamp;
    // Chosen by the client and returned in ResponseHeader; it is separate from the request id in
    // the chunk's sequence header.
    std::uint32_t requestHandle = 0;
    // A bit mask of the diagnostics wanted. With 0 none are requested, so the diagnosticInfos
    // arrays of the responses can be empty even when results is not.
    std::uint32_t returnDiagnostics = 0;
    std::string auditEntryId;
    // Milliseconds; 0 means that no timeout is suggested.
    std::uint32_t timeoutHint = 0;
    ExtensionObject additionalHeader;
};
// The argument order is the wire format, whereas the order of the struct's members is not. A new
// or moved member has no effect on the bytes until it changes here. The reference is non-const so
// that a reader can fill the same fields a writer outputs.
template <class Io>
void describe(Io& io, RequestHeader& v) {
    io(v.authenticationToken, v.timestamp, v.requestHandle, v.returnDiagnostics, v.auditEntryId, v.timeoutHint,
       v.additionalHeader);
}

struct ResponseHeader {
    DateTime timestamp;
    std::uint32_t requestHandle = 0;
    // The outcome of the call as a whole. Services that work on lists also give a code per item,
    // so a good value here does not mean that each item succeeded.
    StatusCode serviceResult;
    DiagnosticInfo serviceDiagnostics;
    // DiagnosticInfo refers to these strings by index, so the order must be kept.
    std::vector<std::string> stringTable;
    ExtensionObject additionalHeader;
};
template <class Io>
void describe(Io& io, ResponseHeader& v) {
    io(v.timestamp, v.requestHandle, v.serviceResult, v.serviceDiagnostics, v.stringTable, v.additionalHeader);
}

// Arrives in place of the expected response when a service fails outright. A client should look
// for its id with peekMessageType first, because decodeMessage for the expected type throws on it.
struct ServiceFault {
    static constexpr std::uint32_t kTypeId = ids::ServiceFault;
    ResponseHeader responseHeader;
};
template <class Io>
void describe(Io& io, ServiceFault& v) { io(v.responseHeader); }

// ---- secure channel ----

struct ChannelSecurityToken {
    // Has to match the id in the frame header of the MSG and CLO chunks that follow.
    std::uint32_t channelId = 0;
    // The id under which both ends install the keys; each MSG and CLO chunk names the token it was
    // secured with.
    std::uint32_t tokenId = 0;
    DateTime createdAt;
    // Milliseconds as granted by the server, which may differ from the request; 3600000 is one
    // hour. The client has to renew before it runs out.
    std::uint32_t revisedLifetime = 0;
};
template <class Io>
void describe(Io& io, ChannelSecurityToken& v) { io(v.channelId, v.tokenId, v.createdAt, v.revisedLifetime); }

struct OpenSecureChannelRequest {
    static constexpr std::uint32_t kTypeId = ids::OpenSecureChannelRequest;
    RequestHeader requestHeader;
    std::uint32_t clientProtocolVersion = 0;
    // On Renew the existing channel id is kept and only the token and its keys change.
    SecurityTokenRequestType requestType = SecurityTokenRequestType::Issue;
    // Part of the encoded body, so a server knows the mode only after it has decoded the OPN.
    MessageSecurityMode securityMode = MessageSecurityMode::None;
    // Combined with the server's nonce to derive the symmetric keys, so a renewal needs a new one.
    Bytes clientNonce;
    // Milliseconds; a wish that the server answers with revisedLifetime.
    std::uint32_t requestedLifetime = 0;
};
template <class Io>
void describe(Io& io, OpenSecureChannelRequest& v) {
    io(v.requestHeader, v.clientProtocolVersion, v.requestType, v.securityMode, v.clientNonce, v.requestedLifetime);
}

struct OpenSecureChannelResponse {
    static constexpr std::uint32_t kTypeId = ids::OpenSecureChannelResponse;
    ResponseHeader responseHeader;
    std::uint32_t serverProtocolVersion = 0;
    ChannelSecurityToken securityToken;
    // The other half of the key derivation input; without it the client cannot build the keys for
    // the new token.
    Bytes serverNonce;
};
template <class Io>
void describe(Io& io, OpenSecureChannelResponse& v) {
    io(v.responseHeader, v.serverProtocolVersion, v.securityToken, v.serverNonce);
}

// Sent in a CLO frame. The server closes the channel without a response, so a client should not
// wait for one.
struct CloseSecureChannelRequest {
    static constexpr std::uint32_t kTypeId = ids::CloseSecureChannelRequest;
    RequestHeader requestHeader;
};
template <class Io>
void describe(Io& io, CloseSecureChannelRequest& v) { io(v.requestHeader); }

// ---- discovery ----

struct ApplicationDescription {
    // Expected to equal the URI inside the application's certificate, which lets a peer tie the
    // two together.
    std::string applicationUri;
    std::string productUri;
    LocalizedText applicationName;
    ApplicationType applicationType = ApplicationType::Client;
    std::string gatewayServerUri;
    std::string discoveryProfileUri;
    // Where the application can be reached for discovery; a client has no such addresses to offer
    // and can leave it empty.
    std::vector<std::string> discoveryUrls;
};
template <class Io>
void describe(Io& io, ApplicationDescription& v) {
    io(v.applicationUri, v.productUri, v.applicationName, v.applicationType, v.gatewayServerUri,
       v.discoveryProfileUri, v.discoveryUrls);
}

struct UserTokenPolicy {
    // The server's own name for this policy. The client copies it into the policyId of the
    // identity token it sends, which is how the server knows the policy chosen.
    std::string policyId;
    UserTokenType tokenType = UserTokenType::Anonymous;
    std::string issuedTokenType;
    std::string issuerEndpointUrl;
    // The policy used to protect the token's secret, which can differ from that of the channel.
    std::string securityPolicyUri;
};
template <class Io>
void describe(Io& io, UserTokenPolicy& v) {
    io(v.policyId, v.tokenType, v.issuedTokenType, v.issuerEndpointUrl, v.securityPolicyUri);
}

// One combination of address, security mode and policy. A server that offers three combinations
// lists three entries, often with the same URL and certificate.
struct EndpointDescription {
    std::string endpointUrl;
    ApplicationDescription server;
    // The client needs this certificate before it opens a secured channel, since its OPN is
    // encrypted with the key inside.
    Bytes serverCertificate;
    MessageSecurityMode securityMode = MessageSecurityMode::None;
    std::string securityPolicyUri;
    std::vector<UserTokenPolicy> userIdentityTokens;
    std::string transportProfileUri;
    // Only a ranking among the endpoints of the same server, where a higher number is preferred;
    // levels of different servers cannot be compared.
    std::uint8_t securityLevel = 0;
};
template <class Io>
void describe(Io& io, EndpointDescription& v) {
    io(v.endpointUrl, v.server, v.serverCertificate, v.securityMode, v.securityPolicyUri, v.userIdentityTokens,
       v.transportProfileUri, v.securityLevel);
}

struct GetEndpointsRequest {
    static constexpr std::uint32_t kTypeId = ids::GetEndpointsRequest;
    RequestHeader requestHeader;
    // The address the client used, which lets a server with several names or networks answer with
    // URLs that the client can reach.
    std::string endpointUrl;
    std::vector<std::string> localeIds;
    // Restricts the answer to endpoints with these transport profiles; an empty list asks for all
    // of them.
    std::vector<std::string> profileUris;
};
template <class Io>
void describe(Io& io, GetEndpointsRequest& v) { io(v.requestHeader, v.endpointUrl, v.localeIds, v.profileUris); }

struct GetEndpointsResponse {
    static constexpr std::uint32_t kTypeId = ids::GetEndpointsResponse;
    ResponseHeader responseHeader;
    std::vector<EndpointDescription> endpoints;
};
template <class Io>
void describe(Io& io, GetEndpointsResponse& v) { io(v.responseHeader, v.endpoints); }

// ---- session ----

struct SignatureData {
    // Names the algorithm by URI, so that the receiver can check it against the policy in use
    // before verifying.
    std::string algorithm;
    Bytes signature;
};
template <class Io>
void describe(Io& io, SignatureData& v) { io(v.algorithm, v.signature); }

struct SignedSoftwareCertificate {
    Bytes certificateData;
    Bytes signature;
};
template <class Io>
void describe(Io& io, SignedSoftwareCertificate& v) { io(v.certificateData, v.signature); }

struct CreateSessionRequest {
    static constexpr std::uint32_t kTypeId = ids::CreateSessionRequest;
    RequestHeader requestHeader;
    ApplicationDescription clientDescription;
    std::string serverUri;
    std::string endpointUrl;
    std::string sessionName;
    // The server signs the client's certificate and this nonce together, and returns the result in
    // serverSignature. It must be fresh for each session, or an old signature would match again.
    Bytes clientNonce;
    Bytes clientCertificate;
    // Milliseconds as a double, unlike the channel lifetime, which is a 32-bit integer.
    double requestedSessionTimeout = 0;
    // The largest response body in bytes that the client accepts; 0 sets no limit.
    std::uint32_t maxResponseMessageSize = 0;
};
template <class Io>
void describe(Io& io, CreateSessionRequest& v) {
    io(v.requestHeader, v.clientDescription, v.serverUri, v.endpointUrl, v.sessionName, v.clientNonce,
       v.clientCertificate, v.requestedSessionTimeout, v.maxResponseMessageSize);
}

struct CreateSessionResponse {
    static constexpr std::uint32_t kTypeId = ids::CreateSessionResponse;
    ResponseHeader responseHeader;
    // Identifies the session publicly, for example in diagnostics, and does not authorise
    // requests.
    NodeId sessionId;
    // Authorises requests when placed in RequestHeader::authenticationToken, so it must be kept
    // out of logs.
    NodeId authenticationToken;
    double revisedSessionTimeout = 0;
    // The client signs this together with the server certificate in its ActivateSessionRequest.
    Bytes serverNonce;
    Bytes serverCertificate;
    // Lets the client compare the endpoints with those from GetEndpoints, which may have come over
    // an unsecured channel, and notice a changed list.
    std::vector<EndpointDescription> serverEndpoints;
    std::vector<SignedSoftwareCertificate> serverSoftwareCertificates;
    // Proves that the server holds the private key of its certificate; the client verifies it
    // against the nonce it sent.
    SignatureData serverSignature;
    std::uint32_t maxRequestMessageSize = 0;
};
template <class Io>
void describe(Io& io, CreateSessionResponse& v) {
    io(v.responseHeader, v.sessionId, v.authenticationToken, v.revisedSessionTimeout, v.serverNonce,
       v.serverCertificate, v.serverEndpoints, v.serverSoftwareCertificates, v.serverSignature,
       v.maxRequestMessageSize);
}

// Has no credentials, yet still needs the policyId of an anonymous UserTokenPolicy. It travels
// inside an ExtensionObject.
struct AnonymousIdentityToken {
    static constexpr std::uint32_t kTypeId = ids::AnonymousIdentityToken;
    std::string policyId;
};
template <class Io>
void describe(Io& io, AnonymousIdentityToken& v) { io(v.policyId); }

struct UserNameIdentityToken {
    static constexpr std::uint32_t kTypeId = ids::UserNameIdentityToken;
    std::string policyId;
    std::string userName;
    // Bytes rather than a string, because with an encryption algorithm this holds cipher text that
    // also covers the server nonce.
    Bytes password;
    std::string encryptionAlgorithm;
};
template <class Io>
void describe(Io& io, UserNameIdentityToken& v) { io(v.policyId, v.userName, v.password, v.encryptionAlgorithm); }

// The session cannot be used until this succeeds. It can be sent again later to change the user or
// to move the session to a new channel.
struct ActivateSessionRequest {
    static constexpr std::uint32_t kTypeId = ids::ActivateSessionRequest;
    RequestHeader requestHeader;
    // Made over the server certificate and the latest serverNonce, so a signature from an earlier
    // activation does not fit.
    SignatureData clientSignature;
    std::vector<SignedSoftwareCertificate> clientSoftwareCertificates;
    std::vector<std::string> localeIds;
    // Holds an identity token wrapped with toExtensionObject; the receiver tries
    // fromExtensionObject for each token type it supports.
    ExtensionObject userIdentityToken;
    // Needed for tokens that prove possession of a key, such as certificates; a user name or
    // anonymous token leaves it empty.
    SignatureData userTokenSignature;
};
template <class Io>
void describe(Io& io, ActivateSessionRequest& v) {
    io(v.requestHeader, v.clientSignature, v.clientSoftwareCertificates, v.localeIds, v.userIdentityToken,
       v.userTokenSignature);
}

struct ActivateSessionResponse {
    static constexpr std::uint32_t kTypeId = ids::ActivateSessionResponse;
    ResponseHeader responseHeader;
    // Replaces the nonce from CreateSessionResponse. The client has to keep it, as the next
    // activation is signed over this one.
    Bytes serverNonce;
    std::vector<StatusCode> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
};
template <class Io>
void describe(Io& io, ActivateSessionResponse& v) {
    io(v.responseHeader, v.serverNonce, v.results, v.diagnosticInfos);
}

struct CloseSessionRequest {
    static constexpr std::uint32_t kTypeId = ids::CloseSessionRequest;
    RequestHeader requestHeader;
    // When false, the subscriptions outlive the session until their lifetime runs out, and another
    // session can take them over.
    bool deleteSubscriptions = true;
};
template <class Io>
void describe(Io& io, CloseSessionRequest& v) { io(v.requestHeader, v.deleteSubscriptions); }

struct CloseSessionResponse {
    static constexpr std::uint32_t kTypeId = ids::CloseSessionResponse;
    ResponseHeader responseHeader;
};
template <class Io>
void describe(Io& io, CloseSessionResponse& v) { io(v.responseHeader); }

// ---- view ----

struct ViewDescription {
    // A null id stands for the whole address space rather than a view.
    NodeId viewId;
    // Selects a version of the view by time; the default asks for no particular one.
    DateTime timestamp;
    std::uint32_t viewVersion = 0;
};
template <class Io>
void describe(Io& io, ViewDescription& v) { io(v.viewId, v.timestamp, v.viewVersion); }

struct BrowseDescription {
    NodeId nodeId;
    BrowseDirection browseDirection = BrowseDirection::Forward;
    NodeId referenceTypeId = NodeId::numeric(ids::HierarchicalReferences);
    // Has to be true for the default referenceTypeId to be useful, because nodes are linked
    // through subtypes of HierarchicalReferences.
    bool includeSubtypes = true;
    // Built from NodeClass bits; 0 applies no filter and returns all classes.
    std::uint32_t nodeClassMask = 0;
    std::uint32_t resultMask = 0x3F;  // every field of the reference description
};
template <class Io>
void describe(Io& io, BrowseDescription& v) {
    io(v.nodeId, v.browseDirection, v.referenceTypeId, v.includeSubtypes, v.nodeClassMask, v.resultMask);
}

struct ReferenceDescription {
    NodeId referenceTypeId;
    // False when the reference was followed backwards, which can occur with
    // BrowseDirection::Inverse or Both.
    bool isForward = true;
    // An expanded id, because the target may live in another server; it has to be reduced to a
    // plain NodeId before it can be browsed or read.
    ExpandedNodeId nodeId;
    QualifiedName browseName;
    LocalizedText displayName;
    // Stays Unspecified when resultMask leaves the class out or the server does not know it, as
    // with a remote target.
    NodeClass nodeClass = NodeClass::Unspecified;
    ExpandedNodeId typeDefinition;
};
template <class Io>
void describe(Io& io, ReferenceDescription& v) {
    io(v.referenceTypeId, v.isForward, v.nodeId, v.browseName, v.displayName, v.nodeClass, v.typeDefinition);
}

struct BrowseResult {
    StatusCode statusCode;
    // Not empty when the server held references back. It must go into a BrowseNextRequest to fetch
    // or release them, since servers keep only a limited number.
    Bytes continuationPoint;
    std::vector<ReferenceDescription> references;
};
template <class Io>
void describe(Io& io, BrowseResult& v) { io(v.statusCode, v.continuationPoint, v.references); }

struct BrowseRequest {
    static constexpr std::uint32_t kTypeId = ids::BrowseRequest;
    RequestHeader requestHeader;
    ViewDescription view;
    // 0 leaves the limit to the server. With 100 and a node of 250 references, the full list takes
    // one Browse and two BrowseNext calls.
    std::uint32_t requestedMaxReferencesPerNode = 0;
    std::vector<BrowseDescription> nodesToBrowse;
};
template <class Io>
void describe(Io& io, BrowseRequest& v) {
    io(v.requestHeader, v.view, v.requestedMaxReferencesPerNode, v.nodesToBrowse);
}

struct BrowseResponse {
    static constexpr std::uint32_t kTypeId = ids::BrowseResponse;
    ResponseHeader responseHeader;
    // One entry per element of nodesToBrowse in the same order; the entries do not repeat the node
    // id, so the index is the only link.
    std::vector<BrowseResult> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
};
template <class Io>
void describe(Io& io, BrowseResponse& v) { io(v.responseHeader, v.results, v.diagnosticInfos); }

struct BrowseNextRequest {
    static constexpr std::uint32_t kTypeId = ids::BrowseNextRequest;
    RequestHeader requestHeader;
    // When true, the server frees the points and returns no references; this is how a client gives
    // up a browse early.
    bool releaseContinuationPoints = false;
    std::vector<Bytes> continuationPoints;
};
template <class Io>
void describe(Io& io, BrowseNextRequest& v) {
    io(v.requestHeader, v.releaseContinuationPoints, v.continuationPoints);
}

struct BrowseNextResponse {
    static constexpr std::uint32_t kTypeId = ids::BrowseNextResponse;
    ResponseHeader responseHeader;
    // Matches continuationPoints by index, and each entry may hold a further continuation point,
    // so the caller loops until it is empty.
    std::vector<BrowseResult> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
};
template <class Io>
void describe(Io& io, BrowseNextResponse& v) { io(v.responseHeader, v.results, v.diagnosticInfos); }

// ---- attributes ----

struct ReadValueId {
    NodeId nodeId;
    AttributeId attributeId = AttributeId::Value;
    // Selects part of an array, with zero-based inclusive bounds: "1:3" means the elements 1, 2
    // and 3.
    std::string indexRange;
    // Applies to structured values read from the Value attribute; the default name leaves the
    // encoding to the server.
    QualifiedName dataEncoding;
};
template <class Io>
void describe(Io& io, ReadValueId& v) { io(v.nodeId, v.attributeId, v.indexRange, v.dataEncoding); }

struct ReadRequest {
    static constexpr std::uint32_t kTypeId = ids::ReadRequest;
    RequestHeader requestHeader;
    // Milliseconds. 0 asks the server for a current value instead of a cached one.
    double maxAge = 0;
    TimestampsToReturn timestampsToReturn = TimestampsToReturn::Both;
    std::vector<ReadValueId> nodesToRead;
};
template <class Io>
void describe(Io& io, ReadRequest& v) { io(v.requestHeader, v.maxAge, v.timestampsToReturn, v.nodesToRead); }

struct ReadResponse {
    static constexpr std::uint32_t kTypeId = ids::ReadResponse;
    ResponseHeader responseHeader;
    // In the order of nodesToRead. Each DataValue has its own status, which must be checked before
    // its value is used.
    std::vector<DataValue> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
};
template <class Io>
void describe(Io& io, ReadResponse& v) { io(v.responseHeader, v.results, v.diagnosticInfos); }

struct WriteValue {
    NodeId nodeId;
    AttributeId attributeId = AttributeId::Value;
    std::string indexRange;
    // A whole DataValue, so a status and timestamps can be written along with the value; a server
    // may refuse those it does not support.
    DataValue value;
};
template <class Io>
void describe(Io& io, WriteValue& v) { io(v.nodeId, v.attributeId, v.indexRange, v.value); }

struct WriteRequest {
    static constexpr std::uint32_t kTypeId = ids::WriteRequest;
    RequestHeader requestHeader;
    std::vector<WriteValue> nodesToWrite;
};
template <class Io>
void describe(Io& io, WriteRequest& v) { io(v.requestHeader, v.nodesToWrite); }

struct WriteResponse {
    static constexpr std::uint32_t kTypeId = ids::WriteResponse;
    ResponseHeader responseHeader;
    // One code per element of nodesToWrite. Writes are independent, so some may succeed while
    // others fail.
    std::vector<StatusCode> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
};
template <class Io>
void describe(Io& io, WriteResponse& v) { io(v.responseHeader, v.results, v.diagnosticInfos); }

// ---- subscriptions ----

struct CreateSubscriptionRequest {
    static constexpr std::uint32_t kTypeId = ids::CreateSubscriptionRequest;
    RequestHeader requestHeader;
    // Milliseconds; the two counts below are multiples of this interval. With the defaults, a
    // keep-alive comes after 10 * 100 ms = 1 s without changes, and the subscription ends after
    // 10000 * 100 ms = 1000 s without a publish request.
    double requestedPublishingInterval = 100;
    std::uint32_t requestedLifetimeCount = 10000;
    // The lifetime count has to be at least three times this value, which the defaults meet with
    // 10000 against 10.
    std::uint32_t requestedMaxKeepAliveCount = 10;
    // 0 sets no limit. Otherwise a larger set is split over several responses, marked by
    // moreNotifications.
    std::uint32_t maxNotificationsPerPublish = 0;
    bool publishingEnabled = true;
    std::uint8_t priority = 0;
};
template <class Io>
void describe(Io& io, CreateSubscriptionRequest& v) {
    io(v.requestHeader, v.requestedPublishingInterval, v.requestedLifetimeCount, v.requestedMaxKeepAliveCount,
       v.maxNotificationsPerPublish, v.publishingEnabled, v.priority);
}

struct CreateSubscriptionResponse {
    static constexpr std::uint32_t kTypeId = ids::CreateSubscriptionResponse;
    ResponseHeader responseHeader;
    std::uint32_t subscriptionId = 0;
    // The server may change the requested interval and counts. Keep-alive timeouts must be
    // computed from the revised values, not from the request.
    double revisedPublishingInterval = 0;
    std::uint32_t revisedLifetimeCount = 0;
    std::uint32_t revisedMaxKeepAliveCount = 0;
};
template <class Io>
void describe(Io& io, CreateSubscriptionResponse& v) {
    io(v.responseHeader, v.subscriptionId, v.revisedPublishingInterval, v.revisedLifetimeCount,
       v.revisedMaxKeepAliveCount);
}

// Replaces the settings as a group, so a field left at its default overwrites what was set at
// creation. The publishing state is not part of it.
struct ModifySubscriptionRequest {
    static constexpr std::uint32_t kTypeId = ids::ModifySubscriptionRequest;
    RequestHeader requestHeader;
    std::uint32_t subscriptionId = 0;
    double requestedPublishingInterval = 100;
    std::uint32_t requestedLifetimeCount = 10000;
    std::uint32_t requestedMaxKeepAliveCount = 10;
    std::uint32_t maxNotificationsPerPublish = 0;
    std::uint8_t priority = 0;
};
template <class Io>
void describe(Io& io, ModifySubscriptionRequest& v) {
    io(v.requestHeader, v.subscriptionId, v.requestedPublishingInterval, v.requestedLifetimeCount,
       v.requestedMaxKeepAliveCount, v.maxNotificationsPerPublish, v.priority);
}

struct ModifySubscriptionResponse {
    static constexpr std::uint32_t kTypeId = ids::ModifySubscriptionResponse;
    ResponseHeader responseHeader;
    // Takes the place of the values from creation, so a client's timeouts have to be recomputed
    // from it.
    double revisedPublishingInterval = 0;
    std::uint32_t revisedLifetimeCount = 0;
    std::uint32_t revisedMaxKeepAliveCount = 0;
};
template <class Io>
void describe(Io& io, ModifySubscriptionResponse& v) {
    io(v.responseHeader, v.revisedPublishingInterval, v.revisedLifetimeCount, v.revisedMaxKeepAliveCount);
}

struct DeleteSubscriptionsRequest {
    static constexpr std::uint32_t kTypeId = ids::DeleteSubscriptionsRequest;
    RequestHeader requestHeader;
    std::vector<std::uint32_t> subscriptionIds;
};
template <class Io>
void describe(Io& io, DeleteSubscriptionsRequest& v) { io(v.requestHeader, v.subscriptionIds); }

struct DeleteSubscriptionsResponse {
    static constexpr std::uint32_t kTypeId = ids::DeleteSubscriptionsResponse;
    ResponseHeader responseHeader;
    // One code per id in subscriptionIds, so an unknown id does not stop the others from being
    // deleted.
    std::vector<StatusCode> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
};
template <class Io>
void describe(Io& io, DeleteSubscriptionsResponse& v) { io(v.responseHeader, v.results, v.diagnosticInfos); }

struct MonitoringParameters {
    // Chosen by the client and returned with each MonitoredItemNotification. It should be unique
    // within the subscription, as it is what identifies the item there.
    std::uint32_t clientHandle = 0;
    double samplingInterval = -1;  // -1: the publishing interval
    // Left empty for plain data changes; otherwise it holds a filter structure wrapped as an
    // ExtensionObject.
    ExtensionObject filter;
    // With a size of 1 only the latest value is kept between two publishes. A queue of 3 that
    // receives 1, 2, 3, 4 delivers 2, 3, 4 when discardOldest is true.
    std::uint32_t queueSize = 1;
    bool discardOldest = true;
};
template <class Io>
void describe(Io& io, MonitoringParameters& v) {
    io(v.clientHandle, v.samplingInterval, v.filter, v.queueSize, v.discardOldest);
}

struct MonitoredItemCreateRequest {
    ReadValueId itemToMonitor;
    MonitoringMode monitoringMode = MonitoringMode::Reporting;
    MonitoringParameters requestedParameters;
};
template <class Io>
void describe(Io& io, MonitoredItemCreateRequest& v) {
    io(v.itemToMonitor, v.monitoringMode, v.requestedParameters);
}

struct MonitoredItemCreateResult {
    // To be checked before monitoredItemId, which means nothing if the item was not created.
    StatusCode statusCode;
    // Assigned by the server and used to modify or delete the item, whereas notifications carry
    // the clientHandle.
    std::uint32_t monitoredItemId = 0;
    double revisedSamplingInterval = 0;
    std::uint32_t revisedQueueSize = 0;
    ExtensionObject filterResult;
};
template <class Io>
void describe(Io& io, MonitoredItemCreateResult& v) {
    io(v.statusCode, v.monitoredItemId, v.revisedSamplingInterval, v.revisedQueueSize, v.filterResult);
}

struct CreateMonitoredItemsRequest {
    static constexpr std::uint32_t kTypeId = ids::CreateMonitoredItemsRequest;
    RequestHeader requestHeader;
    std::uint32_t subscriptionId = 0;
    // Applies to all the items of this request, so items that need different timestamps go into
    // separate requests.
    TimestampsToReturn timestampsToReturn = TimestampsToReturn::Both;
    std::vector<MonitoredItemCreateRequest> itemsToCreate;
};
template <class Io>
void describe(Io& io, CreateMonitoredItemsRequest& v) {
    io(v.requestHeader, v.subscriptionId, v.timestampsToReturn, v.itemsToCreate);
}

struct CreateMonitoredItemsResponse {
    static constexpr std::uint32_t kTypeId = ids::CreateMonitoredItemsResponse;
    ResponseHeader responseHeader;
    // Follows the order of itemsToCreate; the index is what ties a server's item id to the
    // client's handle.
    std::vector<MonitoredItemCreateResult> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
};
template <class Io>
void describe(Io& io, CreateMonitoredItemsResponse& v) { io(v.responseHeader, v.results, v.diagnosticInfos); }

struct MonitoredItemModifyRequest {
    std::uint32_t monitoredItemId = 0;
    // The full set is sent again, including clientHandle. Leaving that at 0 would change the
    // handle under which later notifications arrive.
    MonitoringParameters requestedParameters;
};
template <class Io>
void describe(Io& io, MonitoredItemModifyRequest& v) { io(v.monitoredItemId, v.requestedParameters); }

struct MonitoredItemModifyResult {
    StatusCode statusCode;
    // Like the queue size below, this may differ from the request and replaces the value given at
    // creation.
    double revisedSamplingInterval = 0;
    std::uint32_t revisedQueueSize = 0;
    ExtensionObject filterResult;
};
template <class Io>
void describe(Io& io, MonitoredItemModifyResult& v) {
    io(v.statusCode, v.revisedSamplingInterval, v.revisedQueueSize, v.filterResult);
}

struct ModifyMonitoredItemsRequest {
    static constexpr std::uint32_t kTypeId = ids::ModifyMonitoredItemsRequest;
    RequestHeader requestHeader;
    // Items belong to one subscription, so the ids below are looked up only within this one.
    std::uint32_t subscriptionId = 0;
    TimestampsToReturn timestampsToReturn = TimestampsToReturn::Both;
    std::vector<MonitoredItemModifyRequest> itemsToModify;
};
template <class Io>
void describe(Io& io, ModifyMonitoredItemsRequest& v) {
    io(v.requestHeader, v.subscriptionId, v.timestampsToReturn, v.itemsToModify);
}

struct ModifyMonitoredItemsResponse {
    static constexpr std::uint32_t kTypeId = ids::ModifyMonitoredItemsResponse;
    ResponseHeader responseHeader;
    std::vector<MonitoredItemModifyResult> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
};
template <class Io>
void describe(Io& io, ModifyMonitoredItemsResponse& v) { io(v.responseHeader, v.results, v.diagnosticInfos); }

struct DeleteMonitoredItemsRequest {
    static constexpr std::uint32_t kTypeId = ids::DeleteMonitoredItemsRequest;
    RequestHeader requestHeader;
    std::uint32_t subscriptionId = 0;
    // The server's monitoredItemId values, not client handles.
    std::vector<std::uint32_t> monitoredItemIds;
};
template <class Io>
void describe(Io& io, DeleteMonitoredItemsRequest& v) { io(v.requestHeader, v.subscriptionId, v.monitoredItemIds); }

struct DeleteMonitoredItemsResponse {
    static constexpr std::uint32_t kTypeId = ids::DeleteMonitoredItemsResponse;
    ResponseHeader responseHeader;
    std::vector<StatusCode> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
};
template <class Io>
void describe(Io& io, DeleteMonitoredItemsResponse& v) { io(v.responseHeader, v.results, v.diagnosticInfos); }

// Tells the server that a notification message has arrived and need not be kept for
// retransmission.
struct SubscriptionAcknowledgement {
    std::uint32_t subscriptionId = 0;
    std::uint32_t sequenceNumber = 0;
};
template <class Io>
void describe(Io& io, SubscriptionAcknowledgement& v) { io(v.subscriptionId, v.sequenceNumber); }

struct NotificationMessage {
    // Rises by one per message in a subscription, so a gap reveals a lost message. A keep-alive
    // carries the next number to be used and must not be acknowledged.
    std::uint32_t sequenceNumber = 0;
    DateTime publishTime;
    // Empty in a keep-alive. Otherwise each entry wraps a DataChangeNotification or another
    // notification type, to be tried with fromExtensionObject.
    std::vector<ExtensionObject> notificationData;
};
template <class Io>
void describe(Io& io, NotificationMessage& v) { io(v.sequenceNumber, v.publishTime, v.notificationData); }

struct MonitoredItemNotification {
    std::uint32_t clientHandle = 0;
    DataValue value;
};
template <class Io>
void describe(Io& io, MonitoredItemNotification& v) { io(v.clientHandle, v.value); }

struct DataChangeNotification {
    static constexpr std::uint32_t kTypeId = ids::DataChangeNotification;
    // One item can occur several times, once for each queued value, so the entries should be
    // applied in order.
    std::vector<MonitoredItemNotification> monitoredItems;
    std::vector<DiagnosticInfo> diagnosticInfos;
};
template <class Io>
void describe(Io& io, DataChangeNotification& v) { io(v.monitoredItems, v.diagnosticInfos); }

// Reports a change of the subscription itself, such as its timeout, and not of a monitored item.
struct StatusChangeNotification {
    static constexpr std::uint32_t kTypeId = ids::StatusChangeNotification;
    StatusCode status;
    DiagnosticInfo diagnosticInfo;
};
template <class Io>
void describe(Io& io, StatusChangeNotification& v) { io(v.status, v.diagnosticInfo); }

// Names no subscription: the server holds the request until one of the session's subscriptions has
// something to send. A client keeps several outstanding so that the server always has one to
// answer.
struct PublishRequest {
    static constexpr std::uint32_t kTypeId = ids::PublishRequest;
    RequestHeader requestHeader;
    std::vector<SubscriptionAcknowledgement> subscriptionAcknowledgements;
};
template <class Io>
void describe(Io& io, PublishRequest& v) { io(v.requestHeader, v.subscriptionAcknowledgements); }

struct PublishResponse {
    static constexpr std::uint32_t kTypeId = ids::PublishResponse;
    ResponseHeader responseHeader;
    // The only indication of which subscription this answers, since the request did not choose
    // one.
    std::uint32_t subscriptionId = 0;
    // Messages still held for retransmission; a number missed by the client can be fetched only
    // while it is listed here.
    std::vector<std::uint32_t> availableSequenceNumbers;
    bool moreNotifications = false;
    NotificationMessage notificationMessage;
    // Belongs to the acknowledgements in the matching PublishRequest, one code each, and not to
    // the notifications in this response.
    std::vector<StatusCode> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
};
template <class Io>
void describe(Io& io, PublishResponse& v) {
    io(v.responseHeader, v.subscriptionId, v.availableSequenceNumbers, v.moreNotifications, v.notificationMessage,
       v.results, v.diagnosticInfos);
}

// ---- message envelope ----

// A service message on the wire: the NodeId of its binary encoding, then
// its fields.
template <class M>
Bytes encodeMessage(const M& message) {
    Bytes out;
    BinaryWriter w(out);
    // The id has to come first, because the receiver chooses the type to decode from it alone.
    w.write(NodeId::numeric(M::kTypeId));
    w.write(message);
    return out;
}

// Reads the leading encoding id; returns 0 for a non-numeric or foreign-
// namespace id. Throws DecodeError on truncation.
std::uint32_t peekMessageType(std::span<const std::uint8_t> body, std::size_t* bodyStart = nullptr);

// Decodes a message whose encoding id must be M's. Throws DecodeError.
template <class M>
M decodeMessage(std::span<const std::uint8_t> body, const DecodeLimits& limits = DecodeLimits{}) {
    // Set to the offset just after the id. A body starting with 01 00 77 02 gives id 631, a
    // ReadRequest, and a start of 4.
    std::size_t start = 0;
    // Checked before the fields are decoded, as the bytes of another message could otherwise be
    // read as plausible values of M.
    if (peekMessageType(body, &start) != M::kTypeId) throw DecodeError("unexpected message type");
    return decode<M>(body.subspan(start), limits);
}

// Wraps a structure as a binary-encoded ExtensionObject.
template <class T>
ExtensionObject toExtensionObject(const T& value) {
    ExtensionObject eo;
    eo.typeId = NodeId::numeric(T::kTypeId);
    // fromExtensionObject accepts only this encoding, so both sides have to agree on it along with
    // the type id.
    eo.encoding = ExtensionObject::Encoding::Binary;
    eo.body = encode(value);
    return eo;
}

// Decodes a binary ExtensionObject of T's encoding id; nullopt for another
// type. Throws DecodeError on a malformed body.
template <class T>
std::optional<T> fromExtensionObject(const ExtensionObject& eo, const DecodeLimits& limits = DecodeLimits{}) {
    // Another type is not an error here, which lets a caller try several types in turn; only a
    // matching type with a bad body throws.
    if (eo.encoding != ExtensionObject::Encoding::Binary || !eo.typeId.isNumeric(T::kTypeId)) return std::nullopt;
    return decode<T>(eo.body, limits);
}

}  // namespace arvane::opcua
