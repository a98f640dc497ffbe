/*
 * Runs an OPC UA client over one TCP connection: endpoint choice, Hello, secure channel, session,
 * service calls and subscriptions. Impl holds the state and Client forwards to it. A request gets
 * an entry in pending_ under its request id; pump reads frames, handleFrame matches them to
 * entries, and complete either wakes the blocking call or queues a callback in deferred_. Queued
 * callbacks run from runDeferred, reached through runIterate, connect, connectAsync and
 * disconnect. There are no locks and no worker thread, so calls on one Client must not overlap,
 * and asynchronous work moves on only while runIterate is called.
 */
#include "opcua/Client.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <map>
#include <random>
#include <thread>

#include <spdlog/spdlog.h>

#include "opcua/ChannelSecurity.h"
#include "opcua/SecureChannel.h"
#include "opcua/SessionSecurity.h"
#include "opcua/TcpSocket.h"

namespace arvane::opcua {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::optional<EndpointAddress> parseEndpointUrl(const std::string& url) {
    constexpr std::string_view scheme = "opc.tcp://";
    if (url.size() > kMaxEndpointUrlLength || url.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
    std::string_view rest = std::string_view(url).substr(scheme.size());
    rest = rest.substr(0, rest.find('/'));
    EndpointAddress out;
    std::string_view portText;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // The brackets mark an IPv6 literal, whose own colons must not be taken for the port
        // separator. After the closing bracket only a colon or the end is accepted.
        out.host = std::string(rest.substr(1, close - 1));
        rest.remove_prefix(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            portText = rest.substr(1);
        }
    } else {
        // With no colon, substr(0, npos) takes the whole text as the host. In "plc:4841" the colon
        // is at index 3, so the host is the first three characters and the port text starts at
        // index 4.
        const auto colon = rest.rfind(':');
        out.host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) portText = rest.substr(colon + 1);
    }
    if (out.host.empty()) return std::nullopt;
    // An empty port, as in "plc:", is not an error and keeps the default.
    if (!portText.empty()) {
        unsigned port = 0;
        auto r = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        // from_chars stops at the first character that is not a digit, so the end pointer is
        // compared too: "48x" parses as 48 but is refused. Parsing into unsigned lets 65536 be
        // seen and refused before the cast to 16 bits.
        if (r.ec != std::errc{} || r.ptr != portText.data() + portText.size() || port == 0 || port > 65535)
            return std::nullopt;
        out.port = static_cast<std::uint16_t>(port);
    }
    return out;
}

namespace {

Bytes pseudoNonce() {
    // Only used where no security policy applies (None): a session nonce
    // some servers insist on, carrying no secret.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    Bytes out(32);
    // Keeps the low eight bits of each 64-bit draw. The generator is seeded once per thread and
    // then carries on from call to call.
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

}  // namespace

// Connection state and protocol steps behind Client. It moves from closed, to channelOpen_, to
// sessionActive_, and falls back through dropConnection, which resets the state tied to the
// connection. Code inside Impl queues user callbacks rather than calling them while a frame is
// being handled.
class Client::Impl {
public:
    explicit Impl(ClientConfig cfg) : cfg_(std::move(cfg)) {}
    // Sends the closing messages if a connection is still up, but discards queued callbacks,
    // because they may refer to an owner that is itself being destroyed.
    ~Impl() { closeAll(false); }

    // ------------------------------------------------------------------
    // Pending requests.

    struct Pending {
        // Type id the reply must carry; handleFrame turns any other type except a ServiceFault
        // into BadUnknownResponse.
        std::uint32_t expectedType = 0;
        // Read by expireRequests for asynchronous entries. A blocking call keeps a deadline of its
        // own.
        Clock::time_point deadline;
        // Chooses the way complete hands over the result: true leaves it in this entry for call to
        // collect, false queues the callback and removes the entry.
        bool sync = false;
        bool publish = false;
        bool keepAlive = false;
        // sync: filled when the reply arrives
        bool done = false;
        StatusCode status;
        // The still encoded message. It is decoded by whoever asked for it, since only that code
        // knows the response type.
        Bytes body;
        // async
        std::function<void(StatusCode, std::span<const std::uint8_t>)> callback;
    };

    ClientConfig cfg_;
    ClientCallbacks callbacks_;
    std::function<void(StatusCode)> onSessionFailed_;
    std::string url_;
    EndpointAddress address_;
    // Set by connectAsync and cleared by closeAll. A connection made through connect is therefore
    // not restored after a loss.
    bool autoReconnect_ = false;
    // Earliest time for the next attempt. It matters only while autoReconnect_ is set.
    Clock::time_point nextReconnect_{};

    // Declared before codec_, which is constructed with a reference to this object, so that
    // members are destroyed in the order codec first, policy second.
    std::unique_ptr<IChannelSecurity> security_;
    std::unique_ptr<ChannelCodec> codec_;
    TcpSocket socket_;
    // True once the first token is installed. send refuses requests and pump reads nothing while
    // it is false.
    bool channelOpen_ = false;
    bool sessionActive_ = false;
    EndpointDescription endpoint_;
    // Certificate of the endpoint picked in prepareSecurity. Both the channel reply and the
    // session reply are compared with it. It is empty for a None channel.
    Bytes serverCertificate_;
    std::uint32_t nextRequestId_ = 1;
    std::uint32_t nextHandle_ = 1;
    // Goes into the header of each service request. It is null until CreateSession has answered.
    NodeId authToken_;
    Clock::time_point renewAt_{};
    // Has a value while a renewal is under way, which keeps runTimers from starting a second one
    // and lets handleRenewal recognise the reply.
    std::optional<std::uint32_t> renewRequestId_;
    // Client nonce of the renewal in progress. The new keys are derived from it once the server
    // nonce arrives.
    Bytes renewNonce_;
    Clock::time_point nextKeepAlive_{};
    std::uint32_t keepAliveMs_ = 5000;
    bool keepAliveInFlight_ = false;

    // Outstanding requests by request id. Entries for blocking calls are removed by call itself,
    // the others by complete.
    std::map<std::uint32_t, Pending> pending_;
    // User callbacks and reply handlers waiting for runDeferred, in the order the events happened.
    std::deque<std::function<void()>> deferred_;

    struct Subscription {
        SubscriptionInfo info;
        SubscriptionCallbacks callbacks;
    };
    // Subscriptions believed to exist on the server, by id. While this is empty no Publish
    // requests are sent and keepAlive does the polling instead.
    std::map<std::uint32_t, Subscription> subscriptions_;
    // Acknowledgements gathered by onPublish, carried to the server by the next Publish request.
    std::vector<SubscriptionAcknowledgement> acks_;
    // Publish requests sent and not yet handled by onPublish; topUpPublish fills it up to the
    // configured number.
    std::uint32_t publishInFlight_ = 0;
    ClientStats stats_;

    // ------------------------------------------------------------------
    // Sending and receiving.

    std::uint32_t takeRequestId() {
        // Zero is skipped when the counter wraps, because send returns 0 to signal failure: after
        // 4294967295 the next id is 1.
        const auto id = nextRequestId_++;
        if (nextRequestId_ == 0) nextRequestId_ = 1;
        return id;
    }

    // Encodes the body into one or more chunks and writes them in order. An encoding error leaves
    // the connection alone, but a failed write tears it down, since the peer may have received
    // only part of a message. After that pending_ and subscriptions_ have changed under the
    // caller.
    StatusCode sendFrame(FrameType type, std::uint32_t requestId, const Bytes& body) {
        std::vector<Bytes> chunks;
        const auto st = codec_->encode(type, requestId, body, chunks);
        if (!st.isGood()) return st;
        for (const auto& c : chunks) {
            if (!socket_.sendAll(c)) {
                lose(status::BadConnectionClosed, "send failed");
                return status::BadConnectionClosed;
            }
        }
        return status::Good;
    }

    template <class Req>
    void stampHeader(Req& req, std::uint32_t timeoutMs) {
        req.requestHeader.authenticationToken = authToken_;
        req.requestHeader.timestamp = DateTime::now();
        req.requestHeader.requestHandle = nextHandle_++;
        req.requestHeader.timeoutHint = timeoutMs;
    }

