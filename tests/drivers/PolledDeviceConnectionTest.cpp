/*
 * Drives a PolledDeviceConnection against a scripted driver and a tag manager, and checks both
 * directions: readings travel from driver to tags, user writes from tags to driver. A test
 * registers and binds tags, calls start(), which builds the connection without connecting, sets
 * the driver's values and then calls connect(). From then on the connection works on its own
 * threads, so expectations are polled with waitFor and the driver's shared lists are read under
 * driver->mutex. Separate tests cover display names and poll statistics, and the last one uses a
 * Modbus server process.
 */
#include "drivers/PolledDeviceConnection.h"

#include <condition_variable>
#include <future>

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "ConnectionTestSupport.h"
#include "support/LogCapture.h"
#include "ModbusPeer.h"
#include "core/tags/DeviceWriteCompletion.h"
#include "core/tags/TagChangeEvent.h"
#include "drivers/DriverRegistry.h"

using namespace arvane::drivers;
using namespace arvane::core;
using namespace kordo::test;
using kordo::testsupport::LogCapture;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

TagSample goodSample(TagValue v) {
    TagSample s;
    s.value = std::move(v);
    s.quality = TagQuality::Good;
    return s;
}

// Shared set-up for the connection tests. The connection gets plain pointers to registry_ and
// groups_, which are declared before connection_ and therefore outlive it.
class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        tm_ = makeTagManager(dir_);
        // The callback also runs on the poll thread when a reading is published, hence the lock
        // around events_.
        tm_->subscribeToAll([this](const TagChangeEvent& e) {
            std::lock_guard lock(eventsMutex_);
            events_.push_back(e);
        });
    }
    // The disconnect has to come before the members are destroyed: events_ and eventsMutex_ are
    // declared after connection_ and so go first, while the callback from SetUp still uses both.
    void TearDown() override {
        if (connection_) connection_->disconnect();
    }

    void makeTag(const std::string& path, TagValue initial) {
        tm_->registerTagInProvider("DEFAULT", path, goodSample(std::move(initial)), false, "");
    }
    // Binds with the provider in lower case although the tags are registered under "DEFAULT", so
    // tests using this helper also depend on provider names matching regardless of case.
    void bind(const std::string& path, const std::string& address, const std::string& device = "plc") {
        registry_.addBinding({"[default]" + path, device, address});
    }
    // The returned pointer stays owned by the connection and is valid only while that connection
    // lives. With withGroups the tag groups decide which tags are due; without it the bound tags
    // are read in each cycle. The short poll and reconnect times keep the tests quick.
    ScriptedDriver* start(bool withGroups = false, std::int64_t pollRateMs = 20) {
        auto driver = std::make_unique<ScriptedDriver>();
        auto* raw = driver.get();
        connection_ = std::make_shared<PolledDeviceConnection>("plc", std::move(driver));
        connection_->setPollRateMs(pollRateMs);
        connection_->setReconnectDelayMs(50);
        connection_->setTagRegistry(&registry_);
        connection_->setTagManager(tm_);
        if (withGroups) connection_->setTagGroupManager(&groups_);
        return raw;
    }
    std::optional<TagSample> tag(const std::string& path) const { return tm_->readTag("[DEFAULT]" + path); }
    // Value and quality come from a single read, so a match cannot mix two updates. A missing tag
    // is simply false.
    bool tagIs(const std::string& path, const TagValue& v, TagQuality q) const {
        const auto s = tag(path);
        return s && s->value == v && s->quality == q;
    }
    // Counts events that changed the quality alone, which lets a test tell one Bad marking from a
    // marking repeated in each cycle.
    int qualityEvents(const std::string& path, TagQuality q) {
        std::lock_guard lock(eventsMutex_);
        return static_cast<int>(std::count_if(events_.begin(), events_.end(), [&](const TagChangeEvent& e) {
            return e.fullPath == "[DEFAULT]" + path && e.qualityOnly && e.quality == q;
        }));
    }

    TempDir dir_{"connection"};
    std::shared_ptr<TagManager> tm_;
    DeviceTagRegistry registry_;
    FakeTagGroups groups_;
    std::shared_ptr<PolledDeviceConnection> connection_;
    std::mutex eventsMutex_;
    std::vector<TagChangeEvent> events_;
};

TEST_F(ConnectionTest, WithoutDriverItSettlesWithAnError) {
    connection_ = std::make_shared<PolledDeviceConnection>("plc", nullptr);
    connection_->setReconnectDelayMs(50);
    EXPECT_EQ(connection_->driverName(), "");
    connection_->disconnect();  // never connected: returns at once
    connection_->connect();
    // Settled means the first attempt has an outcome, good or bad. It turns true here although no
    // connection can ever come up.
    ASSERT_TRUE(waitFor([&] { return connection_->hasSettled(); }, 10s));
    EXPECT_EQ(connection_->lastError(), "no driver configured");
    EXPECT_FALSE(connection_->isConnected());
    EXPECT_FALSE(connection_->isOnline());
    const auto status = connection_->statusJson();
    EXPECT_FALSE(status["connected"].get<bool>());
    EXPECT_FALSE(status.contains("pollDiagnostics"));
    EXPECT_EQ(status["pollStats"]["groups"], json::array());
    // A second disconnect in a row must be harmless, and TearDown adds a third.
    connection_->disconnect();
    connection_->disconnect();
}

