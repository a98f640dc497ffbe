// The whole road with a real device: a pymodbus server holding some two
// hundred mixed addresses, four Modbus devices on it (one per word and byte
// order) run by the device connection manager, scanned by the gateway's tag
// group manager into tags of the tag manager.
#include <bit>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "drivers/ConnectionTestSupport.h"
#include "drivers/ModbusPeer.h"
#include "support/LogCapture.h"
#include "core/groups/TagGroupManager.h"
#include "core/tags/TagChangeEvent.h"
#include "drivers/DeviceConnectionManager.h"
#include "drivers/DriverRegistry.h"
#include "drivers/TagGroupManagerSource.h"
#include "drivers/modbus/ModbusDriver.h"
#include "drivers/modbus/ModbusReadPlan.h"

using namespace arvane::drivers;
using namespace arvane::core;
using namespace kordo::test;
using kordo::testsupport::LogCapture;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Four is two word orders times two byte orders. Bit 0 of the device number picks the word order
// and the next bit the byte order, so device 2 has big words and little bytes. A fifth device
// would index past the end of kGatewayOrders.
constexpr int kDevices = 4;
constexpr std::int64_t kFastMs = 250;
constexpr std::int64_t kSlowMs = 2000;
constexpr std::int64_t kReconnectDelayMs = 400;
const char* const kGatewayOrders[] = {"big", "little"};
const char* const kGroups[] = {"fast", "slow"};

// One type with the value the layout holds and the one the test changes it to.
struct TypeCase {
    const char* type;
    json first;
    TagValue firstValue;
    json second;
    TagValue secondValue;
    // Number of 16-bit registers the type fills; it sets the spacing in buildPoints and the
    // function code expected for a write.
    int width;
};

// The vector is static and returned by reference because each register Point keeps a pointer into
// it; a returned copy would leave those pointers dangling.
const std::vector<TypeCase>& typeCases() {
    // The TagValue alternatives matter, not just the numbers: comparing variants fails when the
    // types differ. 16-bit integers arrive as int32 and wider ones as int64, uint64 included, so
    // its test value stays below the int64 maximum.
    static const std::vector<TypeCase> cases = {
        {"int16", -1234, std::int32_t{-1234}, 4321, std::int32_t{4321}, 1},
        {"uint16", 65000, std::int32_t{65000}, 7, std::int32_t{7}, 1},
        {"int32", -70000, std::int64_t{-70000}, 123456, std::int64_t{123456}, 2},
        {"uint32", 4000000000u, std::int64_t{4000000000}, 5, std::int64_t{5}, 2},
        {"float32", 1.5, 1.5f, -3.25, -3.25f, 2},
        {"int64", -1234567890123LL, std::int64_t{-1234567890123}, 42, std::int64_t{42}, 4},
        {"uint64", 9000000000000000000ULL, std::int64_t{9000000000000000000}, 9, std::int64_t{9}, 4},
        {"float64", -2.25e100, -2.25e100, 0.125, 0.125, 4},
    };
    return cases;
}

// The registers a value takes on the wire, as the device stores them:
// most significant word first unless the word order is little, and the two
// bytes of each register swapped when the byte order is little.
std::string wireWords(const TypeCase& t, const json& value, bool littleWords, bool littleBytes) {
    // Example: int32 123456 is 0x0001E240, which gives the words 1,57920. Little word order makes
    // that 57920,1, and little byte order on top of it makes 16610,256.
    std::uint64_t pattern = 0;
    const std::string type = t.type;
    if (type == "float32") pattern = std::bit_cast<std::uint32_t>(value.get<float>());
    else if (type == "float64") pattern = std::bit_cast<std::uint64_t>(value.get<double>());
    else if (type == "uint64" || type == "uint32" || type == "uint16") pattern = value.get<std::uint64_t>();
    else pattern = static_cast<std::uint64_t>(value.get<std::int64_t>());
    std::vector<unsigned> words;
    // Emits the top word first. For a negative int16 or int32 the widened pattern also has sign
    // bits above the type's width; starting at width - 1 and masking leaves them out.
    for (int i = t.width - 1; i >= 0; --i) words.push_back(static_cast<unsigned>((pattern >> (16 * i)) & 0xFFFF));
    if (littleWords) std::reverse(words.begin(), words.end());
    std::string text;
    for (unsigned w : words) {
        if (littleBytes) w = ((w & 0xFF) << 8) | (w >> 8);
        text += (text.empty() ? "" : ",") + std::to_string(w);
    }
    return text;
}

