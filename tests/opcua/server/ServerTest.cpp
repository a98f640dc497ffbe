// The server side of the stack against node-opcua's client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "opcua/Binary.h"
#include "opcua/StatusCodes.h"
#include "opcua/UaTcp.h"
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
        if (value.value->type() != it->second.type()) return status::BadTypeMismatch;
        it->second = *value.value;
        return status::Good;
    }
    void set(const NodeId& node, Variant v) {
        std::lock_guard lock(mutex_);
        values_[node.toString()] = std::move(v);
    }
    Variant get(const NodeId& node) {
        std::lock_guard lock(mutex_);
        return values_[node.toString()];
    }

private:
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
        ++closed;
    }
    std::uint8_t userAccessLevel(const NodeId&, const NodeId&, std::uint8_t level) override { return level; }
    bool allowBrowseNode(const NodeId& session, const NodeId& node) override {
        std::lock_guard lock(mutex_);
        const auto it = anonymous_.find(session.toString());
        const bool anon = it == anonymous_.end() || it->second;
        return !(anon && node == NodeId(2, "tag:Secret"));
    }
    std::atomic<int> closed{0};

private:
    std::mutex mutex_;
    std::map<std::string, bool> anonymous_;
};

class ServerTest : public ::testing::Test {
protected:
    void startServer(ServerLimits limits = {}) {
        nodes_ = std::make_unique<NodeStore>("urn:test:server");
        ASSERT_EQ(nodes_->registerNamespace("urn:test:tags"), 2);
        const NodeId plant(2, "folder:Plant");
        ASSERT_TRUE(nodes_->addObject(plant, NodeId::numeric(ids::ObjectsFolder), refs::HasComponent, {2, "Plant"},
                                      {"en-US", "Plant"}, types::FolderType).isGood());
        auto addVar = [&](const std::string& name, NodeId dataType, std::uint8_t level, Variant v) {
            const NodeId id(2, "tag:" + name);
            backend_.set(id, v);
            ASSERT_TRUE(nodes_->addVariable(id, plant, refs::HasComponent, {2, name}, {"en-US", name}, dataType, level,
                                            std::nullopt, &backend_).isGood());
        };
        addVar("Speed", NodeId::numeric(11), access::CurrentRead | access::CurrentWrite, Variant(1.5));
        addVar("Locked", NodeId::numeric(11), access::CurrentRead, Variant(3.0));
        addVar("Secret", NodeId::numeric(6), access::CurrentRead, Variant(std::int32_t{7}));
        for (int i = 0; i < 25; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "Item%02d", i);
            addVar(name, NodeId::numeric(6), access::CurrentRead, Variant(std::int32_t{i}));
        }
        ServerConfig cfg;
        cfg.port = 0;
        cfg.bindAddress = "127.0.0.1";
        cfg.endpointHost = "127.0.0.1";
        cfg.limits = limits;
        server_ = std::make_unique<Server>(cfg, *nodes_, access_);
        std::string error;
        ASSERT_TRUE(server_->start(error)) << error;
        thread_ = std::thread([this] {
            while (!stop_) server_->iterate(20);
        });
    }
    void TearDown() override {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        server_.reset();
    }
    std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(server_->boundPort()); }

    TestBackend backend_;
    TestAccess access_;
    std::unique_ptr<NodeStore> nodes_;
    std::unique_ptr<Server> server_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

