// The [SYSTEM] provider over a real tag manager with SQLite memory stores in a
// temporary folder.
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "app/system/SystemTagPublisher.h"
#include "core/tags/EventBus.h"
#include "core/tags/InternalProvider.h"
#include "core/tags/TagManager.h"

namespace arvane::app {
namespace {

namespace fs = std::filesystem;

// Runs the publisher against a tag manager and reads the results back through that manager, as a
// client would. Each test gets its own folder and databases; SetUp builds the manager,
// startPublisher adds the publisher on top, and TearDown dismantles them in reverse. Heartbeat and
// metrics run on the publisher's own thread, so tests poll for them with a deadline, whereas most
// device checks call the cycle directly and can count cycles exactly.
class SystemTagPublisherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep parallel runs apart. The folder is still emptied
        // first, in case an earlier run with the same id left databases behind.
        dir_ = fs::temp_directory_path() / ("kordo-systags-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        auto bus = std::make_unique<core::EventBus>();
        // Taken before the bus is moved into the manager. Moving the unique_ptr leaves the bus at
        // the same address, so the listener's pointer stays good while the manager owns it.
        core::EventBus* raw = bus.get();
        auto provider = std::make_unique<core::InternalProvider>("DEFAULT", (dir_ / "arvane_memory.db").string());
        provider->setChangeListener([raw](const core::TagChangeEvent& e) { raw->publish(e); });
        tags_ = std::make_unique<core::TagManager>(std::move(provider), std::move(bus));
    }
    void TearDown() override {
        // The publisher works through a raw pointer to the manager, so it must go first. The
        // folder is removed last, once the owners of the database files are gone.
        publisher_.reset();
        tags_.reset();
        fs::remove_all(dir_);
    }

    // Device cycles are driven by hand: the thread's period is an hour.
    SystemTagPublisher& startPublisher(std::int64_t deviceCommsMs = 3'600'000) {
        // A beat every second and a metrics pass every fifth beat; the tests below depend on both
        // numbers.
        publisher_ = std::make_unique<SystemTagPublisher>(tags_.get(), dir_ / "arvane_system.db", 1, 5, deviceCommsMs);
        publisher_->start();
        return *publisher_;
    }

    core::TagValue value(const std::string& path) const {
        const auto sample = tags_->readTag(path);
        // Throwing names the missing path in the test output, where dereferencing an empty result
        // would be undefined. Use exists() when absence is an expected outcome.
        if (!sample) throw std::runtime_error("no tag " + path);
        return sample->value;
    }
    bool exists(const std::string& path) const { return tags_->readTag(path).has_value(); }