// One bound tag: where it lives on the device and what it should hold.
struct Point {
    int device = 0;
    int group = 0;  // index into kGroups
    std::string path;
    std::string address;
    json peerEntry;  // the layout entry, with the first value
    json changed;    // the same entry with the second value
    TagValue firstValue;
    TagValue secondValue;
    // Null for coils and discrete inputs, so tests use it to tell registers from bits.
    const TypeCase* type = nullptr;  // registers only
    std::uint16_t offset = 0;
};

// Gives each device the same mix in both groups: eight types in each of two register areas, plus
// five coils and five inputs. That is 26 points per group, 208 in all.
std::vector<Point> buildPoints() {
    std::vector<Point> points;
    for (int d = 0; d < kDevices; ++d) {
        const char* word = kGatewayOrders[d & 1];
        const char* byte = kGatewayOrders[d >> 1];
        for (int g = 0; g < 2; ++g) {
            // Regions of the two groups lie far apart, so a cycle that reads
            // both needs exactly the blocks of each.
            for (const char* area : {"hr", "ir"}) {
                // Each device has 4000 offsets of its own, each group 2000 and each area 1000. The
                // eight types span only 54 registers, so the regions cannot overlap: device 3's
                // slow input registers begin at 15000.
                int offset = 4000 * d + 2000 * g + (std::string(area) == "ir" ? 1000 : 0);
                int n = 0;
                for (const auto& t : typeCases()) {
                    Point p;
                    p.device = d;
                    p.group = g;
                    p.type = &t;
                    // Tests look points up by these offsets, so changing the order, width or gaps
                    // of the types moves them. From a base of 0 the types start at 0, 3, 6, 20,
                    // 24, 28, 44 and 50, which forms three clusters.
                    p.offset = static_cast<std::uint16_t>(offset);
                    p.address = std::string(area == std::string("hr") ? "HR" : "IR") + std::to_string(offset) + ":" + t.type;
                    p.path = fmt::format("[DEFAULT]dev{}_{}_{}{}_{}", d, kGroups[g], area, offset, t.type);
                    p.peerEntry = {{"area", area}, {"offset", offset}, {"type", t.type}, {"value", t.first},
                                   {"wordOrder", word}, {"byteOrder", byte}};
                    p.changed = p.peerEntry;
                    p.changed["value"] = t.second;
                    p.firstValue = t.firstValue;
                    p.secondValue = t.secondValue;
                    points.push_back(std::move(p));
                    // Gaps of 2 keep neighbours in one request, gaps of 12 split it.
                    offset += t.width + (++n % 3 == 0 ? 12 : 2);
                }
            }
            const int bitBase = 100 + 300 * d + 150 * g;
            for (int i = 0; i < 5; ++i) {
                const bool on = (i + d + g) % 2 == 0;
                for (const char* area : {"co", "di"}) {
                    const bool coil = std::string(area) == "co";
                    // Coils three apart leave two unused bits between them and can share a
                    // request; inputs twenty apart leave nineteen.
                    const int offset = bitBase + i * (coil ? 3 : 20);  // inputs one request each
                    Point p;
                    p.device = d;
                    p.group = g;
                    p.offset = static_cast<std::uint16_t>(offset);
                    p.address = (coil ? "C" : "DI") + std::to_string(offset);
                    p.path = fmt::format("[DEFAULT]dev{}_{}_{}{}", d, kGroups[g], area, offset);
                    p.peerEntry = {{"area", area}, {"offset", offset}, {"value", on}};
                    p.changed = {{"area", area}, {"offset", offset}, {"value", !on}};
                    p.firstValue = on;
                    p.secondValue = !on;
                    points.push_back(std::move(p));
                }
            }
        }
    }
    return points;
}

