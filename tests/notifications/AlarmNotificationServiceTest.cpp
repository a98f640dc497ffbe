/*
 * Drives an alarm notification service from raised, acknowledged and cleared events to the
 * messages that come out of it. The fixture supplies a clock that moves by hand and drivers that
 * record requests instead of sending them. A test builds the service, adds its hooks, starts it,
 * queues events and calls settle() before it looks at messages, counters, tags or log lines.
 * Restart tests build a second service on the same state file, while the recording drivers keep
 * counting across both.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "NotifyTestTime.h"
#include "alarms/AlarmTypes.h"
#include "notifications/AlarmNotificationService.h"
#include "notifications/LiveConfig.h"
#include "notifications/NotificationConfigParser.h"
#include "notifications/NotificationStateStore.h"
#include "security/AuditLogger.h"
#include "services/IdempotencyStore.h"
#include "services/TagAccessPolicy.h"
#include "services/TagService.h"
#include "support/LogCapture.h"
#include "support/TagManagerSupport.h"
#include "support/TempDir.h"

namespace arvane::notifications {
namespace {

using json = nlohmann::json;
using kordo::testsupport::LogCapture;
using kordo::testsupport::TempDir;

using kordo::notifications_test::kSecond;
// A fixed start instead of the real time, so that timeouts can be met to the second by adding to
// it.
constexpr NotifyTime kStart = 1'800'000'000 * kSecond;

// Records what it is asked to send; a channel can be held to play a slow provider.
class RecordingDriver final : public core::notify::IDeliveryDriver {
public:
    explicit RecordingDriver(std::vector<core::notify::NotificationChannel> channels) : channels_(std::move(channels)) {}
    bool supports(core::notify::NotificationChannel channel) const override {
        return std::find(channels_.begin(), channels_.end(), channel) != channels_.end();
    }
    // A held call blocks its delivery thread here and records the request after release, so a held
    // message is not yet in sent(). Waiting gives up the mutex, which lets the test read the
    // records meanwhile. Requests are recorded before the result is returned, so failed deliveries
    // count as well.
    bool deliver(const core::notify::DeliveryRequest& request) override {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !held_; });
        sent_.push_back(request);
        return succeed_;
    }
    // Sorted: each channel has its own delivery thread.
    std::vector<std::string> sent() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& r : sent_) out.push_back(channelName(r.channel) + ":" + r.address);
        std::sort(out.begin(), out.end());
        return out;
    }
    // Unlike sent(), this keeps the order of arrival. That order is dependable for the e-mail
    // driver with its one channel, but not between sms and voice.
    std::vector<core::notify::DeliveryRequest> requests() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    void hold(bool held) {
        {
            // The flag changes under the mutex so that a delivery between testing it and going to
            // sleep cannot miss the wake-up.
            std::lock_guard lock(mutex_);
            held_ = held;
        }
        cv_.notify_all();
    }
    // There is no way back to success, so a test calls this after its last delivery that must
    // succeed. The flag is atomic because it is set without the mutex.
    void failAll() { succeed_ = false; }

private:
    std::vector<core::notify::NotificationChannel> channels_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<core::notify::DeliveryRequest> sent_;
    bool held_ = false;
    std::atomic<bool> succeed_{true};
};

// The base project that tests alter after parsing. A raised alarm goes to ann by e-mail, then
// after 300 seconds to bob by sms and voice. The spaces around the node's message are deliberate:
// the expected texts have none, so they show that it is trimmed.
const char* const kProject = R"({
  "notification": {"enabled": true,
    "contacts": [{"id": "ann", "email": "ann@plant.example"}, {"id": "bob", "phone": "+15550100"}],
    "rosters": [{"id": "day", "entries": [{"contact": "ann", "channels": ["email"]}]},
                {"id": "night", "entries": [{"contact": "bob", "channels": ["sms", "voice"]}]}],
    "policies": [{"id": "plant", "notifyOnClear": true, "stages": [
        {"roster": "day", "ackTimeoutSec": 300}, {"roster": "night", "ackTimeoutSec": 300}]}]},
  "alarmPipelines": {"enabled": true, "pipelines": [{"id": "main", "nodes": [
      {"id": "s", "type": "start"},
      {"id": "n", "type": "notification", "props": {"policy": "plant", "message": " Level is {alarm.message} "}},
      {"id": "e", "type": "end"}],
    "edges": [{"fromNode": "s", "toNode": "n"}, {"fromNode": "n", "toNode": "e"}]}]}
})";

// The clock, the folder and the drivers belong to the fixture, while services are locals of the
// test bodies. So they outlive the services that point to them, and a second service in one test
// finds the state file and the earlier records.
class NotificationServiceTest : public ::testing::Test {
protected:
    void SetUp() override { now_ = kStart; }

    // Returns a configured service that is not started. Tests use that gap to set a probe, fill
    // the queue or hold a driver before the service begins to work. Without a state file nothing
    // is carried to a later service.
    std::unique_ptr<AlarmNotificationService> makeService(const json& project, bool withStateFile = true) {
        auto service = std::make_unique<AlarmNotificationService>();
        service->setTimeSource([this] { return now_.load(); });
        // The week time is fixed too, so that no result depends on the day or hour at which the
        // tests run.
        service->setClock([] { return WeekTime{2, 12 * 60}; });
        service->addDriver(&email_);
        service->addDriver(&phone_);
        if (withStateFile) service->setStateFile(dir_ / "arvane_notification_state.json");
        service->applyConfig(parseAlarmPipelines(project).set(), parseNotificationConfig(project).config);
        return service;
    }

    // The alarms of a test differ by id and share one tag and limit. Priority 3 shows up as "high"
    // in the expected texts, which is below the "critical" that one policy asks for.
    static AlarmContext alarm(const std::string& id, std::int32_t priority = 3) {
        AlarmContext a;
        a.alarmId = id;
        a.tagPath = "[default]Tank/Level";
        a.limitKey = "hi";
        a.message = "too high";
        a.priority = priority;
        return a;
    }

    // Moving the clock alone proves nothing yet; settle() gives the service the chance to act on
    // the new time before the test looks.
    void advance(NotifyTime by, AlarmNotificationService& service) {
        now_ += by;
        service.settle();
    }

    TempDir dir_{"notify"};
    // Atomic because the service reads it through the time source while the test moves it.
    std::atomic<NotifyTime> now_{0};
    RecordingDriver email_{{core::notify::NotificationChannel::Email}};
    RecordingDriver phone_{{core::notify::NotificationChannel::Sms, core::notify::NotificationChannel::Voice}};
};

TEST_F(NotificationServiceTest, EscalatesStageByStageUntilAcknowledged) {
    const json project = json::parse(kProject);
    auto service = makeService(project);
    service->start();
    service->enqueueEvent(AlarmEventKind::Raised, alarm("A1"));
    service->settle();
    EXPECT_EQ(email_.sent(), std::vector<std::string>{"email:ann@plant.example"});
    EXPECT_TRUE(phone_.sent().empty());
    const core::notify::DeliveryRequest mail = email_.requests().at(0);
    EXPECT_EQ(mail.subject, "[HIGH] [default]Tank/Level HI");
    // The 19 characters are the 17 of "Level is too high" and two line breaks. They show that the
    // placeholder is filled in and that the custom message opens the mail.
    EXPECT_EQ(mail.body.substr(0, 19), "Level is too high\n\n");

    // Checks both sides of the timeout: nothing at 299 seconds, the night stage at exactly 300. A
    // timeout that fires early or needs one more second fails here.
    advance(299 * kSecond, *service);
    EXPECT_TRUE(phone_.sent().empty());
    advance(1 * kSecond, *service);
    EXPECT_EQ(phone_.sent(), (std::vector<std::string>{"sms:+15550100", "voice:+15550100"}));
    // The last request may be the sms or the voice one, as each channel delivers on its own
    // thread, so this text is expected of both.
    EXPECT_EQ(phone_.requests().back().body, "HIGH: [default]Tank/Level HI \xE2\x80\x94 Level is too high");

    service->enqueueEvent(AlarmEventKind::Acknowledged, alarm("A1"));
    service->settle();
    EXPECT_EQ(service->inFlightCount(), 0u);
    // An hour is far past the second stage's 300 seconds, so a timer that outlived the
    // acknowledgement would show up as further messages.
    advance(3600 * kSecond, *service);
    EXPECT_EQ(email_.sent().size(), 1u);
    EXPECT_EQ(phone_.sent().size(), 2u);
    service->stop();
    EXPECT_TRUE(NotificationStateStore::load(dir_ / "arvane_notification_state.json").empty());
}

TEST_F(NotificationServiceTest, ClearSendsTheClearNoticeAndEndsTheRun) {
    auto service = makeService(json::parse(kProject), false);
    service->start();
    service->enqueueEvent(AlarmEventKind::Raised, alarm("A1"));
    service->settle();
    service->enqueueEvent(AlarmEventKind::Cleared, alarm("A1"));
    service->settle();
    // The settle() between raising and clearing matters: it lets the first mail go out before the
    // alarm ends, so index 0 is the raise and index 1 the clear notice that notifyOnClear asks
    // for.
    ASSERT_EQ(email_.requests().size(), 2u);
    EXPECT_EQ(email_.requests()[1].subject, "[CLEARED] [default]Tank/Level HI");
    EXPECT_EQ(service->inFlightCount(), 0u);
}

TEST_F(NotificationServiceTest, ResumesFromTheStateFileAfterARestart) {
    const json project = json::parse(kProject);
    {
        auto first = makeService(project);
        first->start();
        first->enqueueEvent(AlarmEventKind::Raised, alarm("A1"));
        first->enqueueEvent(AlarmEventKind::Raised, alarm("A2"));
        first->settle();
        // Torn down without a clean stop of the runs: only the state file is left.
    }
    EXPECT_EQ(email_.sent().size(), 2u);
    auto second = makeService(project);
    // The probe must be set before start(), which is where stored runs are taken up again. It
    // answers whether an alarm still needs attention; here A1 does and A2 does not, so A2's run is
    // dropped with a log line.
    second->setAlarmProbe([](const std::string& id) { return id == "A1"; });
    LogCapture log;
    second->start();
    EXPECT_EQ(second->inFlightCount(), 1u);
    EXPECT_EQ(log.count("Alarm 'A2' is no longer active and unacknowledged"), 1u);
    // The clock has not moved since the alarm was raised, so 300 seconds bring the stored run to
    // its second stage. The mail count stays at two: a resumed run goes on from its stage and does
    // not repeat the first message.
    advance(300 * kSecond, *second);
    EXPECT_EQ(phone_.sent(), (std::vector<std::string>{"sms:+15550100", "voice:+15550100"}));
    EXPECT_EQ(email_.sent().size(), 2u);
}

TEST_F(NotificationServiceTest, ASlowProviderHoldsUpNeitherOtherChannelsNorAcknowledgements) {
    json project = json::parse(kProject);
    // With a timeout of 0 the night stage is due at once, so the phone messages need no clock step
    // while the mail is stuck.
    project["notification"]["policies"][0]["stages"][0]["ackTimeoutSec"] = 0;
    auto service = makeService(project, false);
    email_.hold(true);
    service->start();
    service->enqueueEvent(AlarmEventKind::Raised, alarm("A1"));
    // Polls against real time, because the mail is held and the test clock stands still. The ten
    // seconds cover both waiting loops together; they bound a failing run and are not a delay that
    // a passing one needs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (phone_.sent().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(phone_.sent().size(), 2u);
    service->enqueueEvent(AlarmEventKind::Acknowledged, alarm("A1"));
    while (service->inFlightCount() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(service->inFlightCount(), 0u);
    // Still empty because the driver records on release. The acknowledgement above was therefore
    // handled while the mail was stuck, and the message already handed over still goes out
    // afterwards.
    EXPECT_TRUE(email_.sent().empty());
    email_.hold(false);
    service->settle();
    EXPECT_EQ(email_.sent().size(), 1u);
}

TEST_F(NotificationServiceTest, FullQueueMergesPerAlarmAndNeverLosesAnEnd) {
    auto service = makeService(json::parse(kProject), false);
    LogCapture log;
    // The service is not started yet, so nothing takes events out and 4096 different alarms fill
    // the queue exactly.
    for (std::size_t i = 0; i < AlarmNotificationService::kEventQueueCapacity; ++i)
        service->enqueueEvent(AlarmEventKind::Raised, alarm("Q" + std::to_string(i)));
    service->enqueueEvent(AlarmEventKind::Raised, alarm("late"));
    EXPECT_EQ(service->droppedEventCount(), 1u);
    EXPECT_EQ(log.count(spdlog::level::err, "Event queue full (4096); dropped 1 alarm event(s)"), 1u);
    // The full queue treats events by kind. The raise for "late" is dropped and counted, while the
    // ends of Q5 and Q4000 merge into the entries those alarms already have. The end of "other"
    // has no entry to merge into and is kept all the same, so the count of drops stays at 1.
    service->enqueueEvent(AlarmEventKind::Acknowledged, alarm("Q5"));
    service->enqueueEvent(AlarmEventKind::Cleared, alarm("Q4000"));
    service->enqueueEvent(AlarmEventKind::Raised, alarm("Q4000"));  // does not undo the clear
    service->enqueueEvent(AlarmEventKind::Acknowledged, alarm("other"));
    EXPECT_EQ(service->droppedEventCount(), 1u);
    std::vector<std::string> seen;
    std::mutex seenMutex;
    service->addEventListener([&](AlarmEventKind kind, const AlarmContext& a) {
        if (kind == AlarmEventKind::Raised) return;
        std::lock_guard lock(seenMutex);
        seen.push_back(alarmEventKindName(kind) + " " + a.alarmId);
    });
    service->start();
    service->settle();
    // A merged end keeps the place of its alarm in the queue: Q5 comes before Q4000, and "other",
    // which was added last, comes at the end.
    EXPECT_EQ(seen, (std::vector<std::string>{"acknowledged Q5", "cleared Q4000", "acknowledged other"}));
}

TEST_F(NotificationServiceTest, AlarmsBeyondTheRunCapWaitForAFreeSlot) {
    auto service = makeService(json::parse(kProject), false);
    service->start();
    // The bound is inclusive, so this raises 257 alarms, R0 to R256, one more than the 256 runs
    // allowed at a time.
    for (std::size_t i = 0; i <= NotificationRunRegistry::kMaxConcurrentRuns; ++i)
        service->enqueueEvent(AlarmEventKind::Raised, alarm("R" + std::to_string(i)));
    service->settle();
    EXPECT_EQ(service->inFlightCount(), 256u);
    EXPECT_EQ(service->waitingCount(), 1u);
    EXPECT_EQ(email_.sent().size(), 256u);
    // Ending R0 frees one slot and R256 moves into it. That is why the runs are back at 256,
    // nobody waits, and the mails go from 256 to 257.
    service->enqueueEvent(AlarmEventKind::Acknowledged, alarm("R0"));
    service->settle();
    EXPECT_EQ(service->inFlightCount(), 256u);
    EXPECT_EQ(service->waitingCount(), 0u);
    EXPECT_EQ(email_.sent().size(), 257u);
}

TEST_F(NotificationServiceTest, AlarmsWaitingForASlotAreKeptAcrossARestart) {
    {
        auto service = makeService(json::parse(kProject));
        service->start();
        // Inclusive of cap + 1, so 258 alarms from R0 to R257: 256 run, and the last two wait in
        // the order they came.
        for (std::size_t i = 0; i <= NotificationRunRegistry::kMaxConcurrentRuns + 1; ++i)
            service->enqueueEvent(AlarmEventKind::Raised, alarm("R" + std::to_string(i)));
        service->settle();
        ASSERT_EQ(service->waitingCount(), 2u);
        service->stop();
    }
    const auto state = NotificationStateStore::loadState(dir_ / "arvane_notification_state.json");
    ASSERT_EQ(state.waiting.size(), 2u);
    EXPECT_EQ(state.waiting[0].alarmId, "R256");
    EXPECT_EQ(state.waiting[1].alarmId, "R257");
    EXPECT_EQ(state.waiting[0].tagPath, "[default]Tank/Level");

    // After the restart the first waiting alarm takes the first free slot; one
    // that cleared while the gateway was down waits no more.
    auto service = makeService(json::parse(kProject));
    // Says no for R257 alone, so the 256 stored runs and the waiting R256 survive the restart and
    // one alarm is left waiting.
    service->setAlarmProbe([](const std::string& id) { return id != "R257"; });
    service->start();
    service->settle();
    EXPECT_EQ(service->inFlightCount(), 256u);
    EXPECT_EQ(service->waitingCount(), 1u);
    // The driver still holds the mails of the service before the restart, so the test measures the
    // increase and not a total.
    const std::size_t sentBefore = email_.sent().size();
    service->enqueueEvent(AlarmEventKind::Acknowledged, alarm("R0"));
    service->settle();
    EXPECT_EQ(service->waitingCount(), 0u);
    EXPECT_EQ(email_.sent().size(), sentBefore + 1);
    // The mail for R256 is built from the alarm as it was stored. A state file that kept just the
    // id would leave the tag path out of the subject.
    EXPECT_EQ(email_.requests().back().subject.find("[default]Tank/Level") != std::string::npos, true);
    service->stop();
    EXPECT_TRUE(NotificationStateStore::loadState(dir_ / "arvane_notification_state.json").waiting.empty());
}

TEST_F(NotificationServiceTest, CapsTheMessagesOfOneRun) {
    json project = json::parse(kProject);
    json& entries = project["notification"]["rosters"][0]["entries"];
    // One entry plus 249 copies makes 250 messages for one stage. With the cap at 200 the last 50
    // are not sent, and the log reports the cap once, not once for each message held back.
    for (int i = 0; i < 249; ++i) entries.push_back(entries[0]);
    auto service = makeService(project, false);
    LogCapture log;
    service->start();
    service->enqueueEvent(AlarmEventKind::Raised, alarm("A1"));
    service->settle();
    EXPECT_EQ(email_.sent().size(), static_cast<std::size_t>(AlarmNotificationService::kMaxMessagesPerRun));
    EXPECT_EQ(log.count("Alarm 'A1' reached 200 messages"), 1u);
}

TEST_F(NotificationServiceTest, PipelineNodesActOnTheAlarm) {
    TempDir tags("notify-tags");
    auto tm = kordo::tagsupport::makeTagManager(tags);
    tm->createTag("default", "Flag", kordo::tagsupport::good(false));
    tm->createTag("default", "Count", kordo::tagsupport::good(std::int32_t{0}));
    json project = json::parse(kProject);
    // The splitter fans out to eight nodes, and the ones that are refused, skipped or throw stand
    // first in the list of edges. The later nodes must still do their work, so a failure has to
    // stay within its own node.
    project["alarmPipelines"]["pipelines"][0] = json::parse(R"({"id": "main", "nodes": [
        {"id": "s", "type": "start"}, {"id": "x", "type": "splitter"},
        {"id": "log", "type": "log", "props": {"message": "tag {alarm.tag} at {alarm.priorityName}"}},
        {"id": "flag", "type": "set-property", "props": {"tag": "", "target": "[default]Flag", "value": true}},
        {"id": "count", "type": "set-property", "props": {"tag": "[default]Count", "value": "  42.9 "}},
        {"id": "bad", "type": "set-property", "props": {"tag": "[default]Count", "value": "12abc"}},
        {"id": "sys", "type": "set-property", "props": {"tag": "[System]Uptime", "value": 1}},
        {"id": "hook", "type": "webhook", "props": {"url": "http://x", "$origin": "forged"}},
        {"id": "script", "type": "script", "props": {"script": "pass"}},
        {"id": "low", "type": "notification", "props": {"policy": "strict"}}],
      "edges": [{"fromNode": "s", "toNode": "x"}, {"fromNode": "x", "toNode": "low"}, {"fromNode": "x", "toNode": "script"},
                {"fromNode": "x", "toNode": "hook"}, {"fromNode": "x", "toNode": "sys"}, {"fromNode": "x", "toNode": "bad"},
                {"fromNode": "x", "toNode": "count"}, {"fromNode": "x", "toNode": "flag"}, {"fromNode": "x", "toNode": "log"}]})");
    // The policy points at the day roster, which can be reached, so the missing mail at the end is
    // due to the priority: the alarm is high and the policy asks for critical.
    project["notification"]["policies"].push_back(
        json::parse(R"({"id": "strict", "minPriority": "critical", "stages": [{"roster": "day"}]})"));
    auto service = makeService(project, false);
    services::TagAccessPolicy policy;
    services::IdempotencyStore keyed;
    services::TagService tagService({tm.get(), nullptr, nullptr, nullptr, {}}, policy, keyed);
    service->setTagService(&tagService);
    std::vector<json> hooks;
    service->setWebhookRunner([&](const json& props, const AlarmContext&) { hooks.push_back(props); });
    // The exception must be caught around the node: it is expected as one log line that names the
    // node and its type, with the other nodes carrying on.
    service->setScriptNodeRunner([](const json&, const AlarmContext&) { throw std::runtime_error("engine down"); });
    LogCapture log;
    service->start();
    service->enqueueEvent(AlarmEventKind::Raised, alarm("A1"));
    service->settle();
    EXPECT_TRUE(log.has("[AlarmNotification] Alarm 'A1' pipeline log: tag [default]Tank/Level at high"));
    // This node has an empty "tag" and a filled "target", so the write landing here shows that an
    // empty tag falls back to the target.
    EXPECT_EQ(std::get<bool>(tm->readTag("[default]Flag")->value), true);
    // The text "  42.9 " becomes 42 for an int32 tag: spaces are ignored and the fraction is cut
    // off, where rounding would give 43. The node with "12abc" is refused whole and not read as
    // 12.
    EXPECT_EQ(std::get<std::int32_t>(tm->readTag("[default]Count")->value), 42);
    EXPECT_EQ(log.count("set-property value '12abc' is not valid for tag '[default]Count'; skipped."), 1u);
    EXPECT_EQ(log.count("set-property target '[System]Uptime' is in the read-only [SYSTEM] provider"), 1u);
    ASSERT_EQ(hooks.size(), 1u);
    // The project file carries its own "$origin" with the value "forged". The service must
    // overwrite it with the real pipeline and node, so that the runner can tell which node is
    // calling.
    EXPECT_EQ(hooks[0]["$origin"], json::parse(R"({"pipeline": "main", "node": "hook"})"));
    EXPECT_EQ(log.count("Alarm 'A1' node 'script' (script) failed: engine down"), 1u);
    EXPECT_EQ(log.count("Alarm 'A1' not notified: policy 'strict' requires at least critical; this alarm is high "
                        "(below-priority-threshold)"),
              1u);
    EXPECT_TRUE(email_.sent().empty());
}

// Pipeline writes meet the tag's own blocks as every other writer does, and
// leave their audit row under the node's name.
TEST_F(NotificationServiceTest, SetPropertyWritesThroughTheTagServiceAsTheGateway) {
    TempDir tags("notify-tags");
    auto tm = kordo::tagsupport::makeTagManager(tags);
    // All four tags start as false and every node tries to write true, so a tag that still reads
    // false was not written.
    for (const char* name : {"Flag", "Signed", "Locked", "Hidden"})
        tm->createTag("default", name, kordo::tagsupport::good(false));
    // Each of these three tags has one different block: a required signature, read-only, and no
    // right to read. The last shows that a tag that may not be read is refused for writing as
    // well.
    tm->setTagProperty("[default]Signed", "RequiresSignature", true);
    tm->setTagProperty("[default]Locked", "ReadOnly", true);
    tm->setTagProperty("[default]Hidden", "CanRead", false);
    json project = json::parse(kProject);
    project["alarmPipelines"]["pipelines"][0] = json::parse(R"({"id": "main", "nodes": [
        {"id": "s", "type": "start"}, {"id": "x", "type": "splitter"},
        {"id": "ok", "type": "set-property", "props": {"tag": "[default]Flag", "value": "TRUE "}},
        {"id": "signed", "type": "set-property", "props": {"tag": "[default]Signed", "value": true}},
        {"id": "locked", "type": "set-property", "props": {"tag": "[default]Locked", "value": true}},
        {"id": "hidden", "type": "set-property", "props": {"tag": "[default]Hidden", "value": true}}],
      "edges": [{"fromNode": "s", "toNode": "x"}, {"fromNode": "x", "toNode": "ok"}, {"fromNode": "x", "toNode": "signed"},
                {"fromNode": "x", "toNode": "locked"}, {"fromNode": "x", "toNode": "hidden"}]})");
    auto service = makeService(project, false);
    security::AuditLogger audit(tags.file("audit.db"));
    services::TagAccessPolicy policy;
    services::IdempotencyStore keyed;
    services::TagService tagService({tm.get(), nullptr, &audit, nullptr, {}}, policy, keyed);
    service->setTagService(&tagService);
    LogCapture log;
    service->start();
    service->enqueueEvent(AlarmEventKind::Raised, alarm("A1"));
    service->settle();

    // The node's value is the text "TRUE " with a space at the end, so for a bool tag neither
    // letter case nor outer spaces matter.
    EXPECT_TRUE(std::get<bool>(tm->readTag("[default]Flag")->value));
    for (const char* name : {"Signed", "Locked", "Hidden"}) {
        const std::string path = std::string("[default]") + name;
        EXPECT_FALSE(std::get<bool>(tm->readTag(path)->value)) << path;
        // The match ends before the reason, so the wording of each block can change without
        // touching this test, but each tag must be refused exactly once.
        EXPECT_EQ(log.count("set-property of '" + path + "' refused: "), 1u) << path;
    }
    // The writer's name is built from the pipeline id and the node id, "main" and "ok". The stored
    // target shows the provider name in capitals, although the node wrote it in small letters.
    const auto rows = audit.query("", "", "pipeline:main/ok", 10);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].target, "[DEFAULT]Flag");
    EXPECT_EQ(rows[0].result, "success");
}

TEST_F(NotificationServiceTest, ListenersRootCauseAndRosterMail) {
    json project = json::parse(kProject);
    // The root cause stage goes in front of the day stage, so the first mail waits until the
    // starter declines, or until a note arrives within the 10 seconds.
    project["notification"]["policies"][0]["stages"].insert(
        project["notification"]["policies"][0]["stages"].begin(),
        json::parse(R"({"kind": "vyraRca", "agent": "helper", "waitSec": 10})"));
    auto service = makeService(project, false);
    std::vector<std::string> heard;
    // Registered first on purpose: the second listener still has to hear both alarms after this
    // one has thrown.
    service->addEventListener([](AlarmEventKind, const AlarmContext&) { throw std::runtime_error("boom"); });
    service->addEventListener([&](AlarmEventKind kind, const AlarmContext& a) {
        heard.push_back(alarmEventKindName(kind) + " " + a.alarmId);
    });
    AlarmNotificationService::RcaCompletion answer;
    // Returning false declines the request, as for A2. For A1 the completion is kept in answer and
    // true is returned, so the test decides when the note arrives.
    service->setRcaStarter([&](const RcaRequest& request, AlarmNotificationService::RcaCompletion done) {
        EXPECT_EQ(request.waitSec, 10);
        if (request.alarm.alarmId != "A1") return false;
        answer = std::move(done);
        return true;
    });
    LogCapture log;
    service->start();
    service->enqueueEvent(AlarmEventKind::Raised, alarm("A1"));
    service->enqueueEvent(AlarmEventKind::Raised, alarm("A2"));
    service->settle();
    EXPECT_EQ(heard, (std::vector<std::string>{"raised A1", "raised A2"}));
    EXPECT_EQ(log.count("Alarm observer threw for 'A1': boom"), 1u);
    // A2 was declined and is notified at once; A1 waits for its note.
    EXPECT_EQ(email_.sent().size(), 1u);
    // Two seconds is within the 10 that the stage waits, so the note still gets into the mail. The
    // same step gives the 2000 ms in the log line below.
    advance(2 * kSecond, *service);
    answer("Inlet valve open");
    service->settle();
    service->settle();
    ASSERT_EQ(email_.sent().size(), 2u);
    // Index 1 is A1, because A2 was declined and its mail went out before the answer came.
    EXPECT_NE(email_.requests()[1].body.find("Vyra (AI, may be wrong): Inlet valve open"), std::string::npos);
    const auto stats = service->rcaStats();
    EXPECT_EQ(stats.started, 1u);
    EXPECT_EQ(stats.enriched, 1u);
    EXPECT_EQ(stats.skipped, 1u);
    EXPECT_EQ(log.count("Alarm 'A1' notification sent ENRICHED with an Vyra note after 2000 ms."), 1u);

    // Mail to a roster goes out without any alarm, and each kind of failure gives its own message:
    // an unknown roster, a roster with no e-mail channel ("night" has sms and voice), and a
    // delivery that the driver reports as failed.
    std::string error;
    EXPECT_FALSE(service->emailRoster("none", "s", "b", &error));
    EXPECT_EQ(error, "No roster named 'none'.");
    EXPECT_FALSE(service->emailRoster("night", "s", "b", &error));
    EXPECT_EQ(error, "Roster 'night' reached nobody by e-mail (no-reachable-channel).");
    EXPECT_TRUE(service->emailRoster("day", "s", "b", &error));
    email_.failAll();
    EXPECT_FALSE(service->emailRoster("day", "s", "b", &error));
    EXPECT_EQ(error, "Delivery to ann@plant.example failed.");
}

TEST_F(NotificationServiceTest, LiveConfigTakesEffectOnlyWhenTheNotificationSectionParses) {
    auto service = makeService(json::parse(kProject), false);
    json changed = json::parse(kProject);
    // The new address is valid; the unknown key "rogue" is what makes the section fail. The old
    // address must then stay, which shows that a section with an error is not applied in part.
    changed["notification"]["contacts"][0]["email"] = "ops@plant.example";
    changed["notification"]["rogue"] = 1;
    EXPECT_FALSE(applyLiveNotificationConfig(*service, changed));
    EXPECT_EQ(service->notificationConfig().contacts[0].email, "ann@plant.example");
    changed["notification"].erase("rogue");
    changed["alarmPipelines"]["pipelines"].push_back({{"id", "broken"}});  // no start node: still applied
    // The two sections are judged apart: a notification section that parses takes effect even when
    // a pipeline beside it is broken.
    EXPECT_TRUE(applyLiveNotificationConfig(*service, changed));
    EXPECT_EQ(service->notificationConfig().contacts[0].email, "ops@plant.example");
}

}  // namespace
}  // namespace arvane::notifications