TEST_F(ConnectionTest, RefusedConnectRetriesWithTheDriversError) {
    auto* driver = start();
    driver->refuseConnect = true;
    connection_->connect();
    // Three calls prove that the connection keeps retrying rather than trying once.
    ASSERT_TRUE(waitFor([&] { std::lock_guard l(driver->mutex); return driver->connectCalls >= 3; }, 10s));
    EXPECT_EQ(connection_->lastError(), "device refused");
    EXPECT_GT(connection_->lastAttemptMs(), 0);
    EXPECT_TRUE(connection_->hasSettled());
    EXPECT_FALSE(connection_->isOnline());
    // A long retry wait ends at once on disconnect.
    connection_->setReconnectDelayMs(60000);
    // Gives the 50 ms wait already running time to end, so that the disconnect below meets a wait
    // of 60 seconds. Finishing within 5 seconds then shows that the wait was cut short.
    std::this_thread::sleep_for(100ms);
    const auto before = std::chrono::steady_clock::now();
    connection_->disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST_F(ConnectionTest, PublishesReadingsAndMarksBadOncePerRun) {
    makeTag("a", std::int32_t{0});
    makeTag("b", std::int32_t{0});
    bind("a", "A");
    bind("b", "B");
    auto* driver = start();
    driver->set("A", std::int32_t{5});
    driver->set("B", std::int32_t{6});
    connection_->connect();
    ASSERT_TRUE(waitFor([&] { return tagIs("a", std::int32_t{5}, TagQuality::Good) && tagIs("b", std::int32_t{6}, TagQuality::Good); }, 10s));
    EXPECT_TRUE(connection_->isOnline());
    EXPECT_TRUE(connection_->hasSettled());

    driver->fail("A", true);
    const int seen = driver->cycleCount();
    // Ten more cycles give a marking that is repeated per cycle the chance to show up as extra
    // events.
    ASSERT_TRUE(waitFor([&] { return driver->cycleCount() >= seen + 10; }, 10s));
    // A failed read keeps the last value and changes only the quality.
    EXPECT_TRUE(tagIs("a", std::int32_t{5}, TagQuality::Bad));
    EXPECT_EQ(qualityEvents("a", TagQuality::Bad), 1);
    EXPECT_TRUE(connection_->isOnline());  // b still answers

    // The first good reading after the run, though unchanged, restores Good.
    driver->fail("A", false);
    ASSERT_TRUE(waitFor([&] { return tagIs("a", std::int32_t{5}, TagQuality::Good); }, 10s));

    driver->fail("A", true);
    driver->fail("B", true);
    // Data counts as failed only when no tag answers. The link itself stays up, so isConnected()
    // and isOnline() differ from here on.
    ASSERT_TRUE(waitFor([&] { return connection_->dataState() == DataState::Failed; }, 10s));
    EXPECT_TRUE(connection_->isConnected());
    EXPECT_FALSE(connection_->isOnline());

    const auto stats = connection_->pollStats();
    EXPECT_GT(stats.cycles, 10);
    // Failed reads count as well: both addresses were asked for.
    EXPECT_EQ(stats.lastCycleTags, 2);
    EXPECT_TRUE(stats.groups.empty());
}

TEST_F(ConnectionTest, WrongReadingCountFailsTheCycleWithoutStatistics) {
    makeTag("a", std::int32_t{0});
    makeTag("b", std::int32_t{0});
    bind("a", "A");
    bind("b", "B");
    auto* driver = start();
    driver->set("A", std::int32_t{1});
    driver->set("B", std::int32_t{2});
    // The driver now returns one reading for two addresses, so readings can no longer be matched
    // to their tags.
    driver->shortAnswer = true;
    LogCapture log;
    connection_->connect();
    ASSERT_TRUE(waitFor([&] { return driver->cycleCount() >= 3; }, 10s));
    EXPECT_EQ(connection_->dataState(), DataState::Failed);
    EXPECT_EQ(connection_->pollStats().cycles, 0);
    // Nothing of the short answer is used: tag a keeps its initial 0 and its Good quality,
    // although one reading did arrive.
    EXPECT_TRUE(tagIs("a", std::int32_t{0}, TagQuality::Good));
    EXPECT_TRUE(log.contains("[PolledDeviceConnection] Device 'plc': readTagsTimestamped() returned 1 value(s) for 2 "
                             "address(es) — treating this cycle as failed."));
}

TEST_F(ConnectionTest, ForwardsUserWritesButNotDeviceValues) {
    makeTag("a", std::int32_t{0});
    makeTag("c", std::int32_t{0});
    bind("a", "A");
    bind("c", "C");
    auto* driver = start();
    driver->set("A", std::int32_t{5});
    driver->set("C", std::int32_t{1});
    connection_->connect();
    ASSERT_TRUE(waitFor([&] { return tagIs("a", std::int32_t{5}, TagQuality::Good); }, 10s));
    {
        std::lock_guard l(driver->mutex);
        EXPECT_TRUE(driver->writes.empty());  // published readings never go back to the device
    }
    // Two roads lead to the device, a plain write and a command write. Both must arrive, in the
    // order they were made.
    tm_->writeTag("[DEFAULT]a", goodSample(std::int32_t{42}));
    tm_->commandWriteTag("[DEFAULT]c", std::int32_t{9});
    tm_->setQuality("[DEFAULT]a", TagQuality::Uncertain);  // quality alone is never written
    ASSERT_TRUE(waitFor([&] { std::lock_guard l(driver->mutex); return driver->writes.size() >= 2; }, 10s));
    // Two writes are already there. The pause leaves time for a wrong third one, from the quality
    // change, to appear before the count is checked.
    std::this_thread::sleep_for(100ms);
    std::lock_guard l(driver->mutex);
    ASSERT_EQ(driver->writes.size(), 2u);
    EXPECT_EQ(driver->writes[0], (std::pair<std::string, TagValue>{"A", std::int32_t{42}}));
    EXPECT_EQ(driver->writes[1], (std::pair<std::string, TagValue>{"C", std::int32_t{9}}));
}

// A device that moves on by itself after a user's write publishes its new
// value as a reading, which is never written back to the device.
TEST_F(ConnectionTest, DeviceValuesAfterAWriteAreNotWrittenBack) {
    makeTag("a", std::int32_t{0});
    bind("a", "A");
    auto* driver = start();
    driver->set("A", std::int32_t{5});
    connection_->connect();
    ASSERT_TRUE(waitFor([&] { return tagIs("a", std::int32_t{5}, TagQuality::Good); }, 10s));
    tm_->writeTag("[DEFAULT]a", goodSample(std::int32_t{42}));
    ASSERT_TRUE(waitFor([&] { std::lock_guard l(driver->mutex); return !driver->writes.empty(); }, 10s));
    driver->set("A", std::int32_t{6});
    const int before = driver->cycleCount();
    // Waiting a few cycles past the new value gives a mistaken write-back time to reach the
    // driver.
    ASSERT_TRUE(waitFor([&] { return tagIs("a", std::int32_t{6}, TagQuality::Good) && driver->cycleCount() > before + 3; }, 10s));
    std::lock_guard l(driver->mutex);
    ASSERT_EQ(driver->writes.size(), 1u);
    EXPECT_EQ(driver->writes[0].second, TagValue{std::int32_t{42}});
}

// The reverse: a user's write that arrives while the poll thread is still
// delivering a reading of the same tag is handed on by the poll thread, and
// must reach the device all the same.
TEST_F(ConnectionTest, AUserWriteDeliveredByThePollThreadReachesTheDevice) {
    makeTag("a", std::int32_t{0});
    bind("a", "A");
    auto* driver = start();
    driver->set("A", std::int32_t{5});
    std::mutex gate;
    std::condition_variable cv;
    bool armed = false;
    bool entered = false;
    bool release = false;
    // Holds the poll thread inside its own delivery of a reading. The origin check lets the user's
    // write through, and armed is cleared so that only one reading is held.
    tm_->subscribe("[DEFAULT]a", [&](const TagChangeEvent& e) {
        std::unique_lock lock(gate);
        if (!armed || e.origin != ChangeOrigin::DeviceReading) return;
        armed = false;
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });  // the poll thread is busy delivering this tag
    });
    connection_->connect();
    ASSERT_TRUE(waitFor([&] { return tagIs("a", std::int32_t{5}, TagQuality::Good); }, 10s));
    {
        // Armed only after the first 5 has arrived; otherwise the initial reading would be held
        // and the wait above would never finish.
        std::lock_guard lock(gate);
        armed = true;
    }
    // The changed value makes the poll thread publish once more, and that delivery is the one that
    // gets stuck.
    driver->set("A", std::int32_t{6});
    {
        std::unique_lock lock(gate);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
    }
    std::atomic<int> answers{0};
    DeviceWriteOutcome outcome;
    // The write happens while the poll thread is still stuck in the callback, so its delivery
    // falls to that thread after the release.
    tm_->writeTag("[DEFAULT]a", goodSample(std::int32_t{42}),
                  {ChangeOrigin::User, DeviceWriteCompletion::create([&](const DeviceWriteOutcome& o) {
                       // The outcome is stored before the counter goes up. The test reads it only
                       // after seeing the count, so it never sees a half-written one.
                       outcome = o;
                       ++answers;
                   })});
    {
        std::lock_guard lock(gate);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(waitFor([&] { return answers.load() == 1; }, 10s));
    EXPECT_EQ(outcome.status, DeviceWriteOutcome::Status::Written);
    EXPECT_EQ(outcome.device, "plc");
    std::lock_guard l(driver->mutex);
    // Exactly one write: the user's 42 arrived and the reading of 6 was not sent back.
    ASSERT_EQ(driver->writes.size(), 1u);
    EXPECT_EQ(driver->writes[0], (std::pair<std::string, TagValue>{"A", std::int32_t{42}}));
}