// Keeps the variant's alternative and resets only the value, so a tag is registered with the type
// that the device will later deliver.
TagValue zeroLike(const TagValue& v) {
    return std::visit([](const auto& x) -> TagValue { return std::decay_t<decltype(x)>{}; }, v);
}

// Counts the requests the planner would make for these addresses. The comparison with the peer's
// log assumes that the driver plans with the same limits: 125 registers and 2000 bits are the
// protocol's maximum for one read, and 8 lies between the layout's register gaps of 2 and 12.
std::size_t plannedBlocks(const std::vector<std::string>& addresses) {
    std::vector<ReadItem> items;
    for (const auto& a : addresses) {
        const auto parsed = ModbusDriver::parseAddress(a);
        if (parsed) items.push_back({parsed->area, parsed->offset, parsed->type});
    }
    return planReadBlocks(items, 8, 125, 2000).size();
}

class ModbusGatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        manager_.setDriverRegistry(modbusDrivers());
        json layout = json::array();
        for (const auto& p : points_) layout.push_back(p.peerEntry);
        peer_ = std::make_unique<ModbusPeer>(dir_, layout);
        port_ = peer_->startTcp();
        // A failure here skips the test body, but gtest still calls TearDown, so shutdown() and
        // stop() have to work on objects that were never started.
        ASSERT_NE(port_, 0) << "the pymodbus peer did not start";

        tm_ = makeTagManager(dir_);
        std::map<std::string, std::string> assignments;
        for (const auto& p : points_) {
            TagSample initial;
            initial.value = zeroLike(p.firstValue);
            // Some bits really are false on the device, so a zero start value alone could look
            // like a finished read. With Uncertain quality, allHold stays false until the tag has
            // been given Good quality.
            initial.quality = TagQuality::Uncertain;
            // Registration wants the name without its provider, so the nine characters of
            // "[DEFAULT]" are cut off. Bindings and group assignments use the full path.
            tm_->registerTagInProvider("DEFAULT", p.path.substr(9), initial, false, "");
            registry_.addBinding({p.path, "dev" + std::to_string(p.device), p.address});
            assignments[p.path] = kGroups[p.group];
        }
        // Subscribed after the tags are registered and before any device is configured, so the
        // list covers the device traffic from its start. The lock is needed because the test
        // thread reads the list while other threads deliver events.
        tm_->subscribeToAll([this](const TagChangeEvent& e) {
            std::lock_guard lock(eventsMutex_);
            events_.push_back(e);
        });

        std::map<std::string, TagGroup> groups;
        for (int g = 0; g < 2; ++g) {
            TagGroup group;
            group.name = kGroups[g];
            group.rateMs = g == 0 ? kFastMs : kSlowMs;
            group.staleMultiplier = 10;  // a loaded machine must not turn slow reads Stale
            groups[group.name] = group;
        }
        groups_.setTagManager(tm_.get());
        groups_.setDeviceTagRegistry(&registry_);
        groups_.applyGroups(groups, assignments);
        groups_.start();

        json devices = json::array();
        // The names must match those in the bindings, and the two orders must be picked as in
        // buildPoints; otherwise the gateway would decode multi-register values differently from
        // how the peer stores them.
        for (int d = 0; d < kDevices; ++d)
            devices.push_back({{"name", "dev" + std::to_string(d)},
                               {"driver", "modbus-tcp"},
                               {"endpoint", "modbus-tcp://127.0.0.1:" + std::to_string(port_)},
                               {"wordOrder", kGatewayOrders[d & 1]},
                               {"byteOrder", kGatewayOrders[d >> 1]},
                               {"timeoutMs", 1000},
                               {"reconnectDelayMs", kReconnectDelayMs}});
        const auto config = dir_.file("arvane_project.json");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before loadFromConfig opens it.
        std::ofstream(config) << json{{"deviceConnections", devices}}.dump();
        manager_.setTagRegistry(&registry_);
        manager_.setTagManager(tm_);
        manager_.setTagGroupManager(&source_);
        // Comes last, once the registry, the tag manager and the group source are in place for the
        // devices it sets up.
        manager_.loadFromConfig(config);
    }

    void TearDown() override {
        // Stopped here and not left to the destructors: events_ and eventsMutex_ are declared last
        // and so destroyed first, while the subscribed callback still writes to both.
        manager_.shutdown();
        groups_.stop();
    }

    // Demands Good quality and an exact value for each point, floats included; that works because
    // the values chosen survive the trip bit for bit.
    bool allHold(bool second) const {
        for (const auto& p : points_) {
            const auto s = tm_->readTag(p.path);
            if (!s || s->quality != TagQuality::Good || s->value != (second ? p.secondValue : p.firstValue)) return false;
        }
        return true;
    }
    // Uses the same test as allHold, and the two must stay in step. It reads the tags afresh, so
    // it can return an empty string if the last tag came right after the wait gave up. The text
    // shows the quality, not the value.
    std::string firstMismatch(bool second) const {
        for (const auto& p : points_) {
            const auto s = tm_->readTag(p.path);
            if (!s || s->quality != TagQuality::Good || s->value != (second ? p.secondValue : p.firstValue))
                return p.path + (s ? " quality " + std::to_string(static_cast<int>(s->quality)) : " missing");
        }
        return {};
    }
    // Finds a point by the end of its path, such as "hr0_int16". The reference stays valid for the
    // whole test because points_ is const, and an unknown suffix throws instead of returning a
    // wrong point.
    const Point& point(int device, int group, const std::string& suffix) const {
        for (const auto& p : points_)
            if (p.device == device && p.group == group && p.path.size() >= suffix.size() &&
                p.path.compare(p.path.size() - suffix.size(), suffix.size(), suffix) == 0)
                return p;
        throw std::runtime_error("no point " + suffix);
    }
    std::vector<std::string> addressesOf(int device, int group) const {
        std::vector<std::string> out;
        for (const auto& p : points_)
            if (p.device == device && p.group == group) out.push_back(p.address);
        return out;
    }
    // Distinct values the tag took from the device, in the order they came.
    std::vector<TagValue> valuesSeen(const std::string& path, std::size_t fromEvent) {
        std::lock_guard lock(eventsMutex_);
        std::vector<TagValue> seen;
        for (std::size_t i = fromEvent; i < events_.size(); ++i)
            if (events_[i].fullPath == path && !events_[i].qualityOnly &&
                (seen.empty() || seen.back() != events_[i].value))
                seen.push_back(events_[i].value);
        return seen;
    }
    std::size_t eventCount() {
        std::lock_guard lock(eventsMutex_);
        return events_.size();
    }
    std::int64_t readRequests() const {
        std::int64_t n = 0;
        for (const auto& line : peer_->requests()) {
            // Each log line begins with the function code and a space. Codes 1 to 4 are the
            // protocol's four reads; writes such as 5, 6 and 16 are not counted.
            const int code = std::stoi(line.substr(0, line.find(' ')));
            if (code >= 1 && code <= 4) ++n;
        }
        return n;
    }
    std::int64_t groupCycles(int device, const char* group) const {
        // Kept in a local because the loop below walks references into it. A group that is not
        // listed gives 0 cycles.
        const auto status = manager_.find("dev" + std::to_string(device))->statusJson();
        for (const auto& g : status["pollStats"]["groups"])
            if (g["name"] == group) return g["cycles"].get<std::int64_t>();
        return 0;
    }

    TempDir dir_{"modbus-gateway"};
    const std::vector<Point> points_ = buildPoints();
    std::unique_ptr<ModbusPeer> peer_;
    int port_ = 0;
    std::shared_ptr<TagManager> tm_;
    // The declaration order matters from here on: groups_ and manager_ hold pointers to objects
    // declared above them, and members are destroyed from the bottom up, so the users go before
    // what they point to.
    DeviceTagRegistry registry_;
    TagGroupManager groups_;
    TagGroupManagerSource source_{groups_};
    DeviceConnectionManager manager_;
    std::mutex eventsMutex_;
    std::vector<TagChangeEvent> events_;
};