    // Sends a service request; returns its request id, or 0 with `error`.
    template <class Req>
    std::uint32_t send(Req req, std::uint32_t expectedType, Pending entry, std::uint32_t timeoutMs, StatusCode& error) {
        // Registers the entry under a fresh id and then sends. The entry is taken by value and its
        // type and deadline are filled in here, so callers set only the sync flag or the callback.
        if (!channelOpen_) {
            error = status::BadServerNotConnected;
            return 0;
        }
        // A caller that queues faster than replies come back is refused
        // rather than growing the table without end.
        if (pending_.size() >= std::max<std::uint32_t>(cfg_.maxOutstandingRequests, 8)) {
            error = status::BadTooManyOperations;
            return 0;
        }
        stampHeader(req, timeoutMs);
        const std::uint32_t id = takeRequestId();
        entry.expectedType = expectedType;
        entry.deadline = Clock::now() + milliseconds(timeoutMs);
        pending_.emplace(id, std::move(entry));
        error = sendFrame(FrameType::Message, id, encodeMessage(req));
        if (!error.isGood()) {
            // Harmless if the entry is already gone: a failed write runs dropConnection, which may
            // have removed it.
            pending_.erase(id);
            return 0;
        }
        return id;
    }

    template <class Req, class Resp>
    Result<Resp> call(Req req, bool needsSession = true, std::uint32_t timeoutMs = 0) {
        Result<Resp> out;
        // Blocks until the reply, a lost connection or the timeout. Services that create, activate
        // or close the session, and discovery, pass needsSession as false because they run while
        // no session is active. The result is good only if transport, decoding and the service
        // result are all good.
        if (needsSession && !sessionActive_) {
            out.status = channelOpen_ ? status::BadSessionNotActivated : status::BadServerNotConnected;
            return out;
        }
        // Zero stands for the configured request timeout.
        if (timeoutMs == 0) timeoutMs = cfg_.requestTimeoutMs;
        Pending entry;
        entry.sync = true;
        StatusCode error;
        const std::uint32_t id = send(std::move(req), Resp::kTypeId, std::move(entry), timeoutMs, error);
        if (id == 0) {
            out.status = error;
            return out;
        }
        const auto deadline = Clock::now() + milliseconds(timeoutMs);
        for (;;) {
            // Looked up again on each round, because pump can change the table, so an iterator
            // from the previous round must not be kept.
            auto it = pending_.find(id);
            if (it == pending_.end()) {
                out.status = status::BadInternalError;
                return out;
            }
            // Tested before the deadline, so a reply that arrived during the last wait still
            // counts. A lost connection also ends the loop here, since dropConnection marks the
            // entry done with the reason.
            if (it->second.done) {
                out.status = it->second.status;
                Bytes body = std::move(it->second.body);
                // The body was moved out first, because erasing destroys the entry.
                pending_.erase(it);
                if (out.status.isGood()) {
                    try {
                        out.value = decodeMessage<Resp>(body, cfg_.decodeLimits);
                        out.status = out.value.responseHeader.serviceResult;
                    } catch (const DecodeError& e) {
                        spdlog::warn("[OpcUaClient] undecodable reply: {}", e.what());
                        out.status = status::BadDecodingError;
                    }
                }
                return out;
            }
            const auto now = Clock::now();
            if (now >= deadline) {
                // With the entry gone, a reply that comes later finds no match in complete and is
                // dropped.
                pending_.erase(it);
                out.status = status::BadTimeout;
                return out;
            }
            // Other traffic is handled during the wait too, but its callbacks only pile up in
            // deferred_; they do not run inside a blocking call. The cast cuts off fractions, so
            // with 0.4 ms left pump polls without waiting and the loop goes round again.
            pump(std::chrono::duration_cast<milliseconds>(deadline - now));
        }
    }

    // Waits for at most `timeout` for one frame and handles it.
    // True when a frame was handled.
    bool pump(milliseconds timeout) {
        // Every read result other than a frame or a timeout ends the connection, as the position
        // in the byte stream can no longer be relied on.
        if (!channelOpen_) return false;
        Bytes frame;
        const auto r = socket_.readFrame(frame, codec_->limits().receiveChunkSize, timeout);
        switch (r) {
            case TcpSocket::ReadResult::Timeout:
                return false;
            case TcpSocket::ReadResult::Closed:
                lose(status::BadConnectionClosed, "connection closed by the server");
                return false;
            case TcpSocket::ReadResult::TooLarge:
                lose(status::BadTcpMessageTooLarge, "chunk larger than negotiated");
                return false;
            case TcpSocket::ReadResult::Malformed:
                lose(status::BadTcpMessageTypeInvalid, "malformed frame");
                return false;
            case TcpSocket::ReadResult::Frame:
                break;
        }
        handleFrame(frame);
        return true;
    }

    // Sorts one frame by type. Errors that concern a single request end only that request; errors
    // of the channel as a whole go to lose.
    void handleFrame(const Bytes& frame) {
        const auto header = parseFrameHeader(frame);
        // Error frames are recognised before the codec sees them, as decodeError reads them
        // straight from the raw frame. If the content cannot be decoded, the general code set
        // below is reported.
        if (header && header->type == FrameType::Error) {
            StatusCode code = status::BadCommunicationError;
            std::string reason;
            try {
                auto err = decodeError(frame);
                code = err.error;
                reason = err.reason;
            } catch (const DecodeError&) {
            }
            lose(code, "server error: " + reason);
            return;
        }
        auto outcome = codec_->decodeFrame(frame);
        if (outcome.aborted) {
            // The peer gave up on one message, so only that request fails and the channel stays
            // open. A good status is replaced, or the caller would take the empty body for a real
            // reply.
            complete(outcome.abortedRequestId, outcome.status.isGood() ? status::BadRequestInterrupted : outcome.status, {});
            return;
        }
        if (!outcome.status.isGood()) {
            lose(outcome.status, outcome.reason);
            return;
        }
        // The frame was accepted but did not complete a message, so there is nothing to hand on
        // yet.
        if (!outcome.message) return;
        auto& m = *outcome.message;
        // Only replies to a renewal come through here. The reply to the first request is read
        // directly by openSecureChannel.
        if (m.type == FrameType::Open) {
            handleRenewal(m);
            return;
        }
        if (m.type == FrameType::Close) {
            lose(status::BadSecureChannelClosed, "server closed the channel");
            return;
        }
        StatusCode st = status::Good;
        try {
            std::size_t start = 0;
            const auto type = peekMessageType(m.body, &start);
            // A ServiceFault may answer any request, so it is accepted whatever type was expected.
            // One that claims success becomes BadUnexpectedError, since there is no response body
            // to return.
            if (type == ids::ServiceFault) {
                st = decodeMessage<ServiceFault>(m.body, cfg_.decodeLimits).responseHeader.serviceResult;
                if (st.isGood()) st = status::BadUnexpectedError;
            } else {
                auto it = pending_.find(m.requestId);
                // A reply of the wrong type fails its own request only. An unknown request id is
                // left to complete, which ignores it.
                if (it != pending_.end() && it->second.expectedType != type) st = status::BadUnknownResponse;
            }
        } catch (const DecodeError&) {
            st = status::BadDecodingError;
        }
        complete(m.requestId, st, std::move(m.body));
    }

    // Delivers the outcome of a request, whether it is a reply, a timeout or a lost connection.
    void complete(std::uint32_t requestId, StatusCode st, Bytes body) {
        auto it = pending_.find(requestId);
        if (it == pending_.end()) return;  // timed out already
        if (it->second.sync) {
            it->second.done = true;
            it->second.status = st;
            it->second.body = std::move(body);
            return;
        }
        // The callback is taken out before erase destroys the entry that holds it.
        auto cb = std::move(it->second.callback);
        pending_.erase(it);
        if (cb) {
            // Queued, not called, so that user code cannot start new requests or close the
            // connection while a frame is being handled or a table is being walked. The body moves
            // into the closure, which keeps the span given to the callback valid during the call.
            deferred_.push_back([cb = std::move(cb), st, body = std::move(body)] { cb(st, body); });
        }
    }

    void expireRequests() {
        const auto now = Clock::now();
        // Ids are collected first because complete erases from pending_, which would invalidate
        // the loop. Blocking entries are left out, as call watches their deadline.
        std::vector<std::uint32_t> late;
        for (auto& [id, p] : pending_)
            if (!p.sync && p.deadline <= now) late.push_back(id);
        for (auto id : late) complete(id, status::BadTimeout, {});
    }

    // ------------------------------------------------------------------
    // Connection state.

    void lose(StatusCode why, const std::string& reason) {
        // Several places may report the same loss. Once the channel and the socket are both down,
        // further reports do nothing, so the loss is logged and its callbacks queued a single
        // time.
        if (!channelOpen_ && !socket_.isOpen()) return;
        spdlog::info("[OpcUaClient] {}: connection lost ({}: {})", url_, statusCodeName(why), reason);
        dropConnection(why);
        // Set after the teardown, so the pause before the next attempt counts from the loss.
        if (autoReconnect_) nextReconnect_ = Clock::now() + milliseconds(cfg_.reconnectIntervalMs);
    }

