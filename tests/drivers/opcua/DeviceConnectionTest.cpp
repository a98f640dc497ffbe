/*
 * Drives a device connection against an in-process fake OPC UA server and checks both directions:
 * server values arriving in bound tags, and tag writes arriving at nodes. Tests register tags and
 * bindings first, then start the connection, which does its work on its own IO thread; results are
 * therefore polled with waitFor, and the server's plain fields are read or changed under its mutex
 * while that thread may use them. Further tests cover lost sessions, paths without a node, changed
 * bindings and rates, browsing and the task queue. The security tests check certificate pinning
 * and the settings that must stop a connection before it is made.
 */
#include "drivers/opcua/DeviceConnection.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "FakeOpcUaServer.h"
#include "support/LogCapture.h"
#include "core/groups/TagGroupManager.h"
#include "core/tags/DeviceTagRegistry.h"
#include "core/tags/DeviceWriteCompletion.h"
#include "core/tags/TagManager.h"
#include "drivers/opcua/ServerPins.h"
#include "support/TagManagerSupport.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

using namespace arvane::drivers;
using namespace arvane::core;
using namespace kordo::test;
using kordo::testsupport::LogCapture;
using namespace std::chrono_literals;
using kordo::testsupport::TempDir;
using kordo::testsupport::waitFor;
using nlohmann::json;

namespace {

const UaNodeId kSpeed = UaNodeId::stringId(2, "Speed");
const UaNodeId kCount = UaNodeId::stringId(2, "Count");
const UaNodeId kSmall = UaNodeId::stringId(2, "Small");
const UaNodeId kFlag = UaNodeId::numericId(2, 1001);

TagSample good(TagValue v) { return TagSample{std::move(v), TagQuality::Good, wallClockNow()}; }

// Holds the tag manager, binding registry and fake server that a connection needs, with a folder
// "Line" of four variables already on the server. A test calls makeTag() and bind(), then start(),
// or make() when it wants to act before connecting.
class OpcUaConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        tm_ = std::shared_ptr<TagManager>(kordo::tagsupport::makeTagManager(dir_));
        line_ = server_.folder("Line", 1);
        server_.variable("Speed", kSpeed, uatype::Double, 1.0, line_);
        // Integer payloads use the widest type whatever the node's own width: int64 for signed
        // types, uint64 for unsigned ones. The type id carries the real type.
        server_.variable("Count", kCount, uatype::Int16, std::int64_t{0}, line_);
        server_.variable("Small", kSmall, uatype::Byte, std::uint64_t{0}, line_);
        server_.variable("Flag", kFlag, uatype::Boolean, false, line_);
    }
    // Stops the connection while the server, registry and tag manager it works with still exist.
    // The pointer is null in tests that keep their connection in a local variable.
    void TearDown() override {
        if (connection_) connection_->disconnect();
    }

    void makeTag(const std::string& path, TagValue initial) {
        tm_->registerTagInProvider("DEFAULT", path, good(std::move(initial)), false, "");
    }
    // The provider is written in lower case here and in upper case when tags are read, so tests
    // that bind this way also rely on provider names matching regardless of case.
    void bind(const std::string& path, const std::string& address) {
        registry_.addBinding({"[default]" + path, "plc", address});
    }
    // Returns a connection that is fully set up but not connected. The registry goes in as a raw
    // pointer, so registry_ must outlive the result.
    std::shared_ptr<DeviceConnection> make(OpcUaSecurityConfig security = none()) {
        auto c = std::make_shared<DeviceConnection>("plc", "127.0.0.1", "4840", "tcp", factory_, dir_ / "certs");
        // Short waits keep the retry tests quick. The task queue test also depends on taskWait
        // being far below the 5 s for which it can block the IO thread.
        DeviceConnection::Timing timing;
        timing.taskWait = 300ms;
        timing.unresolvedRetry = 100ms;
        timing.resubscribeDelay = 50ms;
        c->setTiming(timing);
        c->setSecurityConfig(security);
        c->setTagRegistry(&registry_);
        c->setTagManager(tm_);
        return c;
    }
    void start(OpcUaSecurityConfig security = none()) {
        connection_ = make(std::move(security));
        connection_->connect();
    }
    // A default config asks for SignAndEncrypt, so tests that are not about security have to
    // choose None.
    static OpcUaSecurityConfig none() {
        OpcUaSecurityConfig c;
        c.mode = "None";
        return c;
    }
    std::optional<TagSample> tag(const std::string& path) const { return tm_->readTag("[DEFAULT]" + path); }
    // Compares the variant's alternative as well as its value: an int32 9 does not match a double
    // 9.0. Use numberIs() where the type may differ.
    bool tagIs(const std::string& path, const TagValue& v, TagQuality q) const {
        const auto s = tag(path);
        return s && s->value == v && s->quality == q;
    }
    // The tag's value as a number, whichever numeric alternative holds it.
    bool numberIs(const std::string& path, double expected, TagQuality q) const {
        const auto s = tag(path);
        if (!s || s->quality != q || s->value.index() == 0 || s->value.index() == 5) return false;
        return std::visit([&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // The constexpr test keeps the cast from being compiled for alternatives that are not
            // numbers, such as strings.
            if constexpr (std::is_arithmetic_v<T>) return static_cast<double>(v) == expected;
            return false;
        }, s->value);
    }
    bool qualityIs(const std::string& path, TagQuality q) const {
        const auto s = tag(path);
        return s && s->quality == q;
    }
    bool allCreated(std::size_t count) const {
        const auto items = connection_->monitoredItems();
        // The count must be checked too, because all_of is true for an empty list.
        return items.size() == count &&
               std::all_of(items.begin(), items.end(), [](const auto& i) { return i.created; });
    }
    // Returns a copy made under the lock, so callers can look at it while the IO thread adds more.
    std::vector<FakeOpcUaServer::Write> writes() {
        std::lock_guard lock(server_.mutex);
        return server_.writes;
    }

    // Members are destroyed in reverse order, so the connection goes before the objects it uses.
    // Keep connection_ below them.
    TempDir dir_{"opcua-connection"};
    std::shared_ptr<TagManager> tm_;
    DeviceTagRegistry registry_;
    FakeOpcUaServer server_;
    std::shared_ptr<FakeOpcUaFactory> factory_ = std::make_shared<FakeOpcUaFactory>(server_);
    // Outlives the connection, which still reaches it when it disconnects.
    TagGroupManager groups_;
    std::shared_ptr<DeviceConnection> connection_;
    UaNodeId line_;
};

