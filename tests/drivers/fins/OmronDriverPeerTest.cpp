// The Omron driver against a FINS controller simulator (tests/peers/fins_server.js)
// over FINS/TCP and FINS/UDP.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/DriverRegistry.h"
#include "drivers/TestPeers.h"
#include "drivers/fins/OmronDriver.h"
#include "support/LogCapture.h"
#include "support/PortReservation.h"

namespace arvane::drivers {
namespace {

using namespace std::chrono_literals;
using kordo::test::ChildProcess;

// Runs the Omron driver against a simulated controller that lives in a child Node process, one
// process per test, so no memory or counter leaks from one test into the next. The driver reaches
// it through a socket, while the test steers it over the child's standard input and output with
// one-line commands and one-line replies. A command first sets up memory or a fault, then the
// driver call runs, then the peer is asked what it received or now holds. That second channel lets
// a test check frames, request counts and stored words without relying on the driver's own
// answers.
class FinsPeer {
public:
    // One port number has to be free for both protocols, because the simulator is given a single
    // number and the tests reach it there over TCP as well as UDP.
    FinsPeer() : port_(kordo::testsupport::reserveTcpAndUdpPort()) {
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/node", kordo::test::peersDir() + "/fins_server.js", std::to_string(port_)},
            true);
        // An empty line means READY did not arrive within ten seconds. The constructor only
        // records that, and the fixtures assert on ready() before they use the peer.
        ready_ = !process_->waitForLine("READY", 10s).empty();
    }
    bool ready() const { return ready_; }
    int port() const { return port_; }
    // Sends one command and returns what follows the reply's first word.
    std::string ask(const std::string& command, const std::string& replyWord) {
        process_->writeLine(command);
        const auto line = process_->waitForLine(replyWord, 5s);
        // The extra 1 skips the separator after the reply word, so "WORDS fffe" gives "fffe". A
        // line no longer than the word gives an empty string, which makes a bare "OK" and an empty
        // line look the same to the caller.
        return line.size() > replyWord.size() ? line.substr(replyWord.size() + 1) : std::string();
    }
    // The reply is hex text with four digits per word and no separators, so two words come back as
    // eight characters, such as "00020001".
    std::string words(const std::string& area, int word, int count) {
        return ask("get " + area + " " + std::to_string(word) + " " + std::to_string(count), "WORDS");
    }
    // ASSERT_EQ compiles only in a function returning void. It leaves this helper, not the calling
    // test, when it fails.
    void tell(const std::string& command) { ASSERT_EQ(ask(command, "OK"), "") << command; }
    // DA1, SA1, SID and the number of requests so far.
    std::vector<int> last() {
        // Extraction stops at the first thing that is not a number, so an empty reply gives an
        // empty vector. Callers that want the request count use at(3), which throws on a short
        // vector instead of reading past its end.
        std::istringstream in(ask("last", "LAST"));
        std::vector<int> out;
        for (int v; in >> v;) out.push_back(v);
        return out;
    }
    // Ends the simulator while the object lives on. port() still works afterwards, but no command
    // may be sent because process_ is null.
    void stop() { process_.reset(); }

private:
    int port_;
    std::unique_ptr<ChildProcess> process_;
    bool ready_ = false;
};

// Leaves localNode and remoteNode at their defaults, so that tests can see which nodes the driver
// works out by itself; a test that needs fixed nodes sets them on the returned copy.
FinsOptions optionsFor(int port, bool udp) {
    FinsOptions options;
    options.transport = udp ? 1 : 0;
    options.host = "127.0.0.1";
    options.port = static_cast<std::uint16_t>(port);
    options.timeoutMs = 1000;
    return options;
}

// The bool parameter is true for UDP and false for TCP. Each TEST_P body runs once per transport,
// and expectations that differ between the two branch on udp().
class OmronDriverPeerTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so peer_ stays null, and GoogleTest then does not run the
        // test body that would use it.
        if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
        peer_ = std::make_unique<FinsPeer>();
        ASSERT_TRUE(peer_->ready()) << "the FINS simulator did not start";
    }
    bool udp() const { return GetParam(); }
    FinsOptions options() const { return optionsFor(peer_->port(), udp()); }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(peer_->port()); }
    std::unique_ptr<FinsPeer> peer_;
};

