// The client against a real node-opcua server on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "opcua/Client.h"
#include "opcua/OpcUaTestServer.h"

namespace {

using namespace arvane::opcua;
using kordo::test::OpcUaServerOptions;
using kordo::test::OpcUaTestServer;


// Runs the OPC UA client against a live test server and checks connecting, browsing, reading,
// writing, subscriptions, recovery and endpoint URLs. Blocking calls return their result directly;
// data changes and asynchronous answers arrive through callbacks while runIterate() runs, so tests
// wait for them with iterateUntil(), which pumps the client until a condition holds or the time is
// up. The fixture's tests share one server, so values written by one test are still there for the
// next. The reconnect test has its own server because it stops it midway.
template <class Pred>
bool iterateUntil(Client& c, Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        c.runIterate(20);
    }
    // One last look, because the final runIterate() may have met the condition just as the time
    // ran out.
    return pred();
}

// GoogleTest runs SetUpTestSuite() once, before the first test, so the server outlives each single
// test. A test that depends on a node's value should write that value itself and not count on the
// order of the tests.
class OpcUaClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new OpcUaTestServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(server_->ready()); }
    static NodeId testNode(const std::string& id) { return server_->node(id); }
    static OpcUaTestServer* server_;
};
OpcUaTestServer* OpcUaClientTest::server_ = nullptr;

TEST_F(OpcUaClientTest, ConnectsReadsAndBrowses) {
    auto endpoints = getEndpoints(server_->url());
    ASSERT_TRUE(endpoints.ok()) << statusCodeName(endpoints.status);
    ASSERT_FALSE(endpoints.value.empty());
    EXPECT_EQ(endpoints.value.front().serverCertificate, server_->certificate());

    Client client(ClientConfig{});
    int connected = 0, activated = 0;
    // The slots are, in order, connected, disconnected, session activated and session closed. An
    // empty one leaves that event unobserved.
    client.setCallbacks({[&] { ++connected; }, {}, [&] { ++activated; }, {}});
    ASSERT_EQ(client.connect(server_->url()), status::Good);
    // Both counts are checked without a runIterate() in between, so connect() must deliver these
    // callbacks before it returns.
    EXPECT_EQ(connected, 1);
    EXPECT_EQ(activated, 1);
    EXPECT_TRUE(client.isSessionActive());

    auto state = client.readAttribute(NodeId::numeric(ids::Server_ServerStatus_State));
    ASSERT_TRUE(state.ok());
    ASSERT_TRUE(state.value.value);
    // get<T>() gives null when the variant holds another type, so this check has to come before
    // the dereference below.
    ASSERT_NE(state.value.value->get<std::int32_t>(), nullptr);
    EXPECT_EQ(*state.value.value->get<std::int32_t>(), 0);  // Running

    BrowseDescription objects;
    objects.nodeId = NodeId::numeric(ids::ObjectsFolder);
    auto browsed = client.browse(objects);
    ASSERT_TRUE(browsed.ok()) << statusCodeName(browsed.status);
    std::vector<std::string> names;
    for (const auto& r : browsed.value.references) names.push_back(r.browseName.name);
    for (const char* expected : {"Scalars", "Dynamic", "Many", "Server"})
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
    client.disconnect();
    EXPECT_FALSE(client.isConnected());
}