TEST_F(OpcUaConnectionTest, FreshConnectionReportsItsSettingsAndStopsQuietly) {
    auto c = make();
    EXPECT_FALSE(c->isConnected());
    // A connection has not settled until it has made an attempt, which is not the same as being
    // disconnected.
    EXPECT_FALSE(c->hasSettled());
    EXPECT_EQ(c->lastError(), "");
    EXPECT_EQ(c->lastAttemptMs(), 0);
    EXPECT_EQ(c->driverName(), "opc-ua");
    // JSON object keys are kept sorted, so the text is stable and can be compared whole.
    EXPECT_EQ(c->statusJson().dump(),
              R"({"connected":false,"driver":"opc-ua","endpoint":"opc.tcp://127.0.0.1:4840","host":"127.0.0.1",)"
              R"("lastAttemptMs":0,"lastError":"","name":"plc","port":"4840","protocol":"tcp"})");
    OpcUaSecurityConfig secured;
    secured.username = "op";
    secured.password = "never shown";
    c->setSecurityConfig(secured);
    const auto config = c->configJson();
    // The mode was never set, so this is the default.
    EXPECT_EQ(config["security"]["mode"], "SignAndEncrypt");
    EXPECT_EQ(config["security"]["trustList"], json::array());
    EXPECT_EQ(config["security"]["username"], "op");
    EXPECT_EQ(config.dump().find("never shown"), std::string::npos);
    // Disconnecting must be harmless on a connection that never connected, and also when repeated.
    EXPECT_NO_THROW(c->disconnect());
    EXPECT_NO_THROW(c->disconnect());
}