    // Returns to the closed state and queues the news. Callbacks run in this order: outstanding
    // requests, deleted subscriptions, session closed, disconnected. It does not touch
    // autoReconnect_, so the caller decides whether to try again.
    void dropConnection(StatusCode why) {
        socket_.close();
        // Read before the flags are cleared, so that session closed and disconnected are reported
        // only if those states had been reached.
        const bool hadChannel = channelOpen_;
        const bool hadSession = sessionActive_;
        channelOpen_ = false;
        sessionActive_ = false;
        renewRequestId_.reset();
        keepAliveInFlight_ = false;
        publishInFlight_ = 0;
        acks_.clear();
        // Fail everything outstanding; sync waiters see it on their next look.
        std::vector<std::uint32_t> ids;
        // Collected first because complete erases asynchronous entries. Blocking entries stay in
        // the table, marked done, until call removes them.
        for (auto& [id, p] : pending_) ids.push_back(id);
        for (auto id : ids) complete(id, why, {});
        // Subscriptions do not outlive the connection in this client. Whoever created them gets
        // onDeleted and creates them again once a new session is active.
        auto subs = std::move(subscriptions_);
        subscriptions_.clear();
        for (auto& [id, s] : subs) {
            if (s.callbacks.onDeleted) deferred_.push_back([cb = s.callbacks.onDeleted, id = id] { cb(id); });
        }
        if (hadSession && callbacks_.onSessionClosed) deferred_.push_back(callbacks_.onSessionClosed);
        if (hadChannel && callbacks_.onDisconnected) deferred_.push_back(callbacks_.onDisconnected);
    }

    void runDeferred() {
        // Callbacks may queue more; run until quiet, each guarded.
        while (!deferred_.empty()) {
            // Taken off the queue before it runs, because the callback may add to the queue or get
            // back into this loop by calling connect or disconnect. The entry must not run twice.
            auto f = std::move(deferred_.front());
            deferred_.pop_front();
            try {
                f();
            } catch (const std::exception& e) {
                spdlog::error("[OpcUaClient] callback threw: {}", e.what());
            } catch (...) {
                spdlog::error("[OpcUaClient] callback threw a non-standard exception");
            }
        }
    }

    // Blocking: socket, Hello/Acknowledge, OpenSecureChannel.
    StatusCode openChannel(std::unique_ptr<IChannelSecurity> security, const Bytes& serverCertificate) {
        // Any failure here closes the socket and returns a status without going through lose,
        // because nothing has been reported as connected yet. The security object is stored only
        // after Hello and Acknowledge have succeeded.
        std::string error;
        if (!socket_.connect(address_.host, address_.port, milliseconds(cfg_.connectTimeoutMs), error)) {
            spdlog::debug("[OpcUaClient] {}: {}", url_, error);
            return status::BadConnectionRejected;
        }
        // Offers our limits; the ones that hold are worked out from these and the server's
        // Acknowledge.
        HelloMessage hello;
        hello.receiveBufferSize = cfg_.tcpLimits.receiveBufferSize;
        hello.sendBufferSize = cfg_.tcpLimits.sendBufferSize;
        hello.maxMessageSize = cfg_.tcpLimits.maxMessageSize;
        hello.maxChunkCount = cfg_.tcpLimits.maxChunkCount;
        hello.endpointUrl = url_;
        if (!socket_.sendAll(encodeHello(hello))) {
            socket_.close();
            return status::BadConnectionClosed;
        }
        Bytes frame;
        // No limits are agreed yet, so the first reply is held to the protocol's minimum buffer
        // size.
        const auto r = socket_.readFrame(frame, kMinBufferSize, milliseconds(cfg_.connectTimeoutMs));
        if (r != TcpSocket::ReadResult::Frame) {
            socket_.close();
            return r == TcpSocket::ReadResult::Timeout ? status::BadTimeout : status::BadConnectionClosed;
        }
        std::optional<ChannelLimits> limits;
        try {
            const auto header = parseFrameHeader(frame);
            // The server may answer Hello with an Error frame. Its code is passed on only if it is
            // a bad one, as otherwise the caller would see a refused connection as success.
            if (header && header->type == FrameType::Error) {
                const auto err = decodeError(frame);
                spdlog::warn("[OpcUaClient] {}: server refused Hello: {} {}", url_, statusCodeName(err.error), err.reason);
                socket_.close();
                return err.error.isBad() ? err.error : status::BadConnectionRejected;
            }
            // A reply that cannot be decoded throws and leaves limits empty, which ends in the
            // same refusal as limits that cannot be agreed.
            limits = negotiateClientLimits(cfg_.tcpLimits, decodeAcknowledge(frame));
        } catch (const DecodeError&) {
        }
        if (!limits) {
            socket_.close();
            return status::BadProtocolVersionUnsupported;
        }
        security_ = std::move(security);
        serverCertificate_ = serverCertificate;
        // A fresh codec for each connection, so channel id, tokens and other codec state do not
        // carry over. It needs the agreed limits before it encodes the first OpenSecureChannel.
        codec_ = std::make_unique<ChannelCodec>(*security_, true);
        codec_->setLimits(*limits);
        codec_->setDecodeLimits(cfg_.decodeLimits);

        const auto st = openSecureChannel(SecurityTokenRequestType::Issue);
        if (!st.isGood()) {
            socket_.close();
            return st;
        }
        // Set only now, after the token is installed, because from here on send and pump will use
        // the channel.
        channelOpen_ = true;
        ++stats_.channelsOpened;
        if (callbacks_.onConnected) deferred_.push_back(callbacks_.onConnected);
        return status::Good;
    }

    Bytes newChannelNonce() const {
        return security_->isNone() ? Bytes{} : security_->createNonce();
    }

    // Issue: sends and waits here. Renew: sends; the reply arrives through
    // handleFrame.
    StatusCode openSecureChannel(SecurityTokenRequestType type) {
        // Builds the same request for both cases. It carries no authentication token, as the
        // channel exists apart from any session.
        OpenSecureChannelRequest req;
        req.requestHeader.timestamp = DateTime::now();
        req.requestHeader.requestHandle = nextHandle_++;
        req.requestHeader.timeoutHint = cfg_.requestTimeoutMs;
        req.requestType = type;
        req.securityMode = security_->isNone() ? MessageSecurityMode::None : security_->mode();
        req.clientNonce = newChannelNonce();
        req.requestedLifetime = cfg_.secureChannelLifetimeMs;
        const std::uint32_t id = takeRequestId();
        if (type == SecurityTokenRequestType::Renew) {
            // Stored before sending, as the reply is handled later in handleRenewal, when this
            // request object no longer exists.
            renewNonce_ = req.clientNonce;
            renewRequestId_ = id;
            return sendFrame(FrameType::Open, id, encodeMessage(req));
        }
        // Writes to the socket directly instead of through sendFrame, so a failure just returns a
        // status and openChannel does the cleanup.
        std::vector<Bytes> chunks;
        auto st = codec_->encode(FrameType::Open, id, encodeMessage(req), chunks);
        if (!st.isGood()) return st;
        for (const auto& c : chunks)
            if (!socket_.sendAll(c)) return status::BadConnectionClosed;
        const auto deadline = Clock::now() + milliseconds(cfg_.requestTimeoutMs);
        // Reads until the reply is complete or the request timeout has passed. The time left
        // shrinks with each round, so a slow trickle of chunks cannot extend the wait.
        for (;;) {
            const auto now = Clock::now();
            if (now >= deadline) return status::BadTimeout;
            Bytes frame;
            const auto r = socket_.readFrame(frame, codec_->limits().receiveChunkSize,
                                             std::chrono::duration_cast<milliseconds>(deadline - now));
            // Goes back to the deadline test, which decides whether time is really up.
            if (r == TcpSocket::ReadResult::Timeout) continue;
            if (r != TcpSocket::ReadResult::Frame) return status::BadConnectionClosed;
            const auto header = parseFrameHeader(frame);
            if (header && header->type == FrameType::Error) {
                try {
                    const auto err = decodeError(frame);
                    spdlog::warn("[OpcUaClient] {}: OpenSecureChannel refused: {} {}", url_,
                                 statusCodeName(err.error), err.reason);
                    // An Error frame always ends in a bad status here, even if the code it carries
                    // is not bad.
                    return err.error.isBad() ? err.error : status::BadSecurityChecksFailed;
                } catch (const DecodeError&) {
                    return status::BadSecurityChecksFailed;
                }
            }
            auto outcome = codec_->decodeFrame(frame);
            if (!outcome.status.isGood()) {
                spdlog::warn("[OpcUaClient] {}: OpenSecureChannel reply refused: {}", url_, outcome.reason);
                return outcome.status;
            }
            // More chunks are needed before the message is whole.
            if (!outcome.message) continue;
            // Nothing else may arrive before the channel is open, so any other type or request id
            // is refused.
            if (outcome.message->type != FrameType::Open || outcome.message->requestId != id)
                return status::BadUnknownResponse;
            // The sender certificate may carry its chain after it.
            const auto& sender = codec_->remoteCertificate();
            if (!security_->isNone() && (sender.size() < serverCertificate_.size() ||
                                         !std::equal(serverCertificate_.begin(), serverCertificate_.end(), sender.begin())))
                return status::BadCertificateInvalid;
            return acceptToken(outcome.message->body, req.clientNonce);
        }
    }