TEST_P(OmronDriverPeerTest, ReadsEveryAreaAndTypeInFewRequests) {
    kordo::testsupport::LogCapture logs;
    OmronDriver driver(options());
    ASSERT_TRUE(driver.connect()) << driver.lastError();
    EXPECT_TRUE(driver.isConnected());
    EXPECT_EQ(driver.lastError(), "");
    EXPECT_EQ(driver.driverName(), "omron-fins");
    // Over TCP the controller assigns our node; over UDP both come from the loopback addresses.
    EXPECT_EQ(driver.localNode(), udp() ? 1 : 239);
    EXPECT_EQ(driver.remoteNode(), 1);
    EXPECT_TRUE(logs.contains("[OmronDriver] Connected to '" + endpoint() + "' via " + (udp() ? "UDP" : "TCP")));
    // Comparing contains() with udp() checks both directions: the line must be logged over UDP and
    // must be absent over TCP, where the handshake settles the nodes.
    EXPECT_EQ(logs.contains("[OmronDriver] No remoteNode configured for FINS/UDP — derived node 1 from the last octet "
                            "of '127.0.0.1'."),
              udp());
    EXPECT_EQ(logs.contains("[OmronDriver] No localNode configured for FINS/UDP — derived node 1 from this host's own "
                            "outgoing IPv4 address (127.0.0.1)."),
              udp());
    // Connecting again while already connected succeeds.
    EXPECT_TRUE(driver.connect());

    // Several entries read the same words in different ways: D100 holds 0xFFFE, which is -2 as a
    // signed word and 65534 as UINT16, and D112-113 hold 0xFFFFFFFE, which is 4294967294 or -2.
    // Entries 13 and 14 are malformed, and the last repeats the first.
    const std::vector<std::string> addresses{"D100", "d100:uint16", "D101:INT32", "D110:FLOAT32", "D112:UINT32",
                                             "DM112:INT32", "CIO12.3", "CIO12.2", "W5", "WR5:UINT16", "H7",
                                             "A3.15", "A3", "D65536", "X1", "D100"};
    // Covers only the first 13 addresses, and the loop below runs over this list's size. The two
    // refused entries and the repeated D100 are checked by index after it.
    const std::vector<core::TagValue> expected{std::int32_t{-2}, std::int32_t{65534}, std::int64_t{65538}, 1.5f,
                                               std::int64_t{4294967294}, std::int64_t{-2}, true, false,
                                               std::int32_t{4660}, std::int32_t{4660}, std::int32_t{7}, true,
                                               std::int32_t{-32768}};
    // Taken after connecting, so that the difference further down counts only the requests of this
    // one read call.
    const int before = peer_->last().at(3);
    const auto rows = driver.readTagsTimestamped(addresses, 2000);
    ASSERT_EQ(rows.size(), addresses.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(rows[i].isGood()) << addresses[i];
        EXPECT_EQ(rows[i].value, expected[i]) << addresses[i];
        EXPECT_FALSE(rows[i].deviceTimestampMs) << addresses[i];
    }
    // A word beyond the 16-bit offset and an unknown area are refused before any request.
    EXPECT_FALSE(rows[13].isGood());
    EXPECT_FALSE(rows[14].isGood());
    EXPECT_TRUE(logs.contains("[OmronDriver] readTags() rejected malformed address 'D65536'"));
    // A good address after two refused ones still lands in its own row, so rows keep the order of
    // the input.
    EXPECT_EQ(rows[15].value, core::TagValue(std::int32_t{-2}));
    // One word read per area: DM 100-113, CIO 12 (both its bits), WR 5, HR 7 and AR 3 (word and bit).
    EXPECT_EQ(peer_->last().at(3) - before, 5);

    EXPECT_EQ(driver.readTag("H7", 2000), core::TagValue(std::int32_t{7}));
    // The plain read carries no quality: a refused address comes back as false, just like a bit
    // that is off. Only the timestamped calls tell the two apart.
    EXPECT_EQ(driver.readTags({"CIO12.3", "bad"}, 2000), (std::vector<core::TagValue>{true, false}));
    EXPECT_TRUE(driver.readTagTimestamped("A3.15", 2000).isGood());
}

