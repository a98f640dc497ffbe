// The run combines the searches; the transports here are scripted so that
// a search can be made to fail or to answer with chosen devices.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "drivers/discovery/BacnetDiscovery.h"
#include "drivers/discovery/DiscoveryRun.h"

namespace arvane::drivers::discovery {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds an I-Am datagram as a BACnet/IP device sends it: a 4-byte link header, 2 network bytes,
// then the service with its object identifier. The whole frame comes to 20 bytes.
Bytes iAmReply(std::uint32_t instance) {
    Bytes frame{0x81, 0x0B, 0x00, 0x00, 0x01, 0x00, 0x10, 0x00, 0xC4};
    // The object identifier keeps the type in the top 10 bits and the instance in the low 22. Type
    // 8 is a device, so instance 5 gives 0x02000005, pushed high byte first below.
    const std::uint32_t oid = (8u << 22) | instance;
    for (int i = 3; i >= 0; --i) frame.push_back((oid >> (8 * i)) & 0xFF);
    frame.insert(frame.end(), {0x22, 0x05, 0xC4, 0x91, 0x00, 0x21, 0x0F});
    // The length field counts the whole frame, header included, so it can only be filled in at the
    // end. At 20 bytes the low byte is enough and frame[2] stays 0.
    frame[3] = static_cast<std::uint8_t>(frame.size());
    return frame;
}

// Both broadcast searches go through the same udpBroadcast function, so a scripted transport tells
// them apart by the payload they send.
bool isWhoIs(const Bytes& payload) { return payload == buildWhoIsFrame(); }

// Leaves broadcast unset, so a run takes its targets from the transport's lister unless the test
// adds one.
DiscoveryRequest broadcastRequest(std::vector<DiscoveryProtocol> protocols) {
    DiscoveryRequest r;
    r.protocols = std::move(protocols);
    r.timeoutMs = 200;
    return r;
}

// Targets are the listed addresses followed by the request's own, with a repeated address kept
// once. No udpBroadcast is scripted here, since only targets and warnings matter.
TEST(DiscoveryRun, BroadcastTargets) {
    std::atomic<int> listed{0};
    DiscoveryTransports t;
    t.listBroadcastAddresses = [&] {
        ++listed;
        return std::vector<std::string>{"192.168.1.255"};
    };
    auto request = broadcastRequest({DiscoveryProtocol::BacnetIp});
    request.broadcast = "192.168.1.255";
    EXPECT_EQ(runDiscovery(request, t).broadcastTargets, std::vector<std::string>{"192.168.1.255"});
    // An address the lister doesn't know is added after the listed ones and doesn't replace them.
    request.broadcast = "10.0.0.255";
    EXPECT_EQ(runDiscovery(request, t).broadcastTargets,
              (std::vector<std::string>{"192.168.1.255", "10.0.0.255"}));

    // With neither a listed nor a requested address there is nothing to send to. The run then
    // returns normally with a warning instead of throwing.
    t.listBroadcastAddresses = [] { return std::vector<std::string>{}; };
    request.broadcast.reset();
    const auto none = runDiscovery(request, t);
    EXPECT_TRUE(none.devices.empty());
    EXPECT_EQ(none.warnings, std::vector<std::string>{"No network interface with a broadcast address was found. "
                                                      "Enter a broadcast address to search EtherNet/IP and BACnet."});

    // The runs at the top have already counted here, so the counter restarts before the check that
    // a Modbus-only run leaves the lister alone.
    listed = 0;
    DiscoveryTransports counting;
    counting.listBroadcastAddresses = [&] {
        ++listed;
        return std::vector<std::string>{};
    };
    DiscoveryRequest modbusOnly;
    modbusOnly.protocols = {DiscoveryProtocol::ModbusTcp};
    // The first address lies above the last, so the range holds no host and the run needs no
    // connector.
    modbusOnly.range = Ipv4Range{1, 0};
    const auto scanned = runDiscovery(modbusOnly, counting);
    EXPECT_EQ(listed, 0);
    EXPECT_TRUE(scanned.broadcastTargets.empty());
    EXPECT_TRUE(scanned.warnings.empty());
}

TEST(DiscoveryRun, OneFailedSearchKeepsTheOthersAndIsNamed) {
    DiscoveryTransports t;
    t.listBroadcastAddresses = [] { return std::vector<std::string>{"10.0.0.255"}; };
    t.udpBroadcast = [](const std::vector<std::string>&, std::uint16_t, const Bytes& payload,
                        std::chrono::milliseconds, std::uint16_t) -> UdpCollection {
        // Any payload but Who-Is throws, so the EtherNet/IP search fails while the BACnet one gets
        // its answer from the same transport.
        if (!isWhoIs(payload)) throw std::runtime_error("port in use");
        UdpCollection c;
        // Reporting the extra port as bound keeps the port-in-use warning away; the exact
        // comparison of the warnings below depends on that.
        c.extraPortBound = true;
        c.replies.push_back({"10.0.0.9", 47808, iAmReply(5)});
        return c;
    };
    const auto result = runDiscovery(broadcastRequest({DiscoveryProtocol::AbEip, DiscoveryProtocol::BacnetIp}), t);
    ASSERT_EQ(result.devices.size(), 1u);
    EXPECT_EQ(result.devices[0].suggestedName, "BACnet_5");
    ASSERT_EQ(result.failures.size(), 1u);
    EXPECT_EQ(result.failures[0].protocol, DiscoveryProtocol::AbEip);
    EXPECT_EQ(result.failures[0].error, "port in use");
    EXPECT_EQ(result.warnings, std::vector<std::string>{"One search failed; the list may be incomplete."});
}

TEST(DiscoveryRun, StandardPortThatCannotBeBoundIsReported) {
    DiscoveryTransports t;
    t.udpBroadcast = [](const std::vector<std::string>&, std::uint16_t, const Bytes&, std::chrono::milliseconds,
                        std::uint16_t extraPort) {
        // The search must ask the transport to listen on 47808 as well as on its own socket. The
        // default collection returned here reports that port as not bound.
        EXPECT_EQ(extraPort, 47808);
        return UdpCollection{};
    };
    auto request = broadcastRequest({DiscoveryProtocol::BacnetIp});
    // No lister is set in this test, so the request has to supply the target or the run would have
    // nowhere to send.
    request.broadcast = "10.0.0.255";
    const auto result = runDiscovery(request, t);
    ASSERT_EQ(result.warnings.size(), 1u);
    EXPECT_NE(result.warnings[0].find("port 47808 is in use"), std::string::npos);
}

TEST(DiscoveryRun, NamesMadeUniqueAndListCapped) {
    DiscoveryTransports t;
    t.listBroadcastAddresses = [] { return std::vector<std::string>{"10.0.0.255"}; };
    // 300 distinct I-Ams from 300 addresses; each search keeps 256, the run 256 in all.
    t.udpBroadcast = [](const std::vector<std::string>&, std::uint16_t, const Bytes&, std::chrono::milliseconds,
                        std::uint16_t) {
        UdpCollection c;
        c.extraPortBound = true;
        for (std::uint32_t i = 0; i < 300; ++i) c.replies.push_back({formatIpv4(0x0A000000u + i), 47808, iAmReply(1)});
        return c;
    };
    const auto result = runDiscovery(broadcastRequest({DiscoveryProtocol::BacnetIp}), t);
    EXPECT_EQ(result.devices.size(), 256u);
    std::set<std::string> names;
    for (const auto& d : result.devices) {
        // insert reports false in second when the name is already in the set, so a repeated name
        // fails here and is printed.
        EXPECT_TRUE(names.insert(d.suggestedName).second) << d.suggestedName;
        // The name is held twice, in the record and in its JSON, and a rename has to change both.
        EXPECT_EQ(d.device["name"], d.suggestedName);
    }
    // Every device shares BACnet_1, so each takes its last address label.
    EXPECT_TRUE(names.count("BACnet_1_0"));
    bool capWarned = false;
    // Looks for the phrase in any warning, so the number and order of other warnings don't matter.
    for (const auto& w : result.warnings) capWarned |= w.find("only the first 256") != std::string::npos;
    EXPECT_TRUE(capWarned);
}

// Only clashing names get a suffix. Two devices share BACnet_10 and both addresses end in 10, so
// the first becomes BACnet_10_10 and the second, still clashing, gets _2 on top. The device with
// instance 99 has no rival and keeps its plain name.
TEST(DiscoveryRun, SuffixesFollowTheExample) {
    DiscoveryTransports t;
    t.listBroadcastAddresses = [] { return std::vector<std::string>{"10.0.0.255"}; };
    t.udpBroadcast = [](const std::vector<std::string>&, std::uint16_t, const Bytes&, std::chrono::milliseconds,
                        std::uint16_t) {
        UdpCollection c;
        c.extraPortBound = true;
        c.replies = {
            {"10.0.0.10", 47808, iAmReply(10)}, {"10.0.1.10", 47808, iAmReply(10)}, {"10.0.2.20", 47808, iAmReply(99)}};
        return c;
    };
    auto result = runDiscovery(broadcastRequest({DiscoveryProtocol::BacnetIp}), t);
    ASSERT_EQ(result.devices.size(), 3u);
    // Sorted as text: 10.0.0.10, 10.0.1.10, 10.0.2.20.
    EXPECT_EQ(result.devices[0].suggestedName, "BACnet_10_10");
    EXPECT_EQ(result.devices[1].suggestedName, "BACnet_10_10_2");
    EXPECT_EQ(result.devices[2].suggestedName, "BACnet_99");
}

}  // namespace
}  // namespace arvane::drivers::discovery