    // Turns an OpenSecureChannel reply into a usable token, for the first request as well as for
    // renewals. The nonce must be the one sent with that same request, or the two sides would
    // derive different keys.
    StatusCode acceptToken(const Bytes& body, const Bytes& clientNonce) {
        OpenSecureChannelResponse resp;
        try {
            if (peekMessageType(body) == ids::ServiceFault)
                return decodeMessage<ServiceFault>(body, cfg_.decodeLimits).responseHeader.serviceResult;
            resp = decodeMessage<OpenSecureChannelResponse>(body, cfg_.decodeLimits);
        } catch (const DecodeError&) {
            return status::BadDecodingError;
        }
        if (!resp.responseHeader.serviceResult.isGood()) return resp.responseHeader.serviceResult;
        // The server nonce feeds the key derivation, so a wrong length is refused before any key
        // is made.
        if (!security_->isNone() && resp.serverNonce.size() != security_->nonceLength()) return status::BadNonceInvalid;
        codec_->setChannelId(resp.securityToken.channelId);
        // The last argument states that we are the client, which decides the set of keys used for
        // sending and the set used for receiving.
        codec_->installToken(resp.securityToken.tokenId, security_->deriveKeys(clientNonce, resp.serverNonce, true));
        // Renew at three quarters of the token's life, however short the
        // server made it (a zero lifetime is taken as ours).
        const std::uint64_t lifetime =
            resp.securityToken.revisedLifetime != 0 ? resp.securityToken.revisedLifetime : cfg_.secureChannelLifetimeMs;
        // A lifetime of 3600000 ms gives a renewal after 2700000 ms. The product is computed in 64
        // bits so that tripling a large 32-bit lifetime cannot wrap, and the floor of one second
        // prevents constant renewals.
        renewAt_ = Clock::now() + milliseconds(std::max<std::uint64_t>(lifetime * 3 / 4, 1000));
        return status::Good;
    }

    void handleRenewal(const SecureMessage& m) {
        // An OpenSecureChannel reply that was not asked for, or that answers another request, ends
        // the connection.
        if (!renewRequestId_ || m.requestId != *renewRequestId_) {
            lose(status::BadUnknownResponse, "unexpected OpenSecureChannel reply");
            return;
        }
        // Cleared before the token is examined; the request is answered either way, and the next
        // renewal must be able to start.
        renewRequestId_.reset();
        const auto st = acceptToken(m.body, renewNonce_);
        if (!st.isGood()) {
            lose(st, "channel renewal refused");
            return;
        }
        ++stats_.channelRenewals;
    }

    // ------------------------------------------------------------------
    // Session.

    StatusCode createAndActivateSession() {
        // Runs the two blocking calls that make a session usable, and sets sessionActive_ only
        // after both succeed. On failure it returns a status and leaves the channel open;
        // connectOnce tears it down.
        CreateSessionRequest cs;
        cs.clientDescription.applicationUri = cfg_.applicationUri;
        cs.clientDescription.productUri = cfg_.productUri;
        cs.clientDescription.applicationName.text = cfg_.applicationName;
        cs.clientDescription.applicationType = ApplicationType::Client;
        cs.endpointUrl = url_;
        cs.sessionName = cfg_.sessionName;
        // Kept in a local variable because the request is moved away, while the server's signature
        // is checked against this nonce afterwards.
        const Bytes clientNonce = security_->isNone() ? pseudoNonce() : security_->createNonce();
        cs.clientNonce = clientNonce;
        if (!security_->isNone()) cs.clientCertificate = security_->localCertificate();
        cs.requestedSessionTimeout = cfg_.sessionTimeoutMs;
        cs.maxResponseMessageSize = cfg_.tcpLimits.maxMessageSize;
        // A token from an earlier session must not go out in the header of CreateSession.
        authToken_ = NodeId{};
        auto created = call<CreateSessionRequest, CreateSessionResponse>(std::move(cs), false);
        if (!created.ok()) {
            spdlog::warn("[OpcUaClient] {}: CreateSession failed: {}", url_, statusCodeName(created.status));
            return created.status;
        }
        auto& session = created.value;
        if (!security_->isNone()) {
            const auto& sc = session.serverCertificate;
            // The session must come from the server whose certificate was picked for the channel.
            // Only the leading bytes are compared, so a longer value that has more certificates
            // appended still matches.
            if (sc.size() < serverCertificate_.size() ||
                !std::equal(serverCertificate_.begin(), serverCertificate_.end(), sc.begin()))
                return status::BadCertificateInvalid;
            // The server signs our certificate and the nonce from this request, which ties the
            // answer to this attempt and not to an earlier one.
            if (!verifySessionSignature(*security_, session.serverSignature, security_->localCertificate(), clientNonce))
                return status::BadApplicationSignatureInvalid;
        }
        // Set before ActivateSession, whose header has to name the session. closeSessionQuietly
        // needs it as well if activation fails.
        authToken_ = session.authenticationToken;
        // A session with no traffic must still be touched before it times out.
        keepAliveMs_ = cfg_.keepAliveIntervalMs;
        // Half the session timeout, if that is shorter than the configured interval. With 5000 ms
        // configured, a timeout of 8000 ms gives 4000 ms and one of 60000 ms leaves 5000 ms. The
        // half is never taken below 500 ms.
        if (session.revisedSessionTimeout > 0)
            keepAliveMs_ = std::min<std::uint32_t>(keepAliveMs_,
                                                   static_cast<std::uint32_t>(std::max(session.revisedSessionTimeout / 2, 500.0)));

        ActivateSessionRequest as;
        // Signs over the server's certificate and the nonce it has just sent, the counterpart of
        // the check above.
        if (!security_->isNone()) as.clientSignature = signSession(*security_, serverCertificate_, session.serverNonce);
        as.localeIds = {"en"};
        const auto token = makeIdentityToken(session);
        if (!token) {
            closeSessionQuietly();
            return status::BadIdentityTokenInvalid;
        }
        as.userIdentityToken = *token;
        auto activated = call<ActivateSessionRequest, ActivateSessionResponse>(std::move(as), false);
        if (!activated.ok()) {
            spdlog::warn("[OpcUaClient] {}: ActivateSession failed: {}", url_, statusCodeName(activated.status));
            closeSessionQuietly();
            return activated.status;
        }
        // From here on service calls that need a session are let through.
        sessionActive_ = true;
        ++stats_.sessionsActivated;
        nextKeepAlive_ = Clock::now() + milliseconds(keepAliveMs_);
        if (callbacks_.onSessionActivated) deferred_.push_back(callbacks_.onSessionActivated);
        return status::Good;
    }

    // The endpoint this channel uses, from the session's endpoint list.
    const EndpointDescription* matchingEndpoint(const CreateSessionResponse& session) const {
        // The returned pointer refers into the session response, so it is valid only as long as
        // that response. Mode and policy both have to match; null means that the server did not
        // list the endpoint in use.
        const auto mode = security_->isNone() ? MessageSecurityMode::None : security_->mode();
        for (const auto& e : session.serverEndpoints)
            if (e.securityMode == mode && e.securityPolicyUri == security_->policyUri()) return &e;
        return nullptr;
    }