TEST_P(OmronDriverPeerTest, WritesReachTheControllerAndReadBack) {
    OmronDriver driver(options());
    ASSERT_TRUE(driver.connect()) << driver.lastError();
    // The rows run in order against the same memory. W40 builds up over three of them: setting bit
    // 4 gives 0x0010, setting bit 6 gives 0x0050, and clearing bit 4 leaves 0x0040, which shows
    // that a bit write keeps the word's other bits.
    struct Case {
        std::string address;
        core::TagValue value;
        core::TagValue readBack;
        std::string area;
        int word;
        std::string memory;  // the words as the controller holds them afterwards
    } cases[] = {
        {"D300", std::int32_t{-1234}, std::int32_t{-1234}, "DM", 300, "fb2e"},
        {"D301:UINT16", 60000.0, std::int32_t{60000}, "DM", 301, "ea60"},
        {"D302:INT32", std::int64_t{-2}, std::int64_t{-2}, "DM", 302, "fffeffff"},
        {"D304:UINT32", std::int64_t{65538}, std::int64_t{65538}, "DM", 304, "00020001"},
        {"H20:FLOAT32", 1.0, 1.0f, "HR", 20, "00003f80"},
        {"W40.4", true, true, "WR", 40, "0010"},
        {"W40.6", std::int32_t{3}, true, "WR", 40, "0050"},
        {"W40.4", false, false, "WR", 40, "0040"},
        {"CIO0.15", true, true, "CIO", 0, "8000"},
        {"A9", true, std::int32_t{1}, "AR", 9, "0001"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(driver.writeTag(c.address, 2000, c.value)) << c.address;
        // Asks the simulator, not the driver, because a word order that is wrong in both
        // directions would still read back correctly. The word count comes from the expected text:
        // "fffeffff" has eight digits, so two words.
        EXPECT_EQ(peer_->words(c.area, c.word, static_cast<int>(c.memory.size() / 4)), c.memory) << c.address;
        const auto row = driver.readTagTimestamped(c.address, 2000);
        EXPECT_TRUE(row.isGood()) << c.address;
        EXPECT_EQ(row.value, c.readBack) << c.address;
    }

    // Refused before any request; the connection stays up.
    const int before = peer_->last().at(3);
    // One refusal per line: text for a number, a fraction for a whole word, a negative value for
    // an unsigned word, a bit number above 15, and a word number above 65535.
    EXPECT_FALSE(driver.writeTag("D300", 2000, std::string("12")));
    EXPECT_FALSE(driver.writeTag("D300", 2000, 2.5));
    EXPECT_FALSE(driver.writeTag("D300:UINT16", 2000, -1.0));
    EXPECT_FALSE(driver.writeTag("D300.16", 2000, true));
    EXPECT_FALSE(driver.writeTag("D70000", 2000, std::int32_t{1}));
    // An unchanged request count shows that the driver refused these itself and not the
    // controller.
    EXPECT_EQ(peer_->last().at(3), before);
    EXPECT_TRUE(driver.isConnected());
}

TEST_P(OmronDriverPeerTest, EndCodesRefuseOneRequestAndKeepTheConnection) {
    kordo::testsupport::LogCapture logs;
    OmronDriver driver(options());
    ASSERT_TRUE(driver.connect()) << driver.lastError();

    peer_->tell("endcode 11 03");
    // Three areas make three requests. The end code hits the first, which is the DM read, so only
    // D100 turns Bad while the other two blocks are still read.
    auto rows = driver.readTagsTimestamped({"D100", "CIO12.3", "W5"}, 2000);
    EXPECT_FALSE(rows[0].isGood());
    EXPECT_TRUE(rows[1].isGood());
    EXPECT_TRUE(rows[2].isGood());
    EXPECT_TRUE(logs.contains("[OmronDriver] readTags() block failed — FINS end code 0x1103 (address range exceeded)"));
    EXPECT_TRUE(driver.isConnected());

    peer_->tell("endcode 25 03");
    EXPECT_FALSE(driver.writeTag("D300", 2000, std::int32_t{1}));
    EXPECT_TRUE(logs.contains("[OmronDriver] writeTag('D300') failed — FINS end code 0x2503 (write not possible — "
                              "protected/read-only)"));
    EXPECT_TRUE(driver.isConnected());

    // The relay bit and the CPU error flags do not refuse a completed command; they are logged.
    peer_->tell("flags 80 40");
    rows = driver.readTagsTimestamped({"D100"}, 2000);
    EXPECT_TRUE(rows[0].isGood());
    EXPECT_EQ(rows[0].value, core::TagValue(std::int32_t{-2}));
    EXPECT_TRUE(logs.contains("FINS end code 0x8040"));
    // The same rule for writes: the flag is set in the reply, yet the write counts as done and the
    // word is found in memory.
    peer_->tell("flags 00 80");
    EXPECT_TRUE(driver.writeTag("D300", 2000, std::int32_t{5}));
    EXPECT_EQ(peer_->words("DM", 300, 1), "0005");
    // A real error under the flags still refuses.
    peer_->tell("endcode 91 43");
    EXPECT_FALSE(driver.writeTag("D300", 2000, std::int32_t{6}));
    // Still the 5 of the previous write, so the refused 6 never reached memory.
    EXPECT_EQ(peer_->words("DM", 300, 1), "0005");
}

TEST_P(OmronDriverPeerTest, NumbersEveryRequestAndAddressesBothNodes) {
    FinsOptions settings = options();
    settings.localNode = 33;
    settings.remoteNode = 9;
    OmronDriver driver(settings);
    ASSERT_TRUE(driver.connect()) << driver.lastError();
    // Over TCP the handshake decides both nodes; we ask for ours.
    EXPECT_EQ(driver.localNode(), 33);
    EXPECT_EQ(driver.remoteNode(), udp() ? 9 : 1);

    // Two requests with SIDs 0 and 1, because the words are too far apart to share a block. The
    // last SID seen is therefore 1, and the write that follows carries 2.
    driver.readTagsTimestamped({"D0.1", "D0.2", "D100"}, 2000);
    auto last = peer_->last();
    EXPECT_EQ(last[0], driver.remoteNode());
    EXPECT_EQ(last[1], 33);
    // D0 (both bits in one word read) and D100.
    EXPECT_EQ(last[2], 1);
    driver.writeTag("D300", 2000, std::int32_t{1});
    EXPECT_EQ(peer_->last()[2], 2);
    // The count survives a reconnect and wraps after 255.
    driver.disconnect();
    ASSERT_TRUE(driver.connect());
    // The next SID is 3, so 254 reads use 3 to 255 and then 0. A count that restarted on reconnect
    // would end at 253 instead.
    for (int i = 0; i < 254; ++i) ASSERT_EQ(driver.readTag("D100", 2000), core::TagValue(std::int32_t{-2}));
    EXPECT_EQ(peer_->last()[2], 0);
}

// CIO100-163 hold 0x5555 and 0xAAAA in turn: 256 bits are a handful of word reads, each bit in its place.
TEST_P(OmronDriverPeerTest, ReadsContiguousBitsThroughWordReads) {
    OmronDriver driver(options());
    ASSERT_TRUE(driver.connect()) << driver.lastError();
    std::vector<std::string> addresses;
    // 16 words of 16 bits give 256 addresses, in ascending order, so that the index alone gives
    // back word and bit below.
    for (int w = 100; w < 116; ++w)
        for (int b = 0; b < 16; ++b) addresses.push_back("CIO" + std::to_string(w) + "." + std::to_string(b));
    const int before = peer_->last().at(3);
    const auto rows = driver.readTagsTimestamped(addresses, 2000);
    EXPECT_EQ(peer_->last().at(3) - before, 1);
    ASSERT_EQ(rows.size(), addresses.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const int word = 100 + static_cast<int>(i / 16);
        const int bit = static_cast<int>(i % 16);
        // Even words have their even bits on, odd words their odd bits. Index 17 is word 101, bit
        // 1: 0xAAAA shifted right by 1 ends in 1, so it is on. Being off by one in word or bit
        // flips the expected value.
        const bool on = (((word % 2) ? 0xAAAA : 0x5555) >> bit) & 1;
        EXPECT_TRUE(rows[i].isGood()) << addresses[i];
        EXPECT_EQ(rows[i].value, core::TagValue(on)) << addresses[i];
    }
}

// A reply that answers another command (a repeated one, a late one, one from
// another node) is dropped; the command's own reply is read on within its deadline.
TEST_P(OmronDriverPeerTest, TakesOnlyTheReplyThatAnswersTheCommand) {
    kordo::testsupport::LogCapture logs;
    OmronDriver driver(options());
    ASSERT_TRUE(driver.connect()) << driver.lastError();
    peer_->tell("set DM 200 fffe");
    // The values differ from one read to the next, so a reply left over from the previous command
    // shows up as a wrong value and not just as a log line.
    const std::pair<std::string, core::TagValue> reads[] = {
        {"D200", std::int32_t{-2}}, {"W5:UINT16", std::int32_t{4660}}, {"CIO12.3", true}, {"H7", std::int32_t{7}}};
    for (const char* fault : {"twice", "stray sid", "stray node"}) {
        peer_->tell(fault);
        for (const auto& [address, value] : reads) {
            const auto row = driver.readTagTimestamped(address, 1000);
            EXPECT_TRUE(row.isGood()) << fault << " " << address;
            EXPECT_EQ(row.value, value) << fault << " " << address;
        }
        // A repeated write reply must not be taken for the next read's.
        peer_->tell(fault);
        // If the driver took the leftover write reply for the answer to the next read, D200 could
        // not come back as -2.
        EXPECT_TRUE(driver.writeTag("D300", 1000, std::int32_t{9})) << fault;
        EXPECT_EQ(driver.readTag("D200", 1000), core::TagValue(std::int32_t{-2})) << fault;
        EXPECT_TRUE(driver.isConnected()) << fault;
    }
    EXPECT_TRUE(logs.contains("[OmronDriver] Dropped a FINS reply that does not answer the pending command"));
}

TEST_P(OmronDriverPeerTest, ASilentControllerClosesTheConnectionUntilReconnected) {
    kordo::testsupport::LogCapture logs;
    OmronDriver driver(options());
    ASSERT_TRUE(driver.connect()) << driver.lastError();
    peer_->tell("mute 1");
    const auto started = std::chrono::steady_clock::now();
    const auto rows = driver.readTagsTimestamped({"D0.1", "D100", "W5"}, 300);
    // With a 300 ms timeout, the bound allows for the one wait on the silent controller. After it
    // the connection is closed, and the remaining blocks fail at once.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    for (const auto& row : rows) EXPECT_FALSE(row.isGood());
    EXPECT_FALSE(driver.isConnected());
    EXPECT_TRUE(logs.contains(udp() ? "[OmronDriver] UDP recv timed out or poll failed"
                                    : "[OmronDriver] recv timed out or poll failed"));
    // D0.1 appears here as word 0 with isBit=false, because a bit is read through the word that
    // holds it.
    EXPECT_TRUE(logs.contains("[OmronDriver] readTags() block (area=0, word=0, bit=0, isBit=false) failed — "
                              "transaction I/O error"));
    EXPECT_TRUE(logs.contains("[OmronDriver] transact() called while disconnected"));
    EXPECT_FALSE(driver.writeTag("D300", 300, std::int32_t{1}));
    EXPECT_TRUE(logs.contains("[OmronDriver] writeTag('D300') failed — not connected"));
    // Read and write failures leave the connect error alone.
    EXPECT_EQ(driver.lastError(), "");

    driver.disconnect();
    ASSERT_TRUE(driver.connect());
    // A successful read after reconnecting shows that the timeout left nothing behind that would
    // spoil the new connection.
    EXPECT_EQ(driver.readTag("D100", 2000), core::TagValue(std::int32_t{-2}));
}

TEST_P(OmronDriverPeerTest, StopsConnectingWhenAskedAndStartsAgainAfterDisconnect) {
    kordo::testsupport::LogCapture logs;
    OmronDriver driver(options());
    // The stop request comes before connect and is remembered, so connect gives up without setting
    // an error text. Only disconnect clears it, and the same driver can then connect.
    driver.requestStop();
    EXPECT_FALSE(driver.connect());
    EXPECT_EQ(driver.lastError(), "");
    EXPECT_TRUE(logs.contains("[OmronDriver] connect aborted (stopping)"));
    driver.disconnect();
    EXPECT_TRUE(driver.connect()) << driver.lastError();
}

// Adds the suffix Tcp or Udp to each test name, so that a failure shows its transport.
INSTANTIATE_TEST_SUITE_P(Transports, OmronDriverPeerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Udp") : std::string("Tcp"); });

// Not parameterised: its tests choose the transport for each driver, and some use both against the
// same simulator.
class OmronDriverConnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        peer_ = std::make_unique<FinsPeer>();
        ASSERT_TRUE(peer_->ready()) << "the FINS simulator did not start";
    }
    std::unique_ptr<FinsPeer> peer_;
};

