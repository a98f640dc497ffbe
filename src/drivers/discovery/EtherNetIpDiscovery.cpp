/*
 * Broadcasts one List Identity request and turns the datagrams that come back into device entries.
 * discoverEtherNetIp sends through the transport it is given, decodes each reply on its own, skips
 * those that do not decode, and keeps one entry per host and serial number. The entries are sorted
 * by address at the end, and a bound that cut the answer is told through the warnings rather than
 * by failing the search.
 */
#include "drivers/discovery/EtherNetIpDiscovery.h"

#include <algorithm>
#include <set>
#include <utility>

namespace arvane::drivers::discovery {

namespace {

constexpr std::size_t kMaxDevices = 256;

// The caller checks the length first: the readers here do not test that the bytes they take lie
// inside the buffer. The bytes 0x63 0x00 give 0x0063.
std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
// Big-endian, unlike the other numbers of the reply: the socket address inside the identity item
// is carried in network byte order.
std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return (static_cast<std::uint32_t>(b[at]) << 24) | (static_cast<std::uint32_t>(b[at + 1]) << 16) |
           (static_cast<std::uint32_t>(b[at + 2]) << 8) | static_cast<std::uint32_t>(b[at + 3]);
}

// Compares the start of the product name only, so "1756-L71" gives "controllogix". A name with no
// listed prefix gives null, and the entry then carries no plcType.
const char* plcTypeOf(const std::string& productName) {
    static const std::pair<const char*, const char*> kPrefixes[] = {
        {"1756-L", "controllogix"}, {"1769-L", "compactlogix"}, {"5069-L", "compactlogix"}, {"2080-", "micro800"}};
    for (const auto& [prefix, type] : kPrefixes)
        if (productName.rfind(prefix, 0) == 0) return type;
    return nullptr;
}

DiscoveredDevice toDevice(const UdpReply& reply, const ListIdentityInfo& info) {
    DiscoveredDevice d;
    d.protocol = DiscoveryProtocol::AbEip;
    d.suggestedName = sanitizeDeviceName(info.productName);
    if (d.suggestedName.empty()) d.suggestedName = "EtherNetIP";
    d.address = reply.host;
    d.port = reply.port;
    d.endpoint = reply.host;
    d.identity = {{"vendorId", info.vendorId},
                  {"vendorName", cipVendorName(info.vendorId)},
                  {"deviceType", info.deviceType},
                  {"deviceTypeName", cipDeviceTypeName(info.deviceType)},
                  {"productCode", info.productCode},
                  {"revision", std::to_string(info.revisionMajor) + "." + std::to_string(info.revisionMinor)},
                  {"status", info.status},
                  {"serialNumber", info.serialNumber},
                  {"productName", info.productName},
                  {"socketAddress", info.socketAddress}};
    // 14 is the type cipDeviceTypeName calls a Programmable Logic Controller. Other devices are
    // still listed, but with a note and without the recommendation.
    const bool controller = info.deviceType == 14;
    d.note = controller ? "" : "Not a controller. The Allen-Bradley driver reads controller tags.";
    d.recommended = controller;
    d.device = {{"name", d.suggestedName}, {"protocol", "EtherNet/IP"}, {"endpoint", reply.host}, {"driver", "ab-eip"}};
    if (const char* type = plcTypeOf(info.productName)) d.device["plcType"] = type;
    return d;
}

}  // namespace

// The request is a bare 24-byte encapsulation header: the command 0x63 in the low-order first byte
// and zeros elsewhere, so its length field says that no data follows.
std::vector<std::uint8_t> buildListIdentityRequest() {
    std::vector<std::uint8_t> request(24, 0);
    request[0] = 0x63;
    return request;
}