    // Chooses the user token: anonymous if no user name is configured, otherwise user name and
    // password. Returns nothing when the user name cannot be sent, and the caller then gives up
    // the session.
    std::optional<ExtensionObject> makeIdentityToken(const CreateSessionResponse& session) {
        const auto* ep = matchingEndpoint(session);
        // Replaces the description with the one from the session reply. For a None channel, which
        // skips discovery, this is where endpoint_ gets its value.
        if (ep) endpoint_ = *ep;
        const bool anonymous = cfg_.userName.empty();
        const UserTokenPolicy* policy = nullptr;
        if (ep) {
            for (const auto& p : ep->userIdentityTokens) {
                // The first policy of the wanted type wins, in the order the server lists them.
                if (p.tokenType == (anonymous ? UserTokenType::Anonymous : UserTokenType::UserName)) {
                    policy = &p;
                    break;
                }
            }
        }
        if (anonymous) {
            AnonymousIdentityToken t;
            // Anonymous login is still tried when the server lists no matching policy, under a
            // conventional policy id.
            t.policyId = policy ? policy->policyId : "anonymous";
            return toExtensionObject(t);
        }
        if (!policy) {
            spdlog::warn("[OpcUaClient] {}: the endpoint offers no user-name token", url_);
            return std::nullopt;
        }
        UserNameIdentityToken t;
        t.policyId = policy->policyId;
        t.userName = cfg_.userName;
        // An empty policy on the token means that the policy of the channel applies to it.
        const std::string tokenPolicy = policy->securityPolicyUri.empty() ? security_->policyUri() : policy->securityPolicyUri;
        if (tokenPolicy == policy_uri::None) {
            // Under None the password bytes are copied as they are, and no encryption algorithm is
            // named.
            t.password.assign(cfg_.password.begin(), cfg_.password.end());
        } else {
            // A token may require encryption even on a None channel. No certificate was picked in
            // that case, so the one from the session reply is used.
            const Bytes& cert = serverCertificate_.empty() ? session.serverCertificate : serverCertificate_;
            auto secret = encryptUserPassword(tokenPolicy, cert, cfg_.password, session.serverNonce);
            if (!secret) {
                spdlog::warn("[OpcUaClient] {}: cannot encrypt the password for policy {}", url_, tokenPolicy);
                return std::nullopt;
            }
            t.password = std::move(secret->cipherText);
            t.encryptionAlgorithm = secret->algorithmUri;
        }
        return toExtensionObject(t);
    }

    void closeSessionQuietly() {
        // Result and errors are ignored, since the session is being given up anyway. It does not
        // require an active session, so it also serves after a failed activation, and it waits at
        // most one second for the reply.
        CloseSessionRequest req;
        req.deleteSubscriptions = true;
        call<CloseSessionRequest, CloseSessionResponse>(std::move(req), false, 1000);
        authToken_ = NodeId{};
    }

    // ------------------------------------------------------------------
    // Connect and disconnect.

    // Picks the endpoint and builds the channel security for the configured
    // mode; None needs nothing from the server.
    StatusCode prepareSecurity(std::unique_ptr<IChannelSecurity>& security, Bytes& serverCert) {
        if (cfg_.securityMode == MessageSecurityMode::None || cfg_.securityMode == MessageSecurityMode::Invalid) {
            security = makeNoneSecurity();
            return status::Good;
        }
        // Asks over a separate, short-lived connection with no security, as the certificate needed
        // for the real channel is not known yet.
        auto endpoints = getEndpoints(url_, cfg_.connectTimeoutMs);
        if (!endpoints.ok()) return endpoints.status;
        // Points into endpoints.value, which therefore has to stay unchanged until the end of this
        // method.
        const EndpointDescription* chosen = nullptr;
        int bestRank = -1;
        for (const auto& e : endpoints.value) {
            if (e.securityMode != cfg_.securityMode) continue;
            if (!cfg_.securityPolicyUri.empty() && e.securityPolicyUri != cfg_.securityPolicyUri) continue;
            const int rank = policyRank(e.securityPolicyUri);
            // The highest rank wins, and the first endpoint listed wins a tie. As the search
            // starts at -1, a policy ranked -1 is not chosen.
            if (rank > bestRank) {
                bestRank = rank;
                chosen = &e;
            }
        }
        if (!chosen) {
            spdlog::warn("[OpcUaClient] {}: no endpoint offers mode {} with a policy we support", url_,
                         messageSecurityModeName(cfg_.securityMode));
            return status::BadSecurityPolicyRejected;
        }
        // Checked before the certificate is used for anything, and before the real connection is
        // opened.
        if (!isTrusted(chosen->serverCertificate, cfg_.trustedCertificates)) {
            spdlog::warn("[OpcUaClient] {}: server certificate is not in the trust list", url_);
            return status::BadCertificateUntrusted;
        }
        std::string error;
        security = makeChannelSecurity(chosen->securityPolicyUri, chosen->securityMode, cfg_.certificate,
                                       cfg_.privateKey, chosen->serverCertificate, error);
        if (!security) {
            spdlog::warn("[OpcUaClient] {}: cannot set up {}: {}", url_, chosen->securityPolicyUri, error);
            return status::BadSecurityChecksFailed;
        }
        serverCert = chosen->serverCertificate;
        endpoint_ = *chosen;
        return status::Good;
    }

    StatusCode connectOnce() {
        // One full attempt: security, channel, session. It blocks for as long as those steps take,
        // up to their own timeouts. A failure in the first two leaves nothing open, so only a
        // failed session needs the teardown below.
        std::unique_ptr<IChannelSecurity> security;
        Bytes serverCert;
        auto st = prepareSecurity(security, serverCert);
        if (!st.isGood()) return st;
        st = openChannel(std::move(security), serverCert);
        if (!st.isGood()) return st;
        st = createAndActivateSession();
        if (!st.isGood()) {
            // The closing message has to go out while the socket is open, so this comes before
            // dropConnection.
            closeChannel();
            dropConnection(st);
            // Reported only when the channel was up but the session failed. Failures to connect
            // show in the returned status alone.
            if (onSessionFailed_) deferred_.push_back([cb = onSessionFailed_, st] { cb(st); });
        }
        return st;
    }

    void closeChannel() {
        // Only sends; no answer is awaited. The socket is closed afterwards by dropConnection.
        if (!channelOpen_) return;
        CloseSecureChannelRequest req;
        stampHeader(req, cfg_.requestTimeoutMs);
        sendFrame(FrameType::Close, takeRequestId(), encodeMessage(req));
    }

    void closeAll(bool runCallbacks) {
        // Cleared first, so that a connection lost while closing does not schedule a new attempt.
        autoReconnect_ = false;
        // From the inside out: the session is closed over the channel, the channel over the
        // socket, and then the socket goes. If an earlier step loses the connection, the later
        // ones find the flags cleared and do little or nothing.
        if (sessionActive_) closeSessionQuietly();
        closeChannel();
        dropConnection(status::BadShutdown);
        authToken_ = NodeId{};
        // With true, disconnect callbacks run before this returns. With false, they are thrown
        // away.
        if (runCallbacks)
            runDeferred();
        else
            deferred_.clear();
    }

    // ------------------------------------------------------------------
    // Publish loop and keep-alive.

    std::uint32_t publishTimeoutMs() const {
        // An idle subscription answers at least once per keep-alive period, so the longest such
        // period sets how long a Publish may stay open. For an interval of 1000 ms and a count of
        // 10 that is 1000 * 11 = 11000 ms; doubled, with a request timeout of 10000 ms added, it
        // makes 32000 ms. One hour is the upper limit.
        double longest = 0;
        for (const auto& [id, s] : subscriptions_)
            longest = std::max(longest, s.info.revisedPublishingIntervalMs * (s.info.revisedMaxKeepAliveCount + 1));
        return static_cast<std::uint32_t>(std::min(longest * 2 + cfg_.requestTimeoutMs, 3600000.0));
    }

    void topUpPublish() {
        // The server can send notifications only as answers to Publish requests, so a number of
        // them is kept waiting there. Called after anything that may have used one up or created
        // the first subscription.
        if (!sessionActive_ || subscriptions_.empty()) return;
        while (publishInFlight_ < std::max<std::uint32_t>(cfg_.publishRequestsInFlight, 1)) {
            PublishRequest req;
            // The first request takes all collected acknowledgements; further ones in the same
            // round carry none. The clear puts the moved-from vector back into a known state.
            req.subscriptionAcknowledgements = std::move(acks_);
            acks_.clear();
            Pending entry;
            entry.publish = true;
            entry.callback = [this](StatusCode st, std::span<const std::uint8_t> body) { onPublish(st, body); };
            StatusCode error;
            const auto timeout = publishTimeoutMs();
            // Returns on failure instead of trying again, because the same condition would make
            // the loop endless. The next runTimers has another go.
            if (send(std::move(req), ids::PublishResponse, std::move(entry), timeout, error) == 0) return;
            ++publishInFlight_;
        }
    }