TEST_F(OpcUaClientTest, BrowseNextPagesThroughAllReferences) {
    Client client(ClientConfig{});
    ASSERT_EQ(client.connect(server_->url()), status::Good);
    BrowseDescription many;
    many.nodeId = testNode("Many");
    many.nodeClassMask = static_cast<std::uint32_t>(NodeClass::Variable);
    auto page = client.browse(many, 25);
    ASSERT_TRUE(page.ok()) << statusCodeName(page.status);
    std::vector<std::string> names;
    for (const auto& r : page.value.references) names.push_back(r.browseName.name);
    EXPECT_EQ(names.size(), 25u);
    Bytes cp = page.value.continuationPoint;
    int rounds = 0;
    // An empty continuation point means the last page. 60 items at 25 a page come as 25, 25 and
    // 10, so two rounds are enough; the cap of ten ends the loop if the server keeps handing out
    // points.
    while (!cp.empty() && rounds++ < 10) {
        auto next = client.browseNext({cp}, false);
        ASSERT_TRUE(next.ok()) << statusCodeName(next.status);
        ASSERT_EQ(next.value.size(), 1u);
        for (const auto& r : next.value[0].references) names.push_back(r.browseName.name);
        cp = next.value[0].continuationPoint;
    }
    // The order of references is left to the server. After sorting, the two-digit names run from
    // Item00 to Item59, and the count of 60 shows that no page was lost or delivered twice.
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 60u);
    EXPECT_EQ(names.front(), "Item00");
    EXPECT_EQ(names.back(), "Item59");

    // A released continuation point is gone.
    auto again = client.browse(many, 10);
    ASSERT_TRUE(again.ok());
    ASSERT_FALSE(again.value.continuationPoint.empty());
    ASSERT_TRUE(client.browseNext({again.value.continuationPoint}, true).ok());
    auto stale = client.browseNext({again.value.continuationPoint}, false);
    // The service call itself succeeds; the refusal is in the result for that one point.
    ASSERT_TRUE(stale.ok());
    EXPECT_EQ(stale.value[0].statusCode, status::BadContinuationPointInvalid);
}

TEST_F(OpcUaClientTest, WritesAndReadsBackEveryScalarType) {
    Client client(ClientConfig{});
    ASSERT_EQ(client.connect(server_->url()), status::Good);
    // Each name is both the type and the node under "Scalars.". Many values lie where a wrong
    // width or sign would show: 60000 does not fit a signed 16-bit number, 4000000000 does not fit
    // a signed 32-bit one, and 18000000000000000123 would lose its last digits as a double. The
    // byte string has a zero inside, which must not end it.
    const std::pair<const char*, Variant> cases[] = {
        {"Boolean", Variant(true)},
        {"SByte", Variant(std::int8_t{-100})},
        {"Byte", Variant(std::uint8_t{200})},
        {"Int16", Variant(std::int16_t{-30000})},
        {"UInt16", Variant(std::uint16_t{60000})},
        {"Int32", Variant(std::int32_t{-2000000000})},
        {"UInt32", Variant(std::uint32_t{4000000000u})},
        {"Int64", Variant(std::int64_t{-9000000000123})},
        {"UInt64", Variant(std::uint64_t{18000000000000000123ull})},
        {"Float", Variant(3.25f)},
        {"Double", Variant(-1.0e-3)},
        {"String", Variant(std::string("w\xC3\xB6rld"))},
        {"DateTime", Variant(DateTime::fromUnixMs(1700000000123))},
        {"ByteString", Variant(ByteString{{4, 5, 0, 6}})},
        {"Guid", Variant(Guid{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}})},
        {"LocalizedText", Variant(LocalizedText{"de", "Wert"})},
        {"QualifiedName", Variant(QualifiedName{0, "other"})},
        {"NodeId", Variant(NodeId(3, std::string("Elsewhere")))},
        {"StatusCode", Variant(status::BadNodeIdUnknown)},
    };
    for (const auto& [name, value] : cases) {
        const auto node = testNode(std::string("Scalars.") + name);
        EXPECT_EQ(client.writeValue(node, value), status::Good) << name;
        auto back = client.readAttribute(node);
        ASSERT_TRUE(back.ok()) << name;
        // In the StatusCode case the bad code is the value that was read, while the status of the
        // read itself stays good.
        EXPECT_TRUE(back.value.statusOrGood().isGood()) << name;
        ASSERT_TRUE(back.value.value) << name;
        EXPECT_EQ(*back.value.value, value) << name;
        EXPECT_TRUE(back.value.serverTimestamp) << name;
    }

    // The data type of a node, as the device connection asks for it.
    auto type = client.readAttribute(testNode("Scalars.UInt16"), AttributeId::DataType);
    ASSERT_TRUE(type.ok());
    ASSERT_NE(type.value.value->get<NodeId>(), nullptr);
    EXPECT_TRUE(type.value.value->get<NodeId>()->isNumeric(5));

    // Arrays travel too.
    const auto array = Variant::arrayOf(std::vector<std::int32_t>{7, 8, 9});
    EXPECT_EQ(client.writeValue(testNode("Scalars.Int32Array"), array), status::Good);
    EXPECT_EQ(*client.readAttribute(testNode("Scalars.Int32Array")).value.value, array);
}