TEST_F(ConnectionTest, FailedOrThrowingWritesLeaveTheTagUncertainUntilTheDeviceSpeaks) {
    makeTag("a", std::int32_t{0});
    bind("a", "A");
    auto* driver = start();
    driver->set("A", std::int32_t{5});
    connection_->connect();
    ASSERT_TRUE(waitFor([&] { return tagIs("a", std::int32_t{5}, TagQuality::Good); }, 10s));

    // The first round lets the driver report failure, the second lets it throw. Both must end in
    // the same "failed" line, and only the second adds the "threw" line.
    for (const bool throws : {false, true}) {
        {
            std::lock_guard l(driver->mutex);
            driver->failWrites = !throws;
            driver->throwOnWrite = throws;
        }
        // Created inside the loop so that the second round cannot match lines left by the first.
        LogCapture log;
        // The driver's exception must stay on the connection's side and never reach the writer.
        EXPECT_NO_THROW(tm_->writeTag("[DEFAULT]a", goodSample(std::int32_t{42})));
        EXPECT_TRUE(waitFor([&] { return log.contains("[PolledDeviceConnection] Device 'plc': write to address 'A' (tag '[DEFAULT]a') failed."); }, 10s));
        EXPECT_EQ(throws, log.contains("threw: bus fault"));
        // The optimistic value the device refused gives way to the device's own.
        ASSERT_TRUE(waitFor([&] { return tagIs("a", std::int32_t{5}, TagQuality::Good); }, 10s)) << throws;
    }
}

