#pragma once

// The server's internals, shared by the files that implement it, one per
// service set. Only those files include this header.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/UniqueFd.h"
#include "opcua/SecureChannel.h"
#include "opcua/StatusCodes.h"
#include "opcua/crypto/Random.h"
#include "opcua/server/Server.h"
#include "opcua/server/ServerServices.h"

namespace arvane::opcua::server {

namespace detail {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline Bytes randomBytes(std::size_t n) { return crypto::randomBytes(n); }

inline double clampInterval(double requested, double lo, double hi) {
    if (!(requested > lo)) return lo;  // also NaN and negatives
    return std::min(requested, hi);
}

inline Clock::duration msDuration(double ms) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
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
    // The earliest next sample of an item that samples; the items are only
    // walked once it is due. Reset to the epoch by whatever changes when an
    // item samples (creation, a mode or interval change).
    Clock::time_point nextSampleDue{};
    std::deque<NotificationMessage> retransmission;
};

struct PendingPublish {
    std::uint64_t connectionId = 0;
    std::uint32_t requestId = 0;
    RequestHeader header;
    Clock::time_point received;
    std::vector<StatusCode> ackResults;
};

// A Write whose nodes went to their backends: the reply waits until every
// one of them has finished (or the deadline passed).
struct PendingWrite {
    std::uint64_t connectionId = 0;
    std::uint32_t requestId = 0;
    RequestHeader header;
    NodeId sessionId;
    std::vector<StatusCode> results;
    std::vector<bool> open;      // per node: its backend has not finished
    std::size_t inFlight = 0;    // nodes still open
    Clock::time_point deadline;
    bool answered = false;
};

// Outcomes of node writes that backends finish on threads of their own, on
// their way to the server thread, which an eventfd in its poll set wakes.
// Completions hold it by shared_ptr, so one that comes after the server has
// gone still finds it and goes nowhere.
class WriteMailbox {
public:
    struct Finished {
        std::uint64_t writeId = 0;
        std::size_t index = 0;
        StatusCode status;
    };
    WriteMailbox();
    WriteMailbox(const WriteMailbox&) = delete;
    WriteMailbox& operator=(const WriteMailbox&) = delete;
    int fd() const { return fd_.get(); }
    void post(std::uint64_t writeId, std::size_t index, StatusCode status);
    std::vector<Finished> take();

private:
    core::UniqueFd fd_;
    std::mutex mutex_;
    std::vector<Finished> finished_;
};

// A request that waits behind its session's unanswered Write, or for room
// under the write bounds; nothing after it on its channel is read meanwhile.
struct HeldRequest {
    SecureMessage message;
    std::uint32_t type = 0;
    RequestHeader header;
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
    std::size_t writesInFlight = 0;    // node writes its backends have not finished
    std::size_t unansweredWrites = 0;  // Write requests not answered yet
};

struct Connection {
    std::uint64_t id = 0;
    int fd = -1;
    std::string peer;
    enum class State { AwaitHello, AwaitOpen, Open } state = State::AwaitHello;
    Clock::time_point opened;
    // Start of the current deadline of the way in: the connect, the Hello,
    // the channel, or the last moment an activated session was on it.
    Clock::time_point stateSince;
    // Since when a chunk, and a message, have been arriving unfinished.
    std::optional<Clock::time_point> chunkSince;
    std::optional<Clock::time_point> messageSince;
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
    std::deque<HeldRequest> held;
};

// Keeps a flood of refused or timed-out clients from flooding the log too:
// a few lines per window, then one line that counts what was left out.
struct LogBudget {
    static constexpr std::size_t kLinesPerWindow = 20;
    static constexpr auto kWindow = std::chrono::seconds(10);
    Clock::time_point windowStart{};
    std::size_t used = 0;
    std::size_t suppressed = 0;
    bool allow(Clock::time_point now);
};

}  // namespace detail

struct Server::Impl {
    using Clock = detail::Clock;
    using Connection = detail::Connection;
    using Session = detail::Session;
    using Subscription = detail::Subscription;
    using MonitoredItem = detail::MonitoredItem;
    using PendingPublish = detail::PendingPublish;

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
    std::vector<Bytes> revokedCertificates;  // leaf certificates, DER
    detail::LogBudget connectionLog;
    std::shared_ptr<detail::WriteMailbox> mailbox = std::make_shared<detail::WriteMailbox>();
    std::map<std::uint64_t, detail::PendingWrite> pendingWrites;
    std::uint64_t nextWriteId = 1;
    std::size_t writesInFlight = 0;

    Impl(ServerConfig c, NodeStore& n, IAccessControl& a) : cfg(std::move(c)), nodes(n), access(a) {}


    // connections and secure channels (ServerChannel.cpp)
    bool listen(std::string& error);
    std::string endpointUrl() const;
    void acceptAll();
    void queueBytes(Connection& c, std::span<const std::uint8_t> bytes);
    void flush(Connection& c);
    void sendTcpError(Connection& c, StatusCode code, const std::string& reason);
    void readFrom(Connection& c);
    // Handles the whole frames in `in`, up to the first request that is held.
    void processFrames(Connection& c);
    void handleFrame(Connection& c, const FrameHeader& header, std::span<const std::uint8_t> frame);
    void handleHello(Connection& c, std::span<const std::uint8_t> frame);
    bool offers(const std::string& policyUri, MessageSecurityMode mode) const;
    bool prepareChannelSecurity(Connection& c, std::span<const std::uint8_t> frame);
    StatusCode settleChannelMode(Connection& c, const OpenSecureChannelRequest& req);
    void handleOpen(Connection& c, const SecureMessage& m);
    bool authenticated(const Connection& c) const;
    bool makeRoomFor(const std::string& peer);
    std::size_t bufferedBytes(const Connection& c) const;
    void enforceBufferBudget(Connection& c);
    bool isRevoked(const Bytes& certificateDer) const;
    RevokedClient revokeClientCertificate(const Bytes& certificateDer);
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