    fs::path dir_;
    std::unique_ptr<core::TagManager> tags_;
    std::unique_ptr<SystemTagPublisher> publisher_;
};

TEST(DeviceTagSegment, ReplacesWhatAPathCannotHoldAndTrims) {
    // Each forbidden character becomes its own underscore without merging, so "]\" in the third
    // case gives two. Control characters are replaced too, spaces are cut at the ends but kept
    // inside, and the bytes of "ü" pass through unchanged. A blank name yields an empty segment.
    const std::pair<std::string, std::string> cases[] = {
        {"Line.1", "Line_1"},     {" Pump 2 ", "Pump 2"}, {"a/b[c]\\d", "a_b_c__d"}, {"   ", ""},
        {"", ""},                 {"\x01x\x7f", "_x_"},   {"Grüne Pumpe", "Grüne Pumpe"},
    };
    for (const auto& [name, segment] : cases) EXPECT_EQ(deviceTagSegment(name), segment) << name;
    EXPECT_EQ(deviceCommsTagPath("Line_1", "Connected"), "[SYSTEM]Devices/Line_1/Connected");
}

TEST_F(SystemTagPublisherTest, SeedsSixteenTagsAndBeatsEverySecond) {
    startPublisher();
    // Read straight after start() with no waiting, so the tags must already exist with their
    // initial values when it returns.
    EXPECT_EQ(std::get<std::string>(value("[SYSTEM]Status")), "System Online");
    EXPECT_EQ(std::get<std::string>(value("[SYSTEM]MemoryGrowthState")), "learning");
    EXPECT_EQ(std::get<std::string>(value("[SYSTEM]ResourceHealth")), "ok");
    EXPECT_EQ(std::get<double>(value("[SYSTEM]CpuPercent")), 0.0);
    EXPECT_EQ(tags_->countTags(), 16);
    for (const char* name : {"Heartbeat", "MemoryMb", "ThreadCount", "HandleCount", "TagCount", "SubscriptionCount",
                             "MemoryTrendWindowMin"}) {
        // Index 1 is the 32-bit integer alternative, the type read from Heartbeat below. Checking
        // the index catches a tag seeded with another numeric type even though its value would
        // still be 0.
        EXPECT_EQ(value(std::string("[SYSTEM]") + name).index(), 1u) << name;
    }
    EXPECT_EQ(tags_->readTag("[SYSTEM]Heartbeat")->quality, core::TagQuality::Good);

    // The metrics pass runs on the fifth beat.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // MemoryMb stays 0 until the first metrics pass, which makes it the signal to wait for. The
    // pass is due after about 5 seconds; the 30-second limit is for slow machines.
    while (std::get<std::int32_t>(value("[SYSTEM]MemoryMb")) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(std::get<std::int32_t>(value("[SYSTEM]Heartbeat")), 5);
    EXPECT_GT(std::get<std::int32_t>(value("[SYSTEM]MemoryMb")), 0);
    EXPECT_GT(std::get<std::int32_t>(value("[SYSTEM]ThreadCount")), 1);
    EXPECT_GT(std::get<std::int32_t>(value("[SYSTEM]HandleCount")), 0);
    EXPECT_EQ(std::get<std::int32_t>(value("[SYSTEM]TagCount")), 16);
    // The detector has just received its first sample, so the whole warm-up hour is still ahead.
    EXPECT_EQ(std::get<std::string>(value("[SYSTEM]MemoryGrowthNote")),
              "warm-up / settling: no verdict for 60 more min");

    publisher_->stop();
    // A second stop must be harmless.
    publisher_->stop();
    const auto beats = std::get<std::int32_t>(value("[SYSTEM]Heartbeat"));
    // Longer than one beat, so a thread still running would have raised the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(std::get<std::int32_t>(value("[SYSTEM]Heartbeat")), beats);
}

TEST_F(SystemTagPublisherTest, DeviceTagsFollowTheLinkAndGoAfterThreeMissedCycles) {
    SystemTagPublisher& publisher = startPublisher();
    publisher.runDeviceCommsCycle();  // no source: nothing happens
    EXPECT_FALSE(exists("[SYSTEM]Devices/Line_1/Connected"));

    // Three rows yield one device: the first two both map to Line_1, and '.' sorts before '_'. The
    // blank name has no segment and gets no tags.
    std::vector<DeviceCommsStatus> rows = {
        {"Line.1", "modbus", "connected", true, ""},
        {"Line_1", "modbus", "connected", true, ""},  // same segment: Line.1 sorts first and owns it
        {"   ", "modbus", "connected", true, ""},
    };
    bool fail = false;
    // The lambda captures rows and fail by reference, so later changes to them take effect at the
    // next cycle.
    publisher.setDeviceStatusSource([&] {
        if (fail) throw std::runtime_error("manager busy");
        return rows;
    });
    publisher.runDeviceCommsCycle();
    const std::string base = "[SYSTEM]Devices/Line_1/";
    EXPECT_EQ(std::get<bool>(value(base + "Connected")), true);
    EXPECT_EQ(std::get<std::string>(value(base + "State")), "connected");
    const auto firstGood = std::get<std::int64_t>(value(base + "LastGoodTime"));
    // The limit fits milliseconds of wall-clock time; a value in seconds or from an uptime clock
    // would fall far below it.
    EXPECT_GT(firstGood, 1'600'000'000'000);
    // Four tags for the one device: Connected, State, LastError and LastGoodTime.
    EXPECT_EQ(tags_->countTags(), 16 + 4);

    // Listed again within the metrics period: nothing is rewritten.
    const auto stamp = tags_->readTag(base + "Connected")->timestamp;
    publisher.runDeviceCommsCycle();
    EXPECT_EQ(tags_->readTag(base + "Connected")->timestamp, stamp);
    EXPECT_EQ(std::get<std::int64_t>(value(base + "LastGoodTime")), firstGood);

    // Disconnect: the last good time stays at the last connected cycle.
    rows = {{"Line.1", "modbus", "disconnected", false, "timeout"}};
    publisher.runDeviceCommsCycle();
    EXPECT_EQ(std::get<bool>(value(base + "Connected")), false);
    EXPECT_EQ(std::get<std::string>(value(base + "LastError")), "timeout");
    const auto lastGood = std::get<std::int64_t>(value(base + "LastGoodTime"));
    // Not necessarily equal: the second connected cycle wrote nothing, so its later time may first
    // appear with the disconnect.
    EXPECT_GE(lastGood, firstGood);

    // A failing source changes nothing and counts no missed cycle.
    fail = true;
    publisher.runDeviceCommsCycle();
    fail = false;

    rows.clear();
    publisher.runDeviceCommsCycle();
    publisher.runDeviceCommsCycle();
    // After two misses the tags keep their last values; the third miss removes them and brings the
    // count back to 16.
    EXPECT_EQ(std::get<std::string>(value(base + "State")), "disconnected");
    EXPECT_EQ(std::get<std::string>(value(base + "LastError")), "timeout");
    publisher.runDeviceCommsCycle();
    EXPECT_FALSE(exists(base + "Connected"));
    EXPECT_FALSE(exists(base + "LastError"));
    EXPECT_EQ(tags_->countTags(), 16);

    // Listed again after removal: created anew, never connected.
    rows = {{"Line.1", "modbus", "disconnected", false, "no valid data from device"}};
    publisher.runDeviceCommsCycle();
    // Zero shows that the remembered good time was dropped together with the tags, not carried
    // over to the new ones.
    EXPECT_EQ(std::get<std::int64_t>(value(base + "LastGoodTime")), 0);
    EXPECT_EQ(std::get<std::string>(value(base + "LastError")), "no valid data from device");
}

TEST_F(SystemTagPublisherTest, TheDeviceThreadPublishesOnItsOwn) {
    SystemTagPublisher& publisher = startPublisher(50);
    // The source is set after the thread has started, so a later cycle has to pick it up without a
    // restart.
    publisher.setDeviceStatusSource([] { return std::vector<DeviceCommsStatus>{{"PLC", "s7", "connected", true, ""}}; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!exists("[SYSTEM]Devices/PLC/Connected") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(exists("[SYSTEM]Devices/PLC/Connected"));
    // The 50 ms thread is still running here, so this returns it to having no source until
    // TearDown destroys the publisher.
    publisher.setDeviceStatusSource({});
}

}  // namespace
}  // namespace arvane::app
