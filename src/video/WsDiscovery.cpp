#include "video/WsDiscovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "video/Soap.h"
#include "video/XmlReader.h"

namespace arvane::video {

using nlohmann::json;

namespace {

bool isDottedIpv4(const std::string& text) {
    if (text.empty()) return false;
    int dots = 0;
    for (const char c : text) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string freshUuid() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof(b)) != 1) throw std::runtime_error("the random source failed");
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                       b[15]);
}

std::vector<in_addr> probeInterfaces(const std::vector<std::string>& only) {
    std::vector<in_addr> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        const in_addr address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
        const std::uint32_t host = ntohl(address.s_addr);
        if ((host >> 16) == 0xA9FE || (host >> 24) == 127) continue;
        if (!only.empty()) {
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &address, text, sizeof(text));
            if (std::find(only.begin(), only.end(), std::string(text)) == only.end()) continue;
        }
        out.push_back(address);
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace

ProbeTransport udpMulticastProbe(std::vector<std::string> onlyAddresses) {
    return [only = std::move(onlyAddresses)](const std::string& probe, int waitMs) {
        std::vector<std::string> replies;
        const auto interfaces = probeInterfaces(only);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return replies;
        sockaddr_in any{};
        any.sin_family = AF_INET;
        ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any));
        const unsigned char ttl = 2;
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(3702);
        ::inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
        for (const auto& address : interfaces) {
            ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof(address));
            ::sendto(fd, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof(group));
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        std::string buffer(65536, '\0');
        while (replies.size() < kMaxProbeReplies) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() < 1) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n > 0) replies.emplace_back(buffer.data(), static_cast<std::size_t>(n));
        }
        ::close(fd);
        return replies;
    };
}

std::string probeEnvelope(const std::string& messageId) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
           "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
           "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\"><e:Header><w:MessageID>uuid:" +
           messageId +
           "</w:MessageID><w:To e:mustUnderstand=\"true\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>"
           "<w:Action e:mustUnderstand=\"true\">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action>"
           "</e:Header><e:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></e:Body>"
           "</e:Envelope>";
}

std::vector<DiscoveredCamera> parseProbeMatches(const std::vector<std::string>& replies, const std::string& messageId) {
    static constexpr const char* kScopes[3] = {"onvif://www.onvif.org/name/", "onvif://www.onvif.org/hardware/",
                                               "onvif://www.onvif.org/location/"};
    std::map<std::string, DiscoveredCamera> byKey;
    for (const auto& reply : replies) {
        const auto doc = XmlDocument::parse(reply);
        if (!doc) continue;
        const auto header = doc->root().find("Header");
        const auto relatesTo = header ? header->find("RelatesTo") : std::nullopt;
        if (!relatesTo || trimWhitespace(relatesTo->text()) != "uuid:" + messageId) continue;
        for (const auto& match : doc->root().findAll("ProbeMatch")) {
            const auto typesElement = match.find("Types");
            const std::string types = typesElement ? typesElement->text() : std::string();
            if (!types.empty() && types.find("Transmitter") == std::string::npos &&
                types.find("Encoder") == std::string::npos)
                continue;
            DiscoveredCamera camera;
            if (const auto reference = match.find("EndpointReference"))
                if (const auto address = reference->find("Address")) camera.endpoint = trimWhitespace(address->text());
            const auto xaddrs = match.find("XAddrs");
            std::string chosen, firstHttp;
            for (const auto& token : splitWhitespace(xaddrs ? xaddrs->text() : std::string())) {
                if (token.rfind("http", 0) != 0) continue;
                if (firstHttp.empty()) firstHttp = token;
                const auto host = urlHost(token);
                if (isDottedIpv4(host) && host.rfind("169.254.", 0) != 0) {
                    chosen = token;
                    break;
                }
            }
            if (chosen.empty()) chosen = firstHttp;
            if (chosen.empty()) continue;
            camera.xaddr = chosen;
            camera.address = urlHost(chosen);
            const auto scopes = match.find("Scopes");
            std::string* fields[3] = {&camera.name, &camera.hardware, &camera.location};
            for (const auto& token : splitWhitespace(scopes ? scopes->text() : std::string()))
                for (int k = 0; k < 3; ++k)
                    if (token.rfind(kScopes[k], 0) == 0 && fields[k]->empty())
                        *fields[k] = percentDecode(token.substr(std::string(kScopes[k]).size()));
            const std::string key = camera.endpoint.empty() ? camera.xaddr : camera.endpoint;
            const auto found = byKey.find(key);
            if (found == byKey.end())
                byKey.emplace(key, std::move(camera));
            else if (!isDottedIpv4(found->second.address) && isDottedIpv4(camera.address))
                found->second = std::move(camera);
        }
    }
    std::vector<DiscoveredCamera> out;
    for (auto& [key, camera] : byKey) out.push_back(std::move(camera));
    std::sort(out.begin(), out.end(), [](const DiscoveredCamera& a, const DiscoveredCamera& b) {
        return a.address != b.address ? a.address < b.address : a.endpoint < b.endpoint;
    });
    return out;
}

std::vector<DiscoveredCamera> discoverOnvif(const ProbeTransport& transport, int waitMs) {
    const std::string messageId = freshUuid();
    return parseProbeMatches(transport(probeEnvelope(messageId), waitMs), messageId);
}

json discoveredCameraToJson(const DiscoveredCamera& c) {
    return json{{"endpoint", c.endpoint}, {"address", c.address},   {"xaddr", c.xaddr},
                {"name", c.name},         {"hardware", c.hardware}, {"location", c.location}};
}

}  // namespace arvane::video