TEST_F(OpcUaClientTest, RefusedWritesAndReadsReportTheServersStatus) {
    Client client(ClientConfig{});
    ASSERT_EQ(client.connect(server_->url()), status::Good);
    EXPECT_EQ(client.writeValue(testNode("Scalars.ReadOnly"), Variant(std::int32_t{1})), status::BadNotWritable);
    EXPECT_EQ(client.writeValue(testNode("Scalars.Int32"), Variant(std::string("x"))), status::BadTypeMismatch);
    EXPECT_EQ(client.writeValue(testNode("NoSuchNode"), Variant(std::int32_t{1})), status::BadNodeIdUnknown);
    auto missing = client.readAttribute(testNode("NoSuchNode"));
    // Two levels to keep apart: ok() speaks for the service call, statusOrGood() for the node.
    // Code that looks at ok() alone would take a missing node for a success.
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing.value.statusOrGood(), status::BadNodeIdUnknown);

    // Batches keep one result per node, in order.
    std::vector<WriteValue> batch(2);
    batch[0].nodeId = testNode("Scalars.Int32");
    batch[0].value.value = Variant(std::int32_t{11});
    batch[1].nodeId = testNode("Scalars.ReadOnly");
    batch[1].value.value = Variant(std::int32_t{11});
    auto results = client.write(batch);
    ASSERT_TRUE(results.ok());
    EXPECT_EQ(results.value, (std::vector<StatusCode>{status::Good, status::BadNotWritable}));

    // Without a session nothing is sent.
    Client idle(ClientConfig{});
    EXPECT_EQ(idle.writeValue(testNode("Scalars.Int32"), Variant(std::int32_t{1})), status::BadServerNotConnected);
}

TEST_F(OpcUaClientTest, OutstandingRequestsAreBounded) {
    ClientConfig cfg;
    cfg.maxOutstandingRequests = 50;
    Client client(cfg);
    ASSERT_EQ(client.connect(server_->url()), status::Good);
    int good = 0, refused = 0, other = 0;
    WriteValue wv{testNode("Scalars.Int32"), AttributeId::Value, {}, {}};
    // No runIterate() runs in this loop, so no answer frees a place: writes 0 to 49 fill the 50
    // places, and 50 to 59 are refused.
    for (int i = 0; i < 60; ++i) {
        wv.value.value = Variant(std::int32_t{i});
        // Each request gets its own copy of wv, which the next round changes.
        client.writeAsync(std::vector<WriteValue>(1, wv), [&](StatusCode st, const std::vector<StatusCode>&) {
            if (st.isGood()) ++good;
            else if (st == status::BadTooManyOperations) ++refused;
            else ++other;
        });
    }
    EXPECT_EQ(refused, 10);  // answered at once
    // Counts failures as well, so that a bad answer ends the wait and is reported by the next
    // check instead of running into the 30-second limit.
    ASSERT_TRUE(iterateUntil(client, [&] { return good + other == 50; }, std::chrono::seconds(30)));
    EXPECT_EQ(other, 0);
    EXPECT_TRUE(client.isSessionActive());
}

