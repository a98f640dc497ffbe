// Connections and secure channels: the listener, UA-TCP framing, Hello and
// OpenSecureChannel, and queueing replies on a connection.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

#include "opcua/Client.h"
#include "opcua/SessionSecurity.h"
#include "opcua/crypto/Certificate.h"
#include "opcua/server/ServerInternals.h"

namespace arvane::opcua::server {

using namespace detail;

// Resolves, binds and listens. listenFd is set as the last step, so after a failure isListening
// stays false and iterate does nothing.
bool Server::Impl::listen(std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Numeric addresses only, IPv4 or IPv6: a host name such as "localhost" fails here with the
    // message below instead of waiting on a name lookup.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    addrinfo* res = nullptr;
    const std::string host = cfg.bindAddress.empty() ? "0.0.0.0" : cfg.bindAddress;
    const std::string service = std::to_string(cfg.port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || !res) {
        error = "cannot resolve bind address '" + host + "'";
        return false;
    }
    // Non-blocking, because acceptAll calls accept until it fails; on a blocking socket that last
    // call would stop the server thread.
    const int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        ::freeaddrinfo(res);
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // Lets a restarted server bind its port again while connections of the previous run still
    // linger in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
        // The message is built before the cleanup calls, which may change errno.
        error = "cannot listen on " + host + ":" + service + ": " + std::strerror(errno);
        ::freeaddrinfo(res);
        ::close(fd);
        return false;
    }
    ::freeaddrinfo(res);
    // Asks the socket which port it got, which matters when 0 was configured. The storage type is
    // large enough for either address family.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    listenFd = fd;
    return true;
}

std::string Server::Impl::endpointUrl() const {
    std::string host = cfg.endpointHost;
    if (host.empty()) {
        host = cfg.bindAddress;
        if (host.empty() || host == "0.0.0.0" || host == "::") {
            // Zeroed and offered one byte short, so the name ends with a zero even when it is cut.
            char name[256] = {};
            host = ::gethostname(name, sizeof name - 1) == 0 && name[0] ? name : "localhost";
        } else if (host.find(':') != std::string::npos && host.front() != '[') {
            host = "[" + host + "]";
        }
    }
    // Before listen has succeeded there is no bound port, and the configured one is used.
    return "opc.tcp://" + host + ":" + std::to_string(port ? port : cfg.port);
}

// Takes in every waiting connection, until accept fails. Any failure ends the round; connections
// still waiting make the next poll report the listener again.
void Server::Impl::acceptAll() {
    for (;;) {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        // The address without the client's port, so that several connections from one machine
        // compare equal in the per-address caps.
        char text[INET6_ADDRSTRLEN] = {};
        if (addr.ss_family == AF_INET)
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
        else
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
        if (!makeRoomFor(text)) {
            if (connectionLog.allow(Clock::now()))
                spdlog::warn("[OpcUaServer] connection from {} refused: {} connections open, all with sessions", text,
                             connections.size());
            // A refused client never gets a Connection, so the error is sent straight to the
            // socket, once and without caring whether it arrives.
            const auto err = encodeError({status::BadTcpNotEnoughResources, "too many connections"});
            (void)!::send(fd, err.data(), err.size(), MSG_NOSIGNAL);
            ::close(fd);
            continue;
        }
        // Replies are often small, and TCP would otherwise hold them back to gather more data.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Connection c;
        // Ids count up and are not reused as descriptors are, so an id kept by a pending write or
        // by iterate cannot come to mean a later connection.
        c.id = nextConnectionId++;
        c.fd = fd;
        c.peer = text;
        // `opened` never changes and ranks connections by age when one must give way; stateSince
        // moves with each step of the handshake.
        c.opened = Clock::now();
        c.stateSince = c.opened;
        connections.emplace(c.id, std::move(c));
    }
}

