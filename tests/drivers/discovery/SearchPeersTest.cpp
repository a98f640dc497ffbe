// The searches over real sockets against real peers on loopback: pymodbus
// servers on 127.0.0.2 and 127.0.0.7, the Logix simulator answering List
// Identity, and a node-bacnet device answering Who-Is.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "drivers/TestPeers.h"
#include "drivers/discovery/BacnetDiscovery.h"
#include "drivers/discovery/DiscoveryRun.h"
#include "drivers/discovery/DiscoverySearches.h"
#include "drivers/discovery/EtherNetIpDiscovery.h"
#include "drivers/discovery/ModbusScan.h"
#include "support/PortReservation.h"

namespace arvane::drivers::discovery {
namespace {

using namespace std::chrono_literals;
using kordo::test::ChildProcess;
using kordo::test::peersDir;

// Owns one descriptor and closes it when it goes out of scope, so a test that stops at a failed
// assertion doesn't leave a port taken.
class Socket {
public:
    // If no socket can be made the descriptor is -1; bind then fails and returns 0, and the
    // destructor has nothing to close.
    explicit Socket(int type) : fd_(::socket(AF_INET, type, 0)) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time, by which time the number may belong to
    // another socket.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }
    // Binds host:port (0 = any free port); returns the bound port or 0.
    std::uint16_t bind(const char* host, std::uint16_t port) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        ::inet_pton(AF_INET, host, &sa.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return 0;
        // The address is read back because a request for port 0 leaves the choice to the system;
        // only now is the real port known.
        socklen_t length = sizeof(sa);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &length);
        return ntohs(sa.sin_port);
    }

private:
    int fd_;
};

// Skips the six characters of "READY ", so "READY 50200" gives 50200. An empty line gives 0, which
// SetUp rejects.
int portOf(const std::string& readyLine) { return readyLine.empty() ? 0 : std::stoi(readyLine.substr(6)); }

// The peers are started once and shared by the tests of this fixture, as starting four processes
// for each test would be slow. Tests must therefore leave them as they found them.
class SearchPeers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Port 0 lets the system choose, and the ready line tells which port it was.
        modbusA_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            "/usr/bin/python3", peersDir() + "/modbus_ident_server.py", "--host", "127.0.0.2", "--port", "0",
            "--vendor", "Acme Controls", "--product", "P-100", "--revision", "2.1"});
        modbusPort_ = static_cast<std::uint16_t>(portOf(modbusA_->waitForLine("READY", 30s)));
        // A scan tries one port on every host, so the second server must use the port the first
        // was given and can only be started after it. It gets no vendor, product or revision, and
        // serves as the host that is found without an identification.
        modbusB_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", peersDir() + "/modbus_ident_server.py", "--host",
                                     "127.0.0.7", "--port", std::to_string(modbusPort_)});
        modbusBReady_ = !modbusB_->waitForLine("READY", 30s).empty();
        logix_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            "/usr/bin/node", peersDir() + "/logix_sim.js", "--host", "127.0.0.1", "--port", "0", "--udp"},
            true);  // the simulator ends when its standard input does
        logixPort_ = static_cast<std::uint16_t>(portOf(logix_->waitForLine("READY", 30s)));
        // This peer is told its port on the command line, so a free one is reserved first. The
        // 4321 passed with it is the instance that returns in the name BACnet_4321.
        bacnetPort_ = kordo::testsupport::reserveUdpPort();
        bacnet_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            "/usr/bin/node", peersDir() + "/bacnet_device.js", std::to_string(bacnetPort_), "4321"});
        bacnetReady_ = !bacnet_->waitForLine("READY", 30s).empty();
    }
    // Lets go of the processes as soon as the suite is done, not when the static members are
    // destroyed at program exit.
    static void TearDownTestSuite() {
        modbusA_.reset();
        modbusB_.reset();
        logix_.reset();
        bacnet_.reset();
    }
    // Start-up only records what became ready. A fatal failure here keeps the test body from
    // running, so a missing peer is reported as such and not as a device that wasn't found.
    void SetUp() override {
        ASSERT_NE(modbusPort_, 0);
        ASSERT_TRUE(modbusBReady_);
        ASSERT_NE(logixPort_, 0);
        ASSERT_TRUE(bacnetReady_);
    }

    static DiscoveryTransports loopbackTransports() {
        // No interface lister: every target comes from the request, so
        // nothing but loopback is ever sent to.
        return DiscoveryTransports{udpBroadcastTransport(), nullptr, tcpModbusConnector()};
    }

    // Static because the suite set-up runs without a fixture object, while every test gets an
    // object of its own.
    static inline std::unique_ptr<ChildProcess> modbusA_, modbusB_, logix_, bacnet_;
    static inline std::uint16_t modbusPort_ = 0, logixPort_ = 0, bacnetPort_ = 0;
    static inline bool modbusBReady_ = false, bacnetReady_ = false;
};

