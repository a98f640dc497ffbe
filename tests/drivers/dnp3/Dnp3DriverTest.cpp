// The DNP3 master against an outstation simulator (tests/peers/dnp3_outstation.py)
// on loopback.
#include "drivers/dnp3/Dnp3Driver.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/DriverRegistry.h"
#include "support/LogCapture.h"
#include "drivers/TestPeers.h"

namespace arvane::drivers {
namespace {

using namespace std::chrono_literals;
using kordo::test::ChildProcess;
using kordo::testsupport::LogCapture;

constexpr int kTimeoutMs = 2000;
const char* const kPython = "/usr/bin/python3";

// Owns the simulator process and talks to it in text lines: commands go to its input, replies and
// trace lines come from its output. Replies and trace lines share that output, so the order in
// which a test waits for them matters.
class Outstation {
public:
    explicit Outstation(std::vector<std::string> options = {}) {
        std::vector<std::string> argv{kPython, kordo::test::peersDir() + "/dnp3_outstation.py"};
        argv.insert(argv.end(), options.begin(), options.end());
        process_ = std::make_unique<ChildProcess>(argv, true);
        const auto ready = process_->waitForLine("READY ", 10s);
        // "READY " is six characters, so "READY 20000" leaves "20000". Without that line the port
        // stays 0, which the fixture's start() takes as a failed launch.
        if (!ready.empty()) port_ = static_cast<std::uint16_t>(std::stoi(ready.substr(6)));
    }
    std::uint16_t port() const { return port_; }
    // Sends one command and returns what follows the reply's first word.
    std::string ask(const std::string& command, const std::string& replyWord = "OK") {
        process_->writeLine(command);
        const auto line = process_->waitForLine(replyWord, 5s);
        // For "VALUE 12" and the reply word "VALUE", the text from position 6 on is "12". A reply
        // of just the word comes back whole, and a wait that ran out gives an empty string.
        return line.size() > replyWord.size() ? line.substr(replyWord.size() + 1) : line;
    }
    std::string value(const std::string& type, int index) { return ask("get " + type + " " + std::to_string(index), "VALUE"); }
    std::string queuedEvents() { return ask("events", "EVENTS"); }
    // The next line the simulator prints that begins with prefix; the lines
    // before it are passed over.
    std::string next(const std::string& prefix, std::chrono::milliseconds limit = 5s) {
        // An empty result means that no such line came within the limit. Tests use this with a
        // short limit to show that something did not happen.
        return process_->waitForLine(prefix, limit);
    }

private:
    std::unique_ptr<ChildProcess> process_;
    std::uint16_t port_ = 0;
};

// The two link addresses have to match what the simulator expects and answers with; the link
// acknowledgement test below shows connect() failing when the answer carries others.
Dnp3Options optionsFor(std::uint16_t port) {
    Dnp3Options options;
    options.host = "127.0.0.1";
    options.port = port;
    options.masterAddress = 1;
    options.outstationAddress = 10;
    options.timeoutMs = 2000;
    return options;
}

// Each test calls start() for its own simulator and then connected() for a driver on that
// simulator's port. Calling start() again replaces the simulator, so a driver made before belongs
// to the old one and options must be built anew from the new port.
class Dnp3DriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so peer_ may stay null there.
        if (!std::filesystem::exists(kPython)) GTEST_SKIP() << "python3 is not installed";
    }
    void start(std::vector<std::string> peerOptions = {}) {
        peer_ = std::make_unique<Outstation>(std::move(peerOptions));
        ASSERT_NE(peer_->port(), 0) << "the outstation simulator did not start";
    }
    std::unique_ptr<Dnp3Driver> connected(Dnp3Options options) {
        auto driver = std::make_unique<Dnp3Driver>(std::move(options));
        // EXPECT is used because ASSERT needs a function returning void, and this one hands back
        // the driver.
        EXPECT_TRUE(driver->connect()) << driver->lastError();
        return driver;
    }
    std::unique_ptr<Dnp3Driver> connected() { return connected(optionsFor(peer_->port())); }

    std::unique_ptr<Outstation> peer_;
};