TEST_F(ModbusGatewayTest, TagsFollowTheDeviceAtTheirGroupRates) {
    ASSERT_GE(points_.size(), 200u);
    ASSERT_TRUE(waitFor([&] { return allHold(false); }, 60s)) << firstMismatch(false);
    EXPECT_TRUE(peer_->writes().empty());  // values read from the device are never written back

    // One register of each group counts up faster than either group is read:
    // each tag takes the values at its own group's pace.
    const auto& fast = point(0, 0, "hr0_int16");
    const auto& slow = point(0, 1, "hr2000_int16");
    // Marks the end of the history so far, so the values from the first read do not count towards
    // the ramp.
    const auto fromEvent = eventCount();
    const auto started = std::chrono::steady_clock::now();
    for (int k = 1; std::chrono::steady_clock::now() - started < 6s; ++k) {
        for (const auto* p : {&fast, &slow}) {
            // Changes only the value in a copy of the entry, so that area, offset, type and orders
            // still address the same register.
            auto entry = p->peerEntry;
            entry["value"] = k;
            ASSERT_TRUE(peer_->set(entry));
        }
        std::this_thread::sleep_for(40ms);
    }
    const auto rampMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // Longer than one slow period, so that the slow group has time for a read after the ramp has
    // ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(kSlowMs + 500));
    const auto fastSeen = valuesSeen(fast.path, fromEvent);
    const auto slowSeen = valuesSeen(slow.path, fromEvent);
    EXPECT_GE(slowSeen.size(), 2u);
    // A slow tag cannot change more often than it is read.
    EXPECT_LE(static_cast<std::int64_t>(slowSeen.size()), (rampMs + kSlowMs + 500) / kSlowMs + 2);
    // In six seconds the fast group is due about 24 times and the slow one about 3 times, so a
    // margin of two still holds when the machine is loaded.
    EXPECT_GT(fastSeen.size(), slowSeen.size() + 2) << "fast " << fastSeen.size() << " slow " << slowSeen.size();
    const auto stats = manager_.find("dev0")->statusJson()["pollStats"]["groups"];
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(stats[0]["name"], "fast");
    EXPECT_EQ(stats[0]["rateMs"], kFastMs);
    EXPECT_EQ(stats[1]["name"], "slow");
    EXPECT_EQ(stats[1]["rateMs"], kSlowMs);
    EXPECT_LT(stats[0]["avgPeriodMs"].get<double>(), stats[1]["avgPeriodMs"].get<double>());
    // Only a lower bound of half the period: load may lengthen the average, but a slow group
    // polled at the fast rate would fall well under it.
    EXPECT_GT(stats[1]["avgPeriodMs"].get<double>(), kSlowMs / 2.0);

    // Every value changed on the device reaches its tag.
    for (const auto& p : points_) ASSERT_TRUE(peer_->set(p.changed)) << p.path;
    ASSERT_TRUE(waitFor([&] { return allHold(true); }, 60s)) << firstMismatch(true);
}