TEST_F(OmronDriverConnectTest, RefusesWhatCannotBeSettled) {
    kordo::testsupport::LogCapture logs;
    const std::string endpoint = "127.0.0.1:" + std::to_string(peer_->port());

    // No handshake reply over TCP.
    peer_->tell("handshake off");
    OmronDriver silent(optionsFor(peer_->port(), false));
    EXPECT_FALSE(silent.connect());
    EXPECT_FALSE(silent.isConnected());
    EXPECT_EQ(silent.lastError(), "no response to FINS/TCP handshake from '" + endpoint + "'");
    EXPECT_TRUE(logs.contains("[OmronDriver] No FINS/TCP handshake response from '" + endpoint + "'"));
    peer_->tell("handshake on");

    // A host name gives no node over UDP unless one is configured.
    FinsOptions named = optionsFor(peer_->port(), true);
    // The name resolves to the same machine, but it has no last octet from which a node could be
    // derived.
    named.host = "localhost";
    OmronDriver unnamed(named);
    EXPECT_FALSE(unnamed.connect());
    EXPECT_FALSE(unnamed.isConnected());
    EXPECT_EQ(unnamed.lastError(), "FINS/UDP requires \"remoteNode\" when the host is not a plain IPv4 address");
    named.remoteNode = 5;
    named.localNode = 7;
    OmronDriver configured(named);
    EXPECT_TRUE(configured.connect()) << configured.lastError();
    EXPECT_EQ(configured.remoteNode(), 5);
    EXPECT_EQ(configured.localNode(), 7);

    // Nothing listening.
    const int port = peer_->port();
    // Has to come last, since the simulator cannot be started again on this object. TCP is used
    // for the check because connecting a UDP socket sends nothing and would not notice a missing
    // listener.
    peer_->stop();
    OmronDriver nobody(optionsFor(port, false));
    EXPECT_FALSE(nobody.connect());
    EXPECT_EQ(nobody.lastError(), "TCP connect failed to '" + endpoint + "'");
}

