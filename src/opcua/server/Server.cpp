#include "opcua/server/Server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <random>

#include "opcua/Client.h"
#include "opcua/SecureChannel.h"
#include "opcua/SessionSecurity.h"
#include "opcua/StatusCodes.h"
#include "opcua/crypto/Random.h"
#include "opcua/server/ServerCodes.h"
#include "opcua/server/ServerServices.h"

namespace arvane::opcua::server {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kTransportProfile = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";

Bytes randomBytes(std::size_t n) { return crypto::randomBytes(n); }

double clampInterval(double requested, double lo, double hi) {
    if (!(requested > lo)) return lo;  // also NaN and negatives
    return std::min(requested, hi);
}

Clock::duration msDuration(double ms) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
}

// Reads the request header that leads every request body.
std::optional<RequestHeader> peekRequestHeader(std::span<const std::uint8_t> body, std::size_t start) {
    try {
        BinaryReader r(body.subspan(start));
        RequestHeader h;
        r.read(h);
        return h;
    } catch (const DecodeError&) {
        return std::nullopt;
    }
}

struct MonitoredItem {
    std::uint32_t id = 0;
    std::uint32_t clientHandle = 0;
    ReadValueId item;
    MonitoringMode mode = MonitoringMode::Reporting;
    double samplingIntervalMs = 0;
    std::uint32_t queueSize = 1;
    bool discardOldest = true;
    TimestampsToReturn timestamps = TimestampsToReturn::Both;
    Clock::time_point nextSample{};
    std::optional<DataValue> last;
    std::deque<DataValue> queue;
};

struct Subscription {
    std::uint32_t id = 0;
    double publishingIntervalMs = 0;
    std::uint32_t lifetimeCount = 0;
    std::uint32_t maxKeepAliveCount = 0;
    std::uint32_t maxNotificationsPerPublish = 0;
    bool publishingEnabled = true;
    std::map<std::uint32_t, MonitoredItem> items;
    std::uint32_t nextItemId = 1;
    std::uint32_t nextSequence = 1;
    std::uint32_t keepAliveCounter = 0;
    std::uint32_t lifetimeCounter = 0;
    bool firstPublish = true;
    Clock::time_point nextPublish{};
    std::deque<NotificationMessage> retransmission;
};

struct PendingPublish {
    std::uint64_t connectionId = 0;
    std::uint32_t requestId = 0;
    RequestHeader header;
    Clock::time_point received;
    std::vector<StatusCode> ackResults;
};

struct Session {
    NodeId sessionId;
    NodeId authenticationToken;
    std::string name;
    std::uint64_t connectionId = 0;
    bool activated = false;
    double timeoutMs = 0;
    Clock::time_point lastActivity;
    Bytes serverNonce;
    Bytes clientCertificate;  // of the channel that created it; a new channel must present the same
    std::map<std::uint32_t, Subscription> subscriptions;
    std::deque<PendingPublish> publishQueue;
    struct Continuation {
        std::vector<ReferenceDescription> rest;
        std::size_t maxRefs = 0;
    };
    std::map<std::string, Continuation> continuationPoints;
    std::uint32_t nextContinuation = 1;
};

struct Connection {
    std::uint64_t id = 0;
    int fd = -1;
    std::string peer;
    enum class State { AwaitHello, AwaitOpen, Open } state = State::AwaitHello;
    Clock::time_point opened;
    Bytes in;
    Bytes out;
    std::size_t outOffset = 0;
    std::unique_ptr<IChannelSecurity> security;
    std::unique_ptr<ChannelCodec> codec;
    bool discoveryOnly = false;  // None channel while no None endpoint is offered
    ChannelLimits limits;
    std::uint32_t channelId = 0;
    std::uint32_t tokenId = 0;
    Clock::time_point tokenExpires{};
    bool closing = false;
};

}  // namespace

struct Server::Impl {
    ServerConfig cfg;
    NodeStore& nodes;
    IAccessControl& access;
    int listenFd = -1;
    std::uint16_t port = 0;
    std::uint64_t nextConnectionId = 1;
    std::uint32_t nextChannelId = 1;
    std::uint32_t nextSessionNumber = 1;
    std::uint32_t nextSubscriptionId = 1;
    std::map<std::uint64_t, Connection> connections;
    std::vector<std::unique_ptr<Session>> sessions;

    Impl(ServerConfig c, NodeStore& n, IAccessControl& a) : cfg(std::move(c)), nodes(n), access(a) {}

    // ---------------------------------------------------------------- network