TEST_F(Dnp3DriverTest, ResetsTheLinkOnceAndReadsClass0Points) {
    start();
    auto driver = connected();
    EXPECT_EQ(peer_->next("LINK RESET"), "LINK RESET from=1");
    ASSERT_TRUE(driver->connect());  // already connected: no second reset
    EXPECT_TRUE(driver->isConnected());
    EXPECT_EQ(driver->driverName(), "dnp3");

    // The Class 0 answer spans two transport segments (64 analog inputs).
    const std::vector<std::string> addresses{"BI0", "bi1", "BO0", "AI5", "ai63", "AO2", "CT3", "AI5", "XX1", "AI200"};
    // The request mixes letter case, repeats AI5, and ends with a malformed address and a missing
    // point. Rows must come back one per address and in request order, whatever the order of
    // points in the answer.
    const auto rows = driver->readTagsTimestamped(addresses, kTimeoutMs);
    ASSERT_EQ(rows.size(), addresses.size());
    // The simulator starts with AI at ten times the index, AO at minus the index and CT at 1000
    // plus the index, so ai63 reads 630, AO2 reads -2 and CT3 reads 1003. Counters are expected as
    // 64-bit integers, analog points as 32-bit ones.
    const std::vector<core::TagValue> expected{false, true, false, std::int32_t{50}, std::int32_t{630},
                                               std::int32_t{-2}, std::int64_t{1003}, std::int32_t{50}};
    // Runs over the eight expected values; the last two rows are failures and are checked
    // separately.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(rows[i].isGood()) << addresses[i];
        EXPECT_EQ(rows[i].value, expected[i]) << addresses[i];
        // Class 0 values carry no time of their own, so no device timestamp may be made up for
        // them.
        EXPECT_FALSE(rows[i].deviceTimestampMs) << addresses[i];
    }
    EXPECT_FALSE(rows[8].isGood());  // malformed
    EXPECT_FALSE(rows[9].isGood());  // no such point
    EXPECT_NE(peer_->next("REQ func=1"), "");
    EXPECT_EQ(peer_->next("LINK RESET", 300ms), "");

    const auto values = driver->readTags({"AI5", "CT3", "nope"}, kTimeoutMs);
    ASSERT_EQ(values.size(), 3U);
    EXPECT_EQ(values[0], core::TagValue(std::int32_t{50}));
    EXPECT_EQ(values[1], core::TagValue(std::int64_t{1003}));
    // readTags has no quality to return, so a failed address shows up as false. A caller that must
    // tell this from a real false needs the timestamped variant.
    EXPECT_EQ(values[2], core::TagValue(false));
    EXPECT_EQ(driver->readTag("XX", kTimeoutMs), core::TagValue(false));

    // A point the outstation reports offline keeps its value with Bad quality.
    peer_->ask("offline AI 6");
    const auto offline = driver->readTagTimestamped("AI6", kTimeoutMs);
    EXPECT_EQ(offline.value, core::TagValue(std::int32_t{60}));
    EXPECT_FALSE(offline.isGood());
}

TEST_F(Dnp3DriverTest, ReadsResponsesOfManyFragmentsConfirmingEachAfterItWasRead) {
    // The small fragment size splits the Class 0 answer. The points asked for cover several types
    // and low and high indexes, so values must be gathered across fragments and not just from the
    // first.
    start({"--fragment-size", "120"});
    auto driver = connected();
    const auto rows = driver->readTagsTimestamped({"BI1", "AI0", "AI40", "AO7", "CT7"}, kTimeoutMs);
    EXPECT_EQ(rows[0].value, core::TagValue(true));
    EXPECT_EQ(rows[1].value, core::TagValue(std::int32_t{0}));
    EXPECT_EQ(rows[2].value, core::TagValue(std::int32_t{400}));
    EXPECT_EQ(rows[3].value, core::TagValue(std::int32_t{-7}));
    EXPECT_EQ(rows[4].value, core::TagValue(std::int64_t{1007}));
    for (const auto& row : rows) EXPECT_TRUE(row.isGood());
    EXPECT_EQ(peer_->next("CHAIN", 200ms), "");  // no fragment went unconfirmed
    EXPECT_TRUE(driver->isConnected());
}

