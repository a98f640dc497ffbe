/*
 * Checks how the registry keeps one binding per tag, finds bindings by tag and by device, and
 * tells subscribers which devices were affected. Most checks clear a recorder, change the bindings
 * and compare the exact list of devices reported. The last test covers subscribers that throw or
 * call back into the registry.
 */
#include "core/tags/DeviceTagRegistry.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "TagTestSupport.h"

using namespace arvane::core;

namespace {

// The callback captures this, so a Recorder must not be copied or moved while the registry can
// still notify it.
struct Recorder {
    explicit Recorder(DeviceTagRegistry& r) {
        id = r.subscribe([this](const std::string& d) { devices.push_back(d); });
    }
    std::uint64_t id;
    std::vector<std::string> devices;
};

TEST(DeviceTagRegistry, BindingKeysAndRebinding) {
    DeviceTagRegistry reg;
    Recorder rec(reg);
    EXPECT_EQ(rec.id, 1u);
    reg.addBinding({"[default]Line/Speed", "A", "40001"});
    EXPECT_EQ(reg.deviceForTag("[DEFAULT]Line/Speed"), "A");
    // The provider in brackets ignores case but the rest of the path does not. An unbound tag
    // gives an empty device name.
    EXPECT_EQ(reg.deviceForTag("[DEFAULT]line/speed"), "");
    EXPECT_EQ(reg.tagsForDevice("A").at(0).tagPath, "[DEFAULT]Line/Speed");
    EXPECT_TRUE(reg.tagsForDevice("a").empty());  // device names are exact

    rec.devices.clear();
    reg.addBinding({"[DEFAULT]Line/Speed", "A", "40002"});  // same device, new address
    EXPECT_EQ(rec.devices, (std::vector<std::string>{"A"}));
    ASSERT_EQ(reg.tagsForDevice("A").size(), 1u);
    EXPECT_EQ(reg.tagsForDevice("A")[0].address, "40002");

    rec.devices.clear();
    reg.addBinding({"[DEFAULT]Line/Speed", "B", "1"});
    // Moving a tag reports both devices: A lost it and B gained it.
    EXPECT_EQ(rec.devices, (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(reg.tagsForDevice("A").empty());
    EXPECT_EQ(reg.bindingCount(), 1u);
    EXPECT_EQ(reg.allBindings().size(), 1u);
}

TEST(DeviceTagRegistry, BulkOperationsNotifyOncePerDeviceInOrder) {
    tagtest::LogCapture log;
    DeviceTagRegistry reg;
    Recorder rec(reg);
    reg.addBindings({{"[D]1", "B", ""}, {"[D]2", "A", ""}, {"[D]3", "B", ""}, {"[D]4", "", "x"}});
    // B came first in the input and twice, yet each device is reported once, in name order.
    EXPECT_EQ(rec.devices, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(log.count(spdlog::level::warn, "[DeviceTagRegistry] Ignoring binding with an empty tag path or device."),
              1u);
    EXPECT_EQ(reg.bindingCount(), 3u);

    rec.devices.clear();
    reg.replaceBindings({{"[D]9", "C", ""}, {"", "C", ""}});
    // A and B lose their bindings and C gains one, so all three are reported. The entry with an
    // empty path is dropped.
    EXPECT_EQ(rec.devices, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(reg.bindingCount(), 1u);

    rec.devices.clear();
    EXPECT_FALSE(reg.removeBinding("[D]1"));
    reg.removeBindings({"[D]1", "[D]2"});
    // Removing tags that are not bound changes nothing, so nobody is notified.
    EXPECT_TRUE(rec.devices.empty());
    EXPECT_TRUE(reg.removeBinding("[d]9"));
    EXPECT_EQ(rec.devices, (std::vector<std::string>{"C"}));
    EXPECT_EQ(reg.bindingCount(), 0u);
}

TEST(DeviceTagRegistry, SubscribersMayThrowAndReenter) {
    tagtest::LogCapture log;
    DeviceTagRegistry reg;
    std::size_t seen = 0;
    reg.subscribe([](const std::string&) { throw std::runtime_error("nope"); });
    reg.subscribe([&](const std::string& d) { seen = reg.tagsForDevice(d).size(); });
    reg.addBinding({"[D]x", "Dev", "a"});
    // The second subscriber still runs after the first throws, and its lookup already finds the
    // new binding. Notifying under a non-recursive lock would deadlock here.
    EXPECT_EQ(seen, 1u);
    EXPECT_EQ(log.count(spdlog::level::err, "Binding-change subscriber threw for device 'Dev': nope"), 1u);
    const auto id = reg.subscribe([](const std::string&) {});
    EXPECT_EQ(id, 3u);
    reg.unsubscribe(id);
    reg.unsubscribe(999);
}

}  // namespace