    void onPublish(StatusCode st, std::span<const std::uint8_t> body) {
        // The guard matters after a loss: dropConnection sets the count to zero, yet the failed
        // requests still arrive here one by one.
        if (publishInFlight_ > 0) --publishInFlight_;
        if (st == status::BadTimeout && sessionActive_) {
            // No reply, not even a keep-alive, for a whole keep-alive period
            // and more: the server or the path is gone.
            lose(status::BadTimeout, "publish keep-alive missed");
            return;
        }
        if (!st.isGood()) {
            // These codes say that the session no longer exists on the server, so the connection
            // is dropped and can be built up again. Other errors cost only this one request, which
            // topUpPublish replaces.
            if (st == status::BadSessionIdInvalid || st == status::BadSessionClosed ||
                st == status::BadSessionNotActivated) {
                lose(st, "session gone");
            }
            return;
        }
        PublishResponse resp;
        try {
            resp = decodeMessage<PublishResponse>(body, cfg_.decodeLimits);
        } catch (const DecodeError& e) {
            spdlog::warn("[OpcUaClient] undecodable publish reply: {}", e.what());
            return;
        }
        const auto result = resp.responseHeader.serviceResult;
        if (!result.isGood()) {
            if (result == status::BadSessionIdInvalid || result == status::BadSessionClosed)
                lose(result, "session gone");
            return;
        }
        ++stats_.publishResponses;
        auto it = subscriptions_.find(resp.subscriptionId);
        // A message without notifications is only a keep-alive and has nothing to acknowledge.
        // Others are acknowledged even if the subscription is no longer known here.
        if (!resp.notificationMessage.notificationData.empty())
            acks_.push_back({resp.subscriptionId, resp.notificationMessage.sequenceNumber});
        if (it == subscriptions_.end()) return;
        const auto subId = resp.subscriptionId;
        for (const auto& eo : resp.notificationMessage.notificationData) {
            try {
                if (auto dc = fromExtensionObject<DataChangeNotification>(eo, cfg_.decodeLimits)) {
                    stats_.dataChanges += dc->monitoredItems.size();
                    // A copy, because the callback may delete its own subscription and with it the
                    // stored function while that is running.
                    auto cb = it->second.callbacks.onDataChange;
                    if (!cb) continue;
                    for (const auto& n : dc->monitoredItems) {
                        // Caught for each value, so one failing callback does not keep the rest of
                        // the values from being delivered.
                        try {
                            cb(subId, n.clientHandle, n.value);
                        } catch (const std::exception& e) {
                            spdlog::error("[OpcUaClient] data change callback threw: {}", e.what());
                        }
                        // The callback may have deleted the subscription or lost the connection.
                        // The iterator is invalid then, so the remaining values are dropped.
                        if (subscriptions_.find(subId) == subscriptions_.end()) return;
                    }
                } else if (auto sc = fromExtensionObject<StatusChangeNotification>(eo, cfg_.decodeLimits)) {
                    if (sc->status.isBad()) {
                        auto cb = it->second.callbacks.onDeleted;
                        // The server has ended the subscription by itself. Its entry is removed
                        // before the callback runs, so that code in the callback already sees it
                        // as gone, and the return is needed because the iterator is no longer
                        // valid.
                        subscriptions_.erase(it);
                        if (cb) cb(subId);
                        return;
                    }
                }
            } catch (const DecodeError& e) {
                spdlog::warn("[OpcUaClient] undecodable notification: {}", e.what());
            }
        }
    }

    void keepAlive() {
        // Touches an idle session by reading the server state. With subscriptions present the
        // Publish traffic does that job, and a read still in flight is not doubled.
        if (!sessionActive_ || !subscriptions_.empty() || keepAliveInFlight_) return;
        if (Clock::now() < nextKeepAlive_) return;
        ReadRequest req;
        req.nodesToRead.push_back({NodeId::numeric(ids::Server_ServerStatus_State), AttributeId::Value, {}, {}});
        Pending entry;
        entry.keepAlive = true;
        entry.callback = [this](StatusCode st, std::span<const std::uint8_t>) {
            // The next read is timed from the reply, not from the request. A failed read counts as
            // a lost connection, unless the loss is already known.
            keepAliveInFlight_ = false;
            nextKeepAlive_ = Clock::now() + milliseconds(keepAliveMs_);
            if (!st.isGood() && sessionActive_) lose(st, "keep-alive read failed");
        };
        StatusCode error;
        if (send(std::move(req), ids::ReadResponse, std::move(entry), cfg_.requestTimeoutMs, error) != 0)
            keepAliveInFlight_ = true;
    }

    void runTimers() {
        // Expired requests go first, which frees room in pending_ for the requests sent by the
        // steps below.
        expireRequests();
        if (channelOpen_ && !renewRequestId_ && Clock::now() >= renewAt_) {
            // Only sends the request. The old token stays in use until handleRenewal installs the
            // new one.
            const auto st = openSecureChannel(SecurityTokenRequestType::Renew);
            if (!st.isGood()) lose(st, "channel renewal could not be sent");
        }
        keepAlive();
        topUpPublish();
    }