TEST_F(OpcUaConnectionTest, BoundTagsFollowTheServerByPathAndByNodeId) {
    makeTag("speed", 0.0);
    makeTag("count", std::int32_t{0});
    makeTag("flag", false);
    bind("speed", "Objects/Line/Speed");
    bind("count", "ns=2;s=Count");
    // Empty path segments are skipped, so this names the same node as Objects/Line/Flag.
    bind("flag", "//Objects//Line/Flag/");
    start();
    ASSERT_TRUE(waitFor([&] { return connection_->isConnected() && allCreated(3); }));
    EXPECT_TRUE(connection_->statusJson()["connected"]);
    // Each round waits for its own value before the next is set, since a newer value may replace
    // one that has not been delivered. Every round uses new values, so a match cannot come from an
    // earlier one.
    for (int i = 1; i <= 5; ++i) {
        server_.setValue(kSpeed, UaVariant::of(uatype::Double, 10.0 * i));
        server_.setValue(kCount, UaVariant::of(uatype::Int16, std::int64_t{-i}));
        ASSERT_TRUE(waitFor([&] { return tagIs("speed", 10.0 * i, TagQuality::Good); })) << i;
        ASSERT_TRUE(waitFor([&] { return tagIs("count", std::int32_t{-i}, TagQuality::Good); })) << i;
    }
    server_.setValue(kFlag, UaVariant::of(uatype::Boolean, true));
    EXPECT_TRUE(waitFor([&] { return tagIs("flag", true, TagQuality::Good); }));
    // The values came from the server: none is written back to it.
    EXPECT_TRUE(writes().empty());
    // Items sample at the publishing interval when no tag group says otherwise.
    std::lock_guard lock(server_.mutex);
    for (const auto& s : server_.samplings) EXPECT_EQ(s.samplingMs, 100.0);
}

TEST_F(OpcUaConnectionTest, LostSessionMarksTagsBadAndAppliesSafeStatesOncePerLoss) {
    makeTag("speed", 0.0);
    makeTag("count", std::int32_t{0});
    bind("speed", "Objects/Line/Speed");
    bind("count", "Objects/Line/Count");
    // Only count has a safe state. On a loss it goes to -1, while speed keeps its last value; both
    // turn Bad.
    tm_->setSafeState("[DEFAULT]count", good(std::int32_t{-1}));
    LogCapture log;
    start();
    // 1.0 is the value the server started with, so the first notification has arrived.
    ASSERT_TRUE(waitFor([&] { return allCreated(2) && tagIs("speed", 1.0, TagQuality::Good); }));

    server_.setUp(false);
    ASSERT_TRUE(waitFor([&] { return !connection_->isConnected(); }));
    EXPECT_TRUE(waitFor([&] { return qualityIs("speed", TagQuality::Bad) && tagIs("count", std::int32_t{-1}, TagQuality::Bad); }));
    EXPECT_EQ(connection_->lastError(), "connection lost — client disconnected");
    EXPECT_GT(connection_->lastAttemptMs(), 0);
    EXPECT_EQ(log.count("applying declared safe-state(s)"), 1u);
    EXPECT_TRUE(writes().empty()) << "a safe state driven by the loss is not sent to the lost server";

    // The stack reconnects by itself; the monitored items come back without a new wiring pass.
    server_.setUp(true);
    ASSERT_TRUE(waitFor([&] { return connection_->isConnected() && allCreated(2); }));
    server_.setValue(kSpeed, UaVariant::of(uatype::Double, 7.0));
    EXPECT_TRUE(waitFor([&] { return tagIs("speed", 7.0, TagQuality::Good); }));
    server_.setUp(false);
    // The second loss applies the safe states again, so the limit is per loss and not per
    // connection.
    ASSERT_TRUE(waitFor([&] { return log.count("applying declared safe-state(s)") == 2; }));
}

TEST_F(OpcUaConnectionTest, ADisconnectAskedFromInsideAClientCallbackWaitsForTheCallToReturn) {
    makeTag("speed", 0.0);
    bind("speed", "Objects/Line/Speed");
    std::atomic<bool> asked{false};
    // The first value from the server arrives inside the client's own call.
    const auto id = tm_->subscribe("[DEFAULT]speed", [&](const TagChangeEvent& e) {
        // exchange() lets only the first matching event ask for the disconnect. Quality-only
        // events are left out, because the one that follows the disconnect is no new value.
        if (!e.qualityOnly && e.quality == TagQuality::Good && !asked.exchange(true)) connection_->disconnect();
    });
    start();
    ASSERT_TRUE(waitFor([&] { return asked.load(); }));
    EXPECT_TRUE(waitFor([&] { return !connection_->isConnected() && qualityIs("speed", TagQuality::Bad); }));
    // The fake counts disconnects that arrive while one of its own calls is still running. A
    // client must not be torn down beneath its own callback, so the count has to stay 0.
    EXPECT_EQ(server_.reentrantDisconnects.load(), 0);
    // The callback refers to the local flag and must be gone before the test returns.
    tm_->unsubscribe(id);
}