// Writers never wait for the device: the connection's own thread makes the
// writes, one after another, and each writer hears the outcome through its
// completion. A full queue refuses at once.
TEST_F(ConnectionTest, WritesGoThroughTheDevicesOwnThreadAndABoundedQueue) {
    makeTag("a", std::int32_t{0});
    bind("a", "A");
    auto* driver = start();
    driver->set("A", std::int32_t{5});
    connection_->connect();
    ASSERT_TRUE(waitFor([&] { return tagIs("a", std::int32_t{5}, TagQuality::Good); }, 10s));

    std::mutex answersMutex;
    std::vector<DeviceWriteOutcome> answers;
    // Each write carries its own completion, so the number of answers can be compared with the
    // number of writes.
    const auto write = [&](std::int32_t v) {
        tm_->writeTag("[DEFAULT]a", goodSample(v), {ChangeOrigin::User, DeviceWriteCompletion::create([&](const DeviceWriteOutcome& o) {
                                                        std::lock_guard lock(answersMutex);
                                                        answers.push_back(o);
                                                    })});
    };
    const auto answered = [&] {
        std::lock_guard lock(answersMutex);
        return answers.size();
    };

    driver->writeDelayMs = 3000;  // a slow device
    const auto before = std::chrono::steady_clock::now();
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i) writers.emplace_back([&, i] { write(100 + i); });
    for (auto& t : writers) t.join();
    // One write takes the device 3 seconds. Eight writers finishing within one second shows that
    // none of them waited for it.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1000ms);
    EXPECT_EQ(answered(), 0u);

    // Up to the bound, further writes wait their turn; past it they are refused.
    LogCapture log;
    // With the eight from the threads this makes 308 writes, more than the queue takes while the
    // device is busy with the first.
    for (int i = 0; i < 300; ++i) write(i);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
    ASSERT_TRUE(waitFor([&] { return answered() > 0; }, 10s));
    {
        // The first answer is a refusal, because refusals are given at once while the first
        // accepted write is still inside the 3-second delay.
        std::lock_guard lock(answersMutex);
        EXPECT_EQ(answers[0].status, DeviceWriteOutcome::Status::Failed);
        EXPECT_EQ(answers[0].reason, "the device's write queue is full");
    }
    EXPECT_TRUE(log.contains("write(s) already wait for the device — refusing the write to address 'A' (tag '[DEFAULT]a')."));
    // Removes the delay so that the accepted writes drain quickly; at 3 seconds each they would
    // take many minutes.
    driver->writeDelayMs = 0;
    // Accepted or refused, each of the 308 writes gets an answer.
    ASSERT_TRUE(waitFor([&] { return answered() == 308u; }, 30s));
    std::lock_guard lock(answersMutex);
    const auto written = std::count_if(answers.begin(), answers.end(), [](const DeviceWriteOutcome& o) {
        return o.status == DeviceWriteOutcome::Status::Written;
    });
    // At least 256 were accepted, and fewer than 308 because some were refused. The driver must
    // have seen exactly the ones reported as written.
    EXPECT_GE(written, 256);
    EXPECT_LT(written, 308);
    std::lock_guard l(driver->mutex);
    EXPECT_EQ(static_cast<long>(driver->writes.size()), written);
}