TEST_F(SearchPeers, ModbusScanFindsBothServersAndTheIdentification) {
    ModbusScanOptions options;
    options.port = modbusPort_;
    // 127.0.0.1 stays out of the range: the other suites' peers listen there,
    // and one may hold the same port number as these two.
    const auto outcome = scanModbus(Ipv4Range{*parseIpv4("127.0.0.2"), *parseIpv4("127.0.0.8")}, options,
                                    tcpModbusConnector());
    // From .2 to .8 are 7 addresses. Hosts that refuse the connection count as scanned too, so
    // both totals are 7 although only two servers exist.
    EXPECT_EQ(outcome.hostsTotal, 7u);
    EXPECT_EQ(outcome.hostsScanned, 7u);
    EXPECT_FALSE(outcome.truncated);
    ASSERT_EQ(outcome.devices.size(), 2u);
    const auto& identified = outcome.devices[0];
    EXPECT_EQ(identified.address, "127.0.0.2");
    // The name comes from the vendor text, with the blank replaced, and the last address label.
    // Without a vendor it is built from the whole address, as for the second server.
    EXPECT_EQ(identified.suggestedName, "Acme_Controls_2");
    EXPECT_EQ(identified.note, "Answered Read Device Identification");
    EXPECT_EQ(identified.identity["vendorName"], "Acme Controls");
    EXPECT_EQ(identified.identity["productCode"], "P-100");
    EXPECT_EQ(identified.identity["revision"], "2.1");
    EXPECT_EQ(identified.endpoint, "modbus-tcp://127.0.0.2:" + std::to_string(modbusPort_));
    EXPECT_TRUE(identified.recommended);
    const auto& plain = outcome.devices[1];
    EXPECT_EQ(plain.address, "127.0.0.7");
    EXPECT_EQ(plain.suggestedName, "Modbus_127_0_0_7");
    // This server gave no identification, so it was recognised by its answer to an ordinary read,
    // and the unit id is all that is known of it.
    EXPECT_EQ(plain.note, "Answered a Modbus read");
    EXPECT_EQ(plain.identity, (nlohmann::json{{"unitId", 1}}));
    EXPECT_EQ(plain.device["driver"], "modbus-tcp");
    // For Modbus the port is part of the endpoint, so the device entry has no separate member for
    // it.
    EXPECT_FALSE(plain.device.contains("port"));
}

// The second target isn't an IPv4 address. It is passed over without a warning and doesn't keep
// the first from being searched.
TEST_F(SearchPeers, ListIdentityFromTheLogixSimulator) {
    std::vector<std::string> warnings;
    const auto devices =
        discoverEtherNetIp({"127.0.0.1", "not-an-address"}, logixPort_, 500ms, udpBroadcastTransport(), &warnings);
    ASSERT_EQ(devices.size(), 1u);
    const auto& d = devices[0];
    EXPECT_EQ(d.address, "127.0.0.1");
    EXPECT_EQ(d.port, logixPort_);
    // The simulator's product name contains a slash, which is replaced because a suggested name
    // can't hold it.
    EXPECT_EQ(d.suggestedName, "1756-L83E_B");
    EXPECT_EQ(d.device["plcType"], "controllogix");
    EXPECT_EQ(d.identity["serialNumber"], 0xc0ffee);
    EXPECT_EQ(d.identity["revision"], "33.11");
    EXPECT_EQ(d.identity["socketAddress"], "127.0.0.1");
    EXPECT_EQ(d.identity["deviceTypeName"], "Programmable Logic Controller");
    EXPECT_TRUE(d.recommended);
    EXPECT_TRUE(warnings.empty());
}

TEST_F(SearchPeers, WhoIsAnsweredByTheBacnetDevice) {
    std::vector<std::string> warnings;
    const auto devices = scanBacnet({"127.0.0.1"}, bacnetPort_, 500ms, udpBroadcastTransport(), &warnings);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].suggestedName, "BACnet_4321");
    // The port is taken from the sender of the answer, which is how a device away from the
    // standard port can be reached later.
    EXPECT_EQ(devices[0].port, bacnetPort_);
    EXPECT_EQ(devices[0].device["port"], bacnetPort_);
    // The device itself holds the standard port on this host, so the
    // search could only hear answers sent back to its own socket.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("is in use on this host"), std::string::npos);
}

