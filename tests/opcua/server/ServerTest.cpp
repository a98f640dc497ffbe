// The server side of the stack against node-opcua's client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "opcua/Binary.h"
#include "opcua/Client.h"
#include "opcua/ChannelSecurity.h"
#include "opcua/SecureChannel.h"
#include "opcua/Services.h"
#include "opcua/StatusCodes.h"
#include "opcua/UaTcp.h"
#include "opcua/server/LoopbackServer.h"
#include "opcua/server/Server.h"
#include "opcua/server/OpcUaClientPeer.h"

using namespace arvane::opcua;
using namespace arvane::opcua::server;
using kordo::test::OpcUaClientPeer;
using nlohmann::json;

namespace {

// A value store the test changes from its own thread, as the gateway's tags change.
class TestBackend final : public IValueBackend {
public:
    // The key is the node's string form, so the same id always finds the same entry. An unknown
    // node returns before `out` is touched. The source timestamp is the moment of the read, not of
    // the last set(), so it moves on even while the value stays the same.
    StatusCode read(const NodeId&, const NodeId& node, DataValue& out) override {
        std::lock_guard lock(mutex_);
        const auto it = values_.find(node.toString());
        if (it == values_.end()) return status::BadNodeIdUnknown;
        out.value = it->second;
        out.sourceTimestamp = DateTime::now();
        return status::Good;
    }
    StatusCode write(const NodeId&, const NodeId& node, const DataValue& value) override {
        std::lock_guard lock(mutex_);
        auto it = values_.find(node.toString());
        if (it == values_.end()) return status::BadNodeIdUnknown;
        // The new value is held against the type stored now, which came from set(), not against
        // the DataType given to the node store. The Variant that seeds a node therefore fixes what
        // later writes may carry: Speed starts as 1.5, so a String is refused.
        if (value.value->type() != it->second.type()) return status::BadTypeMismatch;
        it->second = *value.value;
        return status::Good;
    }
    // Stores without a type check and adds the node if it is new. It tells nobody about the
    // change: the server can only learn of it by calling read() again, which is what the
    // subscription tests rely on.
    void set(const NodeId& node, Variant v) {
        std::lock_guard lock(mutex_);
        values_[node.toString()] = std::move(v);
    }
    // Returns a copy, so the caller can look at it after the lock is gone. Ask only for nodes that
    // set() has stored, because operator[] adds an empty entry for a missing key and read() would
    // then find it.
    Variant get(const NodeId& node) {
        std::lock_guard lock(mutex_);
        return values_[node.toString()];
    }

private:
    // Guards values_, which the server's thread reaches through read() and write() while the
    // test's thread uses set() and get().
    std::mutex mutex_;
    std::map<std::string, Variant> values_;
};

// Anonymous sessions plus one user; "Secret" is invisible to anonymous sessions.
class TestAccess final : public IAccessControl {
public:
    std::vector<UserTokenPolicy> userTokenPolicies() const override {
        return {{"anonymous", UserTokenType::Anonymous, "", "", ""}, {"username", UserTokenType::UserName, "", "", ""}};
    }
    StatusCode activateSession(const NodeId& id, const UserIdentity& identity, const std::string&) override {
        // The credentials are checked before anything is recorded, so a refused activation leaves
        // anonymous_ as it was. Activating the same session again overwrites its entry, so a
        // change of user takes effect.
        if (identity.kind == UserIdentity::Kind::UserName &&
            (identity.userName != "op" || identity.password != "pw"))
            return status::BadUserAccessDenied;
        std::lock_guard lock(mutex_);
        anonymous_[id.toString()] = identity.kind == UserIdentity::Kind::Anonymous;
        return status::Good;
    }
    void closeSession(const NodeId& id) override {
        std::lock_guard lock(mutex_);
        anonymous_.erase(id.toString());
        // Counts calls, whether or not the session had an entry to erase. Tests compare it with an
        // exact number.
        ++closed;
    }
    // Hands the node's own level back unchanged, so a refused write to Locked comes from the level
    // it was registered with, not from this class.
    std::uint8_t userAccessLevel(const NodeId&, const NodeId&, std::uint8_t level) override { return level; }
    bool allowBrowseNode(const NodeId& session, const NodeId& node) override {
        std::lock_guard lock(mutex_);
        const auto it = anonymous_.find(session.toString());
        // A session with no entry counts as anonymous, so Secret stays hidden until a user name
        // has been activated for it.
        const bool anon = it == anonymous_.end() || it->second;
        return !(anon && node == NodeId(2, "tag:Secret"));
    }
    // Atomic because the test polls it without taking mutex_ while the server's thread may be
    // closing a session.
    std::atomic<int> closed{0};

private:
    std::mutex mutex_;
    std::map<std::string, bool> anonymous_;
};

// Runs a server on its own thread over a small address space: a Plant folder whose variables take
// their values from backend_. A test calls startServer() first, since limits must be known at
// start, and then reaches the server through url() or its bound port.
class ServerTest : public ::testing::Test {
protected:
    void startServer(ServerLimits limits = {}) {
        nodes_ = std::make_unique<NodeStore>("urn:test:server");
        // The index is checked because the tests write ns=2 into their node ids by hand. Indexes 0
        // and 1 are already taken by the OPC UA namespace and the server's own.
        ASSERT_EQ(nodes_->registerNamespace("urn:test:tags"), 2);
        const NodeId plant(2, "folder:Plant");
        ASSERT_TRUE(nodes_->addObject(plant, NodeId::numeric(ids::ObjectsFolder), refs::HasComponent, {2, "Plant"},
                                      {"en-US", "Plant"}, types::FolderType).isGood());
        // Stores the value before adding the node, so the node never exists without something for
        // read() to return. The id and the browse name differ: "Speed" becomes ns=2;s=tag:Speed
        // but is browsed as 2:Speed.
        auto addVar = [&](const std::string& name, NodeId dataType, std::uint8_t level, Variant v) {
            const NodeId id(2, "tag:" + name);
            backend_.set(id, v);
            ASSERT_TRUE(nodes_->addVariable(id, plant, refs::HasComponent, {2, name}, {"en-US", name}, dataType, level,
                                            std::nullopt, &backend_).isGood());
        };
        // The data type id and the C++ type of the seed have to agree: 11 is Double and goes with
        // 1.5, 6 is Int32 and goes with std::int32_t.
        addVar("Speed", NodeId::numeric(11), access::CurrentRead | access::CurrentWrite, Variant(1.5));
        addVar("Locked", NodeId::numeric(11), access::CurrentRead, Variant(3.0));
        addVar("Secret", NodeId::numeric(6), access::CurrentRead, Variant(std::int32_t{7}));
        // Adds Item00 to Item24. With Speed, Locked and Secret the folder holds 28 variables, 27
        // of them visible to an anonymous session, enough to need continuation points when browsed
        // ten at a time.
        for (int i = 0; i < 25; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "Item%02d", i);
            addVar(name, NodeId::numeric(6), access::CurrentRead, Variant(std::int32_t{i}));
        }
        // start() reports failure as text; an empty string means the server is up.
        const std::string error = served_.start(limits, *nodes_, access_);
        ASSERT_TRUE(error.empty()) << error;
    }
    void TearDown() override {
        // The thread has to stop before the server is destroyed, or it would still be running on
        // an object that is going away.
        served_.stopThread();
        served_.server.reset();
    }
    std::string url() const { return served_.url(); }