TEST_F(ServerTest, NodeOpcUaClientBrowsesReadsWritesAndSubscribes) {
    startServer();
    OpcUaClientPeer client;
    ASSERT_TRUE(client.ready());
    ASSERT_EQ(client.run({{"op", "connect"}, {"url", url()}})["ok"], true);

    const auto objects = client.run({{"op", "browse"}, {"nodeId", "i=85"}});
    std::vector<std::string> names;
    for (const auto& r : objects["refs"]) names.push_back(r["browseName"]);
    EXPECT_NE(std::find(names.begin(), names.end(), "2:Plant"), names.end()) << objects.dump();
    EXPECT_NE(std::find(names.begin(), names.end(), "Server"), names.end()) << objects.dump();

    // 27 visible variables in pages of 10: the continuation points carry the rest; Secret stays hidden.
    const auto plant = client.run({{"op", "browse"}, {"nodeId", "ns=2;s=folder:Plant"}, {"max", 10}});
    EXPECT_EQ(plant["refs"].size(), 27u) << plant.dump();
    EXPECT_EQ(plant["pages"], 3);
    for (const auto& r : plant["refs"]) EXPECT_NE(r["browseName"], "2:Secret");
    EXPECT_EQ(client.run({{"op", "read"}, {"nodeId", "ns=2;s=tag:Secret"}})["status"], "BadNodeIdUnknown");

    auto r = client.run({{"op", "read"}, {"nodeId", "ns=2;s=tag:Speed"}});
    EXPECT_EQ(r["status"], "Good");
    EXPECT_EQ(r["value"], 1.5);
    EXPECT_EQ(r["dataType"], "Double");
    EXPECT_EQ(client.run({{"op", "read"}, {"nodeId", "ns=2;s=tag:Speed"}, {"attribute", "DataType"}})["value"], "ns=0;i=11");
    EXPECT_EQ(client.run({{"op", "read"}, {"nodeId", "i=2255"}})["value"],
              json::array({"http://opcfoundation.org/UA/", "urn:test:server", "urn:test:tags"}));
    EXPECT_EQ(client.run({{"op", "read"}, {"nodeId", "ns=2;s=tag:Nope"}})["status"], "BadNodeIdUnknown");

    EXPECT_EQ(client.run({{"op", "write"}, {"nodeId", "ns=2;s=tag:Speed"}, {"dataType", "Double"}, {"value", 42.5}})["status"], "Good");
    EXPECT_EQ(*backend_.get(NodeId(2, "tag:Speed")).get<double>(), 42.5);
    EXPECT_EQ(client.run({{"op", "write"}, {"nodeId", "ns=2;s=tag:Speed"}, {"dataType", "String"}, {"value", "x"}})["status"], "BadTypeMismatch");
    EXPECT_EQ(client.run({{"op", "write"}, {"nodeId", "ns=2;s=tag:Locked"}, {"dataType", "Double"}, {"value", 1.0}})["status"], "BadNotWritable");

    const auto t = client.run({{"op", "translate"}, {"start", "i=85"}, {"path", {"2:Plant", "2:Speed"}}});
    EXPECT_EQ(t["status"], "Good");
    EXPECT_EQ(t["targets"], json::array({"ns=2;s=tag:Speed"}));
    EXPECT_EQ(client.run({{"op", "translate"}, {"start", "i=85"}, {"path", {"2:Plant", "2:Nothing"}}})["status"], "BadNoMatch");
    EXPECT_EQ(client.run({{"op", "register"}, {"nodeIds", {"ns=2;s=tag:Speed"}}})["registered"], json::array({"ns=2;s=tag:Speed"}));
    EXPECT_EQ(client.run({{"op", "call"}})["status"], "BadServiceUnsupported");

    ASSERT_EQ(client.run({{"op", "subscribe"}, {"nodeId", "ns=2;s=tag:Speed"}})["ok"], true);
    EXPECT_FALSE(client.waitForChange("ns=2;s=tag:Speed", [](const json& e) { return e["value"] == 42.5; }).is_null());
    backend_.set(NodeId(2, "tag:Speed"), Variant(7.25));
    EXPECT_FALSE(client.waitForChange("ns=2;s=tag:Speed", [](const json& e) { return e["value"] == 7.25; }).is_null());
    EXPECT_EQ(server_->sessionCount(), 1u);
    EXPECT_EQ(client.run({{"op", "disconnect"}})["ok"], true);
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return access_.closed.load() == 1; }, std::chrono::seconds(5)));
}

TEST_F(ServerTest, UserNameIsNeverOfferedOnAnUnsecuredEndpoint) {
    startServer();
    OpcUaClientPeer client;
    const auto eps = client.run({{"op", "endpoints"}, {"url", url()}});
    ASSERT_EQ(eps["endpoints"].size(), 1u) << eps.dump();
    EXPECT_EQ(eps["endpoints"][0]["policy"], "None");
    EXPECT_EQ(eps["endpoints"][0]["tokens"], json::array({"Anonymous"}));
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
    EXPECT_EQ(r.value("status", ""), "BadTooManySessions") << r.dump();
    EXPECT_EQ(server_->sessionCount(), 1u);
}

// Raw UA-TCP: refusals come back as an ERR frame with their status code.
TEST_F(ServerTest, TransportRefusalsAnswerWithTheirStatus) {
    startServer();
    auto exchange = [&](const Bytes& frame) -> std::optional<ErrorMessage> {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(server_->boundPort());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
        (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        Bytes in(4096);
        const ssize_t n = ::recv(fd, in.data(), in.size(), MSG_WAITALL);
        ::close(fd);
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
    writeFrameHeader(huge, FrameType::Hello, 'F', 100000);
    Bytes msgFirst;
    writeFrameHeader(msgFirst, FrameType::Message, 'F', 24);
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

}  // namespace