// The cap counts unsent bytes, not the whole buffer: with 60 MiB waiting and a 64 MiB cap, a reply
// of 5 MiB is dropped and the connection marked as closing. Callers that go on afterwards must
// expect `closing` to be set.
void Server::Impl::queueBytes(Connection& c, std::span<const std::uint8_t> bytes) {
    if (c.out.size() - c.outOffset + bytes.size() > cfg.limits.maxOutboundBytes) {
        spdlog::warn("[OpcUaServer] {}: client does not read its replies; closing", c.peer);
        c.closing = true;
        return;
    }
    c.out.insert(c.out.end(), bytes.begin(), bytes.end());
    // Sends at once where the socket allows; the rest waits for POLLOUT in iterate.
    flush(c);
}

void Server::Impl::flush(Connection& c) {
    while (c.outOffset < c.out.size()) {
        // Without MSG_NOSIGNAL a peer that has closed its end would raise SIGPIPE and could end
        // the whole process.
        const ssize_t n = ::send(c.fd, c.out.data() + c.outOffset, c.out.size() - c.outOffset, MSG_NOSIGNAL);
        if (n < 0) {
            // The socket buffer is full. The offset remembers how far sending got.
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
        // Removing sent bytes moves the rest to the front, so this waits until more than 1 MiB has
        // been sent: with 3 MiB queued and 200 KiB sent only the offset moves, with 1.5 MiB sent
        // the other 1.5 MiB is moved once.
        c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(c.outOffset));
        c.outOffset = 0;
    }
}

void Server::Impl::sendTcpError(Connection& c, StatusCode code, const std::string& reason) {
    queueBytes(c, encodeError({code, reason}));
    // Set after queueing, so that the error is sent first. The flag also stops processFrames from
    // handling further frames; callers return without touching the protocol state again.
    c.closing = true;
}

// Reads until the socket is empty, then hands the bytes to processFrames. The socket is
// non-blocking, so EAGAIN is the normal end of the loop.
void Server::Impl::readFrom(Connection& c) {
    std::uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n == 0) {
            // recv gives 0 when the peer has closed its side.
            c.closing = true;
            return;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) c.closing = true;
            break;
        }
        c.in.insert(c.in.end(), buf, buf + n);
        // Keeps a fast sender from growing the buffer without end in one pass. The remainder stays
        // in the socket, and the next poll reports it again.
        if (c.in.size() > 4u * 1024 * 1024 + 65536) break;  // process before reading more
    }
    processFrames(c);
}

// Cuts the received bytes into frames and handles them in order. It stops at an incomplete frame,
// at a closing connection, or once a request is held, so that later requests cannot overtake the
// held one.
void Server::Impl::processFrames(Connection& c) {
    // Handled frames are skipped by position and erased together after the loop. The buffer must
    // not change while a frame is handled, because handleFrame gets a view into it.
    std::size_t pos = 0;
    while (!c.closing && c.held.empty() && c.in.size() - pos >= kFrameHeaderSize) {
        const auto header = parseFrameHeader(std::span(c.in).subspan(pos, kFrameHeaderSize));
        if (!header) {
            sendTcpError(c, status::BadTcpMessageTypeInvalid, "unknown message type");
            break;
        }
        // Before the Hello nothing is negotiated, so the smallest buffer size is the bound.
        const std::uint32_t maxFrame =
            c.state == Connection::State::AwaitHello ? kMinBufferSize : c.limits.receiveChunkSize;
        // Judged by the header alone, before the body has arrived: with a 65536 byte buffer, a
        // chunk announced as 70000 is refused at once instead of being collected.
        if (header->size > maxFrame) {
            sendTcpError(c, status::BadTcpMessageTooLarge, "chunk larger than the negotiated buffer");
            break;
        }
        if (c.in.size() - pos < header->size) break;
        handleFrame(c, *header, std::span(c.in).subspan(pos, header->size));
        pos += header->size;
    }
    // A position above 0 means the leftover belongs to a new chunk and its clock restarts; more
    // bytes of the same unfinished chunk leave pos at 0 and the clock running.
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(pos));
    // What is left is the start of a chunk; its deadline runs from the read
    // that brought the first of it.
    if (c.in.empty()) c.chunkSince.reset();
    else if (pos > 0 || !c.chunkSince) c.chunkSince = Clock::now();
    // Checked after complete frames have been consumed, so only unfinished data counts.
    if (!c.closing) enforceBufferBudget(c);
}