    // Declaration order matters here. The nodes point at backend_, and the server is started on
    // *nodes_ and access_, so members declared later depend on earlier ones. C++ destroys them in
    // reverse, which takes served_ down first.
    TestBackend backend_;
    TestAccess access_;
    std::unique_ptr<NodeStore> nodes_;
    test::LoopbackServer served_;
};

TEST_F(ServerTest, NodeOpcUaClientBrowsesReadsWritesAndSubscribes) {
    startServer();
    OpcUaClientPeer client;
    ASSERT_TRUE(client.ready());
    ASSERT_EQ(client.run({{"op", "connect"}, {"url", url()}})["ok"], true);

    const auto objects = client.run({{"op", "browse"}, {"nodeId", "i=85"}});
    std::vector<std::string> names;
    for (const auto& r : objects["refs"]) names.push_back(r["browseName"]);
    // Browse names carry their namespace index as a prefix except in namespace 0, hence "2:Plant"
    // but plain "Server".
    EXPECT_NE(std::find(names.begin(), names.end(), "2:Plant"), names.end()) << objects.dump();
    EXPECT_NE(std::find(names.begin(), names.end(), "Server"), names.end()) << objects.dump();

    // 27 visible variables in pages of 10: the continuation points carry the rest; Secret stays hidden.
    const auto plant = client.run({{"op", "browse"}, {"nodeId", "ns=2;s=folder:Plant"}, {"max", 10}});
    // The pages hold 10, 10 and 7. With Secret included, 28 would also take three pages, so it is
    // this count and the loop below that show it was left out, not the number of pages.
    EXPECT_EQ(plant["refs"].size(), 27u) << plant.dump();
    EXPECT_EQ(plant["pages"], 3);
    for (const auto& r : plant["refs"]) EXPECT_NE(r["browseName"], "2:Secret");
    // A hidden node answers just as one that does not exist, the same status as tag:Nope below, so
    // the reply does not give away that it is there.
    EXPECT_EQ(client.run({{"op", "read"}, {"nodeId", "ns=2;s=tag:Secret"}})["status"], "BadNodeIdUnknown");

    auto r = client.run({{"op", "read"}, {"nodeId", "ns=2;s=tag:Speed"}});
    EXPECT_EQ(r["status"], "Good");
    EXPECT_EQ(r["value"], 1.5);
    EXPECT_EQ(r["dataType"], "Double");
    EXPECT_EQ(client.run({{"op", "read"}, {"nodeId", "ns=2;s=tag:Speed"}, {"attribute", "DataType"}})["value"], "ns=0;i=11");
    // The position in this array is the namespace index: urn:test:tags comes third, which makes it
    // ns=2.
    EXPECT_EQ(client.run({{"op", "read"}, {"nodeId", "i=2255"}})["value"],
              json::array({"http://opcfoundation.org/UA/", "urn:test:server", "urn:test:tags"}));
    EXPECT_EQ(client.run({{"op", "read"}, {"nodeId", "ns=2;s=tag:Nope"}})["status"], "BadNodeIdUnknown");

    EXPECT_EQ(client.run({{"op", "write"}, {"nodeId", "ns=2;s=tag:Speed"}, {"dataType", "Double"}, {"value", 42.5}})["status"], "Good");
    // Looks into the store itself, so a write that was answered with Good but never reached the
    // backend would fail here.
    EXPECT_EQ(*backend_.get(NodeId(2, "tag:Speed")).get<double>(), 42.5);
    EXPECT_EQ(client.run({{"op", "write"}, {"nodeId", "ns=2;s=tag:Speed"}, {"dataType", "String"}, {"value", "x"}})["status"], "BadTypeMismatch");
    // TestBackend never returns BadNotWritable, so this write was turned down by the server before
    // it got to the store.
    EXPECT_EQ(client.run({{"op", "write"}, {"nodeId", "ns=2;s=tag:Locked"}, {"dataType", "Double"}, {"value", 1.0}})["status"], "BadNotWritable");

    // Each step of the path is a browse name followed from the start node: from Objects to Plant,
    // then to Speed. The answer is the node id, which has the "tag:" the browse name lacks.
    const auto t = client.run({{"op", "translate"}, {"start", "i=85"}, {"path", {"2:Plant", "2:Speed"}}});
    EXPECT_EQ(t["status"], "Good");
    EXPECT_EQ(t["targets"], json::array({"ns=2;s=tag:Speed"}));
    EXPECT_EQ(client.run({{"op", "translate"}, {"start", "i=85"}, {"path", {"2:Plant", "2:Nothing"}}})["status"], "BadNoMatch");
    EXPECT_EQ(client.run({{"op", "register"}, {"nodeIds", {"ns=2;s=tag:Speed"}}})["registered"], json::array({"ns=2;s=tag:Speed"}));
    EXPECT_EQ(client.run({{"op", "call"}})["status"], "BadServiceUnsupported");

    ASSERT_EQ(client.run({{"op", "subscribe"}, {"nodeId", "ns=2;s=tag:Speed"}})["ok"], true);
    // The first notification carries the current value, which is 42.5 from the write above.
    // Waiting for it before the next set() keeps the two values from merging into one report.
    EXPECT_FALSE(client.waitForChange("ns=2;s=tag:Speed", [](const json& e) { return e["value"] == 42.5; }).is_null());
    // Changes the value behind the server's back, with no Write request, so the report of 7.25 can
    // only come from the server sampling the backend.
    backend_.set(NodeId(2, "tag:Speed"), Variant(7.25));
    EXPECT_FALSE(client.waitForChange("ns=2;s=tag:Speed", [](const json& e) { return e["value"] == 7.25; }).is_null());
    EXPECT_EQ(served_.server->sessionCount(), 1u);
    EXPECT_EQ(client.run({{"op", "disconnect"}})["ok"], true);
    // Polled because the server closes the session on its own thread. Exactly one close is
    // expected for the one session.
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return access_.closed.load() == 1; }, std::chrono::seconds(5)));
}

