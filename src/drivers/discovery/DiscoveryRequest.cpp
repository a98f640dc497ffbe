#include "drivers/discovery/DiscoveryRequest.h"

#include <nlohmann/json.hpp>

namespace arvane::drivers::discovery {

using nlohmann::json;

namespace {

constexpr std::string_view kNames[] = {"ab-eip", "bacnet-ip", "modbus-tcp"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::optional<int> readOctet(std::string_view field) {
    if (field.empty() || field.size() > 3) return std::nullopt;
    int value = 0;
    for (const char c : field) {
        if (!isDigit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > 255) return std::nullopt;
    return value;
}

}  // namespace

std::string_view protocolName(DiscoveryProtocol protocol) {
    const auto index = static_cast<std::int32_t>(protocol);
    if (index < 0 || index > 2) return {};
    return kNames[index];
}

std::optional<DiscoveryProtocol> parseProtocol(std::string_view text) {
    for (std::int32_t i = 0; i < 3; ++i)
        if (text == kNames[i]) return static_cast<DiscoveryProtocol>(i);
    return std::nullopt;
}

bool hasProtocol(const std::vector<DiscoveryProtocol>& protocols, DiscoveryProtocol protocol) {
    for (const auto p : protocols)
        if (p == protocol) return true;
    return false;
}

std::optional<std::uint32_t> parseIpv4(std::string_view text) {
    std::uint32_t address = 0;
    for (int i = 0; i < 4; ++i) {
        std::string_view field;
        if (i < 3) {
            const auto dot = text.find('.');
            if (dot == std::string_view::npos) return std::nullopt;
            field = text.substr(0, dot);
            text.remove_prefix(dot + 1);
        } else {
            field = text;
        }
        const auto octet = readOctet(field);
        if (!octet) return std::nullopt;
        address = (address << 8) | static_cast<std::uint32_t>(*octet);
    }
    return address;
}

std::string formatIpv4(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

ParseResult<Ipv4Range> parseCidr(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::string("CIDR must look like 192.168.1.0/24.");
    const auto address = parseIpv4(text.substr(0, slash));
    if (!address) return std::string("CIDR must start with a valid IPv4 address, like 192.168.1.0/24.");
    std::string_view prefixText = text.substr(slash + 1);
    const std::string prefixError = "CIDR prefix must be a number from 0 to 32.";
    bool negative = false;
    if (!prefixText.empty() && prefixText.front() == '-') {
        negative = true;
        prefixText.remove_prefix(1);
    }
    if (prefixText.empty()) return prefixError;
    long long value = 0;
    for (const char c : prefixText) {
        if (!isDigit(c)) return prefixError;
        value = value * 10 + (c - '0');
        if (value > 0x7FFFFFFFLL) return prefixError;
    }
    if (negative) value = -value;
    if (value < 0 || value > 32) return prefixError;
    const int prefix = static_cast<int>(value);
    if (prefix < 24)
        return std::string(
            "A Modbus scan covers at most a /24 (254 addresses). Use /24 to /32, for example 192.168.1.0/24.");
    const std::uint32_t mask = prefix == 32 ? 0xFFFFFFFFu : (0xFFFFFFFFu << (32 - prefix));
    const std::uint32_t network = *address & mask;
    const std::uint32_t firstOctet = network >> 24;
    if (firstOctet < 1 || firstOctet > 223) return std::string("CIDR must be a unicast address range.");
    const std::uint32_t broadcast = network | ~mask;
    if (prefix == 32) return Ipv4Range{*address, *address};
    if (prefix == 31) return Ipv4Range{network, broadcast};
    return Ipv4Range{network + 1, broadcast - 1};
}

ParseResult<std::uint16_t> readPort(const json& ports, const std::string& key, std::uint16_t fallback) {
    const auto it = ports.find(key);
    if (it == ports.end()) return fallback;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v >= 1 && v <= 65535) return static_cast<std::uint16_t>(v);
        return "ports." + key + " must be 1-65535.";
    }
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        if (v >= 1 && v <= 65535) return static_cast<std::uint16_t>(v);
        return "ports." + key + " must be 1-65535.";
    }
    return "ports." + key + " must be an integer.";
}

ParseResult<DiscoveryRequest> parseDiscoveryRequest(const json& body) {
    if (!body.is_object()) return std::string("Body must be a JSON object.");
    DiscoveryRequest request;
    const auto protocols = body.find("protocols");
    if (protocols == body.end() || !protocols->is_array() || protocols->empty())
        return std::string("protocols must be a non-empty array of: ab-eip, bacnet-ip, modbus-tcp.");
    for (const auto& element : *protocols) {
        const auto parsed = element.is_string() ? parseProtocol(element.get_ref<const std::string&>()) : std::nullopt;
        if (!parsed) return std::string("Unknown protocol. Use ab-eip, bacnet-ip or modbus-tcp.");
        if (!hasProtocol(request.protocols, *parsed)) request.protocols.push_back(*parsed);
    }
    const bool modbus = hasProtocol(request.protocols, DiscoveryProtocol::ModbusTcp);
    if (const auto cidr = body.find("cidr"); cidr != body.end() && !cidr->is_null()) {
        if (!cidr->is_string()) return std::string("cidr must be a string like 192.168.1.0/24.");
        if (!modbus) return std::string("cidr only applies to a Modbus TCP scan.");
        const auto& text = cidr->get_ref<const std::string&>();
        auto range = parseCidr(text);
        if (auto* error = std::get_if<std::string>(&range)) return *error;
        request.cidr = text;
        request.range = std::get<Ipv4Range>(range);
    }
    if (modbus && !request.range)
        return std::string("A Modbus TCP scan needs a cidr, for example 192.168.1.0/24 (a /24 at most).");
    if (const auto broadcast = body.find("broadcast"); broadcast != body.end() && !broadcast->is_null()) {
        if (!broadcast->is_string()) return std::string("broadcast must be an IPv4 address.");
        const auto& text = broadcast->get_ref<const std::string&>();
        const auto address = parseIpv4(text);
        const std::uint32_t firstOctet = address ? (*address >> 24) : 0;
        if (!address || !((firstOctet >= 1 && firstOctet <= 223) || *address == 0xFFFFFFFFu))
            return std::string("broadcast must be a valid IPv4 broadcast address, like 192.168.1.255.");
        request.broadcast = text;
    }
    if (const auto timeout = body.find("timeoutMs"); timeout != body.end()) {
        if (!timeout->is_number_integer()) return std::string("timeoutMs must be an integer.");
        const bool inRange = timeout->is_number_unsigned()
                                 ? timeout->get<std::uint64_t>() >= 200 && timeout->get<std::uint64_t>() <= 5000
                                 : timeout->get<std::int64_t>() >= 200 && timeout->get<std::int64_t>() <= 5000;
        if (!inRange) return std::string("timeoutMs must be 200-5000.");
        request.timeoutMs = static_cast<std::int32_t>(timeout->get<std::int64_t>());
    }
    if (const auto ports = body.find("ports"); ports != body.end()) {
        if (!ports->is_object()) return std::string("ports must be an object.");
        std::uint16_t* targets[] = {&request.ports.abEip, &request.ports.bacnetIp, &request.ports.modbusTcp};
        const std::uint16_t defaults[] = {44818, 47808, 502};
        for (int i = 0; i < 3; ++i) {
            auto port = readPort(*ports, std::string(kNames[i]), defaults[i]);
            if (auto* error = std::get_if<std::string>(&port)) return *error;
            *targets[i] = std::get<std::uint16_t>(port);
        }
    }
    return request;
}

std::string sanitizeDeviceName(std::string_view text) {
    std::string out;
    bool lastUnderscore = false;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (isAlnum(c) || c == '-' || c == '_') {
            out.push_back(ch);
            lastUnderscore = c == '_';
        } else {
            if (out.empty() || lastUnderscore) continue;
            out.push_back('_');
            lastUnderscore = true;
        }
        if (out.size() >= 40) break;
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out;
}

std::string printableText(const std::uint8_t* bytes, std::size_t length) {
    std::string out;
    for (std::size_t i = 0; i < length && out.size() < 64; ++i) {
        const auto b = bytes[i];
        if (b == 0) break;
        out.push_back(b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '?');
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

}  // namespace arvane::drivers::discovery