TEST_F(ModbusGatewayTest, EveryCycleNeedsJustThePlannedBlocks) {
    ASSERT_TRUE(waitFor([&] { return allHold(false); }, 60s)) << firstMismatch(false);
    // Let the scheduler go quiet, then wait out the cycles already due.
    groups_.stop();
    // Starts at a total that cannot occur, so the first pass never counts as quiet. Requests and
    // cycles are added together because both only rise here: an equal sum means that neither moved
    // during the 700 ms between two samples.
    std::int64_t lastTotal = -1;
    ASSERT_TRUE(waitFor([&] {
        std::int64_t total = readRequests();
        for (int d = 0; d < kDevices; ++d) total += groupCycles(d, "fast") + groupCycles(d, "slow");
        const bool still = total == lastTotal;
        lastTotal = total;
        std::this_thread::sleep_for(700ms);
        return still;
    }, 30s));

    // Every cycle reads whole groups; each group needs the planner's blocks,
    // and a cycle that reads both needs the blocks of each.
    std::int64_t expected = 0;
    for (int d = 0; d < kDevices; ++d) {
        const auto fastAddresses = addressesOf(d, 0);
        const auto slowAddresses = addressesOf(d, 1);
        auto both = fastAddresses;
        both.insert(both.end(), slowAddresses.begin(), slowAddresses.end());
        const auto fastBlocks = plannedBlocks(fastAddresses);
        const auto slowBlocks = plannedBlocks(slowAddresses);
        ASSERT_EQ(fastBlocks, 12u);  // 3 + 3 register blocks, the coils together, each input alone
        // If one block could span both groups, a cycle reading both would need fewer requests, and
        // the sum below would depend on how often the two fell due together.
        ASSERT_EQ(plannedBlocks(both), fastBlocks + slowBlocks);
        const auto fastCycles = groupCycles(d, "fast");
        const auto slowCycles = groupCycles(d, "slow");
        EXPECT_GT(fastCycles, slowCycles);
        EXPECT_GT(slowCycles, 0);
        // With 12 blocks in each group, 10 fast and 2 slow cycles make 120 + 24 = 144 reads. The
        // peer's log is not cleared in this test, as it has to cover the same cycles as the
        // counters.
        expected += static_cast<std::int64_t>(fastBlocks) * fastCycles + static_cast<std::int64_t>(slowBlocks) * slowCycles;
    }
    EXPECT_EQ(readRequests(), expected);
}