// Byte for byte what goes on the wire, as the controller receives it.
TEST_F(OmronDriverConnectTest, SendsTheProtocolsFrames) {
    OmronDriver tcp(optionsFor(peer_->port(), false));
    ASSERT_TRUE(tcp.connect()) << tcp.lastError();
    // The node address request asks the controller to assign our node.
    EXPECT_EQ(peer_->ask("raw", "RAW"), "46494e53" "0000000c" "00000000" "00000000" "00000000");
    // The header's length counts what follows the length field: 8 bytes of command and error code
    // plus the FINS frame. The read has 10 header and 8 command bytes, so 26 or 0x1a; one data
    // byte makes 0x1b and four make 0x1e.
    struct Case {
        std::string address;
        std::optional<core::TagValue> write;
        std::string frame;
    } cases[] = {
        // FINS/TCP header (length 26, frame relay, no error), then the FINS header to node 1 from
        // the assigned node 239 with SID 0, then Memory Area Read of DM word 100, 2 words.
        {"D100:INT32", std::nullopt,
         "46494e53" "0000001a" "00000002" "00000000" "80000200010000ef0000" "0101" "82" "0064" "00" "0002"},
        // Memory Area Write of CIO bit 12.3, one bit, data 01; SID 1.
        {"CIO12.3", core::TagValue{true},
         "46494e53" "0000001b" "00000002" "00000000" "80000200010000ef0001" "0102" "30" "000c" "03" "0001" "01"},
        // A 32-bit value goes low word first.
        {"H20:UINT32", core::TagValue{std::int64_t{65538}},
         "46494e53" "0000001e" "00000002" "00000000" "80000200010000ef0002" "0102" "b2" "0014" "00" "0002" "00020001"},
    };
    // Every pass sends exactly one request and then fetches the newest frame. The SIDs 0, 1 and 2
    // in the expected frames depend on this order, so a new row belongs at the end.
    for (const auto& c : cases) {
        if (c.write) EXPECT_TRUE(tcp.writeTag(c.address, 2000, *c.write)) << c.address;
        else EXPECT_TRUE(tcp.readTagTimestamped(c.address, 2000).isGood()) << c.address;
        EXPECT_EQ(peer_->ask("raw", "RAW"), c.frame) << c.address;
    }

    // Over UDP the datagram is the FINS frame alone.
    FinsOptions settings = optionsFor(peer_->port(), true);
    // Both nodes are fixed so that the expected bytes do not depend on how nodes are derived. They
    // appear in the header as 01 for the destination and 02 for the source, and a new driver
    // starts at SID 0.
    settings.localNode = 2;
    settings.remoteNode = 1;
    OmronDriver udp(settings);
    ASSERT_TRUE(udp.connect()) << udp.lastError();
    EXPECT_EQ(udp.readTag("W5:UINT16", 2000), core::TagValue(std::int32_t{4660}));
    EXPECT_EQ(peer_->ask("raw", "RAW"), "80000200010000020000" "0101" "b1" "0005" "00" "0001");
}