TEST_F(OpcUaConnectionTest, WritesReachTheNodeInItsOwnTypeAndAreReadBack) {
    makeTag("count", std::int32_t{0});
    makeTag("small", std::int32_t{0});
    bind("count", "Objects/Line/Count");
    bind("small", "Objects/Line/Small");
    {
        std::lock_guard lock(server_.mutex);
        // The node keeps at most 10 of what it is given.
        server_.nodes[FakeOpcUaServer::key(kCount)].storeAs = [](const UaVariant& v) {
            return UaVariant::of(uatype::Int16, std::min<std::int64_t>(std::get<std::int64_t>(v.payload), 10));
        };
    }
    TagGroup group;
    group.name = "default";
    group.readAfterWrite = true;
    // The second map assigns tags to groups. It is empty, so both tags fall under "default".
    groups_.applyGroups({{"default", group}}, {});
    start();
    // The group manager may also be attached after connecting, as here.
    connection_->setTagGroupManager(&groups_);
    ASSERT_TRUE(waitFor([&] { return allCreated(2); }));

    // The completion can fire on another thread, so the promise carries the outcome over to this
    // one.
    std::promise<DeviceWriteOutcome> outcome;
    tm_->writeTag("[DEFAULT]count", good(std::int32_t{12}),
                  WriteContext{ChangeOrigin::User, DeviceWriteCompletion::create([&](const DeviceWriteOutcome& o) {
                                   outcome.set_value(o);
                               })});
    // Taking the future after the write is fine, because a promise keeps a value that was set
    // before anyone asked for it.
    auto done = outcome.get_future();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(done.get().ok());
    ASSERT_TRUE(waitFor([&] { return tagIs("count", std::int32_t{10}, TagQuality::Good); }));
    auto w = writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].value.typeId, uatype::Int16);
    // The server received 12 as an Int16, though the tag holds an int32: the conversion happens
    // before sending, and the cut to 10 is the node's own.
    EXPECT_EQ(w[0].value.payload, UaVariant::Payload{std::int64_t{12}});

    // A write made by a script, with no completion attached, is forwarded as well.
    tm_->writeTag("[DEFAULT]count", good(std::int32_t{3}), WriteContext{ChangeOrigin::Script, nullptr});
    ASSERT_TRUE(waitFor([&] { return writes().size() == 2; }));
    EXPECT_EQ(server_.dataTypeReads.load(), 1) << "the node's data type is read once";

    // A Byte node cannot hold 300: the write is refused and the tag turns Uncertain.
    LogCapture log;
    // The largest Byte is 255. The refusal happens on the client side, so the number of writes at
    // the server stays at two, and Uncertain marks a tag whose value the device never took.
    tm_->writeTag("[DEFAULT]small", good(std::int32_t{300}), WriteContext{ChangeOrigin::User, nullptr});
    EXPECT_TRUE(waitFor([&] { return qualityIs("small", TagQuality::Uncertain); }));
    EXPECT_TRUE(log.contains("write to '[DEFAULT]small' failed — value does not match the node's OPC-UA type."));
    EXPECT_EQ(writes().size(), 2u);
}

TEST_F(OpcUaConnectionTest, WritesOutsideARunningConnectionReachNoServer) {
    makeTag("count", std::int32_t{0});
    bind("count", "Objects/Line/Count");
    connection_ = make();
    tm_->writeTag("[DEFAULT]count", good(std::int32_t{5}), WriteContext{ChangeOrigin::User, nullptr});
    // Nothing subscribed yet, so forwarding is registered only once connected;
    // a tag changed before then reaches no server.
    EXPECT_TRUE(writes().empty());
    start();
    ASSERT_TRUE(waitFor([&] { return allCreated(1); }));
    // After a disconnect the tag can still be written locally, but the change is no longer
    // forwarded.
    connection_->disconnect();
    tm_->writeTag("[DEFAULT]count", good(std::int32_t{6}), WriteContext{ChangeOrigin::User, nullptr});
    EXPECT_TRUE(writes().empty());
}

TEST_F(OpcUaConnectionTest, PathsThatDoNotResolveAreMarkedBadAndTriedAgain) {
    makeTag("later", 0.0);
    bind("later", "Objects/Line/Later");
    LogCapture log;
    start();
    ASSERT_TRUE(waitFor([&] { return qualityIs("later", TagQuality::Bad); }));
    EXPECT_TRUE(log.contains("cannot subscribe — OPC-UA node 'Objects/Line/Later' (tag '[DEFAULT]later') not found."));
    // Retries come every 100 ms in this setup, and each one logs the short reminder instead of the
    // full message.
    ASSERT_TRUE(waitFor([&] { return log.count("still have no node on the server") >= 2; }))
        << "retried without a binding change";
    EXPECT_EQ(log.count("cannot subscribe"), 1u) << "and told once, not at every try";
    // No binding changes here; the next retry finds the new node and subscribes, which brings in
    // 4.5.
    server_.variable("Later", UaNodeId::stringId(2, "Later"), uatype::Double, 4.5, line_);
    EXPECT_TRUE(waitFor([&] { return tagIs("later", 4.5, TagQuality::Good); }));
}

