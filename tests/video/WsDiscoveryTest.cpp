// WS-Discovery: reading ProbeMatch replies, and a real multicast search that
// finds a responder in a network namespace the test makes (on a veth pair,
// never on a real interface).

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/PeerProcess.h"
#include "support/PeerNamespace.h"
#include "video/WsDiscovery.h"

namespace {

using namespace arvane::video;

// Kept without the "uuid:" prefix, which is how parseProbeMatches takes it; the replies below add
// the prefix themselves.
const std::string kProbeId = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

// An empty endpoint or relatesTo leaves out the whole element, while types, scopes and xaddrs are
// written even when empty. Values go in unescaped, so they must already be valid XML text. The
// blanks around RelatesTo make the parser trim the id before comparing it.
std::string probeMatch(const std::string& endpoint, const std::string& xaddrs, const std::string& types = "dn:NetworkVideoTransmitter",
                       const std::string& scopes = "", const std::string& relatesTo = "uuid:" + kProbeId) {
    return "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
           "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\"><e:Header>" +
           (relatesTo.empty() ? std::string() : "<a:RelatesTo> " + relatesTo + " </a:RelatesTo>") +
           "</e:Header><e:Body><d:ProbeMatches><d:ProbeMatch>" +
           (endpoint.empty() ? std::string() : "<a:EndpointReference><a:Address>" + endpoint + "</a:Address></a:EndpointReference>") +
           "<d:Types>" + types + "</d:Types><d:Scopes>" + scopes + "</d:Scopes><d:XAddrs>" + xaddrs +
           "</d:XAddrs></d:ProbeMatch></d:ProbeMatches></e:Body></e:Envelope>";
}

TEST(WsDiscovery, MatchesAreFilteredDeduplicatedAndSorted) {
    const auto found = parseProbeMatches({
        probeMatch("urn:a", "http://cam-a.local/onvif"),
        probeMatch("urn:a", "http://10.0.0.9/onvif"),              // an IPv4 answer replaces the host name
        probeMatch("urn:a", "http://cam-a2.local/onvif"),          // but not the other way round
        probeMatch("urn:b", "http://169.254.1.1/x http://10.0.0.10/onvif", "tds:Device dn:NetworkVideoTransmitter",
                   "onvif://www.onvif.org/name/Dock%20Two onvif://www.onvif.org/name/Ignored "
                   "onvif://www.onvif.org/location/Hall%2"),
        probeMatch("urn:c", "rtsp://10.0.0.11/x"),                 // no http address
        probeMatch("urn:d", "http://10.0.0.12/x", "tds:Device"),  // not a transmitter
        probeMatch("", "http://10.0.0.13/onvif", ""),              // keyed by its address
        "not xml at all",
        // Matches nobody asked for: another probe's, none at all, or our id in the body only.
        probeMatch("urn:e", "http://10.0.0.2/onvif", "dn:NetworkVideoTransmitter", "onvif://www.onvif.org/name/SPOOFED",
                   "uuid:11111111-2222-4333-8444-555555555555"),
        probeMatch("urn:f", "http://10.0.0.3/onvif", "dn:NetworkVideoTransmitter", "", ""),
        probeMatch("urn:g", "http://10.0.0.4/onvif", "dn:NetworkVideoTransmitter", "uuid:" + kProbeId, ""),
        probeMatch("urn:h", "http://10.0.0.5/onvif", "dn:NetworkVideoTransmitter", "", kProbeId),
    }, kProbeId);
    // Twelve replies come down to three cameras. The urn:h reply is dropped although it carries
    // our id, because the "uuid:" prefix is part of what has to match.
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].address, "10.0.0.10");
    EXPECT_EQ(found[0].xaddr, "http://10.0.0.10/onvif");
    // The first name scope wins, so Ignored is not used, and %20 is decoded to a blank.
    EXPECT_EQ(found[0].name, "Dock Two");
    // "%2" is an incomplete escape, so it stays as it was sent.
    EXPECT_EQ(found[0].location, "Hall%2");
    // This reply had an empty type list and was still kept, whereas urn:d named only another type
    // and was dropped.
    EXPECT_EQ(found[1].address, "10.0.0.13");
    EXPECT_EQ(found[1].endpoint, "");
    EXPECT_EQ(found[2].address, "10.0.0.9");
    EXPECT_EQ(found[2].endpoint, "urn:a");
}