TEST_F(Dnp3DriverTest, ReportsTheRestartIndicationAndClearsIt) {
    start();
    // Capture starts before the driver exists, so that nothing it logs is missed.
    LogCapture logs;
    auto driver = connected();
    // Connecting alone reports no condition; the restart indication is picked up from the answer
    // to the first read.
    EXPECT_EQ(driver->lastError(), "");
    driver->readTagsTimestamped({"AI1"}, kTimeoutMs);
    EXPECT_EQ(peer_->next("CLEAR_RESTART"), "CLEAR_RESTART");
    EXPECT_TRUE(logs.containsAt(spdlog::level::warn,
                                "[Dnp3Driver] outstation '127.0.0.1:" + std::to_string(peer_->port()) +
                                    "' reports DEVICE_RESTART (IIN1.7) — DEVICE_RESTART"));
    EXPECT_EQ(driver->lastError(), "");  // the clear's answer had no condition
    // Both indication bytes are zero, which shows that the clear took effect in the outstation and
    // was not merely sent.
    EXPECT_EQ(peer_->ask("iin", "IIN"), "00 00");

    // A later restart is seen and cleared again, by a write as well as by a read.
    peer_->ask("restart");
    EXPECT_TRUE(driver->writeTag("BO1", kTimeoutMs, true));
    EXPECT_EQ(peer_->next("CLEAR_RESTART"), "CLEAR_RESTART");
    EXPECT_EQ(peer_->ask("iin", "IIN"), "00 00");

    peer_->ask("overflow");
    driver->readTags({"AI1"}, kTimeoutMs);
    // Unlike the restart, which the driver clears, the overflow remains in lastError() after the
    // read as a warning to the caller.
    EXPECT_EQ(driver->lastError(), "outstation event buffer overflow (IIN2.3) — events may have been lost");
}

TEST_F(Dnp3DriverTest, EventPollsGiveTheLatestEventWithItsTime) {
    start();
    auto options = optionsFor(peer_->port());
    auto driver = connected(options);
    driver->readTagsTimestamped({"AI3"}, kTimeoutMs);  // the first cycle polls events: none yet

    // Two events for one point: the batch read below must return the later one, 777 at ...250, and
    // not 700.
    peer_->ask("set AI 3 700 event 1000000000000");
    peer_->ask("set AI 3 777 event 1000000000250");
    peer_->ask("set BI 2 1 event 1000000000500");
    peer_->ask("set AI 9 9 event 1000000000600");  // not asked for: dropped
    // A single read answers from Class 0 and leaves the events where they are.
    const auto single = driver->readTagTimestamped("AI3", kTimeoutMs);
    EXPECT_EQ(single.value, core::TagValue(std::int32_t{777}));
    EXPECT_FALSE(single.deviceTimestampMs);
    EXPECT_EQ(peer_->queuedEvents(), "4");

    // The batch read does poll events, so AI3 and BI2 get the time of their event, while AO1 and
    // BI3, which had none, come from Class 0 without a time.
    const auto rows = driver->readTagsTimestamped({"AI3", "BI2", "AO1", "BI3"}, kTimeoutMs);
    EXPECT_EQ(rows[0].value, core::TagValue(std::int32_t{777}));
    EXPECT_EQ(rows[0].deviceTimestampMs, 1000000000250);
    EXPECT_EQ(rows[1].value, core::TagValue(true));
    EXPECT_EQ(rows[1].deviceTimestampMs, 1000000000500);
    EXPECT_FALSE(rows[2].deviceTimestampMs);
    EXPECT_FALSE(rows[3].deviceTimestampMs);
    // uns=0 marks the confirmation of a solicited response. The sequence number follows from the
    // requests made before it, so adding an exchange earlier in this test shifts it.
    EXPECT_EQ(peer_->next("CONFIRM"), "CONFIRM seq=5 uns=0");
    EXPECT_EQ(peer_->queuedEvents(), "0");

    // The confirmed events have left the queue, so the same value now comes from Class 0 and has
    // no timestamp.
    const auto after = driver->readTagsTimestamped({"AI3"}, kTimeoutMs);
    EXPECT_EQ(after[0].value, core::TagValue(std::int32_t{777}));
    EXPECT_FALSE(after[0].deviceTimestampMs);
}