// Runs all three searches against the live peers in one call. The Modbus range ends at .6, so the
// server at .7 stays outside and exactly one device of each kind is expected.
TEST_F(SearchPeers, OneRunFindsAllThreeKindsSideBySide) {
    DiscoveryRequest request;
    request.protocols = {DiscoveryProtocol::ModbusTcp, DiscoveryProtocol::BacnetIp, DiscoveryProtocol::AbEip};
    request.broadcast = "127.0.0.1";
    request.timeoutMs = 500;
    request.cidr = "127.0.0.0/29";
    request.range = Ipv4Range{*parseIpv4("127.0.0.1"), *parseIpv4("127.0.0.6")};
    // The order is EtherNet/IP, BACnet, Modbus, which differs from the order of the protocols
    // above. The peers don't use the standard ports, so each search needs its own here.
    request.ports = {logixPort_, bacnetPort_, modbusPort_};
    const auto result = runDiscovery(request, loopbackTransports());
    ASSERT_EQ(result.devices.size(), 3u);
    // Devices are grouped by protocol in a fixed order, EtherNet/IP first, although the request
    // names Modbus first.
    EXPECT_EQ(result.devices[0].protocol, DiscoveryProtocol::AbEip);
    EXPECT_EQ(result.devices[1].protocol, DiscoveryProtocol::BacnetIp);
    EXPECT_EQ(result.devices[2].suggestedName, "Acme_Controls_2");
    EXPECT_EQ(result.hostsScanned, 6u);
    EXPECT_FALSE(result.truncated);
    EXPECT_TRUE(result.failures.empty());
    EXPECT_EQ(result.broadcastTargets, std::vector<std::string>{"127.0.0.1"});
}

// Hosts that accept a connection and never answer cost a probe time-out per
// request; a tight budget then stops the scan and says how far it got.
TEST(ModbusScanBudget, SilentHostsAreCutByTheBudget) {
    std::vector<std::unique_ptr<Socket>> listeners;
    std::uint16_t port = 0;
    for (const char* host : {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}) {
        auto s = std::make_unique<Socket>(SOCK_STREAM);
        // The first pass binds port 0 and gets a free port; the later ones ask for that same
        // number on their own address, as the scan uses one port for all hosts.
        port = s->bind(host, port);
        ASSERT_NE(port, 0) << host;
        // Nobody calls accept. The system still completes the connection from the backlog, so the
        // scan sees an open port that never answers.
        ASSERT_EQ(::listen(s->fd(), 8), 0);
        listeners.push_back(std::move(s));
    }
    ModbusScanOptions options;
    options.port = port;
    options.probeTimeoutMs = 200;
    // One probe waits up to 200 ms and the budget is 50 ms, so the first host alone uses it up.
    // That host is finished and the next isn't begun, which gives 1 of 4.
    options.budgetMs = 50;
    // A single worker makes the count exact; with more, several hosts could be under way when the
    // budget runs out.
    options.workers = 1;
    const auto outcome =
        scanModbus(Ipv4Range{*parseIpv4("127.0.0.3"), *parseIpv4("127.0.0.6")}, options, tcpModbusConnector());
    EXPECT_EQ(outcome.hostsTotal, 4u);
    EXPECT_EQ(outcome.hostsScanned, 1u);
    EXPECT_TRUE(outcome.truncated);
    // An open port without a Modbus answer is still reported, but not recommended, since it may be
    // some other service.
    ASSERT_EQ(outcome.devices.size(), 1u);
    EXPECT_EQ(outcome.devices[0].note, "Port open, no Modbus reply");
    EXPECT_FALSE(outcome.devices[0].recommended);
    EXPECT_EQ(outcome.devices[0].suggestedName, "Modbus_127_0_0_3");

    DiscoveryRequest request;
    request.protocols = {DiscoveryProtocol::ModbusTcp};
    request.range = Ipv4Range{*parseIpv4("127.0.0.3"), *parseIpv4("127.0.0.3")};
    request.ports.modbusTcp = port;
    request.timeoutMs = 200;
    // A range whose first address lies above its last has no hosts. Nothing was left undone, so
    // the outcome isn't truncated even under the tight budget.
    const auto refusedFirst = scanModbus(Ipv4Range{5, 4}, options, tcpModbusConnector());
    EXPECT_EQ(refusedFirst.hostsTotal, 0u);
    EXPECT_FALSE(refusedFirst.truncated);
}