// Lets through what the connection's state allows: first a Hello, then an Open, and messages once
// the channel is open. The codec exists only from the first Open on, and these checks keep
// decodeFrame from being reached without one.
void Server::Impl::handleFrame(Connection& c, const FrameHeader& header, std::span<const std::uint8_t> frame) {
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
        // Only the first Open picks the security; on an open channel the same frame type is a
        // renewal and keeps the codec it has.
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
    // The clock starts with the first chunk of an unfinished message and is not restarted by later
    // ones, so a message sent in many slow chunks still has one deadline.
    if (!c.codec->hasPartialMessage()) c.messageSince.reset();
    else if (!c.messageSince) c.messageSince = Clock::now();
    // The client gave up a message halfway; the channel itself goes on.
    if (outcome.aborted) return;
    if (!outcome.status.isGood()) {
        spdlog::debug("[OpcUaServer] {}: channel closed: {} {}", c.peer, statusCodeName(outcome.status),
                      outcome.reason);
        sendTcpError(c, outcome.status, outcome.reason);
        return;
    }
    // The chunk was good, but more of its message is to come.
    if (!outcome.message) return;
    auto& m = *outcome.message;
    if (m.type == FrameType::Open) {
        handleOpen(c, m);
    } else if (m.type == FrameType::Close) {
        c.closing = true;
    } else {
        // The expiry is checked for service messages; an Open, which may renew the token, has
        // taken its branch above.
        if (Clock::now() > c.tokenExpires) {
            sendTcpError(c, status::BadSecureChannelTokenUnknown, "security token expired");
            return;
        }
        handleMessage(c, m);
    }
}

// Settles the buffer sizes for both directions and moves the connection on to wait for its Open.
void Server::Impl::handleHello(Connection& c, std::span<const std::uint8_t> frame) {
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
    // The directions cross: what the client can receive limits what is sent, and what it sends
    // limits what is received. A client receiving 65535 bytes against an own send buffer of 131072
    // gives 65535.
    c.limits.sendChunkSize = std::min(hello.receiveBufferSize, ours.sendBufferSize);
    c.limits.receiveChunkSize = std::min(hello.sendBufferSize, ours.receiveBufferSize);
    // The client's message limits govern replies, the server's own govern requests; the latter are
    // announced in the Acknowledge.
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
    // stateSince restarts with the state, so expire measures the open timeout from the Hello and
    // not from the connect.
    c.state = Connection::State::AwaitOpen;
    c.stateSince = Clock::now();
    queueBytes(c, encodeAcknowledge(ack));
}

// Policy and mode must match in the same entry: an endpoint with Sign does not admit
// SignAndEncrypt under the same policy.
bool Server::Impl::offers(const std::string& policyUri, MessageSecurityMode mode) const {
    return std::any_of(cfg.endpoints.begin(), cfg.endpoints.end(),
                       [&](const EndpointSecurity& e) { return e.policyUri == policyUri && e.mode == mode; });
}