TEST_F(Dnp3DriverTest, PollsEventsEveryNthSuccessfulCycleAndOnlyForEnabledClasses) {
    const struct {
        int every;
        bool classes;
        std::vector<int> pollingCycles;  // 1-based
    } cases[] = {
        {1, true, {1, 2, 3, 4}},
        {3, true, {1, 4}},
        {1, false, {}},
    };
    for (const auto& c : cases) {
        // A fresh outstation and driver for each case, so that the event queue and the cycle count
        // both start from nothing.
        start();
        auto options = optionsFor(peer_->port());
        options.eventPollEveryNCycles = c.every;
        options.pollClass1Events = options.pollClass2Events = options.pollClass3Events = c.classes;
        auto driver = connected(options);
        std::vector<int> polled;
        for (int cycle = 1; cycle <= 4; ++cycle) {
            peer_->ask("set AI 1 " + std::to_string(cycle) + " event");
            const auto rows = driver->readTagsTimestamped({"AI1"}, kTimeoutMs);
            // Every cycle queues one event, and an empty queue afterwards means that this cycle
            // polled. With a poll every 3 cycles, cycle 1 empties it, cycles 2 and 3 leave one and
            // then two events, and cycle 4 takes all three, giving {1, 4}.
            if (rows[0].isGood() && peer_->queuedEvents() == "0") polled.push_back(cycle);
        }
        EXPECT_EQ(polled, c.pollingCycles) << "every " << c.every;
    }
}

TEST_F(Dnp3DriverTest, ReadsFloatAnalogsAndWideIndexes) {
    // The simulator is set to serve some analog points as floating point, and to send binary input
    // events in a variation that has no time.
    start({"--float-ai", "--bi-event-variation", "1", "--event-qualifier", "28"});
    auto driver = connected();
    peer_->ask("set BI 4 1 event");
    peer_->ask("set AI 8 88 event 1000000000000");
    const auto rows = driver->readTagsTimestamped({"AI5", "AI100", "AI8", "BI4", "AI101", "AI102"}, kTimeoutMs);
    EXPECT_EQ(rows[0].value, core::TagValue(std::int32_t{50}));  // beside the floats
    EXPECT_EQ(rows[2].value, core::TagValue(std::int32_t{88}));
    EXPECT_EQ(rows[2].deviceTimestampMs, 1000000000000);
    EXPECT_EQ(rows[3].value, core::TagValue(true));  // from Class 0: its event carried no time
    EXPECT_FALSE(rows[3].deviceTimestampMs);
    // Single precision (group 30 variation 5) and double precision (variation 6).
    EXPECT_EQ(rows[1].value, core::TagValue(1.5f));
    // 1.5 and -2.25 are exact in single precision, so comparing for equality is sound; the value
    // below is compared as a double.
    EXPECT_EQ(rows[4].value, core::TagValue(-2.25f));
    EXPECT_EQ(rows[5].value, core::TagValue(-1234.5678));
    for (const auto& row : rows) EXPECT_TRUE(row.isGood());
    // BI4's event gave no timestamp but was still read and confirmed, so it does not stay queued.
    EXPECT_EQ(peer_->queuedEvents(), "0");
}

