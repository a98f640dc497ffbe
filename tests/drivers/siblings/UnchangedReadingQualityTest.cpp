// A device that keeps reporting a frozen or implausible value never gets it
// shown as Good again: an unchanged reading keeps the quality the tag's
// policies gave it. One table across every kind of device connection: the
// polled connection (here over a real Modbus peer) and the OPC UA client
// connection, whose server reports the same value again.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/groups/QualityPolicy.h"
#include "core/groups/TagQualityMonitor.h"
#include "core/tags/DeviceTagRegistry.h"
#include "core/tags/TagChangeEvent.h"
#include "core/tags/TagManager.h"
#include "drivers/DriverRegistry.h"
#include "drivers/ModbusPeer.h"
#include "drivers/PolledDeviceConnection.h"
#include "drivers/opcua/DeviceConnection.h"
#include "drivers/opcua/FakeOpcUaServer.h"
#include "support/TagManagerSupport.h"

namespace {

using namespace arvane::core;
using namespace arvane::drivers;
using namespace std::chrono_literals;
using kordo::test::ModbusPeer;
using kordo::test::TempDir;
using kordo::test::waitFor;
using nlohmann::json;

const std::string kTag = "[DEFAULT]Level";

// One device connection feeding kTag with a value that does not move.
class Source {
public:
    virtual ~Source() = default;
    // Brings the source up with the given value and binds it to kTag. It does not wait for the
    // first reading. The connection is given the registry by address, so the registry has to
    // outlive it.
    virtual bool start(std::int32_t value, const std::shared_ptr<TagManager>& tm, DeviceTagRegistry& registry) = 0;
    // The device reports its value once more; the connection has taken it in
    // when the tag's last read time moves.
    virtual void reportAgain() {}
    virtual void stop() = 0;
};

class PolledModbus final : public Source {
public:
    explicit PolledModbus(const TempDir& dir) : dir_(dir) {}
    bool start(std::int32_t value, const std::shared_ptr<TagManager>& tm, DeviceTagRegistry& registry) override {
        peer_ = std::make_unique<ModbusPeer>(
            dir_, json::array({{{"area", "hr"}, {"offset", 5}, {"type", "int16"}, {"value", value}}}));
        const int port = peer_->startTcp();
        if (port == 0) return false;
        registry.addBinding({kTag, "plc", "HR5"});
        connection_ = std::make_shared<PolledDeviceConnection>(
            "plc", kordo::test::modbusDrivers().create("modbus-tcp", {{"endpoint", "modbus-tcp://127.0.0.1:" + std::to_string(port)}}));
        // Polling alone repeats the reading, so reportAgain keeps its empty default here; 20 ms
        // makes the extra readings of the test come quickly.
        connection_->setPollRateMs(20);
        connection_->setTagRegistry(&registry);
        connection_->setTagManager(tm);
        connection_->connect();
        return true;
    }
    // The connection goes before the peer, so that it is told to stop while the peer is still
    // there. The null check covers a start that failed before the connection was made.
    void stop() override {
        if (connection_) connection_->disconnect();
        connection_.reset();
        peer_.reset();
    }

private:
    const TempDir& dir_;
    std::unique_ptr<ModbusPeer> peer_;
    std::shared_ptr<PolledDeviceConnection> connection_;
};

class OpcUaSubscription final : public Source {
public:
    explicit OpcUaSubscription(const TempDir& dir) : dir_(dir) {}
    bool start(std::int32_t value, const std::shared_ptr<TagManager>& tm, DeviceTagRegistry& registry) override {
        const auto line = server_.folder("Line", 1);
        server_.variable("Level", kNode, uatype::Int16, std::int64_t{value}, line);
        value_ = value;
        registry.addBinding({kTag, "plc", "Objects/Line/Level"});
        connection_ = std::make_shared<DeviceConnection>("plc", "127.0.0.1", "4840", "tcp", factory_, dir_.path() / "certs");
        OpcUaSecurityConfig none;
        none.mode = "None";
        connection_->setSecurityConfig(none);
        connection_->setTagRegistry(&registry);
        connection_->setTagManager(tm);
        connection_->connect();
        return true;
    }
    // Setting the same value once more is what makes the server report it again; the source has no
    // poll rate to rely on.
    void reportAgain() override { server_.setValue(kNode, UaVariant::of(uatype::Int16, std::int64_t{value_})); }
    void stop() override {
        if (connection_) connection_->disconnect();
        connection_.reset();
    }

private:
    inline static const UaNodeId kNode = UaNodeId::stringId(2, "Level");
    const TempDir& dir_;
    // Declared before the factory, which is built from it, and before the connection, so it is
    // also destroyed after both.
    kordo::test::FakeOpcUaServer server_;
    std::shared_ptr<kordo::test::FakeOpcUaFactory> factory_ = std::make_shared<kordo::test::FakeOpcUaFactory>(server_);
    std::shared_ptr<DeviceConnection> connection_;
    std::int32_t value_ = 0;
};

// The quality field holds the policy given to the tag, and lowered is the quality it must lead to:
// 150 is over the maximum of 100 and turns Bad, while a 7 that does not move turns Uncertain.
struct Case {
    const char* connection;
    const char* policy;
    json quality;
    std::int32_t value;
    TagQuality lowered;
};

std::unique_ptr<Source> sourceFor(const std::string& kind, const TempDir& dir) {
    if (kind == "polled") return std::make_unique<PolledModbus>(dir);
    return std::make_unique<OpcUaSubscription>(dir);
}

TEST(UnchangedReadingQuality, AFrozenOrImplausibleValueNeverTurnsGoodAgain) {
    const Case cases[] = {
        {"polled", "stuck", {{"stuckAfterSec", 1}}, 7, TagQuality::Uncertain},
        {"polled", "implausible", {{"max", 100}}, 150, TagQuality::Bad},
        {"opcua", "stuck", {{"stuckAfterSec", 1}}, 7, TagQuality::Uncertain},
        {"opcua", "implausible", {{"max", 100}}, 150, TagQuality::Bad},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.connection) + " / " + c.policy);
        TempDir dir{"unchanged-quality"};
        std::shared_ptr<TagManager> tm = kordo::tagsupport::makeTagManager(dir);
        // The tag starts at 0, which is neither 7 nor 150, so the device's first value can be told
        // from the starting one.
        tm->registerTagInProvider("DEFAULT", "Level", TagSample{TagValue{std::int32_t{0}}, TagQuality::Good, 0}, false,
                                  "");
        TagQualityMonitor monitor(tm.get());
        monitor.replacePolicies({{kTag, *parseQualityPolicy(c.quality).policy}});
        std::mutex eventsMutex;
        std::vector<TagChangeEvent> events;
        // The monitor is called before the mutex is taken. std::mutex is not recursive, so an
        // event raised from inside the monitor on the same thread would lock up if the callback
        // already held it.
        const auto sub = tm->subscribeToAll([&](const TagChangeEvent& e) {
            monitor.onTagChange(e);
            std::lock_guard lock(eventsMutex);
            events.push_back(e);
        });
        DeviceTagRegistry registry;
        auto source = sourceFor(c.connection, dir);
        ASSERT_TRUE(source->start(c.value, tm, registry));