TEST_F(OpcUaConnectionTest, BindingChangesRewireTheItems) {
    makeTag("speed", 0.0);
    bind("speed", "Objects/Line/Speed");
    start();
    ASSERT_TRUE(waitFor([&] { return allCreated(1); }));
    const auto first = connection_->monitoredItems().front().itemId;
    // Item ids lie above the 32-bit range.
    EXPECT_GE(first, std::uint64_t{1} << 32);
    // Binding a tag again replaces its earlier binding even though the provider is now in upper
    // case. Otherwise two items would remain.
    registry_.addBinding({"[DEFAULT]speed", "plc", "Objects/Line/Count"});
    ASSERT_TRUE(waitFor([&] {
        const auto items = connection_->monitoredItems();
        return items.size() == 1 && items[0].nodePath == "Objects/Line/Count" && items[0].created;
    }));
    // The new item gets a higher id instead of taking over the old one, so a late value for the
    // old item cannot be mistaken for one of the new.
    EXPECT_GT(connection_->monitoredItems().front().itemId, first);
    server_.setValue(kCount, UaVariant::of(uatype::Int16, std::int64_t{9}));
    // The node is an Int16 while the tag began as a double, so only the number is compared and not
    // the alternative that holds it.
    EXPECT_TRUE(waitFor([&] { return numberIs("speed", 9.0, TagQuality::Good); }));
    registry_.removeBinding("[DEFAULT]speed");
    EXPECT_TRUE(waitFor([&] { return connection_->monitoredItems().empty(); }));
}

TEST_F(OpcUaConnectionTest, ASubscriptionTheServerDeletedIsMadeAgain) {
    makeTag("speed", 0.0);
    bind("speed", "Objects/Line/Speed");
    LogCapture log;
    start();
    ASSERT_TRUE(waitFor([&] { return allCreated(1); }));
    server_.deleteSubscriptions();
    // Two creations are the original subscription and its replacement. The item must also be
    // created again on the new one before values can flow.
    ASSERT_TRUE(waitFor([&] { return server_.subscriptionsCreated.load() == 2 && allCreated(1); }));
    EXPECT_TRUE(log.contains("deleted by server."));
    server_.setValue(kSpeed, UaVariant::of(uatype::Double, 3.0));
    EXPECT_TRUE(waitFor([&] { return tagIs("speed", 3.0, TagQuality::Good); }));
}

TEST_F(OpcUaConnectionTest, ATagGroupRateChangeRetunesTheSamplingInterval) {
    makeTag("speed", 0.0);
    bind("speed", "Objects/Line/Speed");
    TagGroup leased;
    leased.name = "leased";
    // A tag in a leased group samples at slowRateMs until someone holds a lease on it, then at
    // rateMs: here 2000 ms and then 250 ms.
    leased.mode = TagGroupMode::Leased;
    leased.rateMs = 250;
    leased.slowRateMs = 2000;
    groups_.applyGroups({{"leased", leased}}, {{"[DEFAULT]speed", "leased"}});
    connection_ = make();
    // Attached before connecting, so the item is created with the group's rate from the start.
    connection_->setTagGroupManager(&groups_);
    connection_->connect();
    ASSERT_TRUE(waitFor([&] { return allCreated(1); }));
    EXPECT_EQ(connection_->monitoredItems().front().requestedSamplingMs, 2000);
    // The lease alone changes the rate. The item stays and the server is given a new sampling
    // interval of 250 ms.
    groups_.acquireLease("[DEFAULT]speed");
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(server_.mutex);
        return !server_.samplings.empty() && server_.samplings.back().samplingMs == 250.0;
    }));
    EXPECT_EQ(connection_->monitoredItems().front().requestedSamplingMs, 250);
    LogCapture log;
    leased.rateMs = 40;
    // The lease is still held, so the new rateMs of 40 counts and not the slow rate. Values cannot
    // arrive faster than the 100 ms publishing interval, which is what the warning tells.
    groups_.applyGroups({{"leased", leased}}, {{"[DEFAULT]speed", "leased"}});
    EXPECT_TRUE(waitFor([&] { return log.contains("wants 40 ms but the subscription publishes every 100 ms"); }));
}