TEST_F(OmronDriverConnectTest, DropsTheConnectionOnAMalformedTcpReply) {
    kordo::testsupport::LogCapture logs;
    OmronDriver driver(optionsFor(peer_->port(), false));
    const std::pair<std::string, std::string> cases[] = {
        {"magic", "[OmronDriver] FINS/TCP frame rejected: missing 'FINS' magic in the FINS/TCP header"},
        {"length", "[OmronDriver] FINS/TCP frame rejected: FINS/TCP length 2021 exceeds the protocol maximum of 2020"},
        {"error", "[OmronDriver] FINS/TCP unwrap failed: FINS/TCP frame carries error code 3"},
    };
    // The driver closes the connection in all three cases. After a wrong magic or length, it could
    // no longer tell where the next frame starts in the TCP stream.
    for (const auto& [how, line] : cases) {
        ASSERT_TRUE(driver.connect()) << driver.lastError();
        peer_->tell("garble " + how);
        EXPECT_FALSE(driver.readTagTimestamped("D100", 1000).isGood()) << how;
        EXPECT_TRUE(logs.contains(line)) << how;
        EXPECT_FALSE(driver.isConnected()) << how;
        driver.disconnect();
    }
    ASSERT_TRUE(driver.connect());
    EXPECT_EQ(driver.readTag("D100", 2000), core::TagValue(std::int32_t{-2}));
}