TEST_F(Dnp3DriverTest, DeliversUnsolicitedResponsesAndConfirmsThem) {
    start();
    auto driver = connected();
    driver->readTagsTimestamped({"AI1"}, kTimeoutMs);

    peer_->ask("set AI 4 444 event 1000000001000");
    peer_->ask("set BI 5 1 event 1000000001500");
    peer_->ask("unsol");
    std::vector<AsyncDeviceEvent> events;
    // Unsolicited data arrives at a time of the outstation's choosing, so the loop retries until
    // the first batch appears. The 100 tries bound the wait if nothing comes.
    for (int i = 0; i < 100 && events.empty(); ++i) {
        events = driver->pollAsyncEvents(50);
        if (events.empty()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].address, "AI4");
    EXPECT_EQ(events[0].reading.value, core::TagValue(std::int32_t{444}));
    EXPECT_EQ(events[0].reading.deviceTimestampMs, 1000000001000);
    EXPECT_EQ(events[1].address, "BI5");
    EXPECT_EQ(events[1].reading.value, core::TagValue(true));
    // uns=1 confirms an unsolicited response. These have a sequence of their own, starting at 0
    // and giving 1 for the next one below, independent of the reads in between.
    EXPECT_EQ(peer_->next("CONFIRM"), "CONFIRM seq=0 uns=1");
    EXPECT_EQ(peer_->queuedEvents(), "0");

    // One that arrives while a request is in progress is kept for the next poll.
    peer_->ask("set AI 2 222 event 1000000002000");
    peer_->ask("unsol");
    // Gives the unsolicited response time to arrive before the request goes out, so the driver
    // meets it while waiting for its answer. It has to set it aside and still return AI5's value.
    std::this_thread::sleep_for(100ms);
    const auto rows = driver->readTags({"AI5"}, kTimeoutMs);
    EXPECT_EQ(rows[0], core::TagValue(std::int32_t{50}));
    EXPECT_EQ(peer_->next("CONFIRM"), "CONFIRM seq=1 uns=1");
    events = driver->pollAsyncEvents(50);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].address, "AI2");
    EXPECT_EQ(events[0].reading.deviceTimestampMs, 1000000002000);

    // Buffered values are handed over even once the connection is gone.
    peer_->ask("set AI 2 223 event");
    peer_->ask("unsol");
    std::this_thread::sleep_for(100ms);
    driver->readTags({"AI5"}, kTimeoutMs);
    // Disconnecting before the poll shows that the events are held in the driver and do not depend
    // on the socket.
    driver->disconnect();
    events = driver->pollAsyncEvents(50);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].reading.value, core::TagValue(std::int32_t{223}));
}

TEST_F(Dnp3DriverTest, SelectsBeforeOperatingOrOperatesDirectly) {
    start();
    LogCapture logs;
    auto sbo = connected();
    EXPECT_TRUE(sbo->writeTag("BO5", kTimeoutMs, true));
    EXPECT_EQ(peer_->next("SELECTED"), "SELECTED BO 5");
    // Function 4 operates a point selected before; function 5, seen in direct mode below, operates
    // without a select.
    EXPECT_EQ(peer_->next("OPERATED"), "OPERATED BO 5 1 func=4");
    EXPECT_EQ(peer_->value("BO", 5), "1");
    EXPECT_TRUE(sbo->writeTag("bo5", kTimeoutMs, std::int64_t{0}));
    EXPECT_EQ(peer_->value("BO", 5), "0");
    EXPECT_TRUE(sbo->writeTag("AO3", kTimeoutMs, 12.0));
    EXPECT_EQ(peer_->value("AO", 3), "12");
    // The lowest 32-bit integer is still accepted. Doubles pass as long as they are whole and in
    // range, so 2147483648.0, one above the highest, is in the refused table.
    EXPECT_TRUE(sbo->writeTag("AO3", kTimeoutMs, -2147483648.0));
    EXPECT_EQ(peer_->value("AO", 3), "-2147483648");
    EXPECT_TRUE(sbo->writeTag("AO3", kTimeoutMs, true));
    EXPECT_EQ(peer_->value("AO", 3), "1");

    // Values that are not commands are refused before anything is sent.
    const struct {
        const char* address;
        core::TagValue value;
    } refused[] = {
        {"AO3", 12.5},
        {"AO3", 2147483648.0},
        {"AO3", std::numeric_limits<double>::quiet_NaN()},
        {"AO3", std::string("12")},
        {"AO3", std::int64_t{1} << 40},
        {"BO1", std::numeric_limits<float>::infinity()},
        {"BO1", std::string("on")},
        {"BI0", true},
        {"AI0", 1},
        {"CT0", 1},
        {"BO", true},
    };
    for (const auto& r : refused) EXPECT_FALSE(sbo->writeTag(r.address, kTimeoutMs, r.value)) << r.address;
    // AO3 keeps the 1 from the last accepted write, so no refused value reached the outstation.
    EXPECT_EQ(peer_->value("AO", 3), "1");
    EXPECT_TRUE(sbo->isConnected());

    auto options = optionsFor(peer_->port());
    options.controlMode = 1;
    auto direct = connected(options);
    EXPECT_TRUE(direct->writeTag("AO2", kTimeoutMs, -7));
    // The earlier AO3 lines were passed over while value() waited for its replies, so the next
    // line with this prefix belongs to the AO2 write.
    EXPECT_EQ(peer_->next("OPERATED AO"), "OPERATED AO 2 -7 func=5");
    EXPECT_EQ(peer_->value("AO", 2), "-7");
}

