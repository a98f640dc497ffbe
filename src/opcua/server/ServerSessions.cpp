// The session services: create, activate, close.

#include <spdlog/spdlog.h>

#include <algorithm>

#include "opcua/SessionSecurity.h"
#include "opcua/server/ServerInternals.h"

namespace arvane::opcua::server {

using namespace detail;

// Linear search by the secret token, not by sessionId. The sessions are held through owning
// pointers, so the returned pointer survives growth of the list and ends with dropSession().
// Activation and channel are not checked here; nullptr means no session has this token.
Session* Server::Impl::findSession(const NodeId& token) {
    for (auto& s : sessions)
        if (s->authenticationToken == token) return s.get();
    return nullptr;
}

// Builds the session completely before adding it to the list, so a refused request leaves nothing
// behind. The new session is not yet activated; the nonce returned here is what the client must
// sign in activateSession().
void Server::Impl::createSession(Connection& c, const SecureMessage& m) {
    const auto req = decodeRequest<CreateSessionRequest>(m);
    // Sessions that were created but never activated count towards this limit too.
    if (sessions.size() >= cfg.limits.maxSessions) {
        spdlog::warn("[OpcUaServer] {}: session refused: {} sessions open", c.peer, sessions.size());
        return fault(c, m.requestId, req.requestHeader.requestHandle, status::BadTooManySessions);
    }
    if (!c.security->isNone()) {
        if (req.clientNonce.size() < 32)
            return fault(c, m.requestId, req.requestHeader.requestHandle, status::BadNonceInvalid);
        const Bytes& channelCert = c.codec->remoteCertificate();
        // The size test has to come before std::equal, which reads as many bytes from the
        // channel's certificate as the request's one holds.
        const bool sameCert = !req.clientCertificate.empty() && req.clientCertificate.size() <= channelCert.size() &&
                              std::equal(req.clientCertificate.begin(), req.clientCertificate.end(),
                                         channelCert.begin());
        if (!sameCert) {
            spdlog::warn("[OpcUaServer] {}: session refused: its certificate differs from the channel's", c.peer);
            return fault(c, m.requestId, req.requestHeader.requestHandle, status::BadCertificateInvalid);
        }
    }
    auto s = std::make_unique<Session>();
    // The session id is a plain counter, whereas the authentication token is 32 random bytes,
    // because knowing the token is what identifies a caller in findSession().
    s->sessionId = NodeId(1, nextSessionNumber++);
    s->authenticationToken = NodeId(0, ByteString{randomBytes(32)});
    // Caps a name supplied by the client at 256 bytes; shorter names pass unchanged.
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
        // Signing the client's certificate and nonce proves that the server holds the private key
        // for this very exchange.
        resp.serverSignature = signSession(*c.security, req.clientCertificate, req.clientNonce);
        // Kept so that activateSession() can recognise the same client on another channel. It
        // stays empty for a session made without security.
        s->clientCertificate = c.codec->remoteCertificate();
    }
    resp.serverEndpoints = endpointDescriptions();
    resp.maxRequestMessageSize = cfg.limits.tcp.maxMessageSize;
    // Ownership moves into the list, leaving s null, so the response had to be filled from it
    // earlier.
    sessions.push_back(std::move(s));
    reply(c, m.requestId, resp);
}

// Checks in order the channel, the client's signature, the kind of user token and finally the
// access rules. The session record changes only after all of them pass, so a failed attempt leaves
// its connection, activation state and nonce as they were.
void Server::Impl::activateSession(Connection& c, const SecureMessage& m) {
    const auto req = decodeRequest<ActivateSessionRequest>(m);
    Session* s = findSession(req.requestHeader.authenticationToken);
    if (!s) return fault(c, m.requestId, req.requestHeader.requestHandle, status::BadSessionIdInvalid);
    if (!c.security->isNone()) {
        // On the connection that already owns the session this test is skipped; from any other
        // one, the certificate must equal the one stored at creation.
        if (s->connectionId != c.id && c.codec->remoteCertificate() != s->clientCertificate)
            return fault(c, m.requestId, req.requestHeader.requestHandle, status::BadSecureChannelIdInvalid);
        // The signature must cover the latest server nonce, so one made for an earlier activation
        // no longer verifies.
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
    // A request with no token at all is treated as an anonymous login, and still has to pass the
    // offered-policy test below.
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
            // The token kind must be offered on this endpoint. A policy id, when given, must match
            // as well; without one, any offered policy of that kind will do.
            return p.tokenType == wanted && (policyId.empty() || p.policyId == policyId);
        });
        if (!ok) result = status::BadIdentityTokenRejected;
    }
    if (result.isGood()) result = access.activateSession(s->sessionId, identity, c.peer);
    // Overwrites the password before the result is examined, so that the refused path clears it
    // too.
    std::fill(identity.password.begin(), identity.password.end(), '\0');
    if (!result.isGood()) return fault(c, m.requestId, req.requestHeader.requestHandle, result);
    // A session may move to a new channel of the same client.
    s->connectionId = c.id;
    s->activated = true;
    s->lastActivity = Clock::now();
    // A fresh nonce per activation; the client needs it from the response for its next one.
    s->serverNonce = randomBytes(32);
    ActivateSessionResponse resp;
    resp.responseHeader = responseFor(req.requestHeader);
    resp.serverNonce = s->serverNonce;
    reply(c, m.requestId, resp);
}

// Erasing destroys the session, so its id is copied first for the access layer. Later sessions
// move down one index, which a calling loop must allow for. Queued publish requests are not
// answered here.
void Server::Impl::dropSession(std::size_t index) {
    const auto id = sessions[index]->sessionId;
    sessions.erase(sessions.begin() + static_cast<std::ptrdiff_t>(index));
    access.closeSession(id);
}

// Order matters: the queued publish requests live inside the session and must be answered before
// it is dropped. Its subscriptions go with it.
void Server::Impl::closeSessionService(Connection& c, const SecureMessage& m, Session& s) {
    const auto req = decodeRequest<CloseSessionRequest>(m);
    for (auto& p : s.publishQueue) {
        // A queued request may have arrived on a connection that has since gone; it is then
        // skipped.
        if (auto it = connections.find(p.connectionId); it != connections.end()) {
            PublishResponse pr;
            pr.responseHeader = responseFor(p.header, status::BadSessionClosed);
            reply(it->second, p.requestId, pr);
        }
    }
    for (std::size_t i = 0; i < sessions.size(); ++i)
        if (sessions[i].get() == &s) {
            // From here on s refers to a destroyed object, so the loop stops and the reply uses
            // the request alone.
            dropSession(i);
            break;
        }
    CloseSessionResponse resp;
    resp.responseHeader = responseFor(req.requestHeader);
    reply(c, m.requestId, resp);
}

}  // namespace arvane::opcua::server