TEST_F(ModbusGatewayTest, TagWritesChangeTheDeviceRegisters) {
    ASSERT_TRUE(waitFor([&] { return allHold(false); }, 60s)) << firstMismatch(false);
    // Drops the reads logged so far, so that the log compared below starts with this test's own
    // writes.
    peer_->clearLog();
    std::vector<std::string> expected;
    for (const auto& p : points_) {
        // Input registers and discrete inputs are read-only in Modbus, which leaves eight
        // registers and five coils per device, 52 writes in all.
        if (p.group != 0 || p.address.rfind("IR", 0) == 0 || p.address.rfind("DI", 0) == 0) continue;
        TagSample sample;
        sample.quality = TagQuality::Good;
        if (p.type) {
            sample.value = p.secondValue;
            // One register is written with function 6 and several with function 16. On device 3,
            // int32 123456 is expected as "set 16 12006 16610,256".
            expected.push_back(fmt::format("set {} {} {}", p.type->width == 1 ? 6 : 16, p.offset,
                                           wireWords(*p.type, p.type->second, p.device & 1, p.device >> 1)));
        } else {
            sample.value = p.secondValue;
            expected.push_back(fmt::format("set 5 {} {}", p.offset, std::get<bool>(p.secondValue) ? 1 : 0));
        }
        tm_->writeTag(p.path, sample);
    }
    // Each device makes its writes on its own thread, in the order they came;
    // the devices run side by side.
    std::sort(expected.begin(), expected.end());
    const auto sortedWrites = [this] {
        auto w = peer_->writes();
        std::sort(w.begin(), w.end());
        return w;
    };
    // Waits for at least the expected number, so an extra write does not stall the wait but shows
    // up in the exact comparison after it. EXPECT lets that comparison run, and print the
    // difference, even after a timeout.
    EXPECT_TRUE(waitFor([&] { return sortedWrites().size() >= expected.size(); }, 30s));
    EXPECT_EQ(sortedWrites(), expected);

    // The device holds what was written: a reader of its own sees it.
    for (int d = 0; d < kDevices; ++d) {
        // Connects straight to the server, so a value that only reached the gateway's tags cannot
        // pass. It needs the orders of device d to decode that device's registers.
        auto driver = modbusDrivers().create("modbus-tcp", {{"endpoint", "modbus-tcp://127.0.0.1:" + std::to_string(port_)},
                                                  {"wordOrder", kGatewayOrders[d & 1]},
                                                  {"byteOrder", kGatewayOrders[d >> 1]}});
        ASSERT_TRUE(driver->connect());
        for (const auto& p : points_) {
            if (p.device != d || p.group != 0 || p.address.rfind("IR", 0) == 0 || p.address.rfind("DI", 0) == 0) continue;
            EXPECT_EQ(driver->readTag(p.address, 2000), p.secondValue) << p.path;
        }
    }
}