TEST_F(Dnp3DriverTest, RefusedOrStaleSelectsAreNotOperated) {
    start();
    LogCapture logs;
    auto options = optionsFor(peer_->port());
    // Set well below the 400 ms delay used further down, while kTimeoutMs stays above it. The slow
    // SELECT is therefore answered in time for the exchange but too late to be operated on.
    options.selectTimeoutMs = 150;
    auto driver = connected(options);

    peer_->ask("status 2");
    EXPECT_FALSE(driver->writeTag("BO2", kTimeoutMs, true));
    EXPECT_TRUE(logs.containsAt(spdlog::level::err,
                                "[Dnp3Driver] writeTag(BO2) SELECT rejected by outstation — no-select"));
    // A status the driver has a name for is logged by that name, as above; this one has none and
    // is logged as "code-42".
    peer_->ask("status 42");
    EXPECT_FALSE(driver->writeTag("AO1", kTimeoutMs, 5));
    EXPECT_TRUE(logs.containsAt(spdlog::level::err,
                                "[Dnp3Driver] writeTag(AO1) SELECT rejected by outstation — code-42"));

    peer_->ask("delay 400");
    EXPECT_FALSE(driver->writeTag("BO2", kTimeoutMs, true));
    EXPECT_TRUE(logs.contains("SELECT took "));
    EXPECT_TRUE(logs.contains("refusing to OPERATE on a stale select"));
    EXPECT_EQ(peer_->value("BO", 2), "0");
    // AO1 still has its starting value of -1, so a rejected SELECT was not followed by an OPERATE.
    EXPECT_EQ(peer_->value("AO", 1), "-1");
    EXPECT_TRUE(driver->isConnected());  // refusals leave the connection up

    // An index the outstation does not have.
    EXPECT_FALSE(driver->writeTag("BO200", kTimeoutMs, true));
    EXPECT_TRUE(logs.containsAt(spdlog::level::err,
                                "[Dnp3Driver] writeTag(BO200) SELECT rejected by outstation — not-supported"));
}

TEST_F(Dnp3DriverTest, ConnectsOnlyOnTheOutstationsOwnLinkAcknowledgement) {
    start({"--ack-from", "11"});
    // Built directly and not through connected(), which would report the expected failure to
    // connect as a test failure.
    Dnp3Driver driver(optionsFor(peer_->port()));
    EXPECT_FALSE(driver.connect());
    EXPECT_FALSE(driver.isConnected());
    EXPECT_EQ(driver.lastError(),
              "link-layer reset acknowledged by link address 11 instead of the configured outstation 10");

    start({"--ack-to", "2"});
    Dnp3Driver otherMaster(optionsFor(peer_->port()));
    EXPECT_FALSE(otherMaster.connect());
    EXPECT_EQ(otherMaster.lastError(), "link-layer reset acknowledged to link address 2 instead of this master 1");

    start({"--data-on-reset"});
    Dnp3Driver answeredWithData(optionsFor(peer_->port()));
    EXPECT_FALSE(answeredWithData.connect());
    EXPECT_EQ(answeredWithData.lastError(), "outstation did not ACK the link-layer reset (prm=1, function=4)");

    // Relies on nothing listening on port 1 of the loopback address, so the TCP connection itself
    // fails before any link exchange.
    Dnp3Driver nobody(optionsFor(1));
    EXPECT_FALSE(nobody.connect());
    EXPECT_EQ(nobody.lastError(), "TCP connect refused or timed out at '127.0.0.1:1'");
}