// Each length is checked before the bytes behind it are read, and one that does not fit refuses
// the whole reply. A datagram that was cut inside its announced length therefore gives nothing
// instead of a half-filled identity.
std::optional<ListIdentityInfo> decodeListIdentity(const std::vector<std::uint8_t>& b) {
    if (b.size() < 26) return std::nullopt;
    if (le16(b, 0) != 0x0063 || le32(b, 8) != 0) return std::nullopt;
    const std::size_t length = le16(b, 2);
    if (length < 6 || b.size() < 24 + length) return std::nullopt;
    // The end comes from the announced length, not from the buffer size, so bytes trailing the
    // message are not taken for items.
    const std::size_t end = 24 + length;
    const std::size_t itemCount = le16(b, 24);
    if (itemCount < 1 || itemCount > 16) return std::nullopt;
    std::size_t at = 26;
    for (std::size_t i = 0; i < itemCount; ++i) {
        if (at + 4 > end) return std::nullopt;
        const std::uint16_t type = le16(b, at);
        const std::size_t itemLength = le16(b, at + 2);
        const std::size_t data = at + 4;
        if (data + itemLength > end) return std::nullopt;
        if (type != 0x000C) {
            at = data + itemLength;
            continue;
        }
        // The fixed fields and the name's length byte fill 33 bytes and one more byte follows the
        // name, hence 34 as the minimum. A name of 11 characters needs an item of at least 45.
        if (itemLength < 34) return std::nullopt;
        ListIdentityInfo info;
        const std::uint32_t socketAddress = be32(b, data + 6);
        info.vendorId = le16(b, data + 18);
        info.deviceType = le16(b, data + 20);
        info.productCode = le16(b, data + 22);
        info.revisionMajor = b[data + 24];
        info.revisionMinor = b[data + 25];
        info.status = le16(b, data + 26);
        info.serialNumber = le32(b, data + 28);
        const std::size_t nameLength = b[data + 32];
        if (itemLength < 34 + nameLength) return std::nullopt;
        info.productName = printableText(b.data() + data + 33, nameLength);
        info.socketAddress = socketAddress == 0 ? std::string() : formatIpv4(socketAddress);
        return info;
    }
    return std::nullopt;
}

std::string cipVendorName(std::uint16_t vendorId) {
    switch (vendorId) {
        case 1: return "Rockwell Automation/Allen-Bradley";
        case 47: return "Omron Corporation";
        default: return {};
    }
}

std::string cipDeviceTypeName(std::uint16_t deviceType) {
    switch (deviceType) {
        case 2: return "AC Drive";
        case 7: return "General Purpose Discrete I/O";
        case 12: return "Communications Adapter";
        case 14: return "Programmable Logic Controller";
        case 43: return "Generic Device";
        default: return {};
    }
}

std::vector<DiscoveredDevice> discoverEtherNetIp(const std::vector<std::string>& targets, std::uint16_t port,
                                                 std::chrono::milliseconds listen, const UdpBroadcastFn& send,
                                                 std::vector<std::string>* warnings) {
    std::vector<DiscoveredDevice> devices;
    if (targets.empty() || !send) return devices;
    const auto heard = send(targets, port, buildListIdentityRequest(), listen, 0);
    // A device reached through several targets answers more than once and is kept once. Two hosts
    // reporting the same serial number both stay, because the host is part of the key.
    std::set<std::pair<std::string, std::uint32_t>> seen;
    bool deviceLimitHit = false;
    for (const auto& reply : heard.replies) {
        const auto info = decodeListIdentity(reply.bytes);
        if (!info) continue;
        if (!seen.insert({reply.host, info->serialNumber}).second) continue;
        // Tested after the duplicate check, so a repeated answer arriving when the list is full
        // does not count as a cut.
        if (devices.size() >= kMaxDevices) {
            deviceLimitHit = true;
            break;
        }
        devices.push_back(toDevice(reply, *info));
    }
    std::sort(devices.begin(), devices.end(), [](const DiscoveredDevice& a, const DiscoveredDevice& b) {
        return parseIpv4(a.address).value_or(0) < parseIpv4(b.address).value_or(0);
    });
    // The texts spell the bounds out as 256 and 2048, so they have to change together with
    // kMaxDevices, kMaxUdpReplies and kMaxUdpReplyBytes.
    if (warnings) {
        if (heard.replyLimitHit || deviceLimitHit)
            warnings->push_back("EtherNet/IP: more than 256 answers arrived; only the first 256 were kept.");
        if (heard.cutDatagrams > 0)
            warnings->push_back("EtherNet/IP: " + std::to_string(heard.cutDatagrams) +
                                " answer(s) longer than 2048 bytes were cut to that size.");
    }
    return devices;
}

}  // namespace arvane::drivers::discovery
