#include "drivers/discovery/BacnetDiscovery.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "drivers/bacnet/BacnetFraming.h"
#include "drivers/bacnet/BacnetResponses.h"

namespace arvane::drivers::discovery {

namespace {
constexpr std::size_t kMaxDevices = 256;
}

std::vector<std::uint8_t> buildWhoIsFrame() {
    auto npdu = buildNpdu(false);
    npdu.push_back(0x10);
    npdu.push_back(0x08);
    return buildBvlc(kBvlcOriginalBroadcast, npdu);
}

std::optional<DiscoveredDevice> decodeIAm(const UdpReply& reply) {
    if (reply.bytes.size() < 4 || reply.bytes.size() > 1500) return std::nullopt;
    const auto bvlc = parseBacnetBvlc(reply.bytes);
    if (!bvlc.ok || (bvlc.function != kBvlcOriginalUnicast && bvlc.function != kBvlcOriginalBroadcast))
        return std::nullopt;
    const auto npdu = parseBacnetNpdu(bvlc.payload);
    if (!npdu.ok || npdu.networkMessage || bvlc.payload.size() < npdu.apduOffset) return std::nullopt;
    const std::vector<std::uint8_t> apdu(bvlc.payload.begin() + static_cast<std::ptrdiff_t>(npdu.apduOffset),
                                         bvlc.payload.end());
    const auto iam = parseBacnetIAm(apdu);
    if (!iam.ok) return std::nullopt;
    const std::uint32_t instance = iam.deviceInstance & 0x3FFFFF;
    DiscoveredDevice d;
    d.protocol = DiscoveryProtocol::BacnetIp;
    d.suggestedName = "BACnet_" + std::to_string(instance);
    d.address = reply.host;
    d.port = reply.port;
    d.endpoint = reply.host;
    d.identity = {{"deviceInstance", instance}, {"vendorId", iam.vendorId}, {"maxApduLength", iam.maxApduLength}};
    d.recommended = true;
    d.device = {{"name", d.suggestedName},
                {"protocol", "BACnet/IP"},
                {"endpoint", reply.host},
                {"driver", "bacnet-ip"},
                {"port", reply.port}};
    return d;
}

std::vector<DiscoveredDevice> scanBacnet(const std::vector<std::string>& targets, std::uint16_t port,
                                         std::chrono::milliseconds listen, const UdpBroadcastFn& send,
                                         std::vector<std::string>* warnings) {
    std::vector<DiscoveredDevice> devices;
    if (targets.empty() || !send) return devices;
    const auto heard = send(targets, port, buildWhoIsFrame(), listen, port);
    std::set<std::tuple<std::string, std::uint16_t, std::uint32_t>> seen;
    bool deviceLimitHit = false;
    for (const auto& reply : heard.replies) {
        auto device = decodeIAm(reply);
        if (!device) continue;
        const auto instance = device->identity["deviceInstance"].get<std::uint32_t>();
        if (!seen.insert({device->address, device->port, instance}).second) continue;
        if (devices.size() >= kMaxDevices) {
            deviceLimitHit = true;
            break;
        }
        devices.push_back(std::move(*device));
    }
    std::sort(devices.begin(), devices.end(), [](const DiscoveredDevice& a, const DiscoveredDevice& b) {
        return std::tie(a.address, a.port) < std::tie(b.address, b.port);
    });
    if (warnings) {
        if (!heard.extraPortBound)
            warnings->push_back("BACnet/IP: port " + std::to_string(port) +
                                " is in use on this host; only answers sent back to the search's own port were "
                                "heard.");
        if (heard.replyLimitHit || deviceLimitHit)
            warnings->push_back("BACnet/IP: more than 256 answers arrived; only the first 256 were kept.");
        if (heard.cutDatagrams > 0)
            warnings->push_back("BACnet/IP: " + std::to_string(heard.cutDatagrams) +
                                " answer(s) longer than 2048 bytes were cut to that size.");
    }
    return devices;
}

}  // namespace arvane::drivers::discovery