TEST_F(OpcUaClientTest, SubscriptionDeliversDataChangesUntilItemsAreDeleted) {
    Client client(ClientConfig{});
    ASSERT_EQ(client.connect(server_->url()), status::Good);
    std::vector<std::int32_t> seen;
    std::vector<std::uint32_t> deleted;
    SubscriptionParameters params;
    params.publishingIntervalMs = 50;
    auto sub = client.createSubscription(
        params, {[&](std::uint32_t, std::uint32_t handle, const DataValue& v) {
                     // The handle is the client's own number for an item, sent back with each
                     // value. A value can also be missing or of another type, hence the checks
                     // before the dereference.
                     if (handle == 7 && v.value && v.value->get<std::int32_t>()) seen.push_back(*v.value->get<std::int32_t>());
                 },
                 [&](std::uint32_t id) { deleted.push_back(id); }});
    ASSERT_TRUE(sub.ok()) << statusCodeName(sub.status);
    EXPECT_NEAR(sub.value.revisedPublishingIntervalMs, 50, 1);

    MonitoredItemCreateRequest counter;
    counter.itemToMonitor.nodeId = testNode("Dynamic.Counter");
    counter.requestedParameters.clientHandle = 7;
    counter.requestedParameters.samplingInterval = 50;
    MonitoredItemCreateRequest missing;
    missing.itemToMonitor.nodeId = testNode("NoSuchNode");
    missing.requestedParameters.clientHandle = 8;
    auto items = client.createMonitoredItems(sub.value.subscriptionId, {counter, missing});
    ASSERT_TRUE(items.ok()) << statusCodeName(items.status);
    ASSERT_EQ(items.value.size(), 2u);
    EXPECT_EQ(items.value[0].statusCode, status::Good);
    EXPECT_EQ(items.value[1].statusCode, status::BadNodeIdUnknown);

    ASSERT_TRUE(iterateUntil(client, [&] { return seen.size() >= 5; }));
    // The server's counter counts up, so sorted values mean that no notification overtook another.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));

    MonitoredItemModifyRequest slower;
    slower.monitoredItemId = items.value[0].monitoredItemId;
    // A modify request replaces the item's parameters as a whole, so the handle must be given
    // again, or the callback's test for 7 would drop the values.
    slower.requestedParameters.clientHandle = 7;
    slower.requestedParameters.samplingInterval = 200;
    auto modified = client.modifyMonitoredItems(sub.value.subscriptionId, {slower});
    ASSERT_TRUE(modified.ok());
    EXPECT_EQ(modified.value[0].statusCode, status::Good);
    EXPECT_GE(modified.value[0].revisedSamplingInterval, 200);

    auto removed = client.deleteMonitoredItems(sub.value.subscriptionId, {items.value[0].monitoredItemId});
    ASSERT_TRUE(removed.ok());
    EXPECT_EQ(removed.value[0], status::Good);
    // A condition that is never true makes this a plain 400 ms of pumping, which lets values
    // already on their way arrive before the count is taken.
    iterateUntil(client, [] { return false; }, std::chrono::milliseconds(400));
    const auto settled = seen.size();
    iterateUntil(client, [] { return false; }, std::chrono::milliseconds(600));
    // 600 ms are twelve publishing intervals of 50 ms; with the item still alive the counter would
    // have added values.
    EXPECT_EQ(seen.size(), settled);

    EXPECT_EQ(client.deleteSubscription(sub.value.subscriptionId), status::Good);
    client.runIterate(10);
    EXPECT_EQ(deleted, std::vector<std::uint32_t>{sub.value.subscriptionId});
    EXPECT_GT(client.stats().publishResponses, 0u);
}