        const auto holds = [&](TagQuality q) {
            const auto s = tm->readTag(kTag);
            return s && s->value == TagValue{c.value} && s->quality == q;
        };
        // Either quality will do at this point: a value over the maximum may be lowered before a
        // Good one is ever seen.
        ASSERT_TRUE(waitFor([&] { return holds(TagQuality::Good) || holds(c.lowered); }, 20s));
        // The stuck limit passes without a change.
        if (std::string(c.policy) == "stuck") monitor.sweep(wallClockNow() + 5'000'000'000);
        // The sweep was given a time five seconds ahead, past the one-second limit, so the test
        // need not sit out the limit itself.
        ASSERT_TRUE(waitFor([&] { return holds(c.lowered); }, 20s));
        // Earlier events may rightly show Good, so only those from this index on are judged.
        std::size_t mark = 0;
        {
            std::lock_guard lock(eventsMutex);
            mark = events.size();
        }
        // Several more readings of the same value come in.
        for (int i = 0; i < 5; ++i) {
            // Each round waits for the read time to move, which shows that a reading was taken in.
            // Without that, the checks below could pass before a single repeat had arrived.
            const auto before = tm->lastTagReadAt(kTag);
            source->reportAgain();
            ASSERT_TRUE(waitFor([&] { return tm->lastTagReadAt(kTag) != before; }, 20s)) << i;
        }
        EXPECT_TRUE(holds(c.lowered));
        {
            std::lock_guard lock(eventsMutex);
            // The final quality alone would hide a value that turned Good for a moment and back,
            // so the events in between are checked too.
            for (std::size_t i = mark; i < events.size(); ++i)
                EXPECT_NE(events[i].quality, TagQuality::Good) << "event " << i << " shows the frozen value Good";
        }
        // The source is stopped before the callback is removed, and both happen while the locals
        // the callback refers to still exist.
        source->stop();
        tm->unsubscribe(sub);
    }
}

}  // namespace