// Items of one subscription sample at their own rates: an item added beside
// one that samples every ten seconds still reports its changes at its own.
TEST_F(ServerTest, AnItemAddedBesideASlowOneSamplesAtItsOwnRate) {
    startServer();
    Client client(ClientConfig{});
    ASSERT_EQ(client.connect(url()), status::Good);
    std::mutex mutex;
    // The last value seen, by client handle rather than node id, as that is what a notification
    // carries.
    std::map<std::uint32_t, double> last;
    SubscriptionParameters params;
    // Kept short so that publishing adds little to the waits below and the sampling interval is
    // what decides how soon a change shows.
    params.publishingIntervalMs = 50;
    auto sub = client.createSubscription(params, {[&](std::uint32_t, std::uint32_t handle, const DataValue& v) {
                                                      std::lock_guard lock(mutex);
                                                      if (v.value)
                                                          if (const double* d = v.value->get<double>()) last[handle] = *d;
                                                  },
                                                  {}});
    ASSERT_TRUE(sub.ok());
    const auto item = [](const char* name, std::uint32_t handle, double samplingMs) {
        MonitoredItemCreateRequest r;
        r.itemToMonitor.nodeId = NodeId(2, std::string("tag:") + name);
        r.requestedParameters.clientHandle = handle;
        r.requestedParameters.samplingInterval = samplingMs;
        return r;
    };
    ASSERT_TRUE(client.createMonitoredItems(sub.value.subscriptionId, {item("Locked", 1, 10000)}).ok());
    // Drives the client until the value arrives or three seconds pass. The lock is taken only
    // after runIterate() has returned: the notification callback takes the same mutex, and a
    // callback run from inside runIterate() would otherwise block on it for good.
    const auto seen = [&](std::uint32_t handle, double value) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < until) {
            client.runIterate(20);
            std::lock_guard lock(mutex);
            if (const auto it = last.find(handle); it != last.end() && it->second == value) return true;
        }
        return false;
    };
    // The first value comes at once despite the ten-second interval. Waiting for it means the slow
    // item has been sampled and its next turn is far off when Speed is added.
    ASSERT_TRUE(seen(1, 3.0));
    ASSERT_TRUE(client.createMonitoredItems(sub.value.subscriptionId, {item("Speed", 2, 50)}).ok());
    ASSERT_TRUE(seen(2, 1.5));
    // Two changes, each given three seconds. If Speed were sampled at the slow item's rate, the
    // next turn could fall inside the first or second wait by chance, but two turns ten seconds
    // apart cannot serve both.
    for (const double v : {2.5, 3.5}) {
        backend_.set(NodeId(2, "tag:Speed"), Variant(v));
        EXPECT_TRUE(seen(2, v)) << v;
    }
    client.disconnect();
}