TEST_F(ConnectionTest, RefusedWritesAnswerFailureAndStatusNeverWaitsOnAConnect) {
    makeTag("a", std::int32_t{0});
    bind("a", "A");
    auto* driver = start();
    driver->set("A", std::int32_t{5});
    connection_->connect();
    ASSERT_TRUE(waitFor([&] { return tagIs("a", std::int32_t{5}, TagQuality::Good); }, 10s));

    // A promise takes one value only, so a completion that answered twice would throw here.
    std::promise<DeviceWriteOutcome> refused;
    {
        std::lock_guard l(driver->mutex);
        driver->failWrites = true;
    }
    tm_->writeTag("[DEFAULT]a", goodSample(std::int32_t{9}),
                  {ChangeOrigin::User, DeviceWriteCompletion::create([&](const DeviceWriteOutcome& o) { refused.set_value(o); })});
    auto outcome = refused.get_future();
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    const auto o = outcome.get();
    EXPECT_EQ(o.status, DeviceWriteOutcome::Status::Failed);
    EXPECT_EQ(o.device, "plc");
    EXPECT_EQ(o.reason, "the device did not accept the write");
    // The device's own value comes back once it is read again.
    EXPECT_TRUE(waitFor([&] { return tagIs("a", std::int32_t{5}, TagQuality::Good); }, 10s));

    // A connect attempt that hangs holds the driver lock; status queries and
    // writes do not wait for it.
    driver->connectDelayMs = 3000;
    // Dropping the link sends the poll thread into a reconnect, which now takes 3 seconds.
    driver->connected = false;
    ASSERT_TRUE(waitFor([&] { return !connection_->isConnected(); }, 10s));
    std::this_thread::sleep_for(200ms);  // the poll thread is now inside connect()
    std::promise<DeviceWriteOutcome> offline;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(connection_->isConnected());
    EXPECT_FALSE(connection_->statusJson()["connected"].get<bool>());
    tm_->writeTag("[DEFAULT]a", goodSample(std::int32_t{10}),
                  {ChangeOrigin::User, DeviceWriteCompletion::create([&](const DeviceWriteOutcome& o) { offline.set_value(o); })});
    // Covers both status queries and the write. Half a second is far below the 3 seconds the
    // connect attempt holds the driver.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
    auto answer = offline.get_future();
    ASSERT_EQ(answer.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(answer.get().reason, "the device is not connected");
}

// What the driver refuses without the device, and a device that is not
// connected, are told to the writer before its write returns, with the kind of
// refusal; nothing is sent and the connection leaves the tag to the writer.
TEST_F(ConnectionTest, WritesRefusedBeforeSendingAreToldToTheWriterAtOnce) {
    makeTag("a", std::int32_t{0});
    bind("a", "A");
    auto* driver = start();
    driver->set("A", std::int32_t{5});
    {
        std::lock_guard l(driver->mutex);
        // The refusal is keyed by address and decided without contacting the device.
        driver->refusals["A"] = {DeviceRefusal::ReadOnly, "'A' is read-only"};
    }
    connection_->connect();
    ASSERT_TRUE(waitFor([&] { return tagIs("a", std::int32_t{5}, TagQuality::Good); }, 10s));

    // Reads the refusal right after writeTag returns, without waiting. It is therefore filled only
    // if the write was turned down before anything was queued.
    const auto write = [&](std::int32_t v) {
        auto completion = DeviceWriteCompletion::create({});
        tm_->writeTag("[DEFAULT]a", goodSample(v), {ChangeOrigin::User, completion});
        return completion->refusal();
    };
    const auto readOnly = write(9);
    ASSERT_TRUE(readOnly);
    EXPECT_EQ(readOnly->refusal, DeviceRefusal::ReadOnly);
    EXPECT_EQ(readOnly->reason, "'A' is read-only");
    EXPECT_EQ(readOnly->device, "plc");

    {
        std::lock_guard l(driver->mutex);
        driver->refusals.clear();
        // Keeps the connection from coming back, so that the writes below meet an offline device.
        driver->refuseConnect = true;
    }
    driver->connected = false;
    ASSERT_TRUE(waitFor([&] { return !connection_->isConnected(); }, 10s));
    // Each try is a new write with a new completion. The empty write list at the end shows that no
    // try reached the driver.
    ASSERT_TRUE(waitFor([&] {
        const auto offline = write(10);
        return offline && offline->refusal == DeviceRefusal::Unavailable &&
               offline->reason == "the device is not connected";
    }, 10s));
    std::lock_guard l(driver->mutex);
    EXPECT_TRUE(driver->writes.empty());
}

// A stop lets queued writes reach the device first, as the safe states that a
// shutdown drives do; a device lost by itself gets none of them.
TEST_F(ConnectionTest, AStopMakesTheQueuedWritesFirst) {
    makeTag("s", std::int32_t{0});
    bind("s", "S");
    tm_->setSafeState("[DEFAULT]s", goodSample(std::int32_t{-1}));
    auto* driver = start();
    driver->set("S", std::int32_t{3});
    connection_->connect();
    ASSERT_TRUE(waitFor([&] { return tagIs("s", std::int32_t{3}, TagQuality::Good); }, 10s));
    // Slows the first write so that the safe state is still waiting in the queue when disconnect()
    // is called.
    driver->writeDelayMs = 100;
    // This writer passes no completion, so a null one must be accepted.
    tm_->writeTag("[DEFAULT]s", goodSample(std::int32_t{7}), {ChangeOrigin::Script, nullptr});
    tm_->driveSafeStatesUnder("");
    connection_->disconnect();
    std::lock_guard l(driver->mutex);
    // Read straight after disconnect() without waitFor: the stop itself has to finish the queue.
    // The safe value comes second and is what the device is left with.
    ASSERT_EQ(driver->writes.size(), 2u);
    EXPECT_EQ(driver->writes[1], (std::pair<std::string, TagValue>{"S", std::int32_t{-1}}));
}

TEST_F(ConnectionTest, ScheduledModeReadsDueTagsAndReadsBackWrites) {
    makeTag("a", std::int32_t{0});
    makeTag("b", std::int32_t{0});
    bind("a", "A");
    bind("b", "B");
    // Bound to another device. It is marked due below and must still not be read through "plc".
    bind("x", "X", "other");
    auto* driver = start(true);
    driver->set("A", std::int32_t{1});
    driver->set("B", std::int32_t{2});
    connection_->connect();
    ASSERT_TRUE(waitFor([&] { return connection_->isConnected(); }, 10s));
    // Tag b is named with a lower-case provider, so the due list must match the binding regardless
    // of case.
    groups_.markDue({"[DEFAULT]x", "[default]b"});
    ASSERT_TRUE(waitFor([&] { return tagIs("b", std::int32_t{2}, TagQuality::Good); }, 10s));
    {
        std::lock_guard l(driver->mutex);
        // One batch holding only B: idle passes do not call the driver, and neither the tag that
        // is not due nor the other device's tag slips in.
        ASSERT_EQ(driver->batches.size(), 1u);
        EXPECT_EQ(driver->batches[0], std::vector<std::string>{"B"});
    }
    EXPECT_TRUE(tagIs("a", std::int32_t{0}, TagQuality::Good));  // never due, never read

    groups_.readAfterWrite = true;
    tm_->writeTag("[DEFAULT]a", goodSample(std::int32_t{7}));
    // The read-back is a single read of the written address, separate from the batches of due
    // tags.
    ASSERT_TRUE(waitFor([&] { std::lock_guard l(driver->mutex); return driver->singleReads == 1; }, 10s));
    EXPECT_TRUE(waitFor([&] { return tagIs("a", std::int32_t{7}, TagQuality::Good); }, 10s));

    groups_.readAfterWrite = false;
    tm_->writeTag("[DEFAULT]a", goodSample(std::int32_t{8}));
    std::this_thread::sleep_for(300ms);  // several idle passes: no read-back wanted
    {
        std::lock_guard l(driver->mutex);
        EXPECT_EQ(driver->singleReads, 1);
        driver->failWrites = true;
    }
    // A refused optimistic write is read back, which puts the device's 8 back.
    tm_->writeTag("[DEFAULT]a", goodSample(std::int32_t{9}));
    EXPECT_TRUE(waitFor([&] { return tagIs("a", std::int32_t{8}, TagQuality::Good); }, 10s));
    std::lock_guard l(driver->mutex);
    // The count rises from 1 to 2 although readAfterWrite is off: a failed write is read back
    // regardless of that setting.
    EXPECT_EQ(driver->singleReads, 2);
    const auto stats = connection_->pollStats();
    ASSERT_EQ(stats.groups.count("fast"), 1u);
    EXPECT_EQ(stats.groups.at("fast").rateMs, 250);
}

TEST_F(ConnectionTest, LostLinkMarksTagsBadAndDrivesSafeStates) {
    makeTag("a", std::int32_t{0});
    makeTag("s", std::int32_t{0});
    bind("a", "A");
    bind("s", "S");
    // Only s declares a safe state, so the test can compare a tag that is replaced with one that
    // keeps its last value.
    tm_->setSafeState("[DEFAULT]s", goodSample(std::int32_t{-1}));
    auto* driver = start();
    driver->set("A", std::int32_t{5});
    driver->set("S", std::int32_t{3});
    connection_->connect();
    ASSERT_TRUE(waitFor([&] { return tagIs("a", std::int32_t{5}, TagQuality::Good) && tagIs("s", std::int32_t{3}, TagQuality::Good); }, 10s));
    {
        std::lock_guard l(driver->mutex);
        // Without this the connection would be back after 50 ms, and the Bad qualities might be
        // gone before the test sees them.
        driver->refuseConnect = true;
    }
    LogCapture log;
    driver->connected = false;
    // The safe value arrives with Bad quality, while tag a below keeps its last reading of 5 and
    // turns Bad too.
    ASSERT_TRUE(waitFor([&] { return tagIs("s", std::int32_t{-1}, TagQuality::Bad); }, 10s));
    EXPECT_TRUE(waitFor([&] { return tagIs("a", std::int32_t{5}, TagQuality::Bad); }, 10s));
    EXPECT_TRUE(log.contains("[PolledDeviceConnection] Device 'plc' disconnected — applying declared safe-state(s)"));
    {
        std::lock_guard l(driver->mutex);
        EXPECT_TRUE(driver->writes.empty());  // the safe value is local; the device is gone
        driver->refuseConnect = false;
    }
    ASSERT_TRUE(waitFor([&] { return tagIs("a", std::int32_t{5}, TagQuality::Good) && tagIs("s", std::int32_t{3}, TagQuality::Good); }, 10s));
}

TEST_F(ConnectionTest, BindingChangesFollowTheRegistry) {
    makeTag("a", std::int32_t{0});
    bind("a", "A");
    auto* driver = start();
    driver->set("A", std::int32_t{5});
    connection_->connect();
    ASSERT_TRUE(waitFor([&] { return tagIs("a", std::int32_t{5}, TagQuality::Good); }, 10s));
    // The binding was made with "[default]a", yet the configuration reports the provider as
    // registered.
    EXPECT_EQ(connection_->configJson()["boundTags"], json::array({{{"address", "A"}, {"tag", "[DEFAULT]a"}}}));

    registry_.removeBinding("[DEFAULT]a");
    // With nothing left to read the state is Idle, which is distinct from Failed.
    ASSERT_TRUE(waitFor([&] { return connection_->dataState() == DataState::Idle; }, 10s));
    EXPECT_EQ(connection_->configJson()["boundTags"], json::array());
    // Leaves 7 in the tag, so that the device's 5 showing up later can only come from the new
    // binding.
    tm_->writeTag("[DEFAULT]a", goodSample(std::int32_t{7}));
    {
        std::lock_guard l(driver->mutex);
        EXPECT_TRUE(driver->writes.empty());  // no binding, no subscription
    }
    // Bound again: the device's 5 is new to this binding, though the
    // connection read 5 under the old one.
    bind("a", "A");
    EXPECT_TRUE(waitFor([&] { return tagIs("a", std::int32_t{5}, TagQuality::Good); }, 10s));
}

TEST_F(ConnectionTest, BrowseFallsBackToBindings) {
    bind("a", "Motor.Speed");
    bind("b", "Motor.Speed");
    bind("c", "HR:100");
    // Built but not connected, so browse can answer from the bindings alone.
    start();
    // Not connected: one node per binding, duplicates included.
    const auto nodes = connection_->browse("");
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].name, "Speed");
    EXPECT_EQ(nodes[2].name, "HR:100");
    EXPECT_FALSE(nodes[2].isFolder);
    // Bindings stand in at the top level only. Below it the answer is empty, even though two
    // addresses begin with "Motor".
    EXPECT_TRUE(connection_->browse("Motor").empty());
}