    bool listen(std::string& error) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
        addrinfo* res = nullptr;
        const std::string host = cfg.bindAddress.empty() ? "0.0.0.0" : cfg.bindAddress;
        const std::string service = std::to_string(cfg.port);
        if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || !res) {
            error = "cannot resolve bind address '" + host + "'";
            return false;
        }
        const int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            ::freeaddrinfo(res);
            error = std::string("socket: ") + std::strerror(errno);
            return false;
        }
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
            error = "cannot listen on " + host + ":" + service + ": " + std::strerror(errno);
            ::freeaddrinfo(res);
            ::close(fd);
            return false;
        }
        ::freeaddrinfo(res);
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
        port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                  : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        listenFd = fd;
        return true;
    }

    std::string endpointUrl() const {
        std::string host = cfg.endpointHost;
        if (host.empty()) {
            host = cfg.bindAddress;
            if (host.empty() || host == "0.0.0.0" || host == "::") {
                char name[256] = {};
                host = ::gethostname(name, sizeof name - 1) == 0 && name[0] ? name : "localhost";
            } else if (host.find(':') != std::string::npos && host.front() != '[') {
                host = "[" + host + "]";
            }
        }
        return "opc.tcp://" + host + ":" + std::to_string(port ? port : cfg.port);
    }

    void acceptAll() {
        for (;;) {
            sockaddr_storage addr{};
            socklen_t len = sizeof addr;
            const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return;
            char text[INET6_ADDRSTRLEN] = {};
            if (addr.ss_family == AF_INET)
                ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
            else
                ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
            if (connections.size() >= cfg.limits.maxConnections) {
                spdlog::warn("[OpcUaServer] connection from {} refused: {} connections open", text, connections.size());
                const auto err = encodeError({status::BadTcpNotEnoughResources, "too many connections"});
                (void)!::send(fd, err.data(), err.size(), MSG_NOSIGNAL);
                ::close(fd);
                continue;
            }
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            Connection c;
            c.id = nextConnectionId++;
            c.fd = fd;
            c.peer = text;
            c.opened = Clock::now();
            connections.emplace(c.id, std::move(c));
        }
    }

    void queueBytes(Connection& c, std::span<const std::uint8_t> bytes) {
        if (c.out.size() - c.outOffset + bytes.size() > cfg.limits.maxOutboundBytes) {
            spdlog::warn("[OpcUaServer] {}: client does not read its replies; closing", c.peer);
            c.closing = true;
            return;
        }
        c.out.insert(c.out.end(), bytes.begin(), bytes.end());
        flush(c);
    }

    void flush(Connection& c) {
        while (c.outOffset < c.out.size()) {
            const ssize_t n = ::send(c.fd, c.out.data() + c.outOffset, c.out.size() - c.outOffset, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                if (errno == EINTR) continue;
                c.closing = true;
                return;
            }
            c.outOffset += static_cast<std::size_t>(n);
        }
        if (c.outOffset == c.out.size()) {
            c.out.clear();
            c.outOffset = 0;
        } else if (c.outOffset > 1 << 20) {
            c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(c.outOffset));
            c.outOffset = 0;
        }
    }

    void sendTcpError(Connection& c, StatusCode code, const std::string& reason) {
        queueBytes(c, encodeError({code, reason}));
        c.closing = true;
    }

    void readFrom(Connection& c) {
        std::uint8_t buf[65536];
        for (;;) {
            const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n == 0) {
                c.closing = true;
                return;
            }
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) c.closing = true;
                break;
            }
            c.in.insert(c.in.end(), buf, buf + n);
            if (c.in.size() > 4u * 1024 * 1024 + 65536) break;  // process before reading more
        }
        std::size_t pos = 0;
        while (!c.closing && c.in.size() - pos >= kFrameHeaderSize) {
            const auto header = parseFrameHeader(std::span(c.in).subspan(pos, kFrameHeaderSize));
            if (!header) {
                sendTcpError(c, status::BadTcpMessageTypeInvalid, "unknown message type");
                break;
            }
            const std::uint32_t maxFrame =
                c.state == Connection::State::AwaitHello ? kMinBufferSize : c.limits.receiveChunkSize;
            if (header->size > maxFrame) {
                sendTcpError(c, status::BadTcpMessageTooLarge, "chunk larger than the negotiated buffer");
                break;
            }
            if (c.in.size() - pos < header->size) break;
            handleFrame(c, *header, std::span(c.in).subspan(pos, header->size));
            pos += header->size;
        }
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(pos));
    }

    void handleFrame(Connection& c, const FrameHeader& header, std::span<const std::uint8_t> frame) {
        if (c.state == Connection::State::AwaitHello) {
            if (header.type != FrameType::Hello) {
                sendTcpError(c, status::BadTcpMessageTypeInvalid, "expected Hello");
                return;
            }
            handleHello(c, frame);
            return;
        }
        if (header.type == FrameType::Hello) {
            sendTcpError(c, status::BadTcpMessageTypeInvalid, "second Hello");
            return;
        }
        if (header.type == FrameType::Open) {
            if (c.state == Connection::State::AwaitOpen && !prepareChannelSecurity(c, frame)) return;
        } else if (c.state != Connection::State::Open) {
            sendTcpError(c, status::BadTcpSecureChannelUnknown, "no secure channel");
            return;
        }
        if (header.type != FrameType::Open && header.type != FrameType::Message && header.type != FrameType::Close) {
            sendTcpError(c, status::BadTcpMessageTypeInvalid, "unexpected message type");
            return;
        }
        auto outcome = c.codec->decodeFrame(frame);
        if (outcome.aborted) return;
        if (!outcome.status.isGood()) {
            spdlog::debug("[OpcUaServer] {}: channel closed: {} {}", c.peer, statusCodeName(outcome.status),
                          outcome.reason);
            sendTcpError(c, outcome.status, outcome.reason);
            return;
        }
        if (!outcome.message) return;
        auto& m = *outcome.message;
        if (m.type == FrameType::Open) {
            handleOpen(c, m);
        } else if (m.type == FrameType::Close) {
            c.closing = true;
        } else {
            if (Clock::now() > c.tokenExpires) {
                sendTcpError(c, status::BadSecureChannelTokenUnknown, "security token expired");
                return;
            }
            handleMessage(c, m);
        }
    }

    void handleHello(Connection& c, std::span<const std::uint8_t> frame) {
        HelloMessage hello;
        try {
            hello = decodeHello(frame);
        } catch (const DecodeError&) {
            sendTcpError(c, status::BadDecodingError, "malformed Hello");
            return;
        }
        if (hello.receiveBufferSize < kMinBufferSize || hello.sendBufferSize < kMinBufferSize) {
            sendTcpError(c, status::BadTcpNotEnoughResources, "buffers below 8192 bytes");
            return;
        }
        const auto& ours = cfg.limits.tcp;
        c.limits.sendChunkSize = std::min(hello.receiveBufferSize, ours.sendBufferSize);
        c.limits.receiveChunkSize = std::min(hello.sendBufferSize, ours.receiveBufferSize);
        c.limits.sendMaxMessageSize = hello.maxMessageSize;
        c.limits.sendMaxChunkCount = hello.maxChunkCount;
        c.limits.receiveMaxMessageSize = ours.maxMessageSize;
        c.limits.receiveMaxChunkCount = ours.maxChunkCount;
        AcknowledgeMessage ack;
        ack.protocolVersion = 0;
        ack.receiveBufferSize = c.limits.receiveChunkSize;
        ack.sendBufferSize = c.limits.sendChunkSize;
        ack.maxMessageSize = ours.maxMessageSize;
        ack.maxChunkCount = ours.maxChunkCount;
        c.state = Connection::State::AwaitOpen;
        queueBytes(c, encodeAcknowledge(ack));
    }

    bool offers(const std::string& policyUri, MessageSecurityMode mode) const {
        return std::any_of(cfg.endpoints.begin(), cfg.endpoints.end(),
                           [&](const EndpointSecurity& e) { return e.policyUri == policyUri && e.mode == mode; });
    }

    // Picks the channel security from the first OPN's asymmetric header. The
    // mode is only known once the body is decrypted, so a secured policy
    // starts with the first mode offered for it and handleOpen adjusts.
    bool prepareChannelSecurity(Connection& c, std::span<const std::uint8_t> frame) {
        std::string policyUri;
        Bytes senderCertificate;
        try {
            DecodeLimits limits;
            limits.maxStringLength = 256;
            limits.maxByteStringLength = 32 * 1024;
            BinaryReader r(frame.subspan(kFrameHeaderSize + 4), limits);
            r(policyUri, senderCertificate);
        } catch (const DecodeError&) {
            sendTcpError(c, status::BadDecodingError, "malformed OpenSecureChannel");
            return false;
        }
        if (policyUri == policy_uri::None) {
            const bool sessions = offers(policyUri, MessageSecurityMode::None);
            if (!sessions && !cfg.noneForDiscovery) {
                spdlog::warn("[OpcUaServer] {}: security policy None refused", c.peer);
                sendTcpError(c, status::BadSecurityPolicyRejected, "security policy not offered");
                return false;
            }
            c.discoveryOnly = !sessions;
            c.security = makeNoneSecurity();
        } else {
            const auto it = std::find_if(cfg.endpoints.begin(), cfg.endpoints.end(),
                                         [&](const EndpointSecurity& e) { return e.policyUri == policyUri; });
            if (it == cfg.endpoints.end()) {
                spdlog::warn("[OpcUaServer] {}: security policy '{}' refused", c.peer, policyUri.substr(0, 128));
                sendTcpError(c, status::BadSecurityPolicyRejected, "security policy not offered");
                return false;
            }
            if (senderCertificate.empty()) {
                sendTcpError(c, status::BadCertificateInvalid, "a secured channel needs a client certificate");
                return false;
            }
            std::string error;
            c.security = makeChannelSecurity(policyUri, it->mode, cfg.certificate, cfg.privateKey, senderCertificate,
                                             error);
            if (!c.security) {
                spdlog::warn("[OpcUaServer] {}: secure channel refused: {}", c.peer, error);
                sendTcpError(c, status::BadCertificateInvalid, error);
                return false;
            }
        }
        c.codec = std::make_unique<ChannelCodec>(*c.security, false);
        c.codec->setLimits(c.limits);
        return true;
    }

    // The requested mode once the OPN body is readable; Good or the refusal.
    StatusCode settleChannelMode(Connection& c, const OpenSecureChannelRequest& req) {
        const std::string policyUri = c.security->policyUri();
        if (c.security->isNone())
            return req.securityMode == MessageSecurityMode::None ? status::Good : status::BadSecurityModeRejected;
        if (!offers(policyUri, req.securityMode)) return status::BadSecurityModeRejected;
        if (req.clientNonce.size() != c.security->nonceLength()) return status::BadNonceInvalid;
        if (cfg.verifyClientCertificate) {
            const auto verdict = cfg.verifyClientCertificate(c.codec->remoteCertificate());
            if (!verdict.isGood()) {
                spdlog::warn("[OpcUaServer] {}: client certificate refused ({})", c.peer, statusCodeName(verdict));
                return verdict;
            }
        }
        if (req.securityMode != c.security->mode()) {
            std::string error;
            auto again = makeChannelSecurity(policyUri, req.securityMode, cfg.certificate, cfg.privateKey,
                                             c.codec->remoteCertificate(), error);
            if (!again) return status::BadSecurityChecksFailed;
            c.codec->rebindSecurity(*again);
            c.security = std::move(again);
        }
        return status::Good;
    }

    void handleOpen(Connection& c, const SecureMessage& m) {
        OpenSecureChannelRequest req;
        try {
            req = decodeMessage<OpenSecureChannelRequest>(m.body);
        } catch (const DecodeError&) {
            sendTcpError(c, status::BadDecodingError, "malformed OpenSecureChannelRequest");
            return;
        }
        if (req.requestType == SecurityTokenRequestType::Issue) {
            if (c.state == Connection::State::Open) {
                sendTcpError(c, status::BadSecureChannelIdInvalid, "channel already open");
                return;
            }
            const auto settled = settleChannelMode(c, req);
            if (!settled.isGood()) {
                sendTcpError(c, settled, "secure channel refused");
                return;
            }
            c.channelId = nextChannelId++;
            c.codec->setChannelId(c.channelId);
            c.state = Connection::State::Open;
        } else if (c.state != Connection::State::Open) {
            sendTcpError(c, status::BadSecureChannelIdInvalid, "renewal before issue");
            return;
        } else if (!c.security->isNone() && req.clientNonce.size() != c.security->nonceLength()) {
            sendTcpError(c, status::BadNonceInvalid, "renewal without a fresh nonce");
            return;
        }
        ++c.tokenId;
        const Bytes serverNonce = c.security->isNone() ? Bytes{} : c.security->createNonce();
        const std::uint32_t lifetime =
            std::clamp(req.requestedLifetime, cfg.limits.minChannelLifetimeMs, cfg.limits.maxChannelLifetimeMs);
        c.tokenExpires = Clock::now() + milliseconds(lifetime + lifetime / 4);
        OpenSecureChannelResponse resp;
        resp.responseHeader.timestamp = DateTime::now();
        resp.responseHeader.requestHandle = req.requestHeader.requestHandle;
        resp.securityToken.channelId = c.channelId;
        resp.securityToken.tokenId = c.tokenId;
        resp.securityToken.createdAt = DateTime::now();
        resp.securityToken.revisedLifetime = lifetime;
        resp.serverNonce = serverNonce;
        std::vector<Bytes> chunks;
        if (!c.codec->encode(FrameType::Open, m.requestId, encodeMessage(resp), chunks).isGood()) {
            c.closing = true;
            return;
        }
        c.codec->installToken(c.tokenId, c.security->deriveKeys(serverNonce, req.clientNonce, false));
        for (const auto& chunk : chunks) queueBytes(c, chunk);
    }

    template <class M>
    void reply(Connection& c, std::uint32_t requestId, const M& message) {
        std::vector<Bytes> chunks;
        auto st = c.codec->encode(FrameType::Message, requestId, encodeMessage(message), chunks);
        if (!st.isGood()) {
            ServiceFault fault;
            fault.responseHeader.timestamp = DateTime::now();
            fault.responseHeader.requestHandle = message.responseHeader.requestHandle;
            fault.responseHeader.serviceResult = status::BadResponseTooLarge;
            chunks.clear();
            if (!c.codec->encode(FrameType::Message, requestId, encodeMessage(fault), chunks).isGood()) {
                c.closing = true;
                return;
            }
        }
        for (const auto& chunk : chunks) queueBytes(c, chunk);
    }

    void fault(Connection& c, std::uint32_t requestId, std::uint32_t requestHandle, StatusCode code) {
        ServiceFault f;
        f.responseHeader.timestamp = DateTime::now();
        f.responseHeader.requestHandle = requestHandle;
        f.responseHeader.serviceResult = code;
        reply(c, requestId, f);
    }

    static ResponseHeader responseFor(const RequestHeader& h, StatusCode result = status::Good) {
        ResponseHeader r;
        r.timestamp = DateTime::now();
        r.requestHandle = h.requestHandle;
        r.serviceResult = result;
        return r;
    }

    // ---------------------------------------------------------------- dispatch

    void handleMessage(Connection& c, const SecureMessage& m) {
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
        try {
            dispatch(c, m, type, *header);
        } catch (const DecodeError&) {
            fault(c, m.requestId, header->requestHandle, status::BadDecodingError);
        }
    }

    void dispatch(Connection& c, const SecureMessage& m, std::uint32_t type, const RequestHeader& header) {
        switch (type) {
            case ids::GetEndpointsRequest: return getEndpoints(c, m);
            case sids::FindServersRequest: return findServers(c, m);
            default: break;
        }
        if (c.discoveryOnly) return fault(c, m.requestId, header.requestHandle, status::BadSecurityPolicyRejected);
        switch (type) {
            case ids::CreateSessionRequest: return createSession(c, m);
            case ids::ActivateSessionRequest: return activateSession(c, m);
            default: break;
        }
        Session* s = findSession(header.authenticationToken);
        if (!s) return fault(c, m.requestId, header.requestHandle, status::BadSessionIdInvalid);
        if (s->connectionId != c.id) return fault(c, m.requestId, header.requestHandle, status::BadSecureChannelIdInvalid);
        if (type == ids::CloseSessionRequest) return closeSessionService(c, m, *s);
        if (!s->activated) return fault(c, m.requestId, header.requestHandle, status::BadSessionNotActivated);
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

    template <class T>
    T decodeRequest(const SecureMessage& m) {
        DecodeLimits limits;
        limits.maxArrayLength = static_cast<std::uint32_t>(std::max<std::size_t>(cfg.limits.maxNodesPerRequest, 1024));
        return decodeMessage<T>(m.body, limits);
    }

    // ---------------------------------------------------------------- discovery

    std::vector<UserTokenPolicy> policiesFor(const EndpointSecurity& e) const {
        std::vector<UserTokenPolicy> out;
        for (auto p : access.userTokenPolicies()) {
            // A password must never cross an unsecured channel.
            if (p.tokenType != UserTokenType::Anonymous && e.policyUri == policy_uri::None) continue;
            if (p.tokenType == UserTokenType::UserName && p.securityPolicyUri.empty()) p.securityPolicyUri = e.policyUri;
            out.push_back(std::move(p));
        }
        return out;
    }

    ApplicationDescription applicationDescription() const {
        ApplicationDescription d;
        d.applicationUri = cfg.applicationUri;
        d.productUri = cfg.productUri;
        d.applicationName = {"", cfg.applicationName};
        d.applicationType = ApplicationType::Server;
        d.discoveryUrls = {endpointUrl()};
        return d;
    }

    std::vector<EndpointDescription> endpointDescriptions() const {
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
            d.securityLevel = static_cast<std::uint8_t>(e.mode == MessageSecurityMode::SignAndEncrypt ? 3
                                                        : e.mode == MessageSecurityMode::Sign          ? 2
                                                                                                       : 0);
            out.push_back(std::move(d));
        }
        return out;
    }

    void getEndpoints(Connection& c, const SecureMessage& m) {
        const auto req = decodeRequest<GetEndpointsRequest>(m);
        GetEndpointsResponse resp;
        resp.responseHeader = responseFor(req.requestHeader);
        resp.endpoints = endpointDescriptions();
        reply(c, m.requestId, resp);
    }

    void findServers(Connection& c, const SecureMessage& m) {
        const auto req = decodeRequest<FindServersRequest>(m);
        FindServersResponse resp;
        resp.responseHeader = responseFor(req.requestHeader);
        resp.servers = {applicationDescription()};
        reply(c, m.requestId, resp);
    }

    // ---------------------------------------------------------------- sessions

    Session* findSession(const NodeId& token) {
        for (auto& s : sessions)
            if (s->authenticationToken == token) return s.get();
        return nullptr;
    }

    void createSession(Connection& c, const SecureMessage& m) {
        const auto req = decodeRequest<CreateSessionRequest>(m);
        if (sessions.size() >= cfg.limits.maxSessions) {
            spdlog::warn("[OpcUaServer] {}: session refused: {} sessions open", c.peer, sessions.size());
            return fault(c, m.requestId, req.requestHeader.requestHandle, status::BadTooManySessions);
        }
        if (!c.security->isNone()) {
            if (req.clientNonce.size() < 32)
                return fault(c, m.requestId, req.requestHeader.requestHandle, status::BadNonceInvalid);
            const Bytes& channelCert = c.codec->remoteCertificate();
            const bool sameCert = !req.clientCertificate.empty() && req.clientCertificate.size() <= channelCert.size() &&
                                  std::equal(req.clientCertificate.begin(), req.clientCertificate.end(),
                                             channelCert.begin());
            if (!sameCert) {
                spdlog::warn("[OpcUaServer] {}: session refused: its certificate differs from the channel's", c.peer);
                return fault(c, m.requestId, req.requestHeader.requestHandle, status::BadCertificateInvalid);
            }
        }
        auto s = std::make_unique<Session>();
        s->sessionId = NodeId(1, nextSessionNumber++);
        s->authenticationToken = NodeId(0, ByteString{randomBytes(32)});
        s->name = req.sessionName.substr(0, 256);
        s->connectionId = c.id;
        s->timeoutMs = clampInterval(req.requestedSessionTimeout, cfg.limits.minSessionTimeoutMs,
                                     cfg.limits.maxSessionTimeoutMs);
        s->lastActivity = Clock::now();
        s->serverNonce = randomBytes(32);
        CreateSessionResponse resp;
        resp.responseHeader = responseFor(req.requestHeader);
        resp.sessionId = s->sessionId;
        resp.authenticationToken = s->authenticationToken;
        resp.revisedSessionTimeout = s->timeoutMs;
        resp.serverNonce = s->serverNonce;
        if (!c.security->isNone()) {
            resp.serverCertificate = c.security->localCertificate();
            resp.serverSignature = signSession(*c.security, req.clientCertificate, req.clientNonce);
            s->clientCertificate = c.codec->remoteCertificate();
        }
        resp.serverEndpoints = endpointDescriptions();
        resp.maxRequestMessageSize = cfg.limits.tcp.maxMessageSize;
        sessions.push_back(std::move(s));
        reply(c, m.requestId, resp);
    }

    void activateSession(Connection& c, const SecureMessage& m) {
        const auto req = decodeRequest<ActivateSessionRequest>(m);
        Session* s = findSession(req.requestHeader.authenticationToken);
        if (!s) return fault(c, m.requestId, req.requestHeader.requestHandle, status::BadSessionIdInvalid);
        if (!c.security->isNone()) {
            if (s->connectionId != c.id && c.codec->remoteCertificate() != s->clientCertificate)
                return fault(c, m.requestId, req.requestHeader.requestHandle, status::BadSecureChannelIdInvalid);
            if (!verifySessionSignature(*c.security, req.clientSignature, c.security->localCertificate(),
                                        s->serverNonce)) {
                spdlog::warn("[OpcUaServer] {}: session refused: client signature does not verify", c.peer);
                return fault(c, m.requestId, req.requestHeader.requestHandle, status::BadApplicationSignatureInvalid);
            }
        } else if (!s->clientCertificate.empty()) {
            // A session made on a secured channel never moves to an unsecured one.
            return fault(c, m.requestId, req.requestHeader.requestHandle, status::BadSecurityPolicyRejected);
        }
        const EndpointSecurity here{c.security->policyUri(), c.security->mode()};
        const auto offered = policiesFor(here);
        UserIdentity identity;
        std::string policyId;
        const auto& token = req.userIdentityToken;
        StatusCode result = status::Good;
        if (token.encoding == ExtensionObject::Encoding::None && token.typeId.isNull()) {
            identity.kind = UserIdentity::Kind::Anonymous;
            policyId = "";
        } else if (auto anon = fromExtensionObject<AnonymousIdentityToken>(token)) {
            identity.kind = UserIdentity::Kind::Anonymous;
            policyId = anon->policyId;
        } else if (auto user = fromExtensionObject<UserNameIdentityToken>(token)) {
            identity.kind = UserIdentity::Kind::UserName;
            identity.userName = user->userName;
            policyId = user->policyId;
            // The offered policy names the channel's security policy, so a
            // password always arrives encrypted under the server's key.
            if (user->encryptionAlgorithm.empty()) {
                result = status::BadIdentityTokenInvalid;
            } else if (auto secret = decryptUserPassword(*c.security, user->encryptionAlgorithm, user->password,
                                                         s->serverNonce)) {
                identity.password = std::move(*secret);
            } else {
                spdlog::warn("[OpcUaServer] {}: user token refused: the password does not decrypt", c.peer);
                result = status::BadIdentityTokenInvalid;
            }
        } else {
            result = status::BadIdentityTokenInvalid;
        }
        if (result.isGood()) {
            const auto wanted = identity.kind == UserIdentity::Kind::Anonymous ? UserTokenType::Anonymous
                                                                              : UserTokenType::UserName;
            const bool ok = std::any_of(offered.begin(), offered.end(), [&](const UserTokenPolicy& p) {
                return p.tokenType == wanted && (policyId.empty() || p.policyId == policyId);
            });
            if (!ok) result = status::BadIdentityTokenRejected;
        }
        if (result.isGood()) result = access.activateSession(s->sessionId, identity, c.peer);
        std::fill(identity.password.begin(), identity.password.end(), '\0');
        if (!result.isGood()) return fault(c, m.requestId, req.requestHeader.requestHandle, result);
        // A session may move to a new channel of the same client.
        s->connectionId = c.id;
        s->activated = true;
        s->lastActivity = Clock::now();
        s->serverNonce = randomBytes(32);
        ActivateSessionResponse resp;
        resp.responseHeader = responseFor(req.requestHeader);
        resp.serverNonce = s->serverNonce;
        reply(c, m.requestId, resp);
    }

    void dropSession(std::size_t index) {
        const auto id = sessions[index]->sessionId;
        sessions.erase(sessions.begin() + static_cast<std::ptrdiff_t>(index));
        access.closeSession(id);
    }

    void closeSessionService(Connection& c, const SecureMessage& m, Session& s) {
        const auto req = decodeRequest<CloseSessionRequest>(m);
        for (auto& p : s.publishQueue) {
            if (auto it = connections.find(p.connectionId); it != connections.end()) {
                PublishResponse pr;
                pr.responseHeader = responseFor(p.header, status::BadSessionClosed);
                reply(it->second, p.requestId, pr);
            }
        }
        for (std::size_t i = 0; i < sessions.size(); ++i)
            if (sessions[i].get() == &s) {
                dropSession(i);
                break;
            }
        CloseSessionResponse resp;
        resp.responseHeader = responseFor(req.requestHeader);
        reply(c, m.requestId, resp);
    }

    // ---------------------------------------------------------------- attributes

    DataValue readAttribute(const Session& s, const ReadValueId& rv, TimestampsToReturn ts) {
        DataValue dv;
        const Node* n = nodes.find(rv.nodeId);
        if (!n || !access.allowBrowseNode(s.sessionId, rv.nodeId)) {
            dv.status = status::BadNodeIdUnknown;
            return dv;
        }
        const auto attr = static_cast<std::uint32_t>(rv.attributeId);
        const bool isVar = n->nodeClass == NodeClass::Variable;
        const bool isType = n->nodeClass == NodeClass::ObjectType || n->nodeClass == NodeClass::VariableType ||
                            n->nodeClass == NodeClass::DataType || n->nodeClass == NodeClass::ReferenceType;
        auto set = [&dv](Variant v) { dv.value = std::move(v); };
        switch (attr) {
            case 1: set(n->id); break;
            case 2: set(static_cast<std::int32_t>(n->nodeClass)); break;
            case 3: set(n->browseName); break;
            case 4: set(n->displayName); break;
            case 5: set(LocalizedText{}); break;
            case 6:
            case 7: set(std::uint32_t{0}); break;
            case 8:
                if (!isType) dv.status = status::BadAttributeIdInvalid;
                else set(n->isAbstract);
                break;
            case 9:
                if (n->nodeClass != NodeClass::ReferenceType) dv.status = status::BadAttributeIdInvalid;
                else set(n->symmetric);
                break;
            case 12:
                if (n->nodeClass != NodeClass::Object) dv.status = status::BadAttributeIdInvalid;
                else set(std::uint8_t{0});
                break;
            case 13: {
                if (!isVar) {
                    dv.status = status::BadAttributeIdInvalid;
                    break;
                }
                if (!rv.indexRange.empty()) {
                    dv.status = status::BadIndexRangeInvalid;
                    break;
                }
                const auto level = access.userAccessLevel(s.sessionId, n->id, n->accessLevel);
                if (!(level & access::CurrentRead)) {
                    dv.status = status::BadNotReadable;
                    break;
                }
                if (n->backend) {
                    const auto st = n->backend->read(s.sessionId, n->id, dv);
                    if (!st.isGood()) {
                        dv = DataValue{};
                        dv.status = st;
                    }
                } else if (n->compute) {
                    set(n->compute());
                } else if (n->value) {
                    set(*n->value);
                } else {
                    dv.status = status::BadWaitingForInitialData;
                }
                if (ts == TimestampsToReturn::Server || ts == TimestampsToReturn::Neither) dv.sourceTimestamp.reset();
                else if (!dv.sourceTimestamp) dv.sourceTimestamp = DateTime::now();
                if (ts == TimestampsToReturn::Source || ts == TimestampsToReturn::Neither) dv.serverTimestamp.reset();
                else dv.serverTimestamp = DateTime::now();
                return dv;
            }
            case 14:
                if (!isVar) dv.status = status::BadAttributeIdInvalid;
                else set(n->dataType);
                break;
            case 15:
                if (!isVar) dv.status = status::BadAttributeIdInvalid;
                else set(n->valueRank);
                break;
            case 16:
                if (!isVar) dv.status = status::BadAttributeIdInvalid;
                else set(Variant::arrayOf(std::vector<std::uint32_t>{}));
                break;
            case 17:
                if (!isVar) dv.status = status::BadAttributeIdInvalid;
                else set(n->accessLevel);
                break;
            case 18:
                if (!isVar) dv.status = status::BadAttributeIdInvalid;
                else set(access.userAccessLevel(s.sessionId, n->id, n->accessLevel));
                break;
            case 19:
                if (!isVar) dv.status = status::BadAttributeIdInvalid;
                else set(0.0);
                break;
            case 20:
                if (!isVar) dv.status = status::BadAttributeIdInvalid;
                else set(false);
                break;
            default: dv.status = status::BadAttributeIdInvalid; break;
        }
        return dv;
    }

    void read(Connection& c, const SecureMessage& m, Session& s) {
        const auto req = decodeRequest<ReadRequest>(m);
        ReadResponse resp;
        if (req.nodesToRead.empty())
            resp.responseHeader = responseFor(req.requestHeader, status::BadNothingToDo);
        else if (req.nodesToRead.size() > cfg.limits.maxNodesPerRequest)
            resp.responseHeader = responseFor(req.requestHeader, status::BadTooManyOperations);
        else if (static_cast<std::int32_t>(req.timestampsToReturn) < 0 ||
                 static_cast<std::int32_t>(req.timestampsToReturn) > 3)
            resp.responseHeader = responseFor(req.requestHeader, status::BadTimestampsToReturnInvalid);
        else if (req.maxAge < 0)
            resp.responseHeader = responseFor(req.requestHeader, status::BadMaxAgeInvalid);
        else {
            resp.responseHeader = responseFor(req.requestHeader);
            for (const auto& rv : req.nodesToRead) resp.results.push_back(readAttribute(s, rv, req.timestampsToReturn));
        }
        reply(c, m.requestId, resp);
    }

    StatusCode writeOne(Session& s, const WriteValue& wv) {
        Node* n = nodes.findMutable(wv.nodeId);
        if (!n || !access.allowBrowseNode(s.sessionId, wv.nodeId)) return status::BadNodeIdUnknown;
        const auto attr = static_cast<std::uint32_t>(wv.attributeId);
        if (attr < 1 || attr > 22) return status::BadAttributeIdInvalid;
        if (attr != 13) return status::BadNotWritable;
        if (n->nodeClass != NodeClass::Variable) return status::BadAttributeIdInvalid;
        if (!wv.indexRange.empty()) return status::BadWriteNotSupported;
        if (!(n->accessLevel & access::CurrentWrite)) return status::BadNotWritable;
        if (!(access.userAccessLevel(s.sessionId, n->id, n->accessLevel) & access::CurrentWrite))
            return status::BadUserAccessDenied;
        if (!wv.value.value) return status::BadTypeMismatch;
        if (n->backend) return n->backend->write(s.sessionId, n->id, wv.value);
        n->value = *wv.value.value;
        return status::Good;
    }

    void write(Connection& c, const SecureMessage& m, Session& s) {
        const auto req = decodeRequest<WriteRequest>(m);
        WriteResponse resp;
        if (req.nodesToWrite.empty())
            resp.responseHeader = responseFor(req.requestHeader, status::BadNothingToDo);
        else if (req.nodesToWrite.size() > cfg.limits.maxNodesPerRequest)
            resp.responseHeader = responseFor(req.requestHeader, status::BadTooManyOperations);
        else {
            resp.responseHeader = responseFor(req.requestHeader);
            for (const auto& wv : req.nodesToWrite) resp.results.push_back(writeOne(s, wv));
        }
        reply(c, m.requestId, resp);
    }

    // ---------------------------------------------------------------- view

    ReferenceDescription describeReference(const NodeReference& r, std::uint32_t mask) const {
        ReferenceDescription d;
        if (mask & 0x01) d.referenceTypeId = r.referenceTypeId;
        if (mask & 0x02) d.isForward = r.isForward;
        d.nodeId.nodeId = r.target;
        const Node* t = nodes.find(r.target);
        if (!t) return d;
        if (mask & 0x04) d.nodeClass = t->nodeClass;
        if (mask & 0x08) d.browseName = t->browseName;
        if (mask & 0x10) d.displayName = t->displayName;
        if ((mask & 0x20) && (t->nodeClass == NodeClass::Object || t->nodeClass == NodeClass::Variable))
            for (const auto& tr : t->references)
                if (tr.isForward && tr.referenceTypeId.isNumeric(refs::HasTypeDefinition)) d.typeDefinition.nodeId = tr.target;
        return d;
    }

    BrowseResult browseOne(Session& s, const BrowseDescription& bd, std::size_t maxRefs) {
        BrowseResult result;
        const Node* n = nodes.find(bd.nodeId);
        if (!n || !access.allowBrowseNode(s.sessionId, bd.nodeId)) {
            result.statusCode = status::BadNodeIdUnknown;
            return result;
        }
        const auto dir = static_cast<std::int32_t>(bd.browseDirection);
        if (dir < 0 || dir > 2) {
            result.statusCode = codes::BadBrowseDirectionInvalid;
            return result;
        }
        if (!bd.referenceTypeId.isNull()) {
            const Node* rt = nodes.find(bd.referenceTypeId);
            if (!rt || rt->nodeClass != NodeClass::ReferenceType) {
                result.statusCode = codes::BadReferenceTypeIdInvalid;
                return result;
            }
        }
        std::vector<ReferenceDescription> all;
        for (const auto& r : n->references) {
            if (r.isForward && bd.browseDirection == BrowseDirection::Inverse) continue;
            if (!r.isForward && bd.browseDirection == BrowseDirection::Forward) continue;
            if (!bd.referenceTypeId.isNull() &&
                !(bd.includeSubtypes ? NodeStore::isReferenceSubtype(r.referenceTypeId, bd.referenceTypeId)
                                     : r.referenceTypeId == bd.referenceTypeId))
                continue;
            const Node* t = nodes.find(r.target);
            if (t && bd.nodeClassMask != 0 && !(bd.nodeClassMask & static_cast<std::uint32_t>(t->nodeClass))) continue;
            if (!access.allowBrowseNode(s.sessionId, r.target)) continue;
            all.push_back(describeReference(r, bd.resultMask));
        }
        return page(s, std::move(all), maxRefs);
    }

    BrowseResult page(Session& s, std::vector<ReferenceDescription> all, std::size_t maxRefs) {
        BrowseResult result;
        if (all.size() <= maxRefs) {
            result.references = std::move(all);
            return result;
        }
        if (s.continuationPoints.size() >= cfg.limits.maxContinuationPointsPerSession) {
            result.statusCode = status::BadNoContinuationPoints;
            return result;
        }
        result.references.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(maxRefs));
        all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(maxRefs));
        std::string key = std::to_string(s.nextContinuation++);
        const Bytes salt = randomBytes(8);
        key.append(salt.begin(), salt.end());
        s.continuationPoints[key] = {std::move(all), maxRefs};
        result.continuationPoint.assign(key.begin(), key.end());
        return result;
    }

    std::size_t maxRefsFor(std::uint32_t requested) const {
        return requested == 0 ? cfg.limits.maxReferencesPerNode
                              : std::min<std::size_t>(requested, cfg.limits.maxReferencesPerNode);
    }

    void browse(Connection& c, const SecureMessage& m, Session& s) {
        const auto req = decodeRequest<BrowseRequest>(m);
        BrowseResponse resp;
        if (req.nodesToBrowse.empty())
            resp.responseHeader = responseFor(req.requestHeader, status::BadNothingToDo);
        else if (req.nodesToBrowse.size() > cfg.limits.maxNodesPerRequest)
            resp.responseHeader = responseFor(req.requestHeader, status::BadTooManyOperations);
        else if (!req.view.viewId.isNull())
            resp.responseHeader = responseFor(req.requestHeader, codes::BadViewIdUnknown);
        else {
            resp.responseHeader = responseFor(req.requestHeader);
            const auto maxRefs = maxRefsFor(req.requestedMaxReferencesPerNode);
            for (const auto& bd : req.nodesToBrowse) resp.results.push_back(browseOne(s, bd, maxRefs));
        }
        reply(c, m.requestId, resp);
    }

    void browseNext(Connection& c, const SecureMessage& m, Session& s) {
        const auto req = decodeRequest<BrowseNextRequest>(m);
        BrowseNextResponse resp;
        if (req.continuationPoints.empty()) {
            resp.responseHeader = responseFor(req.requestHeader, status::BadNothingToDo);
            return reply(c, m.requestId, resp);
        }
        resp.responseHeader = responseFor(req.requestHeader);
        for (const auto& cp : req.continuationPoints) {
            BrowseResult r;
            const std::string key(cp.begin(), cp.end());
            auto it = s.continuationPoints.find(key);
            if (it == s.continuationPoints.end()) {
                r.statusCode = status::BadContinuationPointInvalid;
            } else {
                auto cont = std::move(it->second);
                s.continuationPoints.erase(it);
                if (!req.releaseContinuationPoints) r = page(s, std::move(cont.rest), cont.maxRefs);
            }
            resp.results.push_back(std::move(r));
        }
        reply(c, m.requestId, resp);
    }

    void translate(Connection& c, const SecureMessage& m, Session& s) {
        const auto req = decodeRequest<TranslateBrowsePathsRequest>(m);
        TranslateBrowsePathsResponse resp;
        if (req.browsePaths.empty() || req.browsePaths.size() > cfg.limits.maxNodesPerRequest) {
            resp.responseHeader = responseFor(
                req.requestHeader, req.browsePaths.empty() ? status::BadNothingToDo : status::BadTooManyOperations);
            return reply(c, m.requestId, resp);
        }
        resp.responseHeader = responseFor(req.requestHeader);
        for (const auto& path : req.browsePaths) {
            BrowsePathResult r;
            if (!nodes.find(path.startingNode) || !access.allowBrowseNode(s.sessionId, path.startingNode)) {
                r.statusCode = status::BadNodeIdUnknown;
            } else if (path.relativePath.elements.empty()) {
                r.statusCode = status::BadNothingToDo;
            } else {
                std::vector<NodeId> current{path.startingNode};
                bool bad = false;
                for (const auto& el : path.relativePath.elements) {
                    if (el.targetName.name.empty()) {
                        r.statusCode = codes::BadBrowseNameInvalid;
                        bad = true;
                        break;
                    }
                    std::vector<NodeId> next;
                    for (const auto& id : current) {
                        const Node* n = nodes.find(id);
                        if (!n) continue;
                        for (const auto& ref : n->references) {
                            if (ref.isForward == el.isInverse) continue;
                            const NodeId type = el.referenceTypeId.isNull() ? NodeId::numeric(refs::Hierarchical)
                                                                            : el.referenceTypeId;
                            if (!(el.includeSubtypes ? NodeStore::isReferenceSubtype(ref.referenceTypeId, type)
                                                     : ref.referenceTypeId == type))
                                continue;
                            const Node* t = nodes.find(ref.target);
                            if (t && t->browseName == el.targetName && access.allowBrowseNode(s.sessionId, t->id))
                                next.push_back(t->id);
                        }
                    }
                    current = std::move(next);
                    if (current.empty()) break;
                }
                if (!bad) {
                    if (current.empty()) r.statusCode = codes::BadNoMatch;
                    for (const auto& id : current) r.targets.push_back({ExpandedNodeId{id, "", 0}, 0xFFFFFFFFu});
                }
            }
            resp.results.push_back(std::move(r));
        }
        reply(c, m.requestId, resp);
    }

    void registerNodes(Connection& c, const SecureMessage& m) {
        const auto req = decodeRequest<RegisterNodesRequest>(m);
        RegisterNodesResponse resp;
        if (req.nodesToRegister.empty()) resp.responseHeader = responseFor(req.requestHeader, status::BadNothingToDo);
        else if (req.nodesToRegister.size() > cfg.limits.maxNodesPerRequest)
            resp.responseHeader = responseFor(req.requestHeader, status::BadTooManyOperations);
        else {
            // Node ids are already direct keys here: registering hands them back.
            resp.responseHeader = responseFor(req.requestHeader);
            resp.registeredNodeIds = req.nodesToRegister;
        }
        reply(c, m.requestId, resp);
    }

    void unregisterNodes(Connection& c, const SecureMessage& m) {
        const auto req = decodeRequest<UnregisterNodesRequest>(m);
        UnregisterNodesResponse resp;
        resp.responseHeader =
            responseFor(req.requestHeader, req.nodesToUnregister.empty() ? status::BadNothingToDo : status::Good);
        reply(c, m.requestId, resp);
    }

    // ---------------------------------------------------------------- subscriptions

    std::size_t subscriptionCount() const {
        std::size_t n = 0;
        for (const auto& s : sessions) n += s->subscriptions.size();
        return n;
    }

    void reviseSubscription(Subscription& sub, double interval, std::uint32_t lifetime, std::uint32_t keepAlive,
                            std::uint32_t maxNotifications) {
        sub.publishingIntervalMs =
            clampInterval(interval, cfg.limits.minPublishingIntervalMs, cfg.limits.maxPublishingIntervalMs);
        sub.maxKeepAliveCount = std::clamp<std::uint32_t>(keepAlive, 1, 10000);
        sub.lifetimeCount = std::max<std::uint32_t>(lifetime, sub.maxKeepAliveCount * 3);
        sub.lifetimeCount = std::min<std::uint32_t>(sub.lifetimeCount, 100000);
        sub.maxNotificationsPerPublish = maxNotifications;
    }

    void createSubscription(Connection& c, const SecureMessage& m, Session& s) {
        const auto req = decodeRequest<CreateSubscriptionRequest>(m);
        if (s.subscriptions.size() >= cfg.limits.maxSubscriptionsPerSession)
            return fault(c, m.requestId, req.requestHeader.requestHandle, codes::BadTooManySubscriptions);
        Subscription sub;
        sub.id = nextSubscriptionId++;
        reviseSubscription(sub, req.requestedPublishingInterval, req.requestedLifetimeCount,
                           req.requestedMaxKeepAliveCount, req.maxNotificationsPerPublish);
        sub.publishingEnabled = req.publishingEnabled;
        sub.nextPublish = Clock::now() + msDuration(sub.publishingIntervalMs);
        CreateSubscriptionResponse resp;
        resp.responseHeader = responseFor(req.requestHeader);
        resp.subscriptionId = sub.id;
        resp.revisedPublishingInterval = sub.publishingIntervalMs;
        resp.revisedLifetimeCount = sub.lifetimeCount;
        resp.revisedMaxKeepAliveCount = sub.maxKeepAliveCount;
        s.subscriptions.emplace(sub.id, std::move(sub));
        reply(c, m.requestId, resp);
    }

    void modifySubscription(Connection& c, const SecureMessage& m, Session& s) {
        const auto req = decodeRequest<ModifySubscriptionRequest>(m);
        auto it = s.subscriptions.find(req.subscriptionId);
        if (it == s.subscriptions.end())
            return fault(c, m.requestId, req.requestHeader.requestHandle, status::BadSubscriptionIdInvalid);
        auto& sub = it->second;
        reviseSubscription(sub, req.requestedPublishingInterval, req.requestedLifetimeCount,
                           req.requestedMaxKeepAliveCount, req.maxNotificationsPerPublish);
        ModifySubscriptionResponse resp;
        resp.responseHeader = responseFor(req.requestHeader);
        resp.revisedPublishingInterval = sub.publishingIntervalMs;
        resp.revisedLifetimeCount = sub.lifetimeCount;
        resp.revisedMaxKeepAliveCount = sub.maxKeepAliveCount;
        reply(c, m.requestId, resp);
    }

    void deleteSubscriptions(Connection& c, const SecureMessage& m, Session& s) {
        const auto req = decodeRequest<DeleteSubscriptionsRequest>(m);
        DeleteSubscriptionsResponse resp;
        resp.responseHeader =
            responseFor(req.requestHeader, req.subscriptionIds.empty() ? status::BadNothingToDo : status::Good);
        for (auto id : req.subscriptionIds)
            resp.results.push_back(s.subscriptions.erase(id) ? status::Good : status::BadSubscriptionIdInvalid);
        reply(c, m.requestId, resp);
        if (s.subscriptions.empty()) answerPublishesWithoutSubscriptions(s);
    }

    void setPublishingMode(Connection& c, const SecureMessage& m, Session& s) {
        const auto req = decodeRequest<SetPublishingModeRequest>(m);
        SetPublishingModeResponse resp;
        resp.responseHeader =
            responseFor(req.requestHeader, req.subscriptionIds.empty() ? status::BadNothingToDo : status::Good);
        for (auto id : req.subscriptionIds) {
            auto it = s.subscriptions.find(id);
            if (it == s.subscriptions.end()) {
                resp.results.push_back(status::BadSubscriptionIdInvalid);
                continue;
            }
            it->second.publishingEnabled = req.publishingEnabled;
            resp.results.push_back(status::Good);
        }
        reply(c, m.requestId, resp);
    }

    void configureItem(MonitoredItem& item, const Subscription& sub, const MonitoringParameters& p) {
        item.clientHandle = p.clientHandle;
        const double requested = p.samplingInterval < 0 ? sub.publishingIntervalMs : p.samplingInterval;
        item.samplingIntervalMs =
            clampInterval(requested, cfg.limits.minSamplingIntervalMs, cfg.limits.maxSamplingIntervalMs);
        item.queueSize = std::clamp<std::uint32_t>(p.queueSize, 1, 100);
        item.discardOldest = p.discardOldest;
    }

    void createMonitoredItems(Connection& c, const SecureMessage& m, Session& s) {
        const auto req = decodeRequest<CreateMonitoredItemsRequest>(m);
        auto it = s.subscriptions.find(req.subscriptionId);
        if (it == s.subscriptions.end())
            return fault(c, m.requestId, req.requestHeader.requestHandle, status::BadSubscriptionIdInvalid);
        if (req.itemsToCreate.empty())
            return fault(c, m.requestId, req.requestHeader.requestHandle, status::BadNothingToDo);
        if (req.itemsToCreate.size() > cfg.limits.maxNodesPerRequest)
            return fault(c, m.requestId, req.requestHeader.requestHandle, status::BadTooManyOperations);
        const auto tsr = static_cast<std::int32_t>(req.timestampsToReturn);
        if (tsr < 0 || tsr > 3)
            return fault(c, m.requestId, req.requestHeader.requestHandle, status::BadTimestampsToReturnInvalid);
        auto& sub = it->second;
        CreateMonitoredItemsResponse resp;
        resp.responseHeader = responseFor(req.requestHeader);
        for (const auto& ci : req.itemsToCreate) {
            MonitoredItemCreateResult r;
            const Node* n = nodes.find(ci.itemToMonitor.nodeId);
            const auto attr = static_cast<std::uint32_t>(ci.itemToMonitor.attributeId);
            const auto mode = static_cast<std::int32_t>(ci.monitoringMode);
            if (sub.items.size() >= cfg.limits.maxMonitoredItemsPerSubscription) r.statusCode = status::BadTooManyMonitoredItems;
            else if (!n || !access.allowBrowseNode(s.sessionId, ci.itemToMonitor.nodeId)) r.statusCode = status::BadNodeIdUnknown;
            else if (attr < 1 || attr > 22 || (attr == 13 && n->nodeClass != NodeClass::Variable))
                r.statusCode = status::BadAttributeIdInvalid;
            else if (mode < 0 || mode > 2) r.statusCode = codes::BadMonitoringModeInvalid;
            else if (ci.requestedParameters.filter.encoding != ExtensionObject::Encoding::None ||
                     !ci.requestedParameters.filter.typeId.isNull())
                r.statusCode = status::BadNotSupported;  // only the default data-change filter
            if (!r.statusCode.isGood()) {
                resp.results.push_back(std::move(r));
                continue;
            }
            MonitoredItem item;
            item.id = sub.nextItemId++;
            item.item = ci.itemToMonitor;
            item.mode = ci.monitoringMode;
            item.timestamps = req.timestampsToReturn;
            configureItem(item, sub, ci.requestedParameters);
            item.nextSample = Clock::now();
            r.monitoredItemId = item.id;
            r.revisedSamplingInterval = item.samplingIntervalMs;
            r.revisedQueueSize = item.queueSize;
            if (item.mode != MonitoringMode::Disabled) sample(s, item, true);
            sub.items.emplace(item.id, std::move(item));
            resp.results.push_back(std::move(r));
        }
        reply(c, m.requestId, resp);
    }

    void modifyMonitoredItems(Connection& c, const SecureMessage& m, Session& s) {
        const auto req = decodeRequest<ModifyMonitoredItemsRequest>(m);
        auto it = s.subscriptions.find(req.subscriptionId);
        if (it == s.subscriptions.end())
            return fault(c, m.requestId, req.requestHeader.requestHandle, status::BadSubscriptionIdInvalid);
        ModifyMonitoredItemsResponse resp;
        resp.responseHeader =
            responseFor(req.requestHeader, req.itemsToModify.empty() ? status::BadNothingToDo : status::Good);
        for (const auto& mi : req.itemsToModify) {
            MonitoredItemModifyResult r;
            auto item = it->second.items.find(mi.monitoredItemId);
            if (item == it->second.items.end()) {
                r.statusCode = status::BadMonitoredItemIdInvalid;
            } else {
                configureItem(item->second, it->second, mi.requestedParameters);
                item->second.timestamps = req.timestampsToReturn;
                r.revisedSamplingInterval = item->second.samplingIntervalMs;
                r.revisedQueueSize = item->second.queueSize;
                while (item->second.queue.size() > item->second.queueSize) item->second.queue.pop_front();
            }
            resp.results.push_back(std::move(r));
        }
        reply(c, m.requestId, resp);
    }

    void deleteMonitoredItems(Connection& c, const SecureMessage& m, Session& s) {
        const auto req = decodeRequest<DeleteMonitoredItemsRequest>(m);
        auto it = s.subscriptions.find(req.subscriptionId);
        if (it == s.subscriptions.end())
            return fault(c, m.requestId, req.requestHeader.requestHandle, status::BadSubscriptionIdInvalid);
        DeleteMonitoredItemsResponse resp;
        resp.responseHeader =
            responseFor(req.requestHeader, req.monitoredItemIds.empty() ? status::BadNothingToDo : status::Good);
        for (auto id : req.monitoredItemIds)
            resp.results.push_back(it->second.items.erase(id) ? status::Good : status::BadMonitoredItemIdInvalid);
        reply(c, m.requestId, resp);
    }

    void setMonitoringMode(Connection& c, const SecureMessage& m, Session& s) {
        const auto req = decodeRequest<SetMonitoringModeRequest>(m);
        auto it = s.subscriptions.find(req.subscriptionId);
        if (it == s.subscriptions.end())
            return fault(c, m.requestId, req.requestHeader.requestHandle, status::BadSubscriptionIdInvalid);
        const auto mode = static_cast<std::int32_t>(req.monitoringMode);
        if (mode < 0 || mode > 2)
            return fault(c, m.requestId, req.requestHeader.requestHandle, codes::BadMonitoringModeInvalid);
        SetMonitoringModeResponse resp;
        resp.responseHeader =
            responseFor(req.requestHeader, req.monitoredItemIds.empty() ? status::BadNothingToDo : status::Good);
        for (auto id : req.monitoredItemIds) {
            auto item = it->second.items.find(id);
            if (item == it->second.items.end()) {
                resp.results.push_back(status::BadMonitoredItemIdInvalid);
                continue;
            }
            item->second.mode = req.monitoringMode;
            if (req.monitoringMode == MonitoringMode::Disabled) {
                item->second.queue.clear();
                item->second.last.reset();
            }
            resp.results.push_back(status::Good);
        }
        reply(c, m.requestId, resp);
    }

    void publish(Connection& c, const SecureMessage& m, Session& s) {
        const auto req = decodeRequest<PublishRequest>(m);
        PendingPublish p;
        p.connectionId = c.id;
        p.requestId = m.requestId;
        p.header = req.requestHeader;
        p.received = Clock::now();
        for (const auto& ack : req.subscriptionAcknowledgements) {
            auto it = s.subscriptions.find(ack.subscriptionId);
            if (it == s.subscriptions.end()) {
                p.ackResults.push_back(status::BadSubscriptionIdInvalid);
                continue;
            }
            auto& q = it->second.retransmission;
            const auto found = std::find_if(q.begin(), q.end(), [&](const NotificationMessage& n) {
                return n.sequenceNumber == ack.sequenceNumber;
            });
            if (found == q.end()) {
                p.ackResults.push_back(status::BadSequenceNumberUnknown);
            } else {
                q.erase(found);
                p.ackResults.push_back(status::Good);
            }
        }
        if (s.subscriptions.empty()) {
            PublishResponse resp;
            resp.responseHeader = responseFor(p.header, status::BadNoSubscription);
            resp.results = std::move(p.ackResults);
            return reply(c, m.requestId, resp);
        }
        s.publishQueue.push_back(std::move(p));
        if (s.publishQueue.size() > cfg.limits.maxPublishRequestsPerSession) {
            auto oldest = std::move(s.publishQueue.front());
            s.publishQueue.pop_front();
            if (auto it = connections.find(oldest.connectionId); it != connections.end()) {
                PublishResponse resp;
                resp.responseHeader = responseFor(oldest.header, status::BadTooManyPublishRequests);
                reply(it->second, oldest.requestId, resp);
            }
        }
    }

    void answerPublishesWithoutSubscriptions(Session& s) {
        while (!s.publishQueue.empty()) {
            auto p = std::move(s.publishQueue.front());
            s.publishQueue.pop_front();
            if (auto it = connections.find(p.connectionId); it != connections.end()) {
                PublishResponse resp;
                resp.responseHeader = responseFor(p.header, status::BadNoSubscription);
                resp.results = std::move(p.ackResults);
                reply(it->second, p.requestId, resp);
            }
        }
    }

    void republish(Connection& c, const SecureMessage& m, Session& s) {
        const auto req = decodeRequest<RepublishRequest>(m);
        auto it = s.subscriptions.find(req.subscriptionId);
        if (it == s.subscriptions.end())
            return fault(c, m.requestId, req.requestHeader.requestHandle, status::BadSubscriptionIdInvalid);
        for (const auto& n : it->second.retransmission)
            if (n.sequenceNumber == req.retransmitSequenceNumber) {
                RepublishResponse resp;
                resp.responseHeader = responseFor(req.requestHeader);
                resp.notificationMessage = n;
                return reply(c, m.requestId, resp);
            }
        fault(c, m.requestId, req.requestHeader.requestHandle, status::BadMessageNotAvailable);
    }

    void transferSubscriptions(Connection& c, const SecureMessage& m, Session& s) {
        const auto req = decodeRequest<TransferSubscriptionsRequest>(m);
        TransferSubscriptionsResponse resp;
        resp.responseHeader =
            responseFor(req.requestHeader, req.subscriptionIds.empty() ? status::BadNothingToDo : status::Good);
        for (auto id : req.subscriptionIds) {
            TransferResult r;
            bool exists = false;
            for (const auto& other : sessions)
                if (other->subscriptions.count(id)) exists = true;
            // Subscriptions stay with the session that made them; a client
            // that lost its session creates new ones.
            r.statusCode = !exists ? status::BadSubscriptionIdInvalid
                           : s.subscriptions.count(id) ? status::Good
                                                       : status::BadUserAccessDenied;
            resp.results.push_back(std::move(r));
        }
        reply(c, m.requestId, resp);
    }

    static bool sameValue(const DataValue& a, const DataValue& b) {
        return a.value == b.value && a.statusOrGood() == b.statusOrGood();
    }

    void sample(Session& s, MonitoredItem& item, bool force) {
        DataValue dv = readAttribute(s, item.item, item.timestamps);
        if (!force && item.last && sameValue(*item.last, dv)) return;
        item.last = dv;
        if (item.mode != MonitoringMode::Reporting) return;
        item.queue.push_back(std::move(dv));
        if (item.queue.size() > item.queueSize) {
            if (item.discardOldest) item.queue.pop_front();
            else item.queue.erase(item.queue.end() - 2);
        }
    }

    void runSubscriptions(Session& s, Clock::time_point now) {
        for (auto it = s.subscriptions.begin(); it != s.subscriptions.end();) {
            auto& sub = it->second;
            for (auto& [id, item] : sub.items) {
                if (item.mode == MonitoringMode::Disabled || now < item.nextSample) continue;
                item.nextSample = now + msDuration(item.samplingIntervalMs);
                sample(s, item, false);
            }
            if (now < sub.nextPublish) {
                ++it;
                continue;
            }
            sub.nextPublish = now + msDuration(sub.publishingIntervalMs);
            std::vector<MonitoredItemNotification> pending;
            if (sub.publishingEnabled)
                for (auto& [id, item] : sub.items)
                    while (!item.queue.empty() &&
                           (sub.maxNotificationsPerPublish == 0 || pending.size() < sub.maxNotificationsPerPublish)) {
                        pending.push_back({item.clientHandle, std::move(item.queue.front())});
                        item.queue.pop_front();
                    }
            const bool keepAliveDue = sub.firstPublish || ++sub.keepAliveCounter >= sub.maxKeepAliveCount;
            if (pending.empty() && !keepAliveDue) {
                ++it;
                continue;
            }
            PendingPublish* p = nullptr;
            while (!s.publishQueue.empty() && !p) {
                if (connections.count(s.publishQueue.front().connectionId)) p = &s.publishQueue.front();
                else s.publishQueue.pop_front();
            }
            if (!p) {
                // No request to answer with: keep the notifications for later.
                for (auto& n : pending)
                    for (auto& [id, item] : sub.items)
                        if (item.clientHandle == n.clientHandle) {
                            item.queue.push_front(std::move(n.value));
                            break;
                        }
                if (++sub.lifetimeCounter > sub.lifetimeCount) {
                    spdlog::info("[OpcUaServer] subscription {} expired: no publish requests", sub.id);
                    it = s.subscriptions.erase(it);
                    continue;
                }
                ++it;
                continue;
            }
            sub.lifetimeCounter = 0;
            sub.keepAliveCounter = 0;
            sub.firstPublish = false;
            PublishResponse resp;
            resp.responseHeader = responseFor(p->header);
            resp.subscriptionId = sub.id;
            resp.results = std::move(p->ackResults);
            resp.notificationMessage.publishTime = DateTime::now();
            if (pending.empty()) {
                resp.notificationMessage.sequenceNumber = sub.nextSequence;
            } else {
                resp.notificationMessage.sequenceNumber = sub.nextSequence++;
                DataChangeNotification dcn;
                dcn.monitoredItems = std::move(pending);
                resp.notificationMessage.notificationData.push_back(toExtensionObject(dcn));
                sub.retransmission.push_back(resp.notificationMessage);
                while (sub.retransmission.size() > cfg.limits.maxRetransmissionQueue) sub.retransmission.pop_front();
            }
            for (const auto& n : sub.retransmission) resp.availableSequenceNumbers.push_back(n.sequenceNumber);
            for (auto& [id, item] : sub.items)
                if (!item.queue.empty()) resp.moreNotifications = true;
            const auto connectionId = p->connectionId;
            const auto requestId = p->requestId;
            s.publishQueue.pop_front();
            reply(connections.at(connectionId), requestId, resp);
            ++it;
        }
    }

    // ---------------------------------------------------------------- loop

    void expire(Clock::time_point now) {
        for (std::size_t i = 0; i < sessions.size();) {
            auto& s = *sessions[i];
            // A session nobody signed in to holds a slot only briefly.
            const double limit = s.activated ? s.timeoutMs : std::min(s.timeoutMs, cfg.limits.minSessionTimeoutMs);
            if (now - s.lastActivity > msDuration(limit)) {
                spdlog::info("[OpcUaServer] session '{}' timed out", s.name);
                dropSession(i);
                continue;
            }
            ++i;
        }
        for (auto& [id, c] : connections)
            if (c.state == Connection::State::AwaitHello && now - c.opened > milliseconds(cfg.limits.helloTimeoutMs))
                c.closing = true;
    }

    void closeConnections() {
        for (auto it = connections.begin(); it != connections.end();) {
            auto& c = it->second;
            if (c.closing) {
                flush(c);
                ::close(c.fd);
                for (auto& s : sessions) {
                    std::erase_if(s->publishQueue, [&](const PendingPublish& p) { return p.connectionId == c.id; });
                    // Publishing keeps a session alive; its channel going away must not.
                }
                // A session that never signed in cannot be resumed elsewhere.
                for (std::size_t i = 0; i < sessions.size();) {
                    if (sessions[i]->connectionId == c.id && !sessions[i]->activated) {
                        dropSession(i);
                        continue;
                    }
                    ++i;
                }
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }

    void iterate(int maxWaitMs) {
        if (listenFd < 0) return;
        std::vector<pollfd> fds;
        fds.push_back({listenFd, POLLIN, 0});
        std::vector<std::uint64_t> order;
        for (auto& [id, c] : connections) {
            short ev = POLLIN;
            if (c.out.size() > c.outOffset) ev |= POLLOUT;
            fds.push_back({c.fd, ev, 0});
            order.push_back(id);
        }
        // Wake up in time for the next sample or publish.
        auto now = Clock::now();
        auto wait = milliseconds(std::max(0, maxWaitMs));
        for (auto& s : sessions)
            for (auto& [id, sub] : s->subscriptions) {
                auto until = std::chrono::duration_cast<milliseconds>(sub.nextPublish - now);
                for (auto& [iid, item] : sub.items)
                    until = std::min(until, std::chrono::duration_cast<milliseconds>(item.nextSample - now));
                wait = std::clamp(until, milliseconds(0), wait);
            }
        const int n = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
        if (n > 0) {
            if (fds[0].revents & POLLIN) acceptAll();
            for (std::size_t i = 1; i < fds.size(); ++i) {
                auto it = connections.find(order[i - 1]);
                if (it == connections.end()) continue;
                if (fds[i].revents & POLLOUT) flush(it->second);
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) readFrom(it->second);
            }
        }
        now = Clock::now();
        for (auto& s : sessions)
            if (s->activated) {
                runSubscriptions(*s, now);
            }
        expire(now);
        closeConnections();
    }

    void shutdown() {
        for (auto& [id, c] : connections) {
            flush(c);
            ::close(c.fd);
        }
        connections.clear();
        while (!sessions.empty()) dropSession(sessions.size() - 1);
        if (listenFd >= 0) ::close(listenFd);
        listenFd = -1;
    }
};

Server::Server(ServerConfig config, NodeStore& nodes, IAccessControl& accessControl)
    : impl_(std::make_unique<Impl>(std::move(config), nodes, accessControl)) {}

Server::~Server() { impl_->shutdown(); }

bool Server::start(std::string& error) { return impl_->listen(error); }
void Server::iterate(int maxWaitMs) { impl_->iterate(maxWaitMs); }
void Server::shutdown() { impl_->shutdown(); }
bool Server::isListening() const { return impl_->listenFd >= 0; }
std::uint16_t Server::boundPort() const { return impl_->port; }
std::size_t Server::sessionCount() const { return impl_->sessions.size(); }
std::string Server::endpointUrl() const { return impl_->endpointUrl(); }

ServerStats Server::stats() const {
    return {impl_->connections.size(), impl_->sessions.size(), impl_->subscriptionCount()};
}

}  // namespace arvane::opcua::server