TEST_F(OpcUaConnectionTest, UnconvertibleValuesAreReportedOncePerRun) {
    makeTag("speed", 0.0);
    bind("speed", "Objects/Line/Speed");
    LogCapture log;
    start();
    ASSERT_TRUE(waitFor([&] { return tagIs("speed", 1.0, TagQuality::Good); }));
    for (int i = 0; i < 3; ++i) {
        server_.setValue(kSpeed, UaVariant{uatype::ByteString, false, {}, {}});
        ASSERT_TRUE(waitFor([&] { return qualityIs("speed", TagQuality::Bad); }));
    }
    EXPECT_TRUE(tagIs("speed", 1.0, TagQuality::Bad)) << "the last value stays, marked Bad";
    // Three bad values in a row make one message.
    EXPECT_EQ(log.count("carried an unconvertible OPC-UA value (ByteString)"), 1u);
    // A good value ends the run, so the next bad one is reported again and the count reaches 2.
    server_.setValue(kSpeed, UaVariant::of(uatype::Double, 2.0));
    ASSERT_TRUE(waitFor([&] { return tagIs("speed", 2.0, TagQuality::Good); }));
    server_.setValue(kSpeed, UaVariant{uatype::ByteString, false, {}, {}});
    EXPECT_TRUE(waitFor([&] { return log.count("unconvertible OPC-UA value (ByteString)") == 2; }));
}

TEST_F(OpcUaConnectionTest, BrowseListsFoldersAndVariablesDuplicatesIncluded) {
    server_.variable("Speed", UaNodeId::stringId(2, "Speed2"), uatype::Float, 0.5);  // a second Speed under Objects
    server_.variable("Speed", UaNodeId::stringId(2, "Speed3"), uatype::DateTime, std::int64_t{0});
    // Methods are neither folders nor variables, so this one must not show up: Objects lists Line
    // and the two Speeds, three entries in all.
    const auto method = makeNode(UaNodeId::numericId(2, 77), "Reset", UaNodeClass::Method);
    server_.addNode(method);
    // Node 85 in namespace 0 is the standard Objects folder.
    server_.link(UaNodeId::numericId(0, 85), method.id);
    start();
    ASSERT_TRUE(waitFor([&] { return connection_->isConnected(); }));
    const auto top = connection_->browse("");
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0].path, "Objects/Line");
    EXPECT_TRUE(top[0].isFolder);
    EXPECT_EQ(top[1].path, "Objects/Speed");
    EXPECT_EQ(top[1].dataType, "Float");
    EXPECT_EQ(top[2].path, "Objects/Speed");
    // The DateTime variable is still listed, but its type is given as Unknown.
    EXPECT_EQ(top[2].dataType, "Unknown");
    const auto line = connection_->browse("Objects/Line");
    ASSERT_EQ(line.size(), 4u);
    EXPECT_EQ(line[0].name, "Speed");
    EXPECT_EQ(line[0].path, "Objects/Line/Speed");
    EXPECT_EQ(line[0].dataType, "Double");
    // An empty path and "Objects" list the same folder, whereas a path made of slashes alone,
    // below, gives nothing.
    EXPECT_EQ(connection_->browse("Objects").size(), 3u);
    EXPECT_TRUE(connection_->browse("Objects/Nowhere").empty());
    EXPECT_TRUE(connection_->browse("///").empty());
}