    void fault(Connection& c, std::uint32_t requestId, std::uint32_t requestHandle, StatusCode code);
    static ResponseHeader responseFor(const RequestHeader& h, StatusCode result = status::Good) {
        ResponseHeader r;
        r.timestamp = DateTime::now();
        r.requestHandle = h.requestHandle;
        r.serviceResult = result;
        return r;
    }

    // request dispatch (ServerDiscovery.cpp)
    void handleMessage(Connection& c, const SecureMessage& m);
    void dispatchGuarded(Connection& c, const SecureMessage& m, std::uint32_t type, const RequestHeader& header);
    // Whether the request must wait: behind its session's unanswered Write,
    // or, for a Write, until the bounds have room.
    bool mustHold(const Connection& c, std::uint32_t type, const RequestHeader& header);
    // Serves held requests that may go now, then the frames read behind them.
    void resumeHeld(Connection& c);
    void dispatch(Connection& c, const SecureMessage& m, std::uint32_t type, const RequestHeader& header);
    template <class T>
    T decodeRequest(const SecureMessage& m) {
        DecodeLimits limits;
        limits.maxArrayLength = static_cast<std::uint32_t>(std::max<std::size_t>(cfg.limits.maxNodesPerRequest, 1024));
        return decodeMessage<T>(m.body, limits);
    }

    // discovery (ServerDiscovery.cpp)
    std::vector<UserTokenPolicy> policiesFor(const EndpointSecurity& e) const;
    ApplicationDescription applicationDescription() const;
    std::vector<EndpointDescription> endpointDescriptions() const;
    void getEndpoints(Connection& c, const SecureMessage& m);
    void findServers(Connection& c, const SecureMessage& m);

    // sessions (ServerSessions.cpp)
    Session* findSession(const NodeId& token);
    Session* sessionById(const NodeId& sessionId);
    void createSession(Connection& c, const SecureMessage& m);
    void activateSession(Connection& c, const SecureMessage& m);
    void dropSession(std::size_t index);
    void closeSessionService(Connection& c, const SecureMessage& m, Session& s);

    // attribute read and write (ServerAttributes.cpp)
    DataValue readAttribute(const Session& s, const ReadValueId& rv, TimestampsToReturn ts);
    // readAttribute as a monitored item samples: through the backend's own sampler where it has one.
    DataValue sampleAttribute(const Session& s, const ReadValueId& rv, TimestampsToReturn ts);
    static void stampValue(DataValue& dv, TimestampsToReturn ts);
    void read(Connection& c, const SecureMessage& m, Session& s);
    // Good when the node may be written with this value; `node` is then set.
    StatusCode admitWrite(Session& s, const WriteValue& wv, Node*& node);
    void write(Connection& c, const SecureMessage& m, Session& s);
    // Takes the finished node writes from the mailbox and answers the Writes
    // they complete, and those past their deadline.
    void collectWrites(Clock::time_point now);
    void answerWrite(detail::PendingWrite& p);
    void waitForWrites(Clock::time_point until);

    // view: browse and translate (ServerView.cpp)
    ReferenceDescription describeReference(const NodeReference& r, std::uint32_t mask) const;
    BrowseResult browseOne(Session& s, const BrowseDescription& bd, std::size_t maxRefs);
    BrowseResult page(Session& s, std::vector<ReferenceDescription> all, std::size_t maxRefs);
    std::size_t maxRefsFor(std::uint32_t requested) const;
    void browse(Connection& c, const SecureMessage& m, Session& s);
    void browseNext(Connection& c, const SecureMessage& m, Session& s);
    void translate(Connection& c, const SecureMessage& m, Session& s);
    void registerNodes(Connection& c, const SecureMessage& m);
    void unregisterNodes(Connection& c, const SecureMessage& m);

    // subscriptions and monitored items (ServerSubscriptions.cpp)
    std::size_t subscriptionCount() const;
    void reviseSubscription(Subscription& sub, double interval, std::uint32_t lifetime, std::uint32_t keepAlive,
                            std::uint32_t maxNotifications);
    void createSubscription(Connection& c, const SecureMessage& m, Session& s);
    void modifySubscription(Connection& c, const SecureMessage& m, Session& s);
    void deleteSubscriptions(Connection& c, const SecureMessage& m, Session& s);
    void setPublishingMode(Connection& c, const SecureMessage& m, Session& s);
    void configureItem(MonitoredItem& item, const Subscription& sub, const MonitoringParameters& p);
    void createMonitoredItems(Connection& c, const SecureMessage& m, Session& s);
    void modifyMonitoredItems(Connection& c, const SecureMessage& m, Session& s);
    void deleteMonitoredItems(Connection& c, const SecureMessage& m, Session& s);
    void setMonitoringMode(Connection& c, const SecureMessage& m, Session& s);
    void publish(Connection& c, const SecureMessage& m, Session& s);
    void answerPublishesWithoutSubscriptions(Session& s);
    void republish(Connection& c, const SecureMessage& m, Session& s);
    void transferSubscriptions(Connection& c, const SecureMessage& m, Session& s);
    static bool sameValue(const DataValue& a, const DataValue& b);
    void sample(Session& s, MonitoredItem& item, bool force);
    void runSubscriptions(Session& s, Clock::time_point now);

    // the loop (Server.cpp)
    void expire(Clock::time_point now);
    void closeConnections();
    void release(Connection& c);
    void iterate(int maxWaitMs);
    void shutdown();
};

}  // namespace arvane::opcua::server