// TestAccess does list a user name policy, so its absence from the endpoint is the server's doing:
// with policy None a password would cross the network in the clear.
TEST_F(ServerTest, UserNameIsNeverOfferedOnAnUnsecuredEndpoint) {
    startServer();
    OpcUaClientPeer client;
    const auto eps = client.run({{"op", "endpoints"}, {"url", url()}});
    ASSERT_EQ(eps["endpoints"].size(), 1u) << eps.dump();
    EXPECT_EQ(eps["endpoints"][0]["policy"], "None");
    EXPECT_EQ(eps["endpoints"][0]["tokens"], json::array({"Anonymous"}));
    // These are the credentials TestAccess accepts, so a refusal cannot be put down to a wrong
    // password.
    const auto r = client.run({{"op", "connect"}, {"url", url()}, {"user", "op"}, {"password", "pw"}});
    EXPECT_NE(r.value("ok", false), true) << r.dump();
}

TEST_F(ServerTest, SessionLimitRefusesTheSessionOverTheCap) {
    ServerLimits limits;
    limits.maxSessions = 1;
    startServer(limits);
    OpcUaClientPeer first, second;
    ASSERT_EQ(first.run({{"op", "connect"}, {"url", url()}})["ok"], true);
    const auto r = second.run({{"op", "connect"}, {"url", url()}});
    // The default value keeps a reply without a status from throwing; it then fails the comparison
    // and is printed.
    EXPECT_EQ(r.value("status", ""), "BadTooManySessions") << r.dump();
    EXPECT_EQ(served_.server->sessionCount(), 1u);
}

