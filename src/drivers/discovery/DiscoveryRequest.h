#pragma once

// What a device search is asked to do, validated before anything touches the
// network, and the small text helpers every search shares.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace arvane::drivers::discovery {

enum class DiscoveryProtocol : std::int32_t { AbEip = 0, BacnetIp = 1, ModbusTcp = 2 };

struct Ipv4Range {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
};

struct DiscoveryPorts {
    std::uint16_t abEip = 44818;
    std::uint16_t bacnetIp = 47808;
    std::uint16_t modbusTcp = 502;
};

struct DiscoveryRequest {
    std::vector<DiscoveryProtocol> protocols;
    std::optional<std::string> cidr;
    std::optional<Ipv4Range> range;
    std::optional<std::string> broadcast;
    std::int32_t timeoutMs = 1500;
    DiscoveryPorts ports;
};

// Either the value or the one error text that explains the refusal.
template <class T>
using ParseResult = std::variant<T, std::string>;

std::string_view protocolName(DiscoveryProtocol protocol);
std::optional<DiscoveryProtocol> parseProtocol(std::string_view text);
bool hasProtocol(const std::vector<DiscoveryProtocol>& protocols, DiscoveryProtocol protocol);

std::optional<std::uint32_t> parseIpv4(std::string_view text);
std::string formatIpv4(std::uint32_t address);
ParseResult<Ipv4Range> parseCidr(std::string_view text);
ParseResult<std::uint16_t> readPort(const nlohmann::json& ports, const std::string& key, std::uint16_t fallback);
ParseResult<DiscoveryRequest> parseDiscoveryRequest(const nlohmann::json& body);

// At most 40 characters of letters, digits, '-' and '_'.
std::string sanitizeDeviceName(std::string_view text);
// At most 64 printable ASCII characters; stops at the first zero byte.
std::string printableText(const std::uint8_t* bytes, std::size_t length);

}  // namespace arvane::drivers::discovery