// Picks the channel security from the first OPN's asymmetric header. The
// mode is only known once the body is decrypted, so a secured policy
// starts with the first mode offered for it and handleOpen adjusts.
bool Server::Impl::prepareChannelSecurity(Connection& c, std::span<const std::uint8_t> frame) {
    std::string policyUri;
    Bytes senderCertificate;
    try {
        // These bytes come from a client nobody has checked yet, so their lengths are kept tight:
        // 256 for the policy URI, 32 KiB for the certificate and its chain.
        DecodeLimits limits;
        limits.maxStringLength = 256;
        limits.maxByteStringLength = 32 * 1024;
        // Reading starts past the frame header and the 4-byte channel id behind it, at the part of
        // an Open that is not encrypted.
        BinaryReader r(frame.subspan(kFrameHeaderSize + 4), limits);
        r(policyUri, senderCertificate);
    } catch (const DecodeError&) {
        sendTcpError(c, status::BadDecodingError, "malformed OpenSecureChannel");
        return false;
    }
    if (policyUri == policy_uri::None) {
        // Without a None endpoint the channel may still be let in for discovery, and discoveryOnly
        // records that it must not carry sessions.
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
        // The reply to a secured Open is encrypted for the client's certificate, so nothing can go
        // on without it.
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
    // The codec is built on the security object held by the connection, so replacing that object
    // later means rebinding the codec too.
    c.codec = std::make_unique<ChannelCodec>(*c.security, false);
    c.codec->setLimits(c.limits);
    return true;
}

// The requested mode once the OPN body is readable; Good or the refusal.
StatusCode Server::Impl::settleChannelMode(Connection& c, const OpenSecureChannelRequest& req) {
    // Runs on the Issue request, after the codec has decoded it, and may replace the security
    // chosen from the header.
    const std::string policyUri = c.security->policyUri();
    if (c.security->isNone())
        return req.securityMode == MessageSecurityMode::None ? status::Good : status::BadSecurityModeRejected;
    if (!offers(policyUri, req.securityMode)) return status::BadSecurityModeRejected;
    // The nonce feeds the key derivation in handleOpen, so its length must be what the policy asks
    // for.
    if (req.clientNonce.size() != c.security->nonceLength()) return status::BadNonceInvalid;
    // Comes before the configured check, so a revoked certificate is refused whatever that check
    // would say.
    if (isRevoked(c.codec->remoteCertificate())) {
        spdlog::warn("[OpcUaServer] {}: client certificate refused: it is no longer trusted", c.peer);
        return status::BadCertificateUntrusted;
    }
    if (cfg.verifyClientCertificate) {
        const auto verdict = cfg.verifyClientCertificate(c.codec->remoteCertificate());
        if (!verdict.isGood()) {
            spdlog::warn("[OpcUaServer] {}: client certificate refused ({})", c.peer, statusCodeName(verdict));
            return verdict;
        }
    }
    // If a policy is offered first with Sign and then with SignAndEncrypt, the channel began with
    // Sign; a client that asks for SignAndEncrypt gets a new security object with the same
    // certificates here.
    if (req.securityMode != c.security->mode()) {
        std::string error;
        auto again = makeChannelSecurity(policyUri, req.securityMode, cfg.certificate, cfg.privateKey,
                                         c.codec->remoteCertificate(), error);
        if (!again) return status::BadSecurityChecksFailed;
        // Rebind first, then move: the assignment lets go of the old object, which the codec must
        // no longer be using. The move leaves the new object at its address.
        c.codec->rebindSecurity(*again);
        c.security = std::move(again);
    }
    return status::Good;
}

// Opens a channel or renews its token; any request type other than Issue is treated as a renewal.
// Both ways end in a new token, a new nonce and new keys, while the channel id stays the same over
// renewals.
void Server::Impl::handleOpen(Connection& c, const SecureMessage& m) {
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
        // An id is handed out only after the checks have passed, and the codec must know it before
        // the response is encoded.
        c.channelId = nextChannelId++;
        c.codec->setChannelId(c.channelId);
        c.state = Connection::State::Open;
        c.stateSince = Clock::now();
    } else if (c.state != Connection::State::Open) {
        sendTcpError(c, status::BadSecureChannelIdInvalid, "renewal before issue");
        // A renewal skips settleChannelMode, so its nonce is checked here.
        return;
    } else if (!c.security->isNone() && req.clientNonce.size() != c.security->nonceLength()) {
        sendTcpError(c, status::BadNonceInvalid, "renewal without a fresh nonce");
        return;
    }
    ++c.tokenId;
    const Bytes serverNonce = c.security->isNone() ? Bytes{} : c.security->createNonce();
    // The client's wish is brought into the configured range: with the defaults, 0 becomes 10000
    // ms.
    const std::uint32_t lifetime =
        std::clamp(req.requestedLifetime, cfg.limits.minChannelLifetimeMs, cfg.limits.maxChannelLifetimeMs);
    // The token is accepted for a quarter longer than announced, to leave a late renewal some
    // room: 3600000 ms announced gives 4500000 ms here.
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
        // There is no response to send, so the connection just closes; the new token has not been
        // installed at this point.
        c.closing = true;
        return;
    }
    // Both nonces go into the keys, so each token has its own. This follows the encoding of the
    // response, and precedes any message the client can send under the new token.
    c.codec->installToken(c.tokenId, c.security->deriveKeys(serverNonce, req.clientNonce, false));
    for (const auto& chunk : chunks) queueBytes(c, chunk);
}

