/*
 * Runs the CIP tag client against a simulated Logix controller, a node child process reached over
 * loopback TCP. A tag is opened from an attribute string, which gives a positive handle or a
 * negative status. Getters and setters then work on the bytes held under that handle, and read and
 * write move them to and from the controller. The tests check both ends: values through the
 * handle, and the controller's own bytes or counters through the simulator. The later tests need
 * their own setup, with thousands of tags, limited connection sizes or a peer that never answers.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/cip/CipStatus.h"
#include "drivers/cip/CipTagLibrary.h"
#include "drivers/cip/LogixSimulator.h"

namespace arvane::drivers::cip {
namespace {

using kordo::test::LogixSimulator;

// Passed where a test wants the call to wait for its result. Passing 0 instead makes create and
// read return at once, and the test then polls status().
constexpr int kTimeout = 3000;

class CipTagLibraryTest : public ::testing::Test {
protected:
    // A skip or a fatal failure in SetUp keeps the test body from running, so the bodies can use
    // sim_ without a null check.
    void SetUp() override {
        if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
        // extraTags() is virtual, and the call reaches the derived override because gtest runs
        // SetUp after construction. From the fixture's constructor it would give the base value 0.
        sim_ = std::make_unique<LogixSimulator>(extraTags());
        ASSERT_TRUE(sim_->ready()) << "the Logix simulator did not start";
    }
    virtual int extraTags() const { return 0; }

    // The name goes last and is not escaped, so a test can pass a malformed name or a pseudo tag
    // as it stands. Passing extra replaces the default path and plc as a whole, so a caller that
    // only adds an attribute has to repeat both.
    std::string attributes(const std::string& name, const std::string& extra = "&path=1,0&plc=controllogix") const {
        return "protocol=ab_eip&gateway=" + sim_->gateway() + extra + "&name=" + name;
    }
    // A created and read handle (the test fails when there is none).
    std::int32_t open(const std::string& name) {
        // The non-zero timeout makes create wait for the first read, so the getters can be used
        // right after open(). A failure is recorded with EXPECT because ASSERT cannot be used in a
        // function that returns a value; the caller carries on with the negative handle.
        const auto h = lib_.create(attributes(name), kTimeout);
        EXPECT_GT(h, 0) << name << ": " << decodeError(h);
        return h;
    }
    // A negative length is a status, returned here as text in angle brackets, so a failed
    // comparison prints the error instead of a bare mismatch.
    std::string text(std::int32_t h, int offset) {
        const int length = lib_.getStringLength(h, offset);
        if (length < 0) return "<" + decodeError(length) + ">";
        // The buffer is sized to the characters alone, and getString is told so; it has to succeed
        // without room for a terminator.
        std::string out(static_cast<std::size_t>(length), '\0');
        EXPECT_EQ(lib_.getString(h, offset, out.data(), length), kCipOk);
        return out;
    }

    // Members are destroyed in reverse order, so lib_ goes first and closes down while the
    // simulator is still running. Swapping the two would take the controller away from under the
    // library.
    std::unique_ptr<LogixSimulator> sim_;
    CipTagLibrary lib_;
};

TEST_F(CipTagLibraryTest, AtomicTagsAreReadAndWritten) {
    const auto count = open("Count");
    EXPECT_EQ(lib_.size(count), 4);
    EXPECT_EQ(lib_.getInt32(count, 0), 42);
    ASSERT_EQ(lib_.setInt32(count, 0, -4711), kCipOk);
    ASSERT_EQ(lib_.write(count, kTimeout), kCipOk);
    // -4711 is 0xFFFFED99 in two's complement, and the controller holds it with the low byte
    // first: 99 ed ff ff.
    EXPECT_EQ(sim_->bytesOf("Count"), "99edffff");

    const auto ratio = open("Ratio");
    EXPECT_FLOAT_EQ(lib_.getFloat32(ratio, 0), 1.5f);
    ASSERT_EQ(lib_.setFloat32(ratio, 0, 0.25f), kCipOk);
    ASSERT_EQ(lib_.write(ratio, kTimeout), kCipOk);
    // The bytes are set before the tag is opened, because the handle shows what the controller
    // held when it was read. "0700" is the 16-bit value 7, low byte first.
    sim_->setBytes("Small", "0700");
    const auto small = open("Small");
    EXPECT_EQ(lib_.getInt16(small, 0), 7);
    const auto big = open("Big");
    EXPECT_EQ(lib_.getInt64(big, 0), 1234567890123);

    // A fresh handle sees what the writes left.
    const auto again = open("Ratio");
    EXPECT_FLOAT_EQ(lib_.getFloat32(again, 0), 0.25f);
    // Outside the data the getters answer 0 and the setters refuse.
    EXPECT_EQ(lib_.getInt32(count, 4), 0);
    // Offset 2 lies inside the tag, but a 32-bit value there would cover bytes 2 to 5 of a 4-byte
    // tag. The whole value has to fit, not just its start.
    EXPECT_EQ(lib_.setInt32(count, 2, 1), kCipErrOutOfBounds);
}

TEST_F(CipTagLibraryTest, StringsAreCountedAndBounded) {
    const auto label = open("Label");
    // A 4-byte count and 82 characters take 86 bytes; the string occupies 88, so two bytes follow
    // the characters.
    EXPECT_EQ(lib_.size(label), 88);
    EXPECT_EQ(text(label, 0), "hello");
    EXPECT_EQ(lib_.getStringTotalLength(label, 0), 88);
    EXPECT_EQ(lib_.getStringCapacity(label, 0), 82);

    ASSERT_EQ(lib_.setString(label, 0, "line two"), kCipOk);
    ASSERT_EQ(lib_.write(label, kTimeout), kCipOk);
    // 24 hex digits are 12 bytes: the count 8 as 08000000, then the eight characters of "line
    // two". What lies behind the counted characters is left out of the check.
    EXPECT_EQ(sim_->bytesOf("Label").substr(0, 24), "080000006c696e652074776f");
    // 83 characters is one more than the capacity of 82. The read that follows fetches the
    // controller's copy again, which must still be the last string written.
    EXPECT_EQ(lib_.setString(label, 0, std::string(83, 'x')), kCipErrTooLarge);
    EXPECT_EQ(lib_.read(label, kTimeout), kCipOk);
    EXPECT_EQ(text(label, 0), "line two");
}

TEST_F(CipTagLibraryTest, StructuresMembersElementsAndBitsAreAddressable) {
    const auto motor = open("Motor1");
    // The 104 bytes are 16 bytes of numbers and bits followed by an 88-byte string at offset 16.
    ASSERT_EQ(lib_.size(motor), 104);
    EXPECT_FLOAT_EQ(lib_.getFloat32(motor, 0), 12.5f);
    EXPECT_EQ(lib_.getInt32(motor, 8), 7);
    // getBit counts bits from the start of the data, so byte 12, bit 0 is bit 96.
    EXPECT_EQ(lib_.getBit(motor, 12 * 8 + 0), 1);  // Running
    EXPECT_EQ(lib_.getBit(motor, 12 * 8 + 1), 0);  // Fault
    EXPECT_EQ(text(motor, 16), "Pump");

    // The whole structure goes back with its structure handle.
    ASSERT_EQ(lib_.setInt32(motor, 8, 99), kCipOk);
    ASSERT_EQ(lib_.setBit(motor, 12 * 8 + 1, true), kCipOk);
    ASSERT_EQ(lib_.write(motor, kTimeout), kCipOk);
    // Hex digit 16 is byte 8. 99 is 0x63, giving 63000000, and byte 12 is now 03: bit 0 was
    // already set and bit 1 has just been added.
    EXPECT_EQ(sim_->bytesOf("Motor1").substr(16, 10), "6300000003");

    const std::map<std::string, double> members = {
        {"Motor1.Speed", 12.5}, {"Line1.Temps[2]", 22.0}, {"Line1.Motor.Speed", 100.0}};
    for (const auto& [name, value] : members) EXPECT_FLOAT_EQ(lib_.getFloat32(open(name), 0), value) << name;
    EXPECT_EQ(lib_.getInt32(open("Arr[7]"), 0), 70);
    EXPECT_EQ(lib_.getInt32(open("Program:Main.Step"), 0), 5);
    // This is 1 only because the structure write above set the bit. A handle opened on a bit
    // member shows it as bit 0, although Fault is bit 1 of its byte in the structure.
    EXPECT_EQ(lib_.getBit(open("Motor1.Fault"), 0), 1);

    // Flags holds 0x28: bits 3 and 5.
    const auto bit3 = open("Flags.3");
    EXPECT_EQ(lib_.getBit(bit3, 0), 1);
    EXPECT_EQ(lib_.getBit(open("Flags.4"), 0), 0);
    // A handle on a single bit of an integer can be read but not written.
    EXPECT_EQ(lib_.write(bit3, kTimeout), kCipErrUnsupported);

    const auto member = open("Motor1.Count");
    ASSERT_EQ(lib_.setInt32(member, 0, -1), kCipOk);
    ASSERT_EQ(lib_.write(member, kTimeout), kCipOk);
    // Bytes 8 to 11 become ff, so a member can be written by itself without sending the whole
    // structure.
    EXPECT_EQ(sim_->bytesOf("Motor1").substr(16, 8), "ffffffff");
}

TEST_F(CipTagLibraryTest, LargeArraysTravelInFragments) {
    // 2000 elements of 4 bytes make the 8000 bytes checked below; elem_count has to be given for
    // the handle to span the array.
    const auto h = lib_.create(attributes("BigArr", "&path=1,0&plc=controllogix&elem_count=2000"), kTimeout);
    ASSERT_GT(h, 0) << decodeError(h);
    ASSERT_EQ(lib_.size(h), 8000);
    EXPECT_EQ(lib_.getInt32(h, 4 * 1999), 1999);
    // Each element gets twice its index, so a fragment stored at the wrong offset would show.
    // Element 1500, at byte 6000, is then read through a separate handle and must be 3000.
    for (int i = 0; i < 2000; ++i) lib_.setInt32(h, 4 * i, 2 * i);
    ASSERT_EQ(lib_.write(h, kTimeout), kCipOk);
    const auto element = open("BigArr[1500]");
    EXPECT_EQ(lib_.getInt32(element, 0), 3000);
}

// Walks the packed records of a listing already read into the handle. Each has a 22-byte header,
// with the type word at offset 4 and the name length at offset 20, and then the name without
// padding. The record for "Count" takes 22 + 5 = 27 bytes, so the next one starts 27 bytes on. A
// tail too short for a header ends the walk.
std::vector<std::pair<std::string, std::uint16_t>> listingOf(CipTagLibrary& lib, std::int32_t h) {
    std::vector<std::pair<std::string, std::uint16_t>> out;
    const int size = lib.size(h);
    for (int at = 0; at + 22 <= size;) {
        const int length = lib.getUint16(h, at + 20);
        std::string name;
        for (int i = 0; i < length; ++i) name += static_cast<char>(lib.getUint8(h, at + 22 + i));
        out.emplace_back(name, lib.getUint16(h, at + 4));
        at += 22 + length;
    }
    return out;
}

TEST_F(CipTagLibraryTest, ListingsAndTemplatesAreReadThroughPseudoTags) {
    const auto tags = lib_.create(attributes("@tags"), kTimeout);
    ASSERT_GT(tags, 0);
    ASSERT_EQ(lib_.read(tags, kTimeout), kCipOk);
    const auto listing = listingOf(lib_, tags);
    const std::map<std::string, std::uint16_t> found(listing.begin(), listing.end());
    EXPECT_EQ(found.at("Count"), 0x00C4);
    // The top bit marks a structure and the low 12 bits give its template: 0x100 is 256, the one
    // read below as @udt/256. In the same scheme 0x20C4 is a one-dimensional array of the type
    // 0x00C4 that Count has.
    EXPECT_EQ(found.at("Motor1"), 0x8100);
    EXPECT_EQ(found.at("Label"), 0x8FCE);
    EXPECT_EQ(found.at("Arr"), 0x20C4);
    EXPECT_EQ(found.at("Program:Main"), 0x1068);
    // Step belongs to the program, so it must be missing here and turn up in the listing of
    // Program:Main.
    EXPECT_EQ(found.count("Step"), 0u);

    const auto program = lib_.create(attributes("Program:Main.@tags"), kTimeout);
    ASSERT_EQ(lib_.read(program, kTimeout), kCipOk);
    const auto local = listingOf(lib_, program);
    ASSERT_EQ(local.size(), 2u);
    EXPECT_EQ(local[0].first, "Step");
    EXPECT_EQ(local[1].second, 0x8100);

    const auto udt = lib_.create(attributes("@udt/256"), kTimeout);
    ASSERT_EQ(lib_.read(udt, kTimeout), kCipOk);
    EXPECT_EQ(lib_.getUint16(udt, 0), 256);
    // The template's size agrees with the 104 bytes a Motor1 handle holds.
    EXPECT_EQ(lib_.getUint32(udt, 6), 104u);
    // The member count fixes where the names start: the 8-byte member records begin at offset 14,
    // so seven of them end at 14 + 56 = 70.
    ASSERT_EQ(lib_.getUint16(udt, 10), 7);
    EXPECT_EQ(lib_.getUint16(udt, 12), 0x6a1d);
    // Member 4 is Running: bit 0 of the byte at offset 12.
    EXPECT_EQ(lib_.getUint16(udt, 14 + 8 * 4), 0);
    EXPECT_EQ(lib_.getUint16(udt, 14 + 8 * 4 + 2), 0x00C1);
    EXPECT_EQ(lib_.getUint32(udt, 14 + 8 * 4 + 4), 12u);
    int at = 14 + 8 * 7;
    EXPECT_EQ(text(udt, at), "MotorData;n");
    // The total length covers everything the string occupies, not just its characters, so adding
    // it lands on the next name. The template's own name comes first, then the members' names.
    at += lib_.getStringTotalLength(udt, at);
    EXPECT_EQ(text(udt, at), "Speed");

    // create accepts an unknown template number, and the fault shows only when the handle is read.
    // That differs from an unknown plain tag, which create itself refuses when it waits.
    const auto missing = lib_.create(attributes("@udt/999"), kTimeout);
    ASSERT_GT(missing, 0);
    EXPECT_EQ(lib_.read(missing, kTimeout), kCipErrNotFound);
}

TEST_F(CipTagLibraryTest, RefusalsComeBackAsStatuses) {
    EXPECT_EQ(lib_.create(attributes("Nope"), kTimeout), kCipErrNotFound);
    EXPECT_EQ(lib_.create(attributes("Tag name"), kTimeout), kCipErrBadName);
    EXPECT_EQ(lib_.create("protocol=ab_eip&name=Count", kTimeout), kCipErrBadAttributes);
    EXPECT_EQ(lib_.create("protocol=modbus&gateway=x&name=Count", kTimeout), kCipErrBadAttributes);
    // The path has one number where the other routes have a pair.
    EXPECT_EQ(lib_.create(attributes("Count", "&path=1&plc=controllogix"), kTimeout), kCipErrBadAttributes);
    // Unlike 999 above, this number is refused as a bad name by create, before any read.
    EXPECT_EQ(lib_.create(attributes("@udt/5000"), kTimeout), kCipErrBadName);
    // A slot with no controller in it.
    EXPECT_LT(lib_.create(attributes("Count", "&path=1,3&plc=controllogix"), kTimeout), 0);
    // A Micro800 takes no route: the stored path is not used.
    const auto micro = lib_.create(attributes("Count", "&path=1,3&plc=micro800"), kTimeout);
    ASSERT_GT(micro, 0) << decodeError(micro);
    EXPECT_EQ(lib_.getInt32(micro, 0), 42);
    EXPECT_EQ(lib_.status(12345678), kCipErrBadHandle);
    EXPECT_EQ(lib_.destroy(micro), kCipOk);
    EXPECT_EQ(lib_.destroy(micro), kCipErrBadHandle);
}

TEST_F(CipTagLibraryTest, ALostControllerFailsReadsWithoutHanging) {
    const auto count = open("Count");
    sim_->stop();
    const auto started = std::chrono::steady_clock::now();
    // The handle worked before the controller went away, so this covers a loss in the middle of a
    // session and not a failed first connect.
    EXPECT_LT(lib_.read(count, kTimeout), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
    EXPECT_LT(lib_.create(attributes("Ratio"), 500), 0);
}

class CipManyTagsTest : public CipTagLibraryTest {
protected:
    // Enough tags to spread the listing over several pages and to supply Tag0 to Tag999.
    int extraTags() const override { return 2000; }
};

TEST_F(CipManyTagsTest, ReadsStartedTogetherShareFrames) {
    const auto tags = lib_.create(attributes("@tags"), kTimeout);
    ASSERT_EQ(lib_.read(tags, kTimeout), kCipOk);
    EXPECT_GT(listingOf(lib_, tags).size(), 2000u);  // several listing pages

    std::vector<std::int32_t> handles;
    // With a timeout of 0 each create returns its handle at once and leaves the first read
    // running.
    for (int i = 0; i < 1000; ++i) handles.push_back(lib_.create(attributes("Tag" + std::to_string(i)), 0));
    // One deadline serves both polling loops, so they share the ten seconds. When it passes, the
    // loop ends and the status assertion reports the handle as still pending.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (const auto h : handles) {
        ASSERT_GT(h, 0);
        while (lib_.status(h) == kCipPending && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(lib_.status(h), kCipOk);
    }
    // Taken once every first read has finished, so the difference below counts only the second
    // round. The counters belong to the connection the handles share, which is why asking through
    // one handle covers all 1000.
    const auto before = lib_.connectionStats(handles[0]);
    // All reads are started before any is waited for; waiting in this loop would leave nothing to
    // pack together.
    for (const auto h : handles) ASSERT_EQ(lib_.read(h, 0), kCipPending);
    for (std::size_t i = 0; i < handles.size(); ++i) {
        while (lib_.status(handles[i]) == kCipPending && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(lib_.status(handles[i]), kCipOk) << i;
        EXPECT_EQ(lib_.getInt32(handles[i], 0), static_cast<std::int32_t>(i));
    }
    const auto after = lib_.connectionStats(handles[0]);
    EXPECT_EQ(after.requests - before.requests, 1000u);
    // One frame a read would be 1,000; how many share a frame depends on how
    // far the reads got before the sender woke, which a busy machine slows
    // (101 frames were seen beside a parallel test run).
    EXPECT_LT(after.frames - before.frames, 250u) << "reads started together should be packed";
}

// The session asks for a large connection first, then the 504-byte form, and
// falls back to unconnected messages when the controller grants neither; each
// way reads, writes and fragments the same. The connection size decides how
// many fragments a large array takes.
TEST(CipForwardOpenTest, ConnectionSizesAndUnconnectedFallback) {
    if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
    struct Case {
        const char* grants;
        int forwardOpens;
        bool connected;
    };
    // Fragment counts by grant mode, kept across the rounds so they can be compared after the
    // loop.
    std::map<std::string, int> fragmentReads;
    // The small case also expects 1, although the large form is tried first, so the count covers
    // granted opens and not attempts.
    for (const Case c : {Case{"large", 1, true}, Case{"small", 1, true}, Case{"none", 0, false}}) {
        SCOPED_TRACE(c.grants);
        LogixSimulator sim(0, 0, {"--forward-open", c.grants});
        ASSERT_TRUE(sim.ready());
        // A new library for each round means the connection is negotiated afresh. Declared after
        // sim, it is also destroyed before it.
        CipTagLibrary lib;
        const std::string prefix = "protocol=ab_eip&gateway=" + sim.gateway() + "&path=1,0&plc=controllogix";
        const auto count = lib.create(prefix + "&name=Count", kTimeout);
        ASSERT_GT(count, 0) << decodeError(count);
        EXPECT_EQ(lib.getInt32(count, 0), 42);
        ASSERT_EQ(lib.setInt32(count, 0, 77), kCipOk);
        ASSERT_EQ(lib.write(count, kTimeout), kCipOk);
        EXPECT_EQ(sim.bytesOf("Count"), "4d000000");

        // 82 is 0x52, the CIP service Read Tag Fragmented. The count is taken before and after
        // opening the array, so only the array's own reads are compared.
        const auto before = nlohmann::json::parse(sim.stats())["services"].value("82", 0);
        const auto big = lib.create(prefix + "&name=BigArr&elem_count=2000", kTimeout);
        ASSERT_GT(big, 0) << decodeError(big);
        EXPECT_EQ(lib.getInt32(big, 4 * 1999), 1999);
        const auto stats = nlohmann::json::parse(sim.stats());
        fragmentReads[c.grants] = stats["services"].value("82", 0) - before;
        // The default of -1 makes a missing counter fail even in the round that expects 0.
        EXPECT_EQ(stats.value("forwardOpens", -1), c.forwardOpens);
        EXPECT_EQ(stats.value("connectedFrames", 0) > 0, c.connected);
        if (!c.connected) {
            EXPECT_GT(stats.value("unconnectedFrames", 0), 0);
        }
        EXPECT_EQ(lib.destroy(big), kCipOk);
        EXPECT_EQ(lib.destroy(count), kCipOk);
    }
    // 8,000 bytes: a few fragments on a large connection, many on a small one.
    EXPECT_LT(fragmentReads["large"] * 4, fragmentReads["small"]);
    // Unconnected messages carry no more per reply than the small connection, so they need at
    // least as many fragments.
    EXPECT_GE(fragmentReads["none"], fragmentReads["small"]);
}

TEST_F(CipTagLibraryTest, AReadInProgressRefusesAnotherAndCanBeAborted) {
    // A controller that takes the connection and never answers keeps a read
    // in progress for as long as the test needs it.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    // The port stays 0 from the initialisation, so the kernel picks a free one and getsockname
    // reads it back for the gateway address.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), length), 0);
    // Nothing calls accept: the kernel completes the TCP connect from the backlog, so the client
    // connects and then waits for a reply that never comes.
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    const auto silent = lib_.create("protocol=ab_eip&gateway=127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
                                        "&path=1,0&plc=controllogix&name=Count",
                                    0);
    ASSERT_GT(silent, 0);
    EXPECT_EQ(lib_.read(silent, 0), kCipPending);
    // A handle carries one operation at a time, so the second read is refused and the first stays
    // in progress for abort to end.
    EXPECT_EQ(lib_.read(silent, 0), kCipErrBusy);
    EXPECT_EQ(lib_.abort(silent), kCipOk);
    EXPECT_EQ(lib_.status(silent), kCipErrAborted);
    ::close(listener);  // resets the waiting connection, so the handle goes at once
    EXPECT_EQ(lib_.destroy(silent), kCipOk);
}

}  // namespace
}  // namespace arvane::drivers::cip