TEST(OmronDriverRegistryTest, BuildsBothTransportsFromDeviceEntries) {
    DriverRegistry registry;
    addFinsDriver(registry);
    for (const char* key : {"omron-fins", "omron-fins-udp"}) {
        const auto driver = registry.create(key, {{"host", "127.0.0.1"}, {"port", 9601}, {"maxWordsPerRead", 2000}});
        ASSERT_NE(driver, nullptr) << key;
        EXPECT_EQ(driver->driverName(), "omron-fins");
        EXPECT_NE(dynamic_cast<OmronDriver*>(driver.get()), nullptr);
        // An entry without a host yields no driver, and neither does node 256 below, since a node
        // number has to fit in one byte.
        EXPECT_EQ(registry.create(key, {{"port", 9600}}), nullptr) << key;
        EXPECT_EQ(registry.create(key, {{"host", "127.0.0.1"}, {"localNode", 256}}), nullptr) << key;
    }
}

// The simulator answers an independent FINS client as a controller would.
TEST(FinsSimulatorTest, AnswersTheOmronFinsClient) {
    if (!std::filesystem::exists(kordo::test::peersDir() + "/node_modules/omron-fins"))
        GTEST_SKIP() << "omron-fins is not installed in tests/peers";
    FinsPeer peer;
    ASSERT_TRUE(peer.ready());
    for (const char* protocol : {"udp", "tcp"}) {
        ChildProcess client({"/usr/bin/node", kordo::test::peersDir() + "/fins_client_check.js",
                             std::to_string(peer.port()), protocol});
        std::string failures;
        std::string line;
        for (;;) {
            // The empty prefix accepts whatever line comes next. An empty result means that
            // nothing came within 20 seconds; it ends the loop, and the check for "DONE ok" then
            // fails.
            line = client.waitForLine("", 20s);
            if (line.empty() || line.rfind("DONE", 0) == 0) break;
            // Only lines that do not begin with PASS are kept, so the failure message shows the
            // failed checks and any other output of the client.
            if (line.rfind("PASS", 0) != 0) failures += line + "\n";
        }
        EXPECT_EQ(line, "DONE ok") << protocol << "\n" << failures;
        EXPECT_EQ(failures, "") << protocol;
    }
}

}  // namespace
}  // namespace arvane::drivers