    void iterate(std::uint32_t timeoutMs) {
        // One round of the event loop. When idle it lasts about timeoutMs, but a reconnect attempt
        // inside it blocks for its own timeouts and can take longer.
        const auto deadline = Clock::now() + milliseconds(timeoutMs);
        runDeferred();
        if (!channelOpen_) {
            if (autoReconnect_ && Clock::now() >= nextReconnect_) {
                const auto st = connectOnce();
                if (!st.isGood()) {
                    spdlog::debug("[OpcUaClient] {}: connect failed: {}", url_, statusCodeName(st));
                    // Counted from the end of the failed attempt, so a slow failure does not lead
                    // straight into the next one.
                    nextReconnect_ = Clock::now() + milliseconds(cfg_.reconnectIntervalMs);
                }
                runDeferred();
            }
            if (!channelOpen_) {
                const auto now = Clock::now();
                auto until = deadline;
                // Wakes early if an attempt falls due: with 1000 ms asked for and 300 ms until the
                // next attempt, it sleeps 300 ms.
                if (autoReconnect_) until = std::min(until, nextReconnect_);
                if (until > now) std::this_thread::sleep_for(until - now);
                return;
            }
        }
        // Timers run before the wait so that due requests are on their way while the socket is
        // being watched.
        runTimers();
        runDeferred();
        // Wait for input, then take whatever else is already there.
        auto now = Clock::now();
        pump(deadline > now ? std::chrono::duration_cast<milliseconds>(deadline - now) : milliseconds(0));
        // The limit makes sure that a server which sends without pause cannot keep timers and
        // callbacks from running.
        for (int i = 0; i < 256 && pump(milliseconds(0)); ++i) {
        }
        runDeferred();
        // A second time, so that Publish requests answered in this round are replaced before
        // returning to the caller.
        if (channelOpen_) runTimers();
    }
};

// ----------------------------------------------------------------------
// Client.

Client::Client(ClientConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}
Client::~Client() = default;

void Client::setCallbacks(ClientCallbacks callbacks) { impl_->callbacks_ = std::move(callbacks); }
void Client::setSessionFailedCallback(std::function<void(StatusCode)> callback) {
    impl_->onSessionFailed_ = std::move(callback);
}
const ClientConfig& Client::config() const { return impl_->cfg_; }

StatusCode Client::connect(const std::string& endpointUrl) {
    // Parsed before closing anything, so an invalid URL leaves an existing connection as it was.
    auto address = parseEndpointUrl(endpointUrl);
    if (!address) return status::BadTcpEndpointUrlInvalid;
    // Ends any earlier connection and runs its callbacks before the new address is set. It also
    // turns automatic reconnection off.
    impl_->closeAll(true);
    impl_->url_ = endpointUrl;
    impl_->address_ = *address;
    const auto st = impl_->connectOnce();
    impl_->runDeferred();
    return st;
}

StatusCode Client::connectAsync(const std::string& endpointUrl) {
    auto address = parseEndpointUrl(endpointUrl);
    if (!address) return status::BadTcpEndpointUrlInvalid;
    // Same start as connect, but no attempt is made here. The time set below makes the next
    // runIterate connect, and later losses are followed by new attempts until disconnect or
    // another connect.
    impl_->closeAll(true);
    impl_->url_ = endpointUrl;
    impl_->address_ = *address;
    impl_->autoReconnect_ = true;
    impl_->nextReconnect_ = Clock::now();
    return status::Good;
}

void Client::disconnect() { impl_->closeAll(true); }

void Client::runIterate(std::uint32_t timeoutMs) { impl_->iterate(timeoutMs); }

// Tells about the secure channel only; a session may still be missing or on its way.
bool Client::isConnected() const { return impl_->channelOpen_; }
bool Client::isSessionActive() const { return impl_->sessionActive_; }
const std::string& Client::endpointUrl() const { return impl_->url_; }
const EndpointDescription& Client::connectedEndpoint() const { return impl_->endpoint_; }
ClientStats Client::stats() const { return impl_->stats_; }

Result<std::vector<BrowseResult>> Client::browse(const std::vector<BrowseDescription>& nodes,
                                                 std::uint32_t maxReferencesPerNode) {
    BrowseRequest req;
    req.requestedMaxReferencesPerNode = maxReferencesPerNode;
    req.nodesToBrowse = nodes;
    auto r = impl_->call<BrowseRequest, BrowseResponse>(std::move(req));
    Result<std::vector<BrowseResult>> out{r.status, std::move(r.value.results)};
    // Results belong to the requested nodes by position, so a different number makes the whole
    // reply unusable.
    if (out.ok() && out.value.size() != nodes.size()) out.status = status::BadUnknownResponse;
    return out;
}

Result<BrowseResult> Client::browse(const BrowseDescription& node, std::uint32_t maxReferencesPerNode) {
    auto r = browse(std::vector<BrowseDescription>{node}, maxReferencesPerNode);
    Result<BrowseResult> out{r.status, {}};
    if (r.ok()) {
        // front is valid because the call above has compared the count with the one node asked
        // for. The status of the node then replaces that of the service.
        out.value = std::move(r.value.front());
        out.status = out.value.statusCode;
    }
    return out;
}

Result<std::vector<BrowseResult>> Client::browseNext(const std::vector<Bytes>& continuationPoints, bool release) {
    // Continues browse results that were cut short, using the points they returned. With release
    // set, the server frees the points instead of returning more references.
    BrowseNextRequest req;
    req.releaseContinuationPoints = release;
    req.continuationPoints = continuationPoints;
    auto r = impl_->call<BrowseNextRequest, BrowseNextResponse>(std::move(req));
    return {r.status, std::move(r.value.results)};
}

Result<std::vector<DataValue>> Client::read(const std::vector<ReadValueId>& nodes, TimestampsToReturn timestamps) {
    ReadRequest req;
    req.timestampsToReturn = timestamps;
    req.nodesToRead = nodes;
    auto r = impl_->call<ReadRequest, ReadResponse>(std::move(req));
    Result<std::vector<DataValue>> out{r.status, std::move(r.value.results)};
    if (out.ok() && out.value.size() != nodes.size()) out.status = status::BadUnknownResponse;
    return out;
}

Result<DataValue> Client::readAttribute(const NodeId& node, AttributeId attribute) {
    auto r = read({ReadValueId{node, attribute, {}, {}}});
    Result<DataValue> out{r.status, {}};
    // The status covers the service call only. A problem with the attribute itself is found in the
    // status of the DataValue.
    if (r.ok()) out.value = std::move(r.value.front());
    return out;
}

Result<std::vector<StatusCode>> Client::write(const std::vector<WriteValue>& nodes) {
    WriteRequest req;
    req.nodesToWrite = nodes;
    auto r = impl_->call<WriteRequest, WriteResponse>(std::move(req));
    Result<std::vector<StatusCode>> out{r.status, std::move(r.value.results)};
    if (out.ok() && out.value.size() != nodes.size()) out.status = status::BadUnknownResponse;
    return out;
}

StatusCode Client::writeValue(const NodeId& node, const Variant& value) {
    WriteValue wv;
    // Sets the value and nothing else of the DataValue. The attribute to write stays at the
    // default of WriteValue.
    wv.nodeId = node;
    wv.value.value = value;
    auto r = write({wv});
    // One status for both levels: the service error if the call failed, otherwise the server's
    // verdict on this node.
    return r.ok() ? r.value.front() : r.status;
}

namespace {

SubscriptionInfo infoOf(const CreateSubscriptionResponse& r) {
    // Filled by position, so the order must follow the fields of SubscriptionInfo. The values are
    // those the server granted, which may differ from those requested.
    return {r.subscriptionId, r.revisedPublishingInterval, r.revisedLifetimeCount, r.revisedMaxKeepAliveCount};
}

CreateSubscriptionRequest subscriptionRequest(const SubscriptionParameters& p) {
    CreateSubscriptionRequest req;
    req.requestedPublishingInterval = p.publishingIntervalMs;
    req.requestedLifetimeCount = p.lifetimeCount;
    req.requestedMaxKeepAliveCount = p.maxKeepAliveCount;
    req.maxNotificationsPerPublish = p.maxNotificationsPerPublish;
    req.publishingEnabled = true;
    req.priority = p.priority;
    return req;
}

template <class Resp>
StatusCode decodeInto(StatusCode st, std::span<const std::uint8_t> body, Resp& out, const DecodeLimits& limits) {
    // Gives asynchronous replies the same order of checks that call applies: transport status,
    // decoding, service result. On an error before decoding, the output keeps its initial content.
    if (!st.isGood()) return st;
    try {
        out = decodeMessage<Resp>(body, limits);
        return out.responseHeader.serviceResult;
    } catch (const DecodeError&) {
        return status::BadDecodingError;
    }
}

}  // namespace

Result<SubscriptionInfo> Client::createSubscription(const SubscriptionParameters& params,
                                                    SubscriptionCallbacks callbacks) {
    auto r = impl_->call<CreateSubscriptionRequest, CreateSubscriptionResponse>(subscriptionRequest(params));
    Result<SubscriptionInfo> out{r.status, {}};
    if (r.ok()) {
        out.value = infoOf(r.value);
        // Entered before topUpPublish, which sends nothing while the table is empty and takes its
        // timeout from the granted values stored here.
        impl_->subscriptions_[out.value.subscriptionId] = {out.value, std::move(callbacks)};
        impl_->topUpPublish();
    }
    return out;
}

void Client::createSubscriptionAsync(const SubscriptionParameters& params, SubscriptionCallbacks callbacks,
                                     std::function<void(StatusCode, const SubscriptionInfo&)> done) {
    Impl::Pending entry;
    auto* impl = impl_.get();
    // Works on the Impl pointer, since the closure is kept and run by that same object. done is
    // copied and not moved, because it is still needed below if the request cannot be sent.
    entry.callback = [impl, callbacks = std::move(callbacks), done](StatusCode st, std::span<const std::uint8_t> body) {
        CreateSubscriptionResponse resp;
        st = decodeInto(st, body, resp, impl->cfg_.decodeLimits);
        SubscriptionInfo info;
        if (st.isGood()) {
            info = infoOf(resp);
            // The subscription is registered before done runs, so done can already use the id, for
            // example to add monitored items.
            impl->subscriptions_[info.subscriptionId] = {info, callbacks};
            impl->topUpPublish();
        }
        if (done) done(st, info);
    };
    StatusCode error = impl_->sessionActive_ ? status::Good : status::BadSessionNotActivated;
    if (error.isGood() &&
        impl_->send(subscriptionRequest(params), ids::CreateSubscriptionResponse, std::move(entry),
                    impl_->cfg_.requestTimeoutMs, error) != 0)
        return;
    // Not sent, so the caller is told directly, before this method returns and not from
    // runIterate.
    if (done) done(error, SubscriptionInfo{});
}

Result<SubscriptionInfo> Client::modifySubscription(std::uint32_t subscriptionId, const SubscriptionParameters& p) {
    ModifySubscriptionRequest req;
    req.subscriptionId = subscriptionId;
    req.requestedPublishingInterval = p.publishingIntervalMs;
    req.requestedLifetimeCount = p.lifetimeCount;
    req.requestedMaxKeepAliveCount = p.maxKeepAliveCount;
    req.maxNotificationsPerPublish = p.maxNotificationsPerPublish;
    req.priority = p.priority;
    auto r = impl_->call<ModifySubscriptionRequest, ModifySubscriptionResponse>(std::move(req));
    Result<SubscriptionInfo> out{r.status, {}};
    if (r.ok()) {
        out.value = {subscriptionId, r.value.revisedPublishingInterval, r.value.revisedLifetimeCount,
                     r.value.revisedMaxKeepAliveCount};
        auto it = impl_->subscriptions_.find(subscriptionId);
        // The stored values feed publishTimeoutMs, so Publish requests sent from now on get a
        // timeout that fits the new interval.
        if (it != impl_->subscriptions_.end()) it->second.info = out.value;
    }
    return out;
}

StatusCode Client::deleteSubscription(std::uint32_t subscriptionId) {
    DeleteSubscriptionsRequest req;
    req.subscriptionIds = {subscriptionId};
    auto r = impl_->call<DeleteSubscriptionsRequest, DeleteSubscriptionsResponse>(std::move(req));
    // Looked up after the call, because the connection may have been lost meanwhile and the table
    // emptied. The entry is removed whatever the server answered, and onDeleted is queued for the
    // next runDeferred.
    auto it = impl_->subscriptions_.find(subscriptionId);
    if (it != impl_->subscriptions_.end()) {
        auto cb = it->second.callbacks.onDeleted;
        impl_->subscriptions_.erase(it);
        if (cb) impl_->deferred_.push_back([cb, subscriptionId] { cb(subscriptionId); });
    }
    if (!r.ok()) return r.status;
    // Exactly one id was sent, so exactly one result is expected.
    return r.value.results.size() == 1 ? r.value.results.front() : status::BadUnknownResponse;
}

Result<std::vector<MonitoredItemCreateResult>> Client::createMonitoredItems(
    std::uint32_t subscriptionId, const std::vector<MonitoredItemCreateRequest>& items, TimestampsToReturn timestamps) {
    CreateMonitoredItemsRequest req;
    req.subscriptionId = subscriptionId;
    req.timestampsToReturn = timestamps;
    req.itemsToCreate = items;
    auto r = impl_->call<CreateMonitoredItemsRequest, CreateMonitoredItemsResponse>(std::move(req));
    Result<std::vector<MonitoredItemCreateResult>> out{r.status, std::move(r.value.results)};
    // Callers match results to items by index, which needs equal counts.
    if (out.ok() && out.value.size() != items.size()) out.status = status::BadUnknownResponse;
    return out;
}

void Client::createMonitoredItemsAsync(
    std::uint32_t subscriptionId, std::vector<MonitoredItemCreateRequest> items,
    std::function<void(StatusCode, const std::vector<MonitoredItemCreateResult>&)> done, TimestampsToReturn timestamps) {
    // Taken before the items are moved into the request; the reply handler compares it with the
    // number of results.
    const std::size_t count = items.size();
    CreateMonitoredItemsRequest req;
    req.subscriptionId = subscriptionId;
    req.timestampsToReturn = timestamps;
    req.itemsToCreate = std::move(items);
    Impl::Pending entry;
    auto* impl = impl_.get();
    entry.callback = [impl, done, count](StatusCode st, std::span<const std::uint8_t> body) {
        CreateMonitoredItemsResponse resp;
        st = decodeInto(st, body, resp, impl->cfg_.decodeLimits);
        if (st.isGood() && resp.results.size() != count) st = status::BadUnknownResponse;
        // On an error the list may be empty or of another length, so done must look at the status
        // before using it.
        if (done) done(st, resp.results);
    };
    StatusCode error = impl_->sessionActive_ ? status::Good : status::BadSessionNotActivated;
    if (error.isGood() && impl_->send(std::move(req), ids::CreateMonitoredItemsResponse, std::move(entry),
                                      impl_->cfg_.requestTimeoutMs, error) != 0)
        return;
    if (done) done(error, {});
}

Result<std::vector<MonitoredItemModifyResult>> Client::modifyMonitoredItems(
    std::uint32_t subscriptionId, const std::vector<MonitoredItemModifyRequest>& items, TimestampsToReturn timestamps) {
    ModifyMonitoredItemsRequest req;
    req.subscriptionId = subscriptionId;
    req.timestampsToReturn = timestamps;
    req.itemsToModify = items;
    auto r = impl_->call<ModifyMonitoredItemsRequest, ModifyMonitoredItemsResponse>(std::move(req));
    Result<std::vector<MonitoredItemModifyResult>> out{r.status, std::move(r.value.results)};
    // One result per item, in the order of the request; any other count is reported as an error.
    if (out.ok() && out.value.size() != items.size()) out.status = status::BadUnknownResponse;
    return out;
}

Result<std::vector<StatusCode>> Client::deleteMonitoredItems(std::uint32_t subscriptionId,
                                                             const std::vector<std::uint32_t>& monitoredItemIds) {
    DeleteMonitoredItemsRequest req;
    req.subscriptionId = subscriptionId;
    req.monitoredItemIds = monitoredItemIds;
    auto r = impl_->call<DeleteMonitoredItemsRequest, DeleteMonitoredItemsResponse>(std::move(req));
    Result<std::vector<StatusCode>> out{r.status, std::move(r.value.results)};
    // One status for each id, paired by position.
    if (out.ok() && out.value.size() != monitoredItemIds.size()) out.status = status::BadUnknownResponse;
    return out;
}

void Client::deleteMonitoredItemsAsync(std::uint32_t subscriptionId, std::vector<std::uint32_t> monitoredItemIds,
                                       std::function<void(StatusCode, const std::vector<StatusCode>&)> done) {
    // Remembered now, as the ids are moved into the request two steps further on.
    const std::size_t count = monitoredItemIds.size();
    DeleteMonitoredItemsRequest req;
    req.subscriptionId = subscriptionId;
    req.monitoredItemIds = std::move(monitoredItemIds);
    Impl::Pending entry;
    auto* impl = impl_.get();
    entry.callback = [impl, done, count](StatusCode st, std::span<const std::uint8_t> body) {
        DeleteMonitoredItemsResponse resp;
        st = decodeInto(st, body, resp, impl->cfg_.decodeLimits);
        if (st.isGood() && resp.results.size() != count) st = status::BadUnknownResponse;
        if (done) done(st, resp.results);
    };
    StatusCode error = impl_->sessionActive_ ? status::Good : status::BadSessionNotActivated;
    // Zero means that nothing is waiting for a reply, and control then falls through to the direct
    // call of done.
    if (error.isGood() && impl_->send(std::move(req), ids::DeleteMonitoredItemsResponse, std::move(entry),
                                      impl_->cfg_.requestTimeoutMs, error) != 0)
        return;
    if (done) done(error, {});
}

void Client::writeAsync(std::vector<WriteValue> nodes,
                        std::function<void(StatusCode, const std::vector<StatusCode>&)> done) {
    const std::size_t count = nodes.size();
    WriteRequest req;
    req.nodesToWrite = std::move(nodes);
    Impl::Pending entry;
    auto* impl = impl_.get();
    entry.callback = [impl, done, count](StatusCode st, std::span<const std::uint8_t> body) {
        WriteResponse resp;
        st = decodeInto(st, body, resp, impl->cfg_.decodeLimits);
        // A good status promises one result for each node written. Whether a single write worked
        // is in its own entry.
        if (st.isGood() && resp.results.size() != count) st = status::BadUnknownResponse;
        if (done) done(st, resp.results);
    };
    StatusCode error = impl_->sessionActive_ ? status::Good : status::BadSessionNotActivated;
    if (error.isGood() &&
        impl_->send(std::move(req), ids::WriteResponse, std::move(entry), impl_->cfg_.requestTimeoutMs, error) != 0)
        return;
    if (done) done(error, {});
}

// ----------------------------------------------------------------------
// Discovery.

Result<std::vector<EndpointDescription>> getEndpoints(const std::string& endpointUrl, std::uint32_t timeoutMs) {
    // Uses a temporary Impl with default settings apart from the timeouts. It opens a None channel
    // and asks without a session, so it can run inside prepareSecurity without touching the
    // caller's connection or starting another discovery.
    Result<std::vector<EndpointDescription>> out;
    auto address = parseEndpointUrl(endpointUrl);
    if (!address) {
        out.status = status::BadTcpEndpointUrlInvalid;
        return out;
    }
    ClientConfig cfg;
    cfg.connectTimeoutMs = timeoutMs;
    cfg.requestTimeoutMs = timeoutMs;
    Client::Impl impl(cfg);
    impl.url_ = endpointUrl;
    impl.address_ = *address;
    auto st = impl.openChannel(makeNoneSecurity(), {});
    if (!st.isGood()) {
        out.status = st;
        return out;
    }
    GetEndpointsRequest req;
    req.endpointUrl = endpointUrl;
    auto r = impl.call<GetEndpointsRequest, GetEndpointsResponse>(std::move(req), false);
    out.status = r.status;
    out.value = std::move(r.value.endpoints);
    // Closes the channel in good order and discards the queued callbacks, as nobody is registered
    // on this temporary object.
    impl.closeAll(false);
    return out;
}

}  // namespace arvane::opcua