TEST_F(ConnectionTest, AnUnforeseenThrowCostsOnePassNotThePolling) {
    makeTag("a", std::int32_t{0});
    bind("a", "A");
    auto* driver = start();
    driver->set("A", std::int32_t{4});
    {
        std::lock_guard l(driver->mutex);
        // Makes the driver throw something that is not a std::exception, which a handler for
        // std::exception alone would let through and so end the thread.
        driver->throwOddOnRead = true;
    }
    LogCapture log;
    connection_->connect();
    ASSERT_TRUE(waitFor([&] { return log.contains("[PolledDeviceConnection] Device 'plc': poll pass failed with a non-standard exception"); }, 10s));
    {
        std::lock_guard l(driver->mutex);
        driver->throwOddOnRead = false;
    }
    // The same connection publishes again without a new connect() call, so polling has survived.
    EXPECT_TRUE(waitFor([&] { return tagIs("a", std::int32_t{4}, TagQuality::Good); }, 10s));
}

TEST_F(ConnectionTest, ConnectedBrowseAsksTheDriverFirst) {
    bind("a", "Motor.Speed");
    bind("b", "Motor.Speed");
    bind("c", "HR:100");
    auto* driver = start();
    connection_->connect();
    ASSERT_TRUE(waitFor([&] { return connection_->isConnected(); }, 10s));

    // Nothing listed at the top: the bound addresses, each once.
    auto nodes = connection_->browse("");
    // Three bindings share two addresses. Connected, each address appears once, whereas the
    // disconnected browse lists it per binding.
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].path, "Motor.Speed");
    EXPECT_EQ(nodes[1].path, "HR:100");

    // A listing driver: only its entries, never the bindings.
    {
        std::lock_guard l(driver->mutex);
        DriverBrowseEntry folder;
        folder.path = "Program:Main.Motor";
        folder.dataType = "UDT: 7";
        folder.isFolder = true;
        driver->topLevel = {folder};
    }
    nodes = connection_->browse("");
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].name, "Motor");
    EXPECT_EQ(nodes[0].dataType, "UDT: 7");
    EXPECT_TRUE(nodes[0].isFolder);
    // The driver lists nothing below this folder, and an empty level below the top stays empty
    // instead of falling back to the bindings.
    EXPECT_TRUE(connection_->browse("Program:Main.Motor").empty());

    // A driver that throws: one warning and the bindings.
    {
        std::lock_guard l(driver->mutex);
        driver->throwOnBrowse = true;
    }
    LogCapture log;
    nodes = connection_->browse("");
    // The fallback again gives the two distinct addresses, not the folder listed before.
    EXPECT_EQ(nodes.size(), 2u);
    EXPECT_TRUE(log.containsAt(spdlog::level::warn,
                               "[PolledDeviceConnection] Device 'plc': browseLevel('') threw: browse refused"));
}

