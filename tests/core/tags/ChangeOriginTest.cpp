/*
 * Drives one tag through the manager's different write calls and checks which origin the resulting
 * event carries, when a device-write completion answers, and which thread delivers a queued
 * change. The fixture's global subscriber records events under a mutex, so the tests can compare
 * the latest one right after a write returns. The completion test collects answers in its own
 * vector, and the threading test holds a delivery open with a condition variable to force the
 * queued case.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "TagTestSupport.h"
#include "core/tags/DeviceWriteCompletion.h"
#include "core/tags/TagManager.h"

using namespace arvane::core;
using tagtest::good;

namespace {

class ChangeOriginTest : public ::testing::Test {
protected:
    void SetUp() override {
        tm = tagtest::makeManager(dir);
        tm->registerTagInProvider("DEFAULT", "t", good(0.0), false, "");
        tm->subscribeToAll([this](const TagChangeEvent& e) {
            std::lock_guard lock(mutex);
            events.push_back(e);
        });
    }
    // Takes the recording callback's lock, so the vector is not read during a push_back. With no
    // event recorded it returns Unknown.
    ChangeOrigin lastOrigin() {
        std::lock_guard lock(mutex);
        return events.empty() ? ChangeOrigin::Unknown : events.back().origin;
    }

    // Declared before the manager: members are destroyed in reverse order, so the directory
    // outlives the manager built on it.
    tagtest::TempDir dir;
    std::unique_ptr<TagManager> tm;
    std::mutex mutex;
    std::vector<TagChangeEvent> events;
};

TEST_F(ChangeOriginTest, EveryEntryPointStampsItsOrigin) {
    struct Case {
        const char* what;
        std::function<void(TagManager&)> write;
        ChangeOrigin expected;
    };
    // The cases run in order on one tag, and each value differs from the one before: 0.0 at
    // registration, then 1.0 to 6.0. Every step is therefore a real change.
    const std::vector<Case> cases = {
        {"plain write", [](TagManager& m) { m.writeTag("[DEFAULT]t", good(1.0)); }, ChangeOrigin::Unknown},
        {"user write", [](TagManager& m) { m.writeTag("[default]t", good(2.0), {ChangeOrigin::User, nullptr}); },
         ChangeOrigin::User},
        {"script command",
         [](TagManager& m) { m.commandWriteTag("[DEFAULT]t", 3.0, {ChangeOrigin::Script, nullptr}); },
         ChangeOrigin::Script},
        {"device value", [](TagManager& m) { m.applyDeviceValue("[DEFAULT]t", good(4.0)); },
         ChangeOrigin::DeviceReading},
        {"expression result",
         [](TagManager& m) { m.applyDeviceValue("[DEFAULT]t", good(5.0), ChangeOrigin::Expression); },
         ChangeOrigin::Expression},
        {"device reading", [](TagManager& m) { m.ingestReading("[DEFAULT]t", good(6.0)); },
         ChangeOrigin::DeviceReading},
    };
    for (const auto& c : cases) {
        c.write(*tm);
        EXPECT_EQ(lastOrigin(), c.expected) << c.what;
    }
    tm->setSafeState("[DEFAULT]t", good(-1.0));
    tm->driveSafeStatesUnder("");
    EXPECT_EQ(lastOrigin(), ChangeOrigin::SafeState);
    EXPECT_STREQ(changeOriginName(ChangeOrigin::SafeState), "safeState");
    // A value read from the device must not count as a command back to it, while a write with no
    // stated origin does.
    EXPECT_FALSE(isDeviceCommand(ChangeOrigin::DeviceReading));
    EXPECT_TRUE(isDeviceCommand(ChangeOrigin::Unknown));
}

TEST_F(ChangeOriginTest, CompletionAnswersOnceAfterTheLastHolder) {
    std::vector<DeviceWriteOutcome> answers;
    // Both completions that use this push into one vector, so its size counts the answers given so
    // far.
    const auto collect = [&answers](const DeviceWriteOutcome& o) { answers.push_back(o); };

    // Nobody took the write: answered when the change has been delivered.
    tm->writeTag("[DEFAULT]t", good(1.0), {ChangeOrigin::User, DeviceWriteCompletion::create(collect)});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, DeviceWriteOutcome::Status::NotForwarded);
    EXPECT_TRUE(answers[0].ok());

    // Subscribers that keep copies of the event do not hold the answer back;
    // one that takes the write does, and a failure outweighs a success.
    std::shared_ptr<DeviceWriteCompletion> taken;
    // Locking the event's reference makes the test a holder. The event copies kept by the fixture
    // do not extend the completion's life.
    const auto id = tm->subscribe("[DEFAULT]t", [&taken](const TagChangeEvent& e) { taken = e.deviceWrite.lock(); });
    tm->commandWriteTag("[DEFAULT]t", 2.0, {ChangeOrigin::User, DeviceWriteCompletion::create(collect)});
    ASSERT_TRUE(taken);
    EXPECT_EQ(answers.size(), 1u);
    taken->reportFailed("plc", "timed out");
    taken->reportWritten("other");
    // The last reference is released on another thread, and join makes its push_back visible to
    // the checks that follow.
    std::thread([t = std::move(taken)]() mutable { t.reset(); }).join();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].status, DeviceWriteOutcome::Status::Failed);
    EXPECT_EQ(answers[1].device, "plc");
    EXPECT_EQ(answers[1].reason, "timed out");
    // Needed before the next write: this callback would otherwise lock the new completion into
    // taken and put off its answer past the EXPECT_NO_THROW.
    tm->unsubscribe(id);

    // A callback that throws is contained.
    EXPECT_NO_THROW(tm->writeTag("[DEFAULT]t", good(3.0),
                                 {ChangeOrigin::User, DeviceWriteCompletion::create([](const DeviceWriteOutcome&) {
                                      throw std::runtime_error("writer gone");
                                  })}));
}

// A change queued behind another thread's delivery of the same tag keeps the
// origin its writer gave it, whichever thread finally hands it on.
TEST_F(ChangeOriginTest, OriginSurvivesDeliveryByAnotherThread) {
    std::mutex gate;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    std::vector<std::pair<ChangeOrigin, std::thread::id>> seen;
    tm->subscribe("[DEFAULT]t", [&](const TagChangeEvent& e) {
        std::unique_lock lock(gate);
        seen.emplace_back(e.origin, std::this_thread::get_id());
        if (e.origin != ChangeOrigin::DeviceReading) return;
        entered = true;
        cv.notify_all();
        // The wait gives up gate, so the main thread can see entered and go on while this delivery
        // is still open.
        cv.wait(lock, [&] { return release; });
    });
    std::thread device([&] { tm->applyDeviceValue("[DEFAULT]t", good(1.0)); });
    {
        std::unique_lock lock(gate);
        cv.wait(lock, [&] { return entered; });
    }
    tm->writeTag("[DEFAULT]t", good(2.0), {ChangeOrigin::User, nullptr});  // queued: returns at once
    // Read before join, because a joined thread object reports only the default id.
    const auto deviceThread = device.get_id();
    {
        std::lock_guard lock(gate);
        release = true;
    }
    cv.notify_all();
    device.join();
    // The device thread has ended, so seen can be read without gate.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].first, ChangeOrigin::User);
    EXPECT_EQ(seen[1].second, deviceThread);
}

}  // namespace