// The request id pairs the answer with its request on the channel; the handle is the client's own
// number, handed back unchanged.
void Server::Impl::fault(Connection& c, std::uint32_t requestId, std::uint32_t requestHandle, StatusCode code) {
    ServiceFault f;
    f.responseHeader.timestamp = DateTime::now();
    f.responseHeader.requestHandle = requestHandle;
    f.responseHeader.serviceResult = code;
    reply(c, requestId, f);
}

// ---------------------------------------------------------------- admission

bool Server::Impl::authenticated(const Connection& c) const {
    // Follows the sessions' current connectionId, so a session that has moved to another
    // connection no longer counts for the old one.
    return std::any_of(sessions.begin(), sessions.end(),
                       [&](const auto& s) { return s->activated && s->connectionId == c.id; });
}

// A connection that has not signed in yet is cheap to make again, so under
// pressure the oldest such one gives its place to a newcomer: idle handshakes
// cannot lock out a client that completes its own.
bool Server::Impl::makeRoomFor(const std::string& peer) {
    std::size_t open = 0;
    std::size_t fromPeer = 0;
    for (const auto& [id, c] : connections) {
        // Closing connections are as good as gone and take no place.
        if (c.closing) continue;
        ++open;
        if (c.peer == peer) ++fromPeer;
    }
    // With a cap of 16 per address, the 17th connection from one address must replace one from
    // that same address, even when the server has places free; clients elsewhere do not pay for
    // it.
    const bool addressFull = fromPeer >= cfg.limits.maxConnectionsPerAddress;
    if (!addressFull && open < cfg.limits.maxConnections) return true;
    auto oldest = connections.end();
    for (auto it = connections.begin(); it != connections.end(); ++it) {
        const auto& c = it->second;
        if (c.closing || (addressFull && c.peer != peer) || authenticated(c)) continue;
        if (oldest == connections.end() || c.opened < oldest->second.opened) oldest = it;
    }
    // Each candidate carries an activated session, and those are not given up for a newcomer.
    if (oldest == connections.end()) return false;
    auto& victim = oldest->second;
    if (connectionLog.allow(Clock::now()))
        spdlog::warn("[OpcUaServer] {}: connection without a session closed to admit a new one from {} ({} open{})",
                     victim.peer, peer, open, addressFull ? " from that address" : "");
    // The error must be queued before release, which closes the socket.
    queueBytes(victim, encodeError({status::BadTcpNotEnoughResources, "replaced by a newer connection"}));
    release(victim);
    // Erased here and not left to closeConnections, so the place is free at once. That is sound
    // because the caller, acceptAll, holds no reference into the map.
    connections.erase(oldest);
    return true;
}

// Counts raw bytes not yet cut into frames and chunks already decoded but still waiting for the
// rest of their message. Before the first Open there is no codec and only the former exist.
std::size_t Server::Impl::bufferedBytes(const Connection& c) const {
    return c.in.size() + (c.codec ? c.codec->partialMessageBytes() : 0);
}