TEST_F(ModbusGatewayTest, ALostServerTurnsTagsBadAndTheyRecoverWhenItReturns) {
    ASSERT_TRUE(waitFor([&] { return allHold(false); }, 60s)) << firstMismatch(false);
    // Moves the fast registers away from their first values. After the restart they must return to
    // them, which proves that the tags were read anew and did not merely regain Good quality.
    for (const auto& p : points_) {
        if (!p.type || p.group != 0) continue;
        ASSERT_TRUE(peer_->set(p.changed));
    }
    ASSERT_TRUE(waitFor([&] {
        for (const auto& p : points_)
            if (p.type && p.group == 0 && tm_->readTag(p.path)->value != p.secondValue) return false;
        return true;
    }, 30s));

    // The capture and the event mark are both set before the server stops, so the earliest Bad
    // events and failed attempts are not missed.
    LogCapture log;
    const auto fromEvent = eventCount();
    peer_->stop();
    // Collects paths in a set, so a tag that is reported Bad repeatedly counts once. It asks
    // whether each tag has turned Bad since the stop, not whether all of them are Bad at the same
    // moment.
    const auto badSince = [&] {
        std::set<std::string> bad;
        std::lock_guard lock(eventsMutex_);
        for (std::size_t i = fromEvent; i < events_.size(); ++i)
            if (events_[i].quality == TagQuality::Bad) bad.insert(events_[i].fullPath);
        return bad.size();
    };
    ASSERT_TRUE(waitFor([&] { return badSince() == points_.size(); }, 30s)) << badSince() << " of " << points_.size();

    // The devices retry every reconnectDelayMs while the server is away.
    const std::string retry = fmt::format(
        "[PolledDeviceConnection] Device 'dev2': connect attempt failed (TCP connect refused or timed out at "
        "'127.0.0.1:{}'); retrying in {} ms.",
        port_, kReconnectDelayMs);
    const auto attempts = [&] {
        std::vector<std::chrono::system_clock::time_point> at;
        for (const auto& l : log.entries())
            if (l.level == spdlog::level::warn && l.text == retry) at.push_back(l.time);
        return at;
    };
    ASSERT_TRUE(waitFor([&] { return attempts().size() >= 5; }, 30s));
    const auto at = attempts();
    // The gaps may fall 20 ms short of the delay, which allows for log times taken slightly off
    // the actual attempt.
    for (std::size_t i = 1; i < at.size(); ++i)
        EXPECT_GE(at[i] - at[i - 1], std::chrono::milliseconds(kReconnectDelayMs - 20)) << "attempt " << i;
    EXPECT_LT(at.back() - at.front(), std::chrono::milliseconds(kReconnectDelayMs * 4 * 10));  // not left waiting
    for (const auto& row : manager_.statusList()) {
        EXPECT_EQ(row.status, "disconnected") << row.name;
        EXPECT_EQ(row.detail, fmt::format("TCP connect refused or timed out at '127.0.0.1:{}'", port_));
    }

    // The restarted server holds its layout again: every tag follows it back to Good.
    ASSERT_EQ(peer_->restartTcp(port_), port_);
    ASSERT_TRUE(waitFor([&] { return allHold(false); }, 60s)) << firstMismatch(false);
    for (const auto& row : manager_.statusList()) EXPECT_EQ(row.status, "connected") << row.name;
}

}  // namespace