// A device that stops answering holds the poll thread, never a browse: the
// request answers within a short wait from what the driver listed last.
TEST_F(ConnectionTest, BrowseNeverWaitsOnADeviceThatStoppedAnswering) {
    makeTag("a", std::int32_t{0});
    bind("a", "A");
    auto* driver = start();
    driver->set("A", std::int32_t{1});
    {
        std::lock_guard l(driver->mutex);
        DriverBrowseEntry folder;
        folder.path = "Program:Main";
        folder.isFolder = true;
        driver->topLevel = {folder};
    }
    connection_->connect();
    ASSERT_TRUE(waitFor([&] { return tagIs("a", std::int32_t{1}, TagQuality::Good); }, 10s));
    // This browse matters for what follows: its listing is what the later one answers from while
    // the device is silent.
    ASSERT_EQ(connection_->browse("").size(), 1u);

    driver->readDelayMs = 2500;
    // Makes sure the poll thread has met a slowed read, so that the driver is busy when browse
    // asks.
    ASSERT_TRUE(waitFor([&] { return driver->slowReads > 0; }, 10s));
    const auto begin = std::chrono::steady_clock::now();
    const auto top = connection_->browse("");
    const auto below = connection_->browse("Program:Main");
    const auto took = std::chrono::steady_clock::now() - begin;
    // Lifted before the checks so that the disconnect in TearDown is not held up by further slow
    // reads.
    driver->readDelayMs = 0;
    EXPECT_LT(took, 1500ms);  // two short waits, not the device's silence
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].path, "Program:Main");
    EXPECT_TRUE(top[0].isFolder);
    EXPECT_TRUE(below.empty());  // never listed: nothing to answer from
}

