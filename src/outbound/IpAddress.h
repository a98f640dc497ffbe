#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace arvane::outbound {

// An IPv4 address keeps its four bytes at the front; the rest stay zero.
struct IpAddress {
    bool isV6 = false;
    std::array<std::uint8_t, 16> bytes{};

    bool operator==(const IpAddress&) const = default;
};

// The bits of `address` after the prefix are zero.
struct Cidr {
    IpAddress address;
    std::int32_t prefixLength = 0;
};

enum class AddressClass : std::int32_t {
    Public = 0,
    Private = 1,
    Loopback = 2,
    LinkLocal = 3,
    CloudMetadata = 4,
    Multicast = 5,
    Unspecified = 6,
    Reserved = 7,
};

// Strict: no zone index, no leading zeros in dotted quads, brackets allowed.
std::optional<IpAddress> parseIpAddress(std::string_view text);
// Dotted quad, or compressed lower-case IPv6 without a dotted tail.
std::string formatIpAddress(const IpAddress& address);

// Without "/", a text that is no address gives nothing and leaves `error`
// alone, so the caller may read it another way; a bad "/" part sets `error`.
std::optional<Cidr> parseCidr(std::string_view text, std::string* error = nullptr);
std::string formatCidr(const Cidr& cidr);
bool cidrContains(const Cidr& cidr, const IpAddress& address);

AddressClass classifyIpv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
AddressClass classifyAddress(const IpAddress& address);
std::string_view addressClassName(AddressClass addressClass);

// Space, tab, line feed, vertical tab, form feed, carriage return.
std::string_view trimWhitespace(std::string_view text);

}  // namespace arvane::outbound