// Raw UA-TCP: refusals come back as an ERR frame with their status code.
TEST_F(ServerTest, TransportRefusalsAnswerWithTheirStatus) {
    startServer();
    // Sends one frame on a fresh connection and decodes the reply. nullopt stands for any other
    // outcome: no connection, too few bytes, or a reply that is not a readable ERR frame.
    auto exchange = [&](const Bytes& frame) -> std::optional<ErrorMessage> {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(served_.server->boundPort());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
        (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        Bytes in(4096);
        // MSG_WAITALL asks for all 4096 bytes, more than an ERR frame needs, so the call normally
        // returns when the server closes the connection. The five-second receive timeout bounds it
        // if the server does not close.
        const ssize_t n = ::recv(fd, in.data(), in.size(), MSG_WAITALL);
        ::close(fd);
        // Eight bytes is the size of a UA-TCP frame header; anything shorter cannot be decoded.
        if (n < 8) return std::nullopt;
        in.resize(static_cast<std::size_t>(n));
        try {
            return decodeError(in);
        } catch (const DecodeError&) {
            return std::nullopt;
        }
    };
    struct Case {
        const char* name;
        Bytes frame;
        StatusCode expected;
    };
    HelloMessage smallBuffers;
    smallBuffers.receiveBufferSize = 1024;
    smallBuffers.sendBufferSize = 1024;
    smallBuffers.endpointUrl = url();
    Bytes huge;
    // Only the header is sent, announcing 100000 bytes that never follow. The server has to refuse
    // on the announced size, without waiting for the body.
    writeFrameHeader(huge, FrameType::Hello, 'F', 100000);
    Bytes msgFirst;
    writeFrameHeader(msgFirst, FrameType::Message, 'F', 24);
    // Padded with zeros to the 24 bytes its header announces, so the frame is complete and its
    // type is the only reason to refuse it before a Hello.
    msgFirst.resize(24);
    const Case cases[] = {
        {"buffers below 8192", encodeHello(smallBuffers), status::BadTcpNotEnoughResources},
        {"hello larger than allowed", huge, status::BadTcpMessageTooLarge},
        {"message before hello", msgFirst, status::BadTcpMessageTypeInvalid},
        {"unknown type", Bytes{'X', 'Y', 'Z', 'F', 8, 0, 0, 0}, status::BadTcpMessageTypeInvalid},
    };
    for (const auto& c : cases) {
        const auto err = exchange(c.frame);
        ASSERT_TRUE(err.has_value()) << c.name;
        EXPECT_EQ(err->error, c.expected) << c.name << ": " << statusCodeName(err->error);
    }
}

// A client that speaks UA-TCP byte by byte and stops where a test wants it to.
class RawClient {
public:
    // `source` picks the loopback address the connection comes from, so one test can look like
    // several hosts to the per-address limits. The port is left at 0 for the system to choose. A
    // failed connect is kept in connected_ and shows up as send() returning false.
    RawClient(std::uint16_t port, const char* source = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~RawClient() { ::close(fd_); }
    // The destructor closes fd_, so a copy would close the same descriptor twice.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool send(std::span<const std::uint8_t> bytes) {
        // A partial send counts as failure. MSG_NOSIGNAL turns writing to a connection the server
        // has closed into an error instead of a SIGPIPE that would end the whole test run.
        return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // One whole frame, or nullopt on close or after `limit`.
    std::optional<Bytes> readFrame(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        // One deadline for the whole frame: bytes that trickle in do not extend it.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The order of the two tests matters, as frameSize() reads bytes 4 to 7 and may only be
        // called once a full header is in.
        while (in_.size() < 8 || in_.size() < frameSize()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            std::uint8_t buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // Both a close by the server and a socket error end up here. The caller sees the same
            // nullopt as for a timeout, and endedWith() tells them apart afterwards.
            if (n <= 0) return std::nullopt;
            in_.insert(in_.end(), buf, buf + n);
        }
        Bytes frame(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(frameSize()));
        // One recv can bring more than one frame. If in_ holds 100 bytes and the first frame is 28
        // long, the other 72 stay for the next call.
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(frame.size()));
        return frame;
    }

    bool hello(const std::string& url) {
        HelloMessage h;
        h.receiveBufferSize = h.sendBufferSize = 65536;
        h.endpointUrl = url;
        if (!send(encodeHello(h))) return false;
        const auto ack = readFrame();
        // A refusal arrives as an ERR frame, so any type but Acknowledge counts as a failed Hello.
        if (!ack || parseFrameHeader(*ack)->type != FrameType::Acknowledge) return false;
        const auto limits = negotiateClientLimits(TcpLimits{}, decodeAcknowledge(*ack));
        if (!limits) return false;
        // Kept for openChannel(), which sizes its chunks by what the server agreed to.
        limits_ = *limits;
        return true;
    }

    // Hello and an unsecured secure channel.
    bool openChannel(const std::string& url) {
        if (!hello(url)) return false;
        codec_ = std::make_unique<ChannelCodec>(*security_, true);
        codec_->setLimits(limits_);
        OpenSecureChannelRequest req;
        req.requestHeader.timestamp = DateTime::now();
        // Ten minutes in milliseconds, longer than these tests wait, so the channel does not need
        // renewing.
        req.requestedLifetime = 600000;
        std::vector<Bytes> chunks;
        if (!codec_->encode(FrameType::Open, 1, encodeMessage(req), chunks).isGood()) return false;
        for (const auto& c : chunks)
            if (!send(c)) return false;
        const auto frame = readFrame();
        if (!frame) return false;
        auto outcome = codec_->decodeFrame(*frame);
        if (!outcome.message) return false;
        const auto resp = decodeMessage<OpenSecureChannelResponse>(outcome.message->body);
        // The server chose the channel and token ids. Both have to be in the codec before
        // messageChunks() is used, since each later chunk carries them.
        codec_->setChannelId(resp.securityToken.channelId);
        codec_->installToken(resp.securityToken.tokenId, security_->deriveKeys({}, {}, true));
        return true;
    }

    // The chunks of a `size`-byte message on the channel (its last one final).
    std::vector<Bytes> messageChunks(std::size_t size) {
        // Needs openChannel() first, which creates codec_. The body is filler and not a real
        // request; that is enough because the tests hold back the end of the message and the
        // server never gets a whole one to decode.
        std::vector<Bytes> chunks;
        (void)codec_->encode(FrameType::Message, 2, Bytes(size, 0x5A), chunks);
        return chunks;
    }

    // The status of the ERR frame the server ended the connection with;
    // BadConnectionClosed for a close without one; nullopt while it stays open.
    std::optional<StatusCode> endedWith(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        for (;;) {
            // Frames other than ERR are skipped, and `limit` starts anew for each one.
            const auto frame = readFrame(limit);
            if (!frame) {
                pollfd p{fd_, POLLIN, 0};
                // readFrame() returns nullopt both for silence and for a close. A closed socket
                // polls as readable at once and a quiet one does not, which separates the two.
                if (::poll(&p, 1, 0) > 0) return status::BadConnectionClosed;  // EOF
                return std::nullopt;
            }
            if (parseFrameHeader(*frame)->type == FrameType::Error) return decodeError(*frame).error;
        }
    }

    // Still open as far as the server is concerned: nothing to read, no EOF.
    bool open() {
        pollfd p{fd_, POLLIN, 0};
        // Bytes already taken into in_ are invisible to poll, so the buffer is checked too. The
        // look is instantaneous: a close still on its way is not seen, so callers must first wait
        // for what they expect.
        return in_.empty() && ::poll(&p, 1, 0) == 0;
    }

private:
    std::size_t frameSize() const {
        // The header gives the size of the whole frame, header included, as a little-endian
        // number: 1C 00 00 00 is 28. Each byte is widened before the shift, so a high top byte
        // cannot overflow an int.
        return std::size_t(in_[4]) | std::size_t(in_[5]) << 8 | std::size_t(in_[6]) << 16 | std::size_t(in_[7]) << 24;
    }
    int fd_ = -1;
    bool connected_ = false;
    // Received bytes not yet handed out by readFrame(); they may end in the middle of a frame.
    Bytes in_;
    ChannelLimits limits_;
    std::unique_ptr<IChannelSecurity> security_ = makeNoneSecurity();
    // Built from *security_, and declared after it so that it is destroyed first.
    std::unique_ptr<ChannelCodec> codec_;
};

// Clients that stop on the way in lose their connection at each deadline.
TEST_F(ServerTest, StalledHandshakesAreClosedAtTheirDeadlines) {
    ServerLimits limits;
    limits.helloTimeoutMs = 300;
    limits.openTimeoutMs = 300;
    limits.activationTimeoutMs = 300;
    startServer(limits);
    const std::string endpoint = url();
    struct Case {
        const char* name;
        std::function<bool(RawClient&)> stopAt;
    };
    // Each case gets one stage further than the one before, so each is left waiting on a different
    // deadline.
    const Case cases[] = {
        {"connect, then silence", [](RawClient&) { return true; }},
        {"Hello, then silence", [&](RawClient& c) { return c.hello(endpoint); }},
        {"secure channel, then no session", [&](RawClient& c) { return c.openChannel(endpoint); }},
    };
    for (const auto& c : cases) {
        RawClient client(served_.server->boundPort());
        ASSERT_TRUE(c.stopAt(client)) << c.name;
        const auto ended = client.endedWith();
        ASSERT_TRUE(ended.has_value()) << c.name << ": still open";
        EXPECT_EQ(*ended, status::BadTimeout) << c.name << ": " << statusCodeName(*ended);
    }
    // A client that goes on to a session keeps its connection past those deadlines.
    // On a busy machine the Node client can itself take longer than a 300 ms
    // step and be closed for it, as it should; what matters here is a session
    // that made it, so a few tries are allowed to get one.
    OpcUaClientPeer peer;
    bool connected = false;
    for (int attempt = 0; attempt < 5 && !connected; ++attempt) {
        const auto answer = peer.run({{"op", "connect"}, {"url", endpoint}});
        connected = answer.is_object() && answer.value("ok", false);
        // Clears away what is left of the failed attempt so that the next connect starts afresh.
        if (!connected) peer.run({{"op", "disconnect"}});
    }
    ASSERT_TRUE(connected);
    // As long as all three 300 ms deadlines together, so one still running for this connection
    // would have closed it before the read.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    EXPECT_EQ(peer.run({{"op", "read"}, {"nodeId", "ns=2;s=tag:Speed"}})["status"], "Good");
}

TEST_F(ServerTest, UnfinishedChunksAndMessagesAreClosedAtTheirDeadline) {
    ServerLimits limits;
    limits.messageTimeoutMs = 300;
    startServer(limits);
    const std::string endpoint = url();
    struct Case {
        const char* name;
        std::function<bool(RawClient&)> send;
    };
    const Case cases[] = {
        {"half a Hello",
         [&](RawClient& c) {
             HelloMessage h;
             h.receiveBufferSize = h.sendBufferSize = 65536;
             h.endpointUrl = endpoint;
             const Bytes hello = encodeHello(h);
             // A Hello is at least 32 bytes, so half of it still includes the 8-byte header: the
             // server knows how much is missing and has to give up on the rest.
             return c.send(std::span(hello).first(hello.size() / 2));
         }},
        {"half a chunk on the channel",
         [&](RawClient& c) {
             if (!c.openChannel(endpoint)) return false;
             const auto chunks = c.messageChunks(1000);
             // A message of 1000 bytes is expected to fit one chunk, which makes this a cut inside
             // a chunk rather than between two.
             return chunks.size() == 1 && c.send(std::span(chunks[0]).first(chunks[0].size() / 2));
         }},
        {"every chunk of a message but the last",
         [&](RawClient& c) {
             if (!c.openChannel(endpoint)) return false;
             // With buffers of at most 65536 bytes, 200000 bytes take four chunks or more. Each
             // one sent is complete in itself; it is the message that stays unfinished.
             const auto chunks = c.messageChunks(200000);
             if (chunks.size() < 2) return false;
             for (std::size_t i = 0; i + 1 < chunks.size(); ++i)
                 if (!c.send(chunks[i])) return false;
             return true;
         }},
    };
    for (const auto& c : cases) {
        RawClient client(served_.server->boundPort());
        ASSERT_TRUE(c.send(client)) << c.name;
        const auto ended = client.endedWith();
        ASSERT_TRUE(ended.has_value()) << c.name << ": still open";
        EXPECT_EQ(*ended, status::BadTimeout) << c.name << ": " << statusCodeName(*ended);
    }
}

// Unfinished messages held for clients have a budget per address and in all;
// the oldest connection without a session that holds some makes way first.
TEST_F(ServerTest, UnfinishedMessageBytesAreCappedPerAddressAndInAll) {
    ServerLimits limits;
    // 307200 bytes for one address and 512000 for the server. A connection holds three chunks of
    // up to 64 KB, about 196 KB: two come to 393 KB, over the first cap but under the second, and
    // three to 589 KB, over both.
    limits.maxBufferedBytesPerAddress = 300 * 1024;
    limits.maxBufferedBytes = 500 * 1024;
    startServer(limits);
    const std::string endpoint = url();
    struct Case {
        const char* name;
        std::vector<const char*> sources;  // one connection each, in order
        std::vector<std::size_t> ended;    // the ones that had to make way
        // Index of the first connection that must survive; all after it must as well.
        std::size_t keptOpen;
    };
    // Each connection holds about 200 KB: two from one address are over that
    // address's cap, three in all over the server's.
    const Case cases[] = {
        {"one address", {"127.0.0.2", "127.0.0.2", "127.0.0.2"}, {0, 1}, 2},
        {"several addresses", {"127.0.0.3", "127.0.0.4", "127.0.0.5"}, {0}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<RawClient>> clients;
        for (const char* source : c.sources) {
            clients.push_back(std::make_unique<RawClient>(served_.server->boundPort(), source));
            auto& client = *clients.back();
            ASSERT_TRUE(client.openChannel(endpoint));
            const auto chunks = client.messageChunks(260000);
            ASSERT_GE(chunks.size(), 4u);
            // Holds back the final chunk, so the server has to keep the others buffered.
            for (std::size_t i = 0; i + 1 < chunks.size(); ++i) ASSERT_TRUE(client.send(chunks[i]));
        }
        // Waiting for the closed connections comes first, because open() only looks at the present
        // moment and would pass too early if the server had not yet made room.
        for (const auto i : c.ended) {
            const auto ended = clients[i]->endedWith();
            ASSERT_TRUE(ended.has_value()) << "connection " << i << " kept its bytes";
            EXPECT_EQ(*ended, status::BadTcpNotEnoughResources) << statusCodeName(*ended);
        }
        for (std::size_t i = c.keptOpen; i < clients.size(); ++i) EXPECT_TRUE(clients[i]->open()) << "connection " << i;
    }
}

// Connections that stop after Hello fill the caps; the oldest of them make
// way, so clients that go on to a session still get in, and ones already in stay.
TEST_F(ServerTest, IdleHelloConnectionsDoNotLockOutClients) {
    ServerLimits limits;
    limits.openTimeoutMs = 600000;  // the flood stays while the test counts it
    startServer(limits);
    const std::string endpoint = url();
    // Has its session before the flood starts, so it is the oldest connection of all and is spared
    // only because of that session.
    OpcUaClientPeer early;
    ASSERT_EQ(early.run({{"op", "connect"}, {"url", endpoint}})["ok"], true);

    // Six addresses with twenty connections each give 120, spread out so that the total cap is
    // reached and not just the cap of one address.
    const char* const sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"};
    std::vector<std::pair<std::string, std::unique_ptr<RawClient>>> idle;
    for (int round = 0; round < 20; ++round)
        for (const char* source : sources) {
            idle.emplace_back(source, std::make_unique<RawClient>(served_.server->boundPort(), source));
            // hello() waits for the Acknowledge, so the server has taken in each connection before
            // the next one is opened. That makes the order in `idle` the order of age.
            ASSERT_TRUE(idle.back().second->hello(endpoint)) << "Hello " << idle.size() << " from " << source;
        }
    ASSERT_GT(idle.size(), limits.maxConnections);

    std::map<std::string, std::size_t> openFrom;
    std::size_t open = 0;
    for (auto& [source, client] : idle)
        if (client->open()) {
            ++open;
            ++openFrom[source];
        }
    // The server is full to its cap and no fuller: the flood's open connections
    // and what the early client holds (on a loaded machine its library may keep
    // a spare channel of its own), none closed beyond making way.
    served_.stopThread();
    // The count is read while the server's thread is stopped, so it cannot change underneath. The
    // thread is started again straight away, as the clients below need answers.
    const std::size_t held = served_.server->stats().connections;
    served_.startThread();
    EXPECT_EQ(held, limits.maxConnections);
    // One less than the cap, because the early client holds at least one connection itself.
    EXPECT_LE(open, limits.maxConnections - 1);
    for (const auto& [source, n] : openFrom) EXPECT_LE(n, limits.maxConnectionsPerAddress) << source;
    // The newest made it in; the oldest made way.
    EXPECT_TRUE(idle.back().second->open());
    EXPECT_FALSE(idle.front().second->open());

    EXPECT_EQ(early.run({{"op", "read"}, {"nodeId", "ns=2;s=tag:Speed"}})["status"], "Good");
    // Arrives while the server is at its cap, so it gets in only if an idle connection makes way
    // for it.
    OpcUaClientPeer late;
    ASSERT_EQ(late.run({{"op", "connect"}, {"url", endpoint}})["ok"], true);
    EXPECT_EQ(late.run({{"op", "read"}, {"nodeId", "ns=2;s=tag:Speed"}})["status"], "Good");
    // The early and the late client; connections that stopped after Hello have no session to
    // count.
    EXPECT_EQ(served_.server->sessionCount(), 2u);
}

}  // namespace