TEST(OpcUaClientReconnect, ReestablishesSessionAndSubscriptionAfterServerRestart) {
    OpcUaTestServer server;
    ASSERT_TRUE(server.ready());
    ClientConfig cfg;
    cfg.reconnectIntervalMs = 200;
    cfg.requestTimeoutMs = 2000;
    Client client(cfg);
    int activated = 0, closed = 0, disconnected = 0;
    std::vector<std::int32_t> values;
    // As the device connection does it: each new session gets its subscription anew.
    auto subscribe = [&] {
        SubscriptionParameters params;
        params.publishingIntervalMs = 50;
        // Runs inside the activated callback, so it uses the asynchronous calls and returns at
        // once. The item is asked for in the inner callback because the subscription id is known
        // only then.
        client.createSubscriptionAsync(
            params,
            {[&](std::uint32_t, std::uint32_t, const DataValue& v) {
                 if (v.value && v.value->get<std::int32_t>()) values.push_back(*v.value->get<std::int32_t>());
             },
             {}},
            [&](StatusCode st, const SubscriptionInfo& info) {
                ASSERT_TRUE(st.isGood()) << statusCodeName(st);
                MonitoredItemCreateRequest item;
                item.itemToMonitor.nodeId = server.node("Dynamic.Counter");
                item.requestedParameters.clientHandle = 1;
                client.createMonitoredItemsAsync(info.subscriptionId, {item},
                                                 [](StatusCode st2, const std::vector<MonitoredItemCreateResult>& r) {
                                                     EXPECT_TRUE(st2.isGood());
                                                     ASSERT_EQ(r.size(), 1u);
                                                     EXPECT_EQ(r[0].statusCode, status::Good);
                                                 });
            });
    };
    client.setCallbacks({{}, [&] { ++disconnected; }, [&] {
                             ++activated;
                             subscribe();
                         },
                         [&] { ++closed; }});
    // Good means that the attempt has started; the outcome comes through the callbacks set above.
    ASSERT_EQ(client.connectAsync(server.url()), status::Good);
    ASSERT_TRUE(iterateUntil(client, [&] { return values.size() >= 3; }));
    EXPECT_EQ(activated, 1);

    server.stop();
    ASSERT_TRUE(iterateUntil(client, [&] { return disconnected == 1; }, std::chrono::seconds(15)));
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(client.isSessionActive());
    // Still down: the client keeps trying without piling up callbacks.
    iterateUntil(client, [] { return false; }, std::chrono::milliseconds(600));
    // The 600 ms cover about three attempts at the 200 ms interval. A failed attempt is not a lost
    // connection, so it must not count as another disconnect.
    EXPECT_EQ(disconnected, 1);

    server.start();
    ASSERT_TRUE(server.ready());
    // Values from before the restart would satisfy the next wait too early.
    values.clear();
    ASSERT_TRUE(iterateUntil(client, [&] { return activated == 2 && values.size() >= 3; }, std::chrono::seconds(20)));
    // The counter restarted with the server, so the values are the new server's.
    EXPECT_LT(values.front(), 1000);
    client.disconnect();
    // disconnect() runs both callbacks before it returns, as nothing pumps the client in between.
    EXPECT_EQ(closed, 2);
    EXPECT_EQ(disconnected, 2);
}

TEST(OpcUaClientFailures, UnreachableOrMalformedEndpointsFailCleanly) {
    ClientConfig cfg;
    cfg.connectTimeoutMs = 1000;
    Client client(cfg);
    EXPECT_EQ(client.connect("http://127.0.0.1:4840"), status::BadTcpEndpointUrlInvalid);
    // Port 99999 is above 65535, so this fails on the URL itself, as the wrong scheme does, before
    // any connection is tried.
    EXPECT_EQ(client.connect("opc.tcp://127.0.0.1:99999"), status::BadTcpEndpointUrlInvalid);
    // A port nobody listens on.
    EXPECT_EQ(client.connect("opc.tcp://127.0.0.1:1"), status::BadConnectionRejected);
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(client.connectAsync("opc.tcp://127.0.0.1:1"), status::Good);
    int connected = 0;
    client.setCallbacks({[&] { ++connected; }, {}, {}, {}});
    for (int i = 0; i < 5; ++i) client.runIterate(20);
    EXPECT_EQ(connected, 0);
    client.disconnect();
}

TEST(OpcUaEndpointUrl, ParsesHostAndPort) {
    auto a = parseEndpointUrl("opc.tcp://plc.local:4841/UA/Server");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->host, "plc.local");
    EXPECT_EQ(a->port, 4841);
    // An IPv6 address contains colons itself, so the brackets tell where it ends and the port
    // begins; they are removed from the host.
    auto b = parseEndpointUrl("opc.tcp://[::1]:48010");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->host, "::1");
    EXPECT_EQ(b->port, 48010);
    EXPECT_EQ(parseEndpointUrl("opc.tcp://host")->port, 4840);
    // In turn: no host, an empty host before a port, port 0, a port that is not a number, a wrong
    // scheme and an unclosed bracket.
    for (const char* bad : {"opc.tcp://", "opc.tcp://:4840", "opc.tcp://h:0", "opc.tcp://h:x", "tcp://h:1", "opc.tcp://[::1"})
        EXPECT_FALSE(parseEndpointUrl(bad)) << bad;
}

}  // namespace
