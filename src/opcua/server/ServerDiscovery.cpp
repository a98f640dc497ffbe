// Request dispatch and the discovery services.

#include "opcua/Client.h"
#include "opcua/server/ServerInternals.h"

namespace arvane::opcua::server {

using namespace detail;

namespace {

// Goes out in every endpoint description; it is the standard OPC UA URI for binary encoding and
// secure conversation over TCP.
constexpr const char* kTransportProfile = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";

// Reads the request header that leads every request body.
std::optional<RequestHeader> peekRequestHeader(std::span<const std::uint8_t> body, std::size_t start) {
    try {
        // Reading begins at the offset peekMessageType reported, past the type id. Only the header
        // is decoded here; the handlers later decode the whole body again through decodeRequest.
        BinaryReader r(body.subspan(start));
        RequestHeader h;
        r.read(h);
        return h;
    } catch (const DecodeError&) {
        return std::nullopt;
    }
}

}  // namespace

// Finds the type and header before anything else, since both the hold decision and any later fault
// need them. If either cannot be decoded there is no request handle to answer with, so the
// connection gets a TCP-level error instead of a service fault.
void Server::Impl::handleMessage(Connection& c, const SecureMessage& m) {
    std::size_t start = 0;
    std::uint32_t type = 0;
    try {
        type = peekMessageType(m.body, &start);
    } catch (const DecodeError&) {
        sendTcpError(c, status::BadDecodingError, "malformed message");
        return;
    }
    const auto header = peekRequestHeader(m.body, start);
    if (!header) {
        sendTcpError(c, status::BadDecodingError, "malformed request header");
        return;
    }
    // Once one request is held, later ones queue behind it even if mustHold would let them pass;
    // otherwise they would overtake it and be served out of order.
    if (!c.held.empty() || mustHold(c, type, *header)) {
        c.held.push_back({m, type, *header});
        return;
    }
    dispatchGuarded(c, m, type, *header);
}

// Turns a DecodeError from a handler into a fault for that one request. The header was already
// read, so the reply can carry the client's request handle.
void Server::Impl::dispatchGuarded(Connection& c, const SecureMessage& m, std::uint32_t type,
                                   const RequestHeader& header) {
    try {
        dispatch(c, m, type, header);
    } catch (const DecodeError&) {
        fault(c, m.requestId, header.requestHandle, status::BadDecodingError);
    }
}

void Server::Impl::dispatch(Connection& c, const SecureMessage& m, std::uint32_t type, const RequestHeader& header) {
    // Discovery comes first because it needs no session and must also work on a discovery-only
    // channel, where a client learns which endpoints it can use.
    switch (type) {
        case ids::GetEndpointsRequest: return getEndpoints(c, m);
        case sids::FindServersRequest: return findServers(c, m);
        default: break;
    }
    if (c.discoveryOnly) return fault(c, m.requestId, header.requestHandle, status::BadSecurityPolicyRejected);
    // These two run before the session checks: CreateSession has no session yet, and
    // ActivateSession may arrive on a new channel, which the connection comparison below would
    // refuse.
    switch (type) {
        case ids::CreateSessionRequest: return createSession(c, m);
        case ids::ActivateSessionRequest: return activateSession(c, m);
        default: break;
    }
    Session* s = findSession(header.authenticationToken);
    if (!s) return fault(c, m.requestId, header.requestHandle, status::BadSessionIdInvalid);
    // A token is only good on the connection its session is bound to; knowing it does not let
    // another connection use the session.
    if (s->connectionId != c.id) return fault(c, m.requestId, header.requestHandle, status::BadSecureChannelIdInvalid);
    // Handled before the activation check, so a session that was created but never activated can
    // still be closed.
    if (type == ids::CloseSessionRequest) return closeSessionService(c, m, *s);
    if (!s->activated) return fault(c, m.requestId, header.requestHandle, status::BadSessionNotActivated);
    // Only requests that passed all the checks above count as activity; a refused one leaves the
    // time unchanged.
    s->lastActivity = Clock::now();
    switch (type) {
        case ids::ReadRequest: return read(c, m, *s);
        case ids::WriteRequest: return write(c, m, *s);
        case ids::BrowseRequest: return browse(c, m, *s);
        case ids::BrowseNextRequest: return browseNext(c, m, *s);
        case sids::TranslateBrowsePathsRequest: return translate(c, m, *s);
        case sids::RegisterNodesRequest: return registerNodes(c, m);
        case sids::UnregisterNodesRequest: return unregisterNodes(c, m);
        case ids::CreateSubscriptionRequest: return createSubscription(c, m, *s);
        case ids::ModifySubscriptionRequest: return modifySubscription(c, m, *s);
        case ids::DeleteSubscriptionsRequest: return deleteSubscriptions(c, m, *s);
        case sids::SetPublishingModeRequest: return setPublishingMode(c, m, *s);
        case ids::CreateMonitoredItemsRequest: return createMonitoredItems(c, m, *s);
        case ids::ModifyMonitoredItemsRequest: return modifyMonitoredItems(c, m, *s);
        case ids::DeleteMonitoredItemsRequest: return deleteMonitoredItems(c, m, *s);
        case sids::SetMonitoringModeRequest: return setMonitoringMode(c, m, *s);
        case ids::PublishRequest: return publish(c, m, *s);
        case sids::RepublishRequest: return republish(c, m, *s);
        case sids::TransferSubscriptionsRequest: return transferSubscriptions(c, m, *s);
        default: return fault(c, m.requestId, header.requestHandle, status::BadServiceUnsupported);
    }
}

// Lists the login methods offered on one endpoint. An endpoint with policy None keeps only the
// Anonymous ones.
std::vector<UserTokenPolicy> Server::Impl::policiesFor(const EndpointSecurity& e) const {
    std::vector<UserTokenPolicy> out;
    for (auto p : access.userTokenPolicies()) {
        // A password must never cross an unsecured channel.
        if (p.tokenType != UserTokenType::Anonymous && e.policyUri == policy_uri::None) continue;
        // An empty policy URI on a user name token is filled with the endpoint's own, so the
        // client is told explicitly which policy protects the password. A URI that is already set
        // stays.
        if (p.tokenType == UserTokenType::UserName && p.securityPolicyUri.empty()) p.securityPolicyUri = e.policyUri;
        out.push_back(std::move(p));
    }
    return out;
}

ApplicationDescription Server::Impl::applicationDescription() const {
    ApplicationDescription d;
    d.applicationUri = cfg.applicationUri;
    d.productUri = cfg.productUri;
    d.applicationName = {"", cfg.applicationName};
    d.applicationType = ApplicationType::Server;
    d.discoveryUrls = {endpointUrl()};
    return d;
}

// Builds one description per configured endpoint. All share the same URL and differ in mode,
// policy, certificate and tokens.
std::vector<EndpointDescription> Server::Impl::endpointDescriptions() const {
    std::vector<EndpointDescription> out;
    for (const auto& e : cfg.endpoints) {
        EndpointDescription d;
        d.endpointUrl = endpointUrl();
        d.server = applicationDescription();
        if (e.policyUri != policy_uri::None) d.serverCertificate = cfg.certificate;
        d.securityMode = e.mode;
        d.securityPolicyUri = e.policyUri;
        d.userIdentityTokens = policiesFor(e);
        d.transportProfileUri = kTransportProfile;
        // Ranks the endpoints for clients that pick the highest level: SignAndEncrypt gives 3,
        // Sign gives 2, and any other mode 0.
        d.securityLevel = static_cast<std::uint8_t>(e.mode == MessageSecurityMode::SignAndEncrypt ? 3
                                                    : e.mode == MessageSecurityMode::Sign          ? 2
                                                                                                   : 0);
        out.push_back(std::move(d));
    }
    return out;
}

void Server::Impl::getEndpoints(Connection& c, const SecureMessage& m) {
    // Decoded chiefly for the header, whose handle the response echoes; no filter in the request
    // is applied, so the client gets every endpoint.
    const auto req = decodeRequest<GetEndpointsRequest>(m);
    GetEndpointsResponse resp;
    resp.responseHeader = responseFor(req.requestHeader);
    resp.endpoints = endpointDescriptions();
    reply(c, m.requestId, resp);
}

void Server::Impl::findServers(Connection& c, const SecureMessage& m) {
    const auto req = decodeRequest<FindServersRequest>(m);
    FindServersResponse resp;
    resp.responseHeader = responseFor(req.requestHeader);
    // The server knows only itself, so the list has exactly one entry whatever the request asks
    // for.
    resp.servers = {applicationDescription()};
    reply(c, m.requestId, resp);
}

}  // namespace arvane::opcua::server
