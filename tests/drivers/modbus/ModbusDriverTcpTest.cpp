/*
 * Runs the modbus driver over real loopback sockets, mostly against a pymodbus peer that records
 * what it is asked. Layout describes the peer's contents and the readings expected from them, so
 * both sides come from one table. A typical test connects, clears the peer's log, reads or writes
 * through the driver, then compares both the values and the exact requests that arrived. Behaviour
 * a proper server does not show, such as wrong transaction ids, silence or a trickling reply,
 * comes from a small scripted server, and a full listen backlog stands in for a host that does not
 * answer.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "drivers/ModbusPeer.h"
#include "support/LogCapture.h"
#include "drivers/DriverRegistry.h"
#include "drivers/modbus/ModbusDriver.h"
#include "drivers/modbus/ModbusReadPlan.h"

using namespace arvane::drivers;
using arvane::core::TagValue;
using nlohmann::json;
using namespace kordo::test;
using kordo::testsupport::LogCapture;
using namespace std::chrono_literals;

namespace {

// The value must hold the alternative the driver returns, not only an equal number, because
// readings are compared as whole variants.
struct Expected {
    std::string address;
    TagValue value;
};

// An order number from 0 to 3 packs both settings: bit 0 picks the word order and bit 1 the byte
// order. Order 2 is big words with little bytes.
const char* kOrders[] = {"big", "little"};

// Values of every register type, one region per word and byte order, with
// gaps that force the planner to split blocks; coils and discrete inputs as
// scattered bits. Fills the peer layout and what the driver must read.
struct Layout {
    json peer = json::array();
    // The 4 is a count, not an element: an int does not convert implicitly to a vector, so this
    // makes four empty lists, one per order.
    std::vector<std::vector<Expected>> perOrder{4};
    std::vector<Expected> bits;

    Layout() {
        struct Typed {
            const char* type;
            json value;
            TagValue expected;
            // Number of registers the value takes, used to step the offset past it.
            int width;
        };
        // value is what the peer stores and expected is what the driver must return. The uint64
        // stays below the int64 maximum of about 9.22e18, so it comes back without clamping.
        const std::vector<Typed> typed = {
            {"int16", -1234, std::int32_t{-1234}, 1},
            {"uint16", 65000, std::int32_t{65000}, 1},
            {"int32", -70000, std::int64_t{-70000}, 2},
            {"uint32", 4000000000u, std::int64_t{4000000000}, 2},
            {"float32", 1.5, 1.5f, 2},
            {"int64", -1234567890123LL, std::int64_t{-1234567890123}, 4},
            {"uint64", 9000000000000000000ULL, std::int64_t{9000000000000000000}, 4},
            {"float64", -2.25e100, -2.25e100, 4},
        };
        for (int order = 0; order < 4; ++order) {
            const char* word = kOrders[order & 1];
            const char* byte = kOrders[order >> 1];
            for (const char* area : {"hr", "ir"}) {
                // Holding registers of order 0 start at 1000 and input registers at 1500; order 3
                // uses 4000 and 4500. Each region needs fewer than 60 registers, so regions do not
                // overlap.
                int offset = 1000 * (order + 1) + (std::string(area) == "ir" ? 500 : 0);
                int n = 0;
                for (const auto& t : typed) {
                    peer.push_back({{"area", area}, {"offset", offset}, {"type", t.type}, {"value", t.value},
                                    {"wordOrder", word}, {"byteOrder", byte}});
                    const std::string prefix = std::string(area) == "hr" ? "HR" : "IR";
                    perOrder[order].push_back({prefix + std::to_string(offset) + ":" + t.type, t.expected});
                    // Two free registers are within the planner's gap of 8 and get bridged, while
                    // every third value is followed by 12, which splits the block. Order 0 thus
                    // starts values at 1000, 1003, 1006, then 1020, and each region becomes three
                    // blocks.
                    offset += t.width + (++n % 3 == 0 ? 12 : 2);
                }
            }
        }
        for (int i = 0; i < 40; ++i) {
            // True for every third i. Inputs get the opposite value, so a driver that mixed up the
            // two bit areas would return wrong values.
            const bool on = (i * 7) % 3 == 0;
            // Two unused coils between neighbours are bridged, so the 40 coils from 100 to 217 fit
            // one request.
            const int coil = 100 + i * 3;
            const int input = 200 + i * 50;  // wide gaps: one request per input
            peer.push_back({{"area", "co"}, {"offset", coil}, {"value", on}});
            peer.push_back({{"area", "di"}, {"offset", input}, {"value", !on}});
            bits.push_back({"C" + std::to_string(coil), on});
            bits.push_back({"DI" + std::to_string(input), !on});
        }
    }
};

// Starts a fresh peer for each test, so writes made by one test are not seen by the next.
class ModbusTcpPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        peer_ = std::make_unique<ModbusPeer>(dir_, layout_.peer);
        port_ = peer_->startTcp();
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against port 0.
        ASSERT_NE(port_, 0) << "the pymodbus peer did not start";
    }

    // extra is merged last and therefore overrides the defaults, such as a shorter timeoutMs.
    std::unique_ptr<IDriver> driverFor(int order, json extra = json::object()) {
        json entry = {{"endpoint", "modbus-tcp://127.0.0.1:" + std::to_string(port_)},
                      {"wordOrder", kOrders[order & 1]},
                      {"byteOrder", kOrders[order >> 1]},
                      {"timeoutMs", 5000}};
        entry.update(extra);
        return modbusDrivers().create("modbus-tcp", entry);
    }

    // Repeats the planning outside the driver with the limits 8, 125 and 2000, to get the number
    // of requests a batch should cause. Malformed addresses are left out since they have nothing
    // to request.
    static std::size_t plannedBlocks(const std::vector<std::string>& addresses) {
        std::vector<ReadItem> items;
        for (const auto& a : addresses) {
            const auto parsed = ModbusDriver::parseAddress(a);
            if (parsed) items.push_back({parsed->area, parsed->offset, parsed->type});
        }
        return planReadBlocks(items, 8, 125, 2000).size();
    }

    // Declared before peer_, so it is destroyed after it and the peer has its directory for its
    // whole life.
    TempDir dir_{"modbus-tcp"};
    Layout layout_;
    std::unique_ptr<ModbusPeer> peer_;
    int port_ = 0;
};

TEST_F(ModbusTcpPeerTest, ReadsEveryTypeInEveryOrderInPlannedBlocks) {
    for (int order = 0; order < 4; ++order) {
        auto driver = driverFor(order);
        ASSERT_TRUE(driver);
        ASSERT_TRUE(driver->connect()) << driver->lastError();
        std::vector<std::string> addresses;
        for (const auto& e : layout_.perOrder[order]) addresses.push_back(e.address);
        for (const auto& e : layout_.bits) addresses.push_back(e.address);
        addresses.push_back(layout_.perOrder[order][0].address);  // twice in one batch: one request, two rows

        // Drops what was logged before this point, so the requests counted below belong to this
        // batch alone.
        peer_->clearLog();
        const auto readings = driver->readTagsTimestamped(addresses, 2000);
        ASSERT_EQ(readings.size(), addresses.size());
        // from is where the list begins in the batch: registers first, bits after them, then the
        // one repeated address. A reading is matched to its address by position only.
        const auto expectOrder = [&](const std::vector<Expected>& list, std::size_t from) {
            for (std::size_t i = 0; i < list.size(); ++i) {
                EXPECT_TRUE(readings[from + i].isGood()) << list[i].address;
                EXPECT_EQ(readings[from + i].value, list[i].value) << list[i].address << " order " << order;
            }
        };
        expectOrder(layout_.perOrder[order], 0);
        expectOrder(layout_.bits, layout_.perOrder[order].size());
        EXPECT_EQ(readings.back().value, readings.front().value);

        // Three blocks for each of the two register regions, one for the coils and 40 for the
        // inputs make 47. The repeated address adds none.
        const auto requests = peer_->requests();
        EXPECT_EQ(requests.size(), plannedBlocks(addresses)) << "order " << order;
        EXPECT_GT(requests.size(), 45u);  // gaps and bits really split the batch
    }
}

TEST_F(ModbusTcpPeerTest, BadRowsStayLocalToTheirBlock) {
    auto driver = driverFor(0);
    ASSERT_TRUE(driver->connect());
    peer_->clearLog();
    // HR60000 is past the peer's registers: an exception reply fails that block only.
    const auto readings = driver->readTagsTimestamped({"HR1000:int16", "HR60000", "bogus", "C103"}, 2000);
    ASSERT_EQ(readings.size(), 4u);
    EXPECT_TRUE(readings[0].isGood());
    EXPECT_EQ(readings[0].value, TagValue{std::int32_t{-1234}});
    EXPECT_FALSE(readings[1].isGood());
    EXPECT_FALSE(readings[2].isGood());
    // A malformed address still gets its row, holding false as a placeholder, so the positions of
    // the other rows do not shift.
    EXPECT_EQ(readings[2].value, TagValue{false});
    EXPECT_TRUE(readings[3].isGood());
    EXPECT_TRUE(driver->isConnected());  // an exception reply keeps the link
    // One request each for HR1000, HR60000 and C103; "bogus" has no block.
    EXPECT_EQ(peer_->requests().size(), 3u);

    peer_->clearLog();
    // 70000 is above the highest offset, so both addresses fail in parsing and the batch ends
    // without any traffic.
    const auto none = driver->readTagsTimestamped({"nope", "HR70000"}, 2000);
    EXPECT_EQ(none.size(), 2u);
    EXPECT_TRUE(peer_->requests().empty());
    EXPECT_EQ(driver->readTag("HR1000:int16", 2000), TagValue{std::int32_t{-1234}});
    // A single read reports the refused register through its quality, here 1.
    EXPECT_EQ(driver->readTagTimestamped("HR60000", 2000).quality, 1);
}

// The driver keeps the blocks of the address lists it was given lately; each
// list must still read its own addresses, in its own order, with the values
// the device holds now.
TEST_F(ModbusTcpPeerTest, KeptReadPlansFollowTheListTheyWereMadeFor) {
    auto driver = driverFor(0);
    ASSERT_TRUE(driver->connect());
    const auto& all = layout_.perOrder[0];
    std::vector<std::vector<Expected>> lists;
    lists.push_back(all);
    lists.push_back(std::vector<Expected>(all.rbegin(), all.rend()));  // the same addresses, reversed
    for (std::size_t skip = 0; skip < 5; ++skip) {  // more lists than the driver keeps
        std::vector<Expected> fewer;
        // Leaves out every fifth entry from a different start each time, giving five lists that
        // overlap heavily yet are not equal. A plan found by anything less than the whole list
        // would return shifted values.
        for (std::size_t i = 0; i < all.size(); ++i)
            if (i % 5 != skip) fewer.push_back(all[i]);
        lists.push_back(fewer);
    }
    // Mixes bits and registers, so the rows have to be put back in list order from blocks of
    // different areas.
    lists.push_back({layout_.bits[0], all[3], layout_.bits[1]});

    const auto check = [&](const std::vector<Expected>& list, const std::string& round) {
        std::vector<std::string> addresses;
        for (const auto& e : list) addresses.push_back(e.address);
        const auto readings = driver->readTagsTimestamped(addresses, 2000);
        ASSERT_EQ(readings.size(), list.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            EXPECT_TRUE(readings[i].isGood()) << round << " " << list[i].address;
            EXPECT_EQ(readings[i].value, list[i].value) << round << " " << list[i].address;
        }
    };
    // The first round makes the plans. The second meets the same eight lists again, some with a
    // plan still kept and some whose plan had to give way.
    for (int round = 0; round < 2; ++round)
        for (std::size_t l = 0; l < lists.size(); ++l) check(lists[l], "round " + std::to_string(round) + " list " + std::to_string(l));

    // A kept plan reads the register again, not a remembered value.
    ASSERT_TRUE(peer_->set({{"area", "hr"}, {"offset", 1000}, {"type", "int16"}, {"value", 4321}}));
    // Only this list is updated. The others were copied earlier and still expect -1234 at HR1000,
    // so they cannot be checked after this point.
    lists[0][0].value = std::int32_t{4321};
    check(lists[0], "after the device changed");

    // And a malformed address is reported by the first read, by a kept plan
    // only once the addresses changed, never by every read.
    for (int read = 0; read < 4; ++read) {
        // Reads 0 and 1 use the first plan, reads 2 and 3 the one made after this call. The log
        // line is therefore expected at 0 and 2 only.
        if (read == 2) driver->addressesChanged();
        // Created inside the loop, so each read is judged by its own log lines.
        LogCapture log;
        const auto readings = driver->readTagsTimestamped({"HR1000", "bogus"}, 2000);
        ASSERT_EQ(readings.size(), 2u);
        EXPECT_EQ(readings[0].value, TagValue{std::int32_t{4321}});
        EXPECT_FALSE(readings[1].isGood());
        EXPECT_EQ(log.contains("[ModbusDriver] readTags() rejected malformed address 'bogus'"), read % 2 == 0)
            << "read " << read;
    }
}

TEST_F(ModbusTcpPeerTest, WritesChangeRegistersWithTheRightFunction) {
    for (int order = 0; order < 4; ++order) {
        auto driver = driverFor(order);
        ASSERT_TRUE(driver->connect());
        peer_->clearLog();
        // A double is accepted for a float32 register pair because 1.5 fits; the read below
        // returns it as a float.
        ASSERT_TRUE(driver->writeTag("HR10:float32", 2000, TagValue{1.5}));
        ASSERT_TRUE(driver->writeTag("HR20:int64", 2000, TagValue{std::int64_t{0x0102030405060708}}));
        ASSERT_TRUE(driver->writeTag("HR30", 2000, TagValue{std::int32_t{7}}));
        // A coil takes numbers too: nonzero switches it on and 0.0 switches it off.
        ASSERT_TRUE(driver->writeTag("C5", 2000, TagValue{std::int32_t{5}}));
        ASSERT_TRUE(driver->writeTag("C5", 2000, TagValue{0.0}));

        const bool littleWords = order & 1;
        const bool swapped = order >> 1;
        // Byte order also applies to a single register: 7 is 0x0007 and goes out as 0x0700 = 1792
        // when swapped.
        const auto reg = [&](int v) { return swapped ? ((v & 0xFF) << 8) | (v >> 8) : v; };
        // Takes the words most significant first, by value, so the reversal does not touch the
        // caller's list. With little word order 1.5 becomes "0,16320", since 0x3FC0 is 16320.
        const auto join = [&](std::vector<int> words) {
            if (littleWords) std::reverse(words.begin(), words.end());
            std::string s;
            for (int w : words) s += (s.empty() ? "" : ",") + std::to_string(reg(w));
            return s;
        };
        // Each entry reads function code, offset, values. Several registers use function 16, one
        // register function 6 and a coil function 5.
        const std::vector<std::string> expected = {
            "set 16 10 " + join({0x3FC0, 0x0000}),
            "set 16 20 " + join({0x0102, 0x0304, 0x0506, 0x0708}),
            "set 6 30 " + std::to_string(reg(7)),
            "set 5 5 1",
            "set 5 5 0",
        };
        EXPECT_EQ(peer_->writes(), expected) << "order " << order;
        // Reading back through the same driver shows that decoding undoes the order used for
        // writing.
        EXPECT_EQ(driver->readTag("HR10:float32", 2000), TagValue{1.5f});
        EXPECT_EQ(driver->readTag("HR20:int64", 2000), TagValue{std::int64_t{0x0102030405060708}});
    }
}

TEST_F(ModbusTcpPeerTest, RefusedWritesSendNothing) {
    auto driver = driverFor(0);
    ASSERT_TRUE(driver->connect());
    using arvane::core::DeviceRefusal;
    // What the connection asks before it queues a write: the same refusals, told apart.
    const std::tuple<std::string, TagValue, DeviceRefusal> checks[] = {
        {"HR3:uint16", std::int32_t{70000}, DeviceRefusal::OutOfRange},
        {"HR3:uint16", std::int32_t{-1}, DeviceRefusal::OutOfRange},
        {"HR3", std::string("7"), DeviceRefusal::OutOfRange},
        {"C3", std::nan(""), DeviceRefusal::OutOfRange},
        {"IR3", std::int32_t{1}, DeviceRefusal::ReadOnly},
        {"DI3", true, DeviceRefusal::ReadOnly},
        {"bogus", std::int32_t{1}, DeviceRefusal::BadAddress},
        {"HR3:uint16", std::int32_t{65535}, DeviceRefusal::None},
        {"HR3:float32", 1.5, DeviceRefusal::None},
        {"C3", true, DeviceRefusal::None},
    };
    for (const auto& [address, value, kind] : checks) {
        const auto refusal = driver->writeRefusal(address, value);
        EXPECT_EQ(refusal.kind, kind) << address;
        // The reason is empty exactly when nothing was refused, so a caller may test either one.
        EXPECT_EQ(refusal.reason.empty(), kind == DeviceRefusal::None) << address << ": " << refusal.reason;
    }
    peer_->clearLog();
    // Each refusal logs what was wrong with the write.
    const std::tuple<std::string, TagValue, std::string> writes[] = {
        {"HR3:uint16", std::int32_t{70000}, "writeTag('HR3:uint16') rejected — value not representable for this type"},
        {"IR3", std::int32_t{1}, "writeTag('IR3') rejected — input register (IR) is read-only"},
        {"DI3", true, "writeTag('DI3') rejected — discrete input (DI) is read-only"},
        {"C3", std::nan(""), "writeTag('C3') rejected — coil requires a boolean or finite number"},
        {"C3", std::string("on"), "writeTag('C3') rejected — coil requires a boolean or finite number"},
        {"HR3", std::string("7"), "writeTag('HR3') rejected — value not representable for this type"},
        {"bogus", std::int32_t{1}, "writeTag() rejected malformed address 'bogus'"},
    };
    for (const auto& [address, value, line] : writes) {
        // A capture for each write ties the error line to that write and not to an earlier one.
        LogCapture log;
        EXPECT_FALSE(driver->writeTag(address, 2000, value)) << address;
        EXPECT_TRUE(log.containsAt(spdlog::level::err, "[ModbusDriver] " + line))
            << address << ": " << testing::PrintToString(log.lines());
    }
    // Refusal happens before anything is sent, so the peer has seen neither a request nor a
    // changed value.
    EXPECT_TRUE(peer_->requests().empty());
    EXPECT_TRUE(peer_->writes().empty());
}

// A device with unmapped registers between the tags: the bridged block is
// refused, read again at once as the requested runs, and never again asked
// whole by this driver.
TEST(ModbusTcpGaps, ARefusedBridgedBlockIsSplitAndTheSplitRemembered) {
    TempDir dir{"modbus-gaps"};
    ModbusPeer peer(dir, json::array({
                             {{"area", "hr"}, {"offset", 0}, {"type", "int16"}, {"value", 10}},
                             {{"area", "hr"}, {"offset", 1}, {"type", "int16"}, {"value", 11}},
                             {{"area", "hr"}, {"offset", 3}, {"unmapped", 4}},
                             {{"area", "hr"}, {"offset", 8}, {"type", "int32"}, {"value", -8}},
                             {{"area", "co"}, {"offset", 0}, {"value", true}},
                             {{"area", "co"}, {"offset", 2}, {"unmapped", 2}},
                             {{"area", "co"}, {"offset", 5}, {"value", true}},
                         }));
    const int port = peer.startTcp();
    ASSERT_NE(port, 0);
    auto driver = modbusDrivers().create("modbus-tcp", {{"endpoint", "modbus-tcp://127.0.0.1:" + std::to_string(port)}});
    ASSERT_TRUE(driver->connect());
    LogCapture log;
    // HR1 and HR8 have six unused registers between them and C0 and C5 four unused coils, all
    // within the gap of 8. The first plan therefore asks for HR 0 to 9 and coils 0 to 5 whole.
    const std::vector<std::string> addresses{"HR0", "HR1", "HR8:int32", "C0", "C5"};
    const std::vector<TagValue> expected{std::int32_t{10}, std::int32_t{11}, std::int64_t{-8}, true, true};
    // Each entry is function code, offset, count.
    const std::vector<std::vector<std::string>> requests{
        // The whole blocks, refused; then their runs, in the same cycle.
        {"3 0 10", "1 0 6", "3 0 2", "3 8 2", "1 0 1", "1 5 1"},
        // The next cycles ask for the runs alone.
        {"3 0 2", "3 8 2", "1 0 1", "1 5 1"},
    };
    for (int cycle = 0; cycle < 3; ++cycle) {
        peer.clearLog();
        const auto readings = driver->readTagsTimestamped(addresses, 2000);
        ASSERT_EQ(readings.size(), addresses.size());
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            EXPECT_TRUE(readings[i].isGood()) << addresses[i] << " cycle " << cycle;
            EXPECT_EQ(readings[i].value, expected[i]) << addresses[i] << " cycle " << cycle;
        }
        // Cycle 0 is compared with the first row, cycles 1 and 2 both with the second.
        EXPECT_EQ(peer.requests(), requests[std::min(cycle, 1)]) << "cycle " << cycle;
    }
    EXPECT_TRUE(log.contains("[ModbusDriver] The device refused the block (HR start=0 count=10)"));
    // Another list of the same device plans around the gap too.
    peer.clearLog();
    // Asked alone, HR1 is the first of the three requests expected below.
    EXPECT_EQ(driver->readTag("HR1", 2000), TagValue{std::int32_t{11}});
    // The six unused registers between the two would normally be bridged as "3 1 9"; the refusal
    // learned from the earlier list keeps them apart.
    const auto rows = driver->readTagsTimestamped({"HR1", "HR8:int32"}, 2000);
    EXPECT_TRUE(rows[0].isGood() && rows[1].isGood());
    EXPECT_EQ(peer.requests(), (std::vector<std::string>{"3 1 1", "3 1 1", "3 8 2"}));
    // A requested register the device does not have stays Bad: nothing to split.
    peer.clearLog();
    const auto missing = driver->readTagsTimestamped({"HR4"}, 2000);
    EXPECT_FALSE(missing[0].isGood());
    // One request, with no second try: a block of a single address has no smaller runs to fall
    // back on.
    EXPECT_EQ(peer.requests(), (std::vector<std::string>{"3 4 1"}));
}

TEST_F(ModbusTcpPeerTest, LostServerFailsReadsAndReconnectWorksAfterRestart) {
    // The shorter timeout overrides the fixture's 5000 ms and limits the wait on a peer that is
    // gone.
    auto driver = driverFor(0, {{"timeoutMs", 1000}});
    ASSERT_TRUE(driver->connect());
    EXPECT_TRUE(driver->connect());  // already connected: nothing changes
    ASSERT_TRUE(driver->readTagsTimestamped({"HR1000:int16"}, 2000)[0].isGood());

    peer_->stop();
    // One address from each of three areas, so the loss has to fail every block of the batch and
    // not just the first.
    const auto lost = driver->readTagsTimestamped({"HR1000:int16", "IR1500:int16", "C100"}, 2000);
    ASSERT_EQ(lost.size(), 3u);
    for (const auto& r : lost) EXPECT_FALSE(r.isGood());
    // Unlike an exception reply, a lost connection changes the driver's state.
    EXPECT_FALSE(driver->isConnected());
    EXPECT_FALSE(driver->connect());
    EXPECT_EQ(driver->lastError(), "TCP connect refused or timed out at '127.0.0.1:" + std::to_string(port_) + "'");

    // The driver's endpoint is fixed at creation, so the peer must come back on the same port.
    ASSERT_EQ(peer_->restartTcp(port_), port_);
    // Retries because the restarted server may not accept connections at once.
    ASSERT_TRUE(waitFor([&] { return driver->connect(); }, 20s));
    // A successful connect clears the message left by the failed one.
    EXPECT_TRUE(driver->lastError().empty());
    const auto back = driver->readTagsTimestamped({"HR1000:int16"}, 2000);
    EXPECT_TRUE(back[0].isGood());
    EXPECT_EQ(back[0].value, TagValue{std::int32_t{-1234}});
}

TEST_F(ModbusTcpPeerTest, ClickAddressesMapAsTheTableSays) {
    // DS1 is holding register 0, DF1 is 28672, Y001 coil 8192, X001 input 0.
    auto driver = modbusDrivers().create("click", {{"endpoint", "127.0.0.1:" + std::to_string(port_)}});
    ASSERT_TRUE(driver);
    ASSERT_TRUE(driver->connect());
    peer_->clearLog();
    ASSERT_TRUE(driver->writeTag("DS1", 2000, TagValue{std::int32_t{-5}}));
    ASSERT_TRUE(driver->writeTag("DF3", 2000, TagValue{1.5}));
    ASSERT_TRUE(driver->writeTag("DD2", 2000, TagValue{std::int32_t{0x12345678}}));
    ASSERT_TRUE(driver->writeTag("Y101", 2000, TagValue{true}));
    EXPECT_FALSE(driver->writeTag("X001", 2000, TagValue{true}));
    // -5 is sent as 65536 - 5 = 65531. The 32-bit values go low word first although no word order
    // was configured: 0x5678 = 22136 comes before 0x1234 = 4660. Y101 is 8192 + 32 = 8224. The
    // refused X001 leaves no entry.
    const std::vector<std::string> expected = {"set 6 0 65531", "set 16 28676 0,16320", "set 16 16386 22136,4660",
                                               "set 5 8224 1"};
    EXPECT_EQ(peer_->writes(), expected);
    const auto readings = driver->readTagsTimestamped({"DS1", "DF3", "DD2", "Y101", "X001"}, 2000);
    EXPECT_EQ(readings[0].value, TagValue{std::int32_t{-5}});
    EXPECT_EQ(readings[1].value, TagValue{1.5f});
    EXPECT_EQ(readings[2].value, TagValue{std::int64_t{0x12345678}});
    EXPECT_EQ(readings[3].value, TagValue{true});
    // X001 could not be written above, but it can still be read.
    EXPECT_TRUE(readings[4].isGood());
}

TEST_F(ModbusTcpPeerTest, EveryClickMemoryTypeReadsTheTablesModbusAddress) {
    auto driver = modbusDrivers().create("click", {{"endpoint", "127.0.0.1:" + std::to_string(port_)}});
    ASSERT_TRUE(driver->connect());
    // CLICK address -> "<function code> <Modbus offset> <count>" the device sees.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"X001", "2 0 1"},     {"X016", "2 15 1"},    {"X021", "2 16 1"},    {"X036", "2 31 1"},
        {"X101", "2 32 1"},    {"X836", "2 287 1"},   {"Y001", "1 8192 1"},  {"C1", "1 16384 1"},
        {"c2000", "1 18383 1"}, {"T1", "2 45056 1"},  {"CT1", "2 49152 1"},  {"SC50", "1 61489 1"},
        {"SC52", "2 61491 1"}, {"DS1", "3 0 1"},      {"ds4500", "3 4499 1"}, {"DD1", "3 16384 2"},
        {"DD2", "3 16386 2"},  {"DH1", "3 24576 1"},  {"DF1", "3 28672 2"},  {"DF500", "3 29670 2"},
        {"XD0", "4 57344 1"},  {"XD0U", "4 57345 1"}, {"XD1", "4 57346 1"},  {"YD8U", "3 57873 1"},
        {"TD1", "3 45056 1"},  {"CTD1", "3 49152 2"}, {"CTD250", "3 49650 2"}, {"SD29", "3 61468 1"},
        {"SD30", "4 61469 1"},
    };
    for (const auto& [address, request] : table) {
        peer_->clearLog();
        // Read one at a time so that the planner cannot merge neighbours; the value is ignored
        // because only the request matters.
        driver->readTag(address, 2000);
        EXPECT_EQ(peer_->requests(), std::vector<std::string>{request}) << address;
    }
    // Addresses the table refuses never reach the device.
    peer_->clearLog();
    for (const char* refused : {"X017", "X0", "TXT1", "C2001", "DS", "Z5", "DS1U"})
        EXPECT_FALSE(driver->readTagTimestamped(refused, 2000).isGood()) << refused;
    EXPECT_TRUE(peer_->requests().empty());
}

// A listener whose backlog is full never completes a handshake, so a connect
// to it hangs until its deadline or a stop request.
TEST(ModbusTcpConnect, StopRequestEndsAHangingConnect) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
    // The port stays 0, which lets the system pick a free one; getsockname then tells which it
    // was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    std::vector<UniqueFd> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, so that filling the queue does not hang the test itself.
        UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        ::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        // Kept until the test ends: closing a filler could free its place in the queue and let the
        // driver's connect through.
        fillers.push_back(std::move(s));
    }

    ModbusEndpoint settings;
    settings.host = "127.0.0.1";
    settings.port = static_cast<std::uint16_t>(port);
    // Far longer than the test allows, so a connect that ends within 30 s ended because of the
    // stop and not its own deadline.
    settings.timeoutMs = 60000;
    ModbusDriver driver(settings);
    const auto started = std::chrono::steady_clock::now();
    // Runs on its own thread because connect blocks. result is declared after driver, so on an
    // early exit its destructor waits for the call before driver is destroyed.
    auto result = std::async(std::launch::async, [&] { return driver.connect(); });
    // Wait until the connect is under way (or already failed), then stop it.
    ASSERT_EQ(result.wait_for(500ms), std::future_status::timeout) << "the backlog did not hold the connect";
    driver.requestStop();
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(result.get());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    // A connect ended by a stop request is not recorded as an error, unlike a refusal or a
    // timeout.
    EXPECT_TRUE(driver.lastError().empty());
}

TEST(ModbusTcpConnect, UnresolvableHostSetsLastError) {
    ModbusEndpoint settings;
    // The .invalid domain is reserved and does not resolve. The 502 in the message is the default
    // port, since none is set here.
    settings.host = "no-such-host.invalid";
    ModbusDriver driver(settings);
    EXPECT_FALSE(driver.connect());
    EXPECT_EQ(driver.lastError(), "cannot resolve host 'no-such-host.invalid:502'");
}

// A server that answers every request with whatever the test scripts, to show
// how the driver treats replies no real server sends.
class ScriptedTcpServer final {
public:
    // Trickle answers a read of one register correctly, one byte every 800 ms.
    enum class Mode { Silent, WrongTransactionId, BadLength, Trickle };
    // Binds to a port chosen by the system and starts the thread last, once port_ and the listener
    // are set, so serve() finds them ready.
    explicit ScriptedTcpServer(Mode mode) : mode_(mode), listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(listener_.get(), 4);
        socklen_t len = sizeof(addr);
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The flag goes up first so a trickling reply stops, then the shutdown wakes an accept still
    // waiting. A recv on an accepted client is not woken here and ends only when the driver closes
    // its side. Tests therefore declare the server before the driver, which is then destroyed
    // first.
    ~ScriptedTcpServer() {
        stop_ = true;
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }
    int port() const { return port_; }

private:
    // Serves a single client and then ends, so a driver that reconnects would get no answer.
    void serve() {
        client_ = UniqueFd(::accept(listener_.get(), nullptr, nullptr));
        if (!client_.valid()) return;
        std::uint8_t request[260];
        while (::recv(client_.get(), request, sizeof(request), 0) > 0) {
            ModbusBytes reply;
            // The request is read and dropped. The connection stays open, so the driver sees
            // silence and not a closed link.
            if (mode_ == Mode::Silent) continue;
            if (mode_ == Mode::Trickle) {
                // Copies the transaction id from the first two request bytes, high byte first, so
                // the reply is correct in everything but its pace.
                reply = buildMbapFrame(static_cast<std::uint16_t>((request[0] << 8) | request[1]), 1, {0x03, 2, 0, 42});
                for (const auto byte : reply) {
                    // 16 x 50 ms makes the 800 ms between bytes. Sleeping in slices lets the
                    // destructor end the thread within about 50 ms.
                    for (int slice = 0; slice < 16 && !stop_; ++slice) std::this_thread::sleep_for(50ms);
                    // MSG_NOSIGNAL turns a write to a link the driver has dropped into an error
                    // return; without it SIGPIPE would end the whole test process.
                    if (stop_ || ::send(client_.get(), &byte, 1, MSG_NOSIGNAL) != 1) return;
                }
                continue;
            }
            // Both faulty replies start from the request's own id. One returns it raised by one,
            // the other keeps it but declares 255 bytes to follow, so each test fails on a single
            // cause.
            if (mode_ == Mode::WrongTransactionId)
                reply = buildMbapFrame(static_cast<std::uint16_t>(((request[0] << 8) | request[1]) + 1), 1, {0x03, 2, 0, 1});
            else
                reply = {request[0], request[1], 0, 0, 0, 255, 1, 0x03};
            ::send(client_.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
        }
    }

    Mode mode_;
    // Atomic because the test's thread sets it while serve() reads it.
    std::atomic<bool> stop_{false};
    UniqueFd listener_;
    UniqueFd client_;
    int port_ = 0;
    std::thread thread_;
};

// Sets only host and port; the other settings keep their defaults.
ModbusEndpoint localEndpoint(int port) {
    ModbusEndpoint settings;
    settings.host = "127.0.0.1";
    settings.port = static_cast<std::uint16_t>(port);
    return settings;
}

TEST(ModbusTcpFaults, ForeignRepliesDropTheConnection) {
    for (const auto mode : {ScriptedTcpServer::Mode::WrongTransactionId, ScriptedTcpServer::Mode::BadLength}) {
        // Declared before the driver so that the driver closes the connection first, which lets
        // the server's thread finish.
        ScriptedTcpServer server(mode);
        ModbusDriver driver(localEndpoint(server.port()));
        ASSERT_TRUE(driver.connect());
        LogCapture log;
        EXPECT_FALSE(driver.readTagTimestamped("HR0", 2000).isGood());
        // A reply that cannot be matched to the request costs the connection, whereas an exception
        // reply from the device does not.
        EXPECT_FALSE(driver.isConnected());
        // A new driver numbers its first transaction 1, so the raised id arrives as 2.
        EXPECT_TRUE(log.contains(mode == ScriptedTcpServer::Mode::WrongTransactionId
                                     ? "[ModbusDriver] MBAP response rejected: MBAP transaction id mismatch: got 2, expected 1"
                                     : "[ModbusDriver] MBAP header declares length 255 (valid 2..254); dropping connection"));
    }
}

TEST(ModbusTcpFaults, StopEndsAReadTheDeviceNeverAnswers) {
    ScriptedTcpServer server(ScriptedTcpServer::Mode::Silent);
    ModbusDriver driver(localEndpoint(server.port()));
    ASSERT_TRUE(driver.connect());
    const auto started = std::chrono::steady_clock::now();
    // The 60 s allowed for the read is longer than the 30 s checked below, so only the stop can
    // explain an early end.
    auto read = std::async(std::launch::async, [&] { return driver.readTagsTimestamped({"HR0", "IR0", "C0"}, 60000); });
    // Still waiting after 300 ms shows that the read is under way before it is stopped.
    ASSERT_EQ(read.wait_for(300ms), std::future_status::timeout);
    driver.disconnect();  // raises the stop flag, then waits for the batch
    ASSERT_EQ(read.wait_for(20s), std::future_status::ready);
    // The caller still gets rows for the batch, all marked as not good, and no exception.
    for (const auto& r : read.get()) EXPECT_FALSE(r.isGood());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_FALSE(driver.isConnected());
}

// A reply that trickles in byte by byte still has the one deadline of its
// transaction: the read fails when it passes and the link is dropped, so the
// device is not shown as connected while it never completes an answer.
TEST(ModbusTcpFaults, ATricklingReplyFailsAtTheTransactionDeadline) {
    // The reply has 11 bytes, a 7-byte header and 4 of data, so it needs about 8.8 s. A timeout
    // restarted by each byte would not expire at 800 ms per byte, and the read would succeed in
    // the end.
    ScriptedTcpServer server(ScriptedTcpServer::Mode::Trickle);
    ModbusDriver driver(localEndpoint(server.port()));
    ASSERT_TRUE(driver.connect());
    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(driver.readTagTimestamped("HR0", 1000).isGood());
    const auto took = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the driver waited for its deadline and did not give up on the
    // first partial data. The upper one leaves room for a slow machine, yet stays far below the
    // 8.8 s of the full reply.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 2500ms);
    EXPECT_FALSE(driver.isConnected());
    EXPECT_TRUE(log.contains("[ModbusDriver] TCP recv timed out or poll failed"));
}

}  // namespace