TEST_F(OpcUaConnectionTest, TheTaskQueueRunsWaitsAndGivesUp) {
    auto c = make();
    bool ran = false;
    // An empty function is refused instead of being queued.
    EXPECT_FALSE(c->runOnIoThread({}));
    EXPECT_TRUE(c->runOnIoThread([&] { ran = true; })) << "no IO thread yet: runs on the caller";
    EXPECT_TRUE(ran);
    connection_ = c;
    c->connect();
    ASSERT_TRUE(waitFor([&] { return c->isConnected(); }));
    bool inner = false;
    // A task that queues another from the IO thread has to run it on the spot. Waiting for the
    // queue would mean waiting for itself until the time-out.
    EXPECT_TRUE(c->runOnIoThread([&] { EXPECT_TRUE(c->runOnIoThread([&] { inner = true; })); }));
    EXPECT_TRUE(inner);

    LogCapture log;
    std::atomic<bool> release{false};
    std::atomic<bool> skippedRan{false};
    // Occupies the IO thread until it is released. The calling thread gives up after the 300 ms of
    // taskWait, but the task itself keeps running.
    std::thread blocker([&] { c->runOnIoThread([&] { waitFor([&] { return release.load(); }, 5s); }); });
    ASSERT_TRUE(waitFor([&] { return log.count("timed out") == 1; }));
    // Queued behind the blocking task, so this caller also times out. Its task must not run later,
    // when the caller's locals may be gone.
    EXPECT_FALSE(c->runOnIoThread([&] { skippedRan = true; }));
    release = true;
    blocker.join();
    // Serves as a barrier: once this task has run, the queue is past the abandoned one, so the
    // flag below is final.
    EXPECT_TRUE(c->runOnIoThread([] {}));
    EXPECT_FALSE(skippedRan.load()) << "a task whose caller gave up is skipped";
}

class OpcUaSecurityTest : public OpcUaConnectionTest {
protected:
    // The default config as it stands: SignAndEncrypt, no trust list and trust on first use.
    static OpcUaSecurityConfig secured() { return OpcUaSecurityConfig{}; }
    std::filesystem::path pinFile() const { return dir_ / "certs" / kServerPinFileName; }
};