TEST(DisplayNameOfPath, TakesTheLastSegment) {
    // An index is a segment of its own, so "Steps[3]" gives "[3]". A colon does not separate, and
    // a path ending in a dot is returned whole.
    const std::pair<const char*, const char*> cases[] = {
        {"Motor.Speed", "Speed"}, {"Program:Main.Motor", "Motor"}, {"Recipe.Steps[3]", "[3]"}, {"Grid[1][2]", "[2]"},
        {"a.b[1].c", "c"},        {"Tag.", "Tag."},                {"HR:100", "HR:100"},      {"", ""},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(displayNameOfPath(path), name) << path;
}

TEST(PollStatistics, FiguresFollowTheRecordedCycles) {
    PollStatistics empty;
    // Without any cycle the figures must be zero rather than the result of dividing by nothing.
    auto doc = empty.toJson();
    EXPECT_EQ(doc["cycles"], 0);
    EXPECT_EQ(doc["p95CycleMs"], 0);
    EXPECT_EQ(doc["groups"], json::array());

    PollStatistics stats;
    stats.recordCycle(0, 100, 3, false, 0, {}, {});
    stats.recordCycle(0, 200, 3, true, 240, {}, {});
    auto s = stats.snapshot();
    // Not a plain mean, which would be 150. The newest cycle weighs one fifth: 100 + 0.2 * (200 -
    // 100) = 120.
    EXPECT_DOUBLE_EQ(s.avgCycleMs, 120.0);
    EXPECT_EQ(s.overruns, 1);
    EXPECT_EQ(s.idleGapsApplied, 1);
    EXPECT_EQ(s.lastIdleGapMs, 240);
    EXPECT_EQ(s.tagReadsTotal, 6);
    EXPECT_EQ(s.maxCycleMs, 200);

    // The percentile is the sorted value at index n * 0.95, cut to a whole number and counted from
    // zero: 100 cycles give index 95, the value 96, and 20 give index 19, the value 20.
    for (const auto& [n, p95] : {std::pair{10, 10}, std::pair{20, 20}, std::pair{100, 96}}) {
        PollStatistics ring;
        for (int i = 1; i <= n; ++i) ring.recordCycle(0, i, 1, false, 0, {}, {});
        EXPECT_EQ(ring.toJson()["p95CycleMs"], p95) << n;
    }
    PollStatistics wrapped;
    // 300 - 256 = 44, so exactly the slow cycles are overwritten. Were all 300 kept, index 285
    // would fall among the slow ones and give 100000.
    for (int i = 1; i <= 300; ++i) wrapped.recordCycle(0, i < 45 ? 100000 : 1, 1, false, 0, {}, {});
    EXPECT_EQ(wrapped.toJson()["p95CycleMs"], 1);  // the 44 slow cycles fell out of the last 256

    PollStatistics groups;
    // Cycle start times are passed in nanoseconds and periods are reported in milliseconds; this
    // converts between the two.
    const std::int64_t ms = 1'000'000;
    // The two lists run in parallel, one group name and one rate per tag read. "fast" appears
    // twice, which makes two tags but still one cycle for the group.
    groups.recordCycle(0, 5, 3, false, 0, {"fast", "slow", "fast"}, {1000, 0, 1000});
    auto g = groups.snapshot().groups.at("fast");
    EXPECT_EQ(g.cycles, 1);
    EXPECT_EQ(g.tagsLastCycle, 2);
    // A first cycle has no predecessor to measure from, so its period is 0.
    EXPECT_EQ(g.lastPeriodMs, 0);
    groups.recordCycle(1250 * ms, 5, 1, false, 0, {"fast"}, {1000});
    // The start lies 2501 - 1250 = 1251 ms after the previous one, just past 1.25 times the 1000
    // ms rate.
    groups.recordCycle(2501 * ms, 5, 1, false, 0, {"fast", "slow"}, {1000, 0});
    g = groups.snapshot().groups.at("fast");
    EXPECT_EQ(g.lastPeriodMs, 1251);
    EXPECT_EQ(g.slowPeriods, 1);  // 1250 is not slow, 1251 is
    // A rate of 0 sets no period that could be missed, although 2501 ms passed between the two
    // cycles of this group.
    EXPECT_EQ(groups.snapshot().groups.at("slow").slowPeriods, 0);
    EXPECT_EQ(groups.toJson()["groups"][0]["name"], "fast");

    // The gap is a fifth of the cycle time, held between 50 and 500: 1200 gives 240, 100 would
    // give 20 and is raised, 4000 would give 800 and is capped.
    EXPECT_EQ(idleGapMs(1200), 240);
    EXPECT_EQ(idleGapMs(100), 50);
    EXPECT_EQ(idleGapMs(4000), 500);
}

// The whole road with a real device: pymodbus behind the Modbus driver.
TEST_F(ConnectionTest, ModbusDeviceEndToEnd) {
    const json layout = json::array({{{"area", "hr"}, {"offset", 10}, {"type", "int16"}, {"value", 123}},
                                     {{"area", "hr"}, {"offset", 20}, {"type", "float32"}, {"value", 2.5}}});
    ModbusPeer peer(dir_, layout);
    const int port = peer.startTcp();
    ASSERT_NE(port, 0);
    makeTag("level", std::int32_t{0});
    makeTag("setpoint", 0.0f);
    // The plain address is read as a 16-bit integer and arrives as an int32 value; the float needs
    // its type in the address.
    bind("level", "HR10");
    bind("setpoint", "HR20:float32");
    auto driver = modbusDrivers().create("modbus-tcp", {{"endpoint", "modbus-tcp://127.0.0.1:" + std::to_string(port)}});
    connection_ = std::make_shared<PolledDeviceConnection>("plc", std::move(driver));
    connection_->setPollRateMs(50);
    connection_->setReconnectDelayMs(100);
    connection_->setTagRegistry(&registry_);
    connection_->setTagManager(tm_);
    connection_->connect();
    ASSERT_TRUE(waitFor([&] { return tagIs("level", std::int32_t{123}, TagQuality::Good) && tagIs("setpoint", 2.5f, TagQuality::Good); }, 20s));
    // The first readings have been published by now, and none of them may have gone back to the
    // server.
    EXPECT_TRUE(peer.writes().empty());

    tm_->writeTag("[DEFAULT]setpoint", goodSample(4.0f));
    EXPECT_TRUE(waitFor([&] { return !peer.writes().empty(); }, 20s));
    // Function 16 writes several registers, here from address 20. The float 4.0 is 0x40800000,
    // sent high word first: 0x4080 is 16512 and the low word is 0.
    EXPECT_EQ(peer.writes(), std::vector<std::string>{"set 16 20 16512,0"});

    peer.stop();
    ASSERT_TRUE(waitFor([&] { return tag("level")->quality == TagQuality::Bad; }, 20s));
    // The driver keeps the endpoint it was created with, so the server has to return on the same
    // port to be found again.
    ASSERT_EQ(peer.restartTcp(port), port);
    ASSERT_TRUE(waitFor([&] { return tagIs("level", std::int32_t{123}, TagQuality::Good); }, 30s));
    EXPECT_TRUE(connection_->isOnline());
}

}  // namespace