// A fake device on a loopback port: hears the search's datagram and answers
// with what the test chooses, to the sender or to another port.
class DatagramDevice {
public:
    // Binding here, before any thread runs, means that a datagram sent early waits in the socket
    // buffer instead of being lost.
    DatagramDevice() : socket_(SOCK_DGRAM) { port_ = socket_.bind("127.0.0.1", 0); }
    std::uint16_t port() const { return port_; }
    // Waits for one datagram; answers `count` copies of `reply` to the
    // sender's port, or to `toPort` when it is not 0.
    std::thread answer(std::vector<std::uint8_t> reply, int count, std::uint16_t toPort = 0) {
        // The thread uses this object's socket, so it has to be joined before the device is
        // destroyed.
        return std::thread([this, reply = std::move(reply), count, toPort] {
            pollfd p{socket_.fd(), POLLIN, 0};
            // The wait ends after 5 seconds, so a join returns even when the search never sent
            // anything.
            if (::poll(&p, 1, 5000) != 1) return;
            std::uint8_t buffer[4096];
            sockaddr_in from{};
            socklen_t length = sizeof(from);
            if (::recvfrom(socket_.fd(), buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length) < 0)
                return;
            // Only the port is replaced; the answer still goes to the host that asked.
            if (toPort != 0) from.sin_port = htons(toPort);
            for (int i = 0; i < count; ++i) {
                ::sendto(socket_.fd(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
                // Paced so that the receiver's socket buffer never drops one.
                if (i % 32 == 31) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }

private:
    Socket socket_;
    std::uint16_t port_ = 0;
};

TEST(UdpTransport, BoundsOnRepliesAndTheirSize) {
    DatagramDevice device;
    // The transport call blocks for its whole listening time, so the answers have to come from
    // another thread that is started first.
    auto answering = device.answer(std::vector<std::uint8_t>(100, 0x41), 300);
    const auto many = udpBroadcastTransport()({"127.0.0.1"}, device.port(), {1, 2, 3}, 1500ms, 0);
    answering.join();
    // Of the 300 datagrams 256 are kept, and the flag records that the limit and not the time-out
    // ended the collection.
    EXPECT_EQ(many.replies.size(), 256u);
    EXPECT_TRUE(many.replyLimitHit);

    DatagramDevice big;
    auto answeringBig = big.answer(std::vector<std::uint8_t>(3000, 0x42), 1);
    const auto cut = udpBroadcastTransport()({"127.0.0.1"}, big.port(), {1}, 500ms, 0);
    answeringBig.join();
    ASSERT_EQ(cut.replies.size(), 1u);
    // The datagram of 3000 bytes is shortened to 2048 and kept. It is counted in cutDatagrams, so
    // a caller can tell it from a complete one.
    EXPECT_EQ(cut.replies[0].bytes.size(), 2048u);
    EXPECT_EQ(cut.cutDatagrams, 1u);
    EXPECT_FALSE(cut.replyLimitHit);
    EXPECT_EQ(cut.replies[0].host, "127.0.0.1");
    EXPECT_EQ(cut.replies[0].port, big.port());
}

TEST(UdpTransport, HearsAnswersSentToTheStandardPort) {
    // A reserved port takes the place of 47808, which a device on the same host may already hold.
    // The answer goes to this port and not to the sender's, so it is heard only if the transport
    // has bound the extra port as well.
    const auto standard = kordo::testsupport::reserveUdpPort();
    DatagramDevice device;
    auto answering = device.answer({9, 9}, 1, standard);
    const auto heard = udpBroadcastTransport()({"127.0.0.1"}, device.port(), {1}, 500ms, standard);
    answering.join();
    EXPECT_TRUE(heard.extraPortBound);
    ASSERT_EQ(heard.replies.size(), 1u);
    EXPECT_EQ(heard.replies[0].bytes, (std::vector<std::uint8_t>{9, 9}));
}

TEST(UdpTransport, StopCutsAFiveSecondListen) {
    DiscoverySearches searches;
    DatagramDevice device;
    auto answering = device.answer({7}, 1);
    const auto start = std::chrono::steady_clock::now();
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        // No search was started in this pool, so there is nothing to wait for and the call serves
        // only to raise the flag the transport watches.
        searches.stop(0);
    });
    // The device answers at once and the flag rises after about 300 ms, so the reply is already
    // collected when the listen is cut.
    const auto heard = udpBroadcastTransport(&searches.stopFlag())({"127.0.0.1"}, device.port(), {1}, 5000ms, 0);
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    answering.join();
    // The replies before the stop are kept; the listen ended far short of its 5 s.
    EXPECT_EQ(heard.replies.size(), 1u);
    // Half of the full 5 seconds leaves a slow machine plenty of time after the 300 ms, yet a
    // listen that ignored the flag would still fail.
    EXPECT_LT(took, 2500ms);
}

TEST(UdpTransport, NoTargetStillListensAndShortListenReturns) {
    // A host name is not an IPv4 address, so there is no target; with a listening time of 0 ms the
    // call comes back at once and empty. The connector likewise returns no stream for a name.
    const auto nothing = udpBroadcastTransport()({"host.example"}, 9, {1}, 0ms, 0);
    EXPECT_TRUE(nothing.replies.empty());
    EXPECT_FALSE(tcpModbusConnector()("plc.example", 502, 100));
}

}  // namespace
}  // namespace arvane::drivers::discovery