TEST_F(OpcUaSecurityTest, FirstUsePinsTheServerAndARenewedCertificateIsRefused) {
    LogCapture log;
    start(secured());
    ASSERT_TRUE(waitFor([&] { return connection_->isConnected(); }));
    EXPECT_TRUE(log.contains("TRUSTING server certificate on FIRST USE"));
    std::ifstream in(pinFile());
    const auto pins = json::parse(in);
    const auto fingerprint = *sha256FingerprintHex(server_.certificate);
    // The pin is stored under the endpoint and the server's application URI together.
    EXPECT_EQ(pins["opc.tcp://127.0.0.1:4840|urn:fake:server"]["fingerprintSha256"], fingerprint);
    {
        std::lock_guard lock(server_.mutex);
        const auto& config = server_.configs.back();
        EXPECT_EQ(config.mode, UaSecurityMode::SignAndEncrypt);
        EXPECT_EQ(config.securityPolicyUri, "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256");
        // The client is given exactly one trusted certificate, the one just pinned.
        ASSERT_EQ(config.trustedCertificates.size(), 1u);
        EXPECT_EQ(config.trustedCertificates[0], server_.certificate);
    }
    struct stat info {};
    ASSERT_EQ(::stat((dir_ / "certs" / "opcua-client.key").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the client key is owner-only";

    // Disconnecting first means that no connection is using the certificate while it is replaced
    // without the lock.
    connection_->disconnect();
    server_.certificate = {9, 9, 9};
    // This is a new connection object, so it can know the old certificate only from the pin file
    // in the shared directory.
    start(secured());
    // There is no waiting here: the refusal is decided before connect() returns.
    EXPECT_FALSE(connection_->isConnected());
    EXPECT_EQ(connection_->lastError(),
              "secure transport unavailable — check certificate and security-mode configuration");
    // A refusal settles the connection too; settled does not mean connected.
    EXPECT_TRUE(connection_->hasSettled());
    EXPECT_TRUE(log.contains("the server's certificate has CHANGED since it was first trusted — refusing to connect. "
                             "Pinned fingerprint=" + fingerprint + ", offered fingerprint=" +
                             *sha256FingerprintHex(server_.certificate)));
}

// A server that comes back with another certificate is refused for that
// certificate, even when it answers the first look at its endpoints and
// not the second, as a server still starting up may.
TEST_F(OpcUaSecurityTest, ACertificateChangedWhileAwayIsJudgedThoughOneLookupFails) {
    LogCapture log;
    start(secured());
    ASSERT_TRUE(waitFor([&] { return connection_->isConnected(); }));
    const auto fingerprint = *sha256FingerprintHex(server_.certificate);
    server_.setUp(false);
    ASSERT_TRUE(waitFor([&] { return !connection_->isConnected(); }));
    {
        // Unlike in the test above, the connection is alive and trying again, so the lock is
        // needed.
        std::lock_guard lock(server_.mutex);
        server_.certificate = {9, 9, 9};
    }
    // Set before the server comes back, so that the reconnect's second endpoint lookup is the one
    // that fails.
    server_.failLookupNumber = 2;
    server_.setUp(true);
    EXPECT_TRUE(waitFor(
        [&] { return log.contains("the server's certificate has CHANGED since it was first trusted"); }, 30s))
        << "a failed lookup is no verdict on the certificate";
    EXPECT_TRUE(log.contains("Pinned fingerprint=" + fingerprint + ", offered fingerprint=" +
                             *sha256FingerprintHex(std::vector<std::uint8_t>{9, 9, 9})));
    EXPECT_FALSE(connection_->isConnected());
}

TEST_F(OpcUaSecurityTest, SettingsThatCannotBeHonouredRefuseToConnect) {
    struct Case {
        const char* what;
        std::function<void(OpcUaSecurityConfig&)> set;
        const char* log;
    };
    // The last two cases differ in where they stop: Basic128Rsa15 is a policy the client does not
    // offer at all, while Aes128_Sha256_RsaOaep is known to it but matches no endpoint of this
    // server.
    const Case cases[] = {
        {"password over None", [](OpcUaSecurityConfig& c) { c.mode = "None"; c.username = "op"; c.password = "pw"; },
         "would send a username/password token over SecurityPolicy None — refusing"},
        {"explicit trust without a list", [](OpcUaSecurityConfig& c) { c.requireExplicitTrust = true; },
         "requireExplicitTrust is set but security.trustList is empty"},
        {"unreadable trust list", [](OpcUaSecurityConfig& c) { c.trustList = {"/nonexistent/a.der", "/nonexistent/b.der"}; },
         "security.trustList names 2 file(s) but none could be read"},
        {"unknown policy", [](OpcUaSecurityConfig& c) { c.policy = "Basic128Rsa15"; },
         "security.policy 'Basic128Rsa15' is not one this client offers"},
        {"mode the server lacks", [](OpcUaSecurityConfig& c) { c.policy = "Aes128_Sha256_RsaOaep"; },
         "no endpoint at 'opc.tcp://127.0.0.1:4840' advertises securityMode='SignAndEncrypt'"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case, so that a message from an earlier one cannot satisfy this
        // check. lastError is the same for all of them, so only the log tells the reasons apart.
        LogCapture log;
        OpcUaSecurityConfig config;
        c.set(config);
        auto connection = make(config);
        connection->connect();
        EXPECT_EQ(connection->lastError(),
                  "secure transport unavailable — check certificate and security-mode configuration")
            << c.what;
        EXPECT_TRUE(log.contains(c.log)) << c.what;
        // The cases share one directory, so a pin left by one would also change the start of the
        // next.
        EXPECT_FALSE(std::filesystem::exists(pinFile())) << c.what << ": nothing pinned";
        connection->disconnect();
    }
}

TEST_F(OpcUaSecurityTest, UnreadablePinFilesRefuseAndAnOptedInPasswordOverNoneConnects) {
    // No connection has run yet, so the directory has to be made by hand.
    std::filesystem::create_directories(dir_ / "certs");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // connection reads it.
    std::ofstream(pinFile()) << "{ broken";
    start(secured());
    // A pin file that cannot be parsed does not count as a missing one; otherwise the server would
    // be trusted again as on first use.
    EXPECT_EQ(connection_->lastError(),
              "secure transport unavailable — check certificate and security-mode configuration");
    connection_->disconnect();

    LogCapture log;
    auto config = none();
    config.username = "op";
    config.password = "pw";
    // This flag is the only difference from the "password over None" case above. The broken pin
    // file is still there and does not stop a connection with mode None.
    config.allowPasswordOverNone = true;
    start(config);
    ASSERT_TRUE(waitFor([&] { return connection_->isConnected(); }));
    EXPECT_TRUE(log.contains("the credential travels unencrypted"));
    std::lock_guard lock(server_.mutex);
    EXPECT_EQ(server_.configs.back().username, "op");
}

TEST_F(OpcUaSecurityTest, AConnectThatFailsAtOnceStillRunsTheIoThread) {
    server_.refuseConnectAtOnce = true;
    start();
    // rfind() with position 0 tests for a prefix, so the reason after the colon is left open.
    EXPECT_EQ(connection_->lastError().rfind("connect to opc.tcp://127.0.0.1:4840 failed: ", 0), 0u);
    bool ran = false;
    // A connect call that fails at once must not leave the task queue without anyone to serve it.
    EXPECT_TRUE(connection_->runOnIoThread([&] { ran = true; }));
    EXPECT_TRUE(ran);
}

}  // namespace