TEST_F(Dnp3DriverTest, MissingAnswersEndTheExchangeAtItsDeadline) {
    start();
    auto driver = connected();
    peer_->ask("mute 1");
    const auto started = std::chrono::steady_clock::now();
    const auto rows = driver->readTagsTimestamped({"AI1"}, 300);
    // The read has a 300 ms deadline. The 5 s bound leaves room for a slow machine and still
    // catches a driver that waits on and on.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_FALSE(rows[0].isGood());
    // A missing answer costs the connection, so the caller has to connect again before the next
    // read, which then succeeds.
    EXPECT_FALSE(driver->isConnected());
    ASSERT_TRUE(driver->connect());
    EXPECT_EQ(driver->readTags({"AI1"}, kTimeoutMs)[0], core::TagValue(std::int32_t{10}));
}

TEST_F(Dnp3DriverTest, SurvivesHostileFrames) {
    // A frame meant for another station, or one whose content does not parse, is dropped and the
    // connection goes on. Damage at the frame or segment level ends it, and the caller must
    // reconnect.
    const struct {
        const char* kind;
        bool staysConnected;
    } cases[] = {
        {"foreign", true},     // another station's frame: skipped
        {"othermaster", true}, // a frame for another master on the line: skipped
        {"truncated", true},   // claims more events than it carries: not confirmed
        {"badqual", true},     // a qualifier it does not know: not confirmed
        {"badcrc", false},     // a damaged frame ends the connection
        {"garbage", false},
        {"nofin", false},      // segments without end
    };
    start();
    for (const auto& c : cases) {
        auto driver = connected();
        peer_->ask(std::string("inject ") + c.kind);
        // Lets the injected bytes arrive first, so that the read below runs into them ahead of its
        // own answer.
        std::this_thread::sleep_for(100ms);
        // Inside a request the damage is met while waiting for the answer.
        const auto rows = driver->readTags({"AI2"}, kTimeoutMs);
        EXPECT_EQ(driver->isConnected(), c.staysConnected) << c.kind;
        if (c.staysConnected) {
            // Compared for surviving connections alone: after a loss the row holds just the
            // fallback value.
            EXPECT_EQ(rows[0], core::TagValue(std::int32_t{20})) << c.kind;
        }
        // Nothing from an injected frame may surface as an event, and the next check shows that
        // none was confirmed either. A confirmation would let the outstation discard events that
        // the driver had not taken in.
        EXPECT_TRUE(driver->pollAsyncEvents(50).empty()) << c.kind;
        EXPECT_EQ(peer_->next("CONFIRM seq", 200ms), "") << c.kind;
        if (!driver->isConnected()) {
            ASSERT_TRUE(driver->connect()) << c.kind;
        }
        EXPECT_EQ(driver->readTags({"AI2"}, kTimeoutMs)[0], core::TagValue(std::int32_t{20})) << c.kind;
    }
}

TEST_F(Dnp3DriverTest, IsBuiltFromADeviceEntryByItsKey) {
    start();
    DriverRegistry registry;
    addDnp3Driver(registry);
    ASSERT_TRUE(registry.contains("dnp3"));
    // The entry names no master address, so the default has to be one the simulator accepts. The
    // mode is given as text here and corresponds to controlMode 1 in the options.
    const nlohmann::json entry{{"driver", "dnp3"},          {"host", "127.0.0.1"},
                               {"port", peer_->port()},    {"outstationAddress", 10},
                               {"controlMode", "direct-operate"}};
    auto driver = registry.create("dnp3", entry);
    ASSERT_TRUE(driver);
    EXPECT_EQ(driver->driverName(), "dnp3");
    EXPECT_TRUE(driver->deliversAsyncEvents());
    ASSERT_TRUE(driver->connect()) << driver->lastError();
    EXPECT_TRUE(driver->writeTag("BO3", kTimeoutMs, true));
    // Function 5 shows that the mode from the entry reached the driver, since select mode would
    // operate with function 4.
    EXPECT_EQ(peer_->next("OPERATED"), "OPERATED BO 3 1 func=5");
    // An unknown mode yields no driver at all; falling back to a default could operate outputs in
    // a way the entry did not ask for.
    EXPECT_FALSE(registry.create("dnp3", nlohmann::json{{"driver", "dnp3"}, {"controlMode", "sometimes"}}));
}

}  // namespace
}  // namespace arvane::drivers