// Closes connections by marking them, never by erasing, because callers up to iterate hold a
// reference to c.
void Server::Impl::enforceBufferBudget(Connection& c) {
    if (bufferedBytes(c) == 0) return;
    // The address cap goes first, so an address that uses too much pays with its own connections
    // before the server-wide cap touches others.
    for (const bool perAddress : {true, false}) {
        const std::size_t limit = perAddress ? cfg.limits.maxBufferedBytesPerAddress : cfg.limits.maxBufferedBytes;
        // Leaves out closing connections, so that total() falls as soon as one is marked below.
        auto inScope = [&](const Connection& x) { return !x.closing && (!perAddress || x.peer == c.peer); };
        auto total = [&] {
            std::size_t sum = 0;
            for (const auto& [id, x] : connections)
                if (inScope(x)) sum += bufferedBytes(x);
            return sum;
        };
        if (total() <= limit) continue;
        std::vector<Connection*> holders;
        // The connection that went over is left out and is the last to go. Connections with an
        // activated session are not chosen either.
        for (auto& [id, x] : connections)
            if (&x != &c && inScope(x) && bufferedBytes(x) > 0 && !authenticated(x)) holders.push_back(&x);
        std::sort(holders.begin(), holders.end(), [](const Connection* a, const Connection* b) { return a->opened < b->opened; });
        for (Connection* h : holders) {
            // Recounted each time to close no more than needed: with a 32 MiB cap, 40 MiB held and
            // holders of 6, 5 and 4 MiB by age, the first two go (34, then 29) and the third
            // stays.
            if (total() <= limit) break;
            if (connectionLog.allow(Clock::now()))
                spdlog::warn("[OpcUaServer] {}: connection without a session closed: unfinished messages over the {} cap",
                             h->peer, perAddress ? "per-address" : "server-wide");
            sendTcpError(*h, status::BadTcpNotEnoughResources, "too much unfinished data");
        }
        // Closing the others was not enough, so c itself goes, even with an activated session.
        if (total() > limit) {
            if (connectionLog.allow(Clock::now()))
                spdlog::warn("[OpcUaServer] {}: connection closed: unfinished messages over the {} cap", c.peer,
                             perAddress ? "per-address" : "server-wide");
            sendTcpError(c, status::BadTcpNotEnoughResources, "too much unfinished data");
            return;
        }
    }
}

// ---------------------------------------------------------------- revocation

namespace {

// A channel may present its certificate followed by its chain: compare leaves.
Bytes leafCertificate(const Bytes& der) {
    if (der.empty()) return {};
    const auto cert = crypto::Certificate::fromDerChain(der);
    // Bytes that do not parse as a certificate are compared as they are, so the same input still
    // matches itself.
    return cert ? cert->der() : der;
}

}  // namespace

// The stored entries are leaves, so the certificate is reduced to its leaf too; otherwise the same
// one sent with its chain would not match. An empty certificate is never revoked.
bool Server::Impl::isRevoked(const Bytes& certificateDer) const {
    if (revokedCertificates.empty() || certificateDer.empty()) return false;
    const Bytes leaf = leafCertificate(certificateDer);
    return std::find(revokedCertificates.begin(), revokedCertificates.end(), leaf) != revokedCertificates.end();
}

// Remembers the certificate, then ends what was made with it. It must be called between passes of
// iterate, not from a callback within one, because it drops sessions and erases connections those
// loops refer to.
RevokedClient Server::Impl::revokeClientCertificate(const Bytes& certificateDer) {
    RevokedClient ended;
    const Bytes leaf = leafCertificate(certificateDer);
    if (leaf.empty()) return ended;
    // Revoking twice keeps one entry, but the search below still runs and ends what it finds.
    if (std::find(revokedCertificates.begin(), revokedCertificates.end(), leaf) == revokedCertificates.end())
        revokedCertificates.push_back(leaf);
    // Sessions are matched by the certificate they keep themselves, so one whose connection is
    // already gone is found too.
    for (std::size_t i = 0; i < sessions.size();) {
        if (!sessions[i]->clientCertificate.empty() && leafCertificate(sessions[i]->clientCertificate) == leaf) {
            spdlog::info("[OpcUaServer] session '{}' closed: its client certificate is no longer trusted",
                         sessions[i]->name);
            dropSession(i);
            ++ended.sessions;
            continue;
        }
        ++i;
    }
    for (auto& [id, c] : connections) {
        // Connections without a codec have presented no certificate yet, and None channels have
        // none to compare. A client still on its way in is stopped by isRevoked when its Open is
        // settled.
        if (c.closing || !c.codec || !c.security || c.security->isNone()) continue;
        if (leafCertificate(c.codec->remoteCertificate()) != leaf) continue;
        spdlog::info("[OpcUaServer] {}: secure channel closed: its client certificate is no longer trusted", c.peer);
        sendTcpError(c, status::BadCertificateUntrusted, "client certificate no longer trusted");
        ++ended.channels;
    }
    // Closes the sockets before returning instead of leaving them to the next pass.
    closeConnections();
    return ended;
}

}  // namespace arvane::opcua::server