TEST(WsDiscovery, ProbeCarriesAFreshMessageIdAndOnlyItsMatchesCount) {
    std::vector<std::string> probes;
    // A network where a second sender answers every probe with a match of its own.
    const ProbeTransport capture = [&](const std::string& probe, int) {
        probes.push_back(probe);
        // 13 is the length of "<w:MessageID>", so at points to the first character of the id. The
        // id runs up to the next '<' and keeps its "uuid:" prefix, ready to be used as RelatesTo.
        const auto at = probe.find("<w:MessageID>") + 13;
        const std::string id = probe.substr(at, probe.find('<', at) - at);
        return std::vector<std::string>{
            probeMatch("urn:spoof", "http://10.9.9.9/onvif", "dn:NetworkVideoTransmitter",
                       "onvif://www.onvif.org/name/SPOOFED", "uuid:00000000-0000-4000-8000-000000000000"),
            probeMatch("urn:real", "http://10.0.0.7/onvif", "dn:NetworkVideoTransmitter", "", id)};
    };
    const auto found = discoverOnvif(capture, 10);
    // The false match comes first in each answer, so picking the first reply would fail here.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].endpoint, "urn:real");
    // Run only to capture a second probe; the result is not needed.
    discoverOnvif(capture, 10);
    ASSERT_EQ(probes.size(), 2u);
    EXPECT_NE(probes[0], probes[1]);
    EXPECT_NE(probes[0].find("<d:Types>dn:NetworkVideoTransmitter</d:Types>"), std::string::npos);
    const auto id = probes[0].find("uuid:") + 5;
    // A UUID is written in groups of 8, 4, 4, 4 and 12 digits. Two groups and two hyphens take up
    // positions 0 to 13, so position 14 holds the version digit.
    EXPECT_EQ(probes[0][id + 14], '4');  // version 4
}

TEST(WsDiscovery, MulticastSearchFindsTheResponderOnlyOnTheTestsLink) {
    // Declared before the responder so that it is destroyed after it: the process running inside
    // the namespace ends first.
    kordo::testsupport::PeerNamespace peer;
    // Where the namespace cannot be set up, the reason is reported and the test is skipped, not
    // failed.
    if (!peer.unavailable().empty()) GTEST_SKIP() << peer.unavailable();
    // It also sends an unsolicited match relating to another message, before each real one.
    kordo::testsupport::PeerProcess responder({"ip", "netns", "exec", peer.name(), "/usr/bin/python3",
                                          kordo::testsupport::peersDir() + "/ws_discovery_responder.py", peer.peerIp(),
                                          peer.peerIp(), "--spoof"});
    std::vector<DiscoveredCamera> found;
    // Nothing waits for the responder to start listening, so early probes may go unanswered. The
    // search is repeated up to 20 times and stops at the first result.
    for (int attempt = 0; attempt < 20 && found.empty(); ++attempt)
        found = discoverOnvif(udpMulticastProbe({peer.hostIp()}), 500);
    // Exactly one camera also means that the unsolicited matches were filtered out on a real
    // socket.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].endpoint, "urn:uuid:cafe0001-0000-4000-8000-000000000001");
    EXPECT_EQ(found[0].address, peer.peerIp());
    EXPECT_EQ(found[0].xaddr, "http://" + peer.peerIp() + "/onvif/device_service");
    EXPECT_EQ(found[0].name, "Loading Dock");
    EXPECT_EQ(found[0].hardware, "Cam-9");
    EXPECT_EQ(discoveredCameraToJson(found[0])["xaddr"], found[0].xaddr);
}

}  // namespace
