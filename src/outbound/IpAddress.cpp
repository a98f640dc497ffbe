/*
 * Reads, prints, compares and classifies IPv4 and IPv6 addresses and CIDR blocks. Text goes
 * through parseIpAddress, which picks the family by the presence of a colon and yields bytes in
 * network order; parseCidr builds on it and insists on cleared host bits. Comparison and
 * classification then work on the bytes alone. cidrContains keeps the families apart, whereas
 * classifyAddress looks through IPv6 forms that carry an IPv4 address. The code keeps no state
 * apart from one constant address.
 */
#include "outbound/IpAddress.h"

#include "core/base/Ascii.h"
#include "core/base/Ipv6Text.h"

#include <vector>

namespace arvane::outbound {

namespace {

bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::array<std::uint8_t, 4>> parseIpv4(std::string_view text) {
    std::array<std::uint8_t, 4> out{};
    std::size_t part = 0;
    std::size_t pos = 0;
    while (true) {
        const std::size_t dot = text.find('.', pos);
        const std::string_view piece = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        // Three digits at most keep the value below 1000, and the test on part stops a fifth piece
        // before it is written past the array.
        if (piece.empty() || piece.size() > 3 || part >= 4) return std::nullopt;
        // Some parsers read a leading zero as octal, so "010" could mean 8 or 10; refusing it
        // leaves one reading.
        if (piece.size() > 1 && piece[0] == '0') return std::nullopt;
        int value = 0;
        for (const char c : piece) {
            if (!isDigit(c)) return std::nullopt;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return std::nullopt;
        out[part++] = static_cast<std::uint8_t>(value);
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    if (part != 4) return std::nullopt;
    return out;
}

// Groups as 16-bit values; an IPv4 tail counts as two groups.
bool parseGroups(std::string_view text, bool allowIpv4Tail, std::vector<std::uint16_t>& groups) {
    // No groups is valid because either side of "::" may be empty, as the head of "::1" is.
    if (text.empty()) return true;
    std::size_t pos = 0;
    while (true) {
        const std::size_t colon = text.find(':', pos);
        const bool last = colon == std::string_view::npos;
        const std::string_view group = text.substr(pos, last ? std::string_view::npos : colon - pos);
        // Catches a stray single colon at the start or end, as in "1:2:".
        if (group.empty()) return false;
        if (last && allowIpv4Tail && group.find('.') != std::string_view::npos) {
            const auto v4 = parseIpv4(group);
            if (!v4) return false;
            groups.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
            groups.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
            return true;
        }
        if (group.size() > 4) return false;
        unsigned value = 0;
        for (const char c : group) {
            const int h = core::hexDigitValue(c);
            if (h < 0) return false;
            value = value * 16 + static_cast<unsigned>(h);
        }
        groups.push_back(static_cast<std::uint16_t>(value));
        if (last) return true;
        pos = colon + 1;
    }
}

std::optional<IpAddress> parseIpv6(std::string_view text) {
    if (text.find('%') != std::string_view::npos) return std::nullopt;
    std::vector<std::uint16_t> head;
    std::vector<std::uint16_t> tail;
    const std::size_t gap = text.find("::");
    if (gap != std::string_view::npos) {
        // Searching from gap + 1 rather than gap + 2 also rejects ":::".
        if (text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
        // The head cannot end in a dotted quad, since that form belongs to the last 32 bits of the
        // address.
        if (!parseGroups(text.substr(0, gap), false, head)) return std::nullopt;
        if (!parseGroups(text.substr(gap + 2), true, tail)) return std::nullopt;
        // "::" must stand for at least one zero group, so seven written groups are the most it can
        // join.
        if (head.size() + tail.size() > 7) return std::nullopt;
    } else {
        if (!parseGroups(text, true, head)) return std::nullopt;
        if (head.size() != 8) return std::nullopt;
    }
    IpAddress address;
    address.isV6 = true;
    for (std::size_t i = 0; i < head.size(); ++i) {
        address.bytes[2 * i] = static_cast<std::uint8_t>(head[i] >> 8);
        address.bytes[2 * i + 1] = static_cast<std::uint8_t>(head[i] & 0xff);
    }
    // The tail is aligned to the end and the gap keeps its initial zeros: in "fe80::1:2" the tail
    // has two groups, start is 6, and they fill bytes 12 to 15.
    const std::size_t start = 8 - tail.size();
    for (std::size_t i = 0; i < tail.size(); ++i) {
        address.bytes[2 * (start + i)] = static_cast<std::uint8_t>(tail[i] >> 8);
        address.bytes[2 * (start + i) + 1] = static_cast<std::uint8_t>(tail[i] & 0xff);
    }
    return address;
}

bool inV4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint32_t net, int prefix) {
    const std::uint32_t value = static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(b) << 16 |
                                static_cast<std::uint32_t>(c) << 8 | d;
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined.
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (value & mask) == net;
}

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

int fullLength(const IpAddress& address) { return address.isV6 ? 128 : 32; }

}  // namespace

std::string_view trimWhitespace(std::string_view text) {
    while (!text.empty() && isWhitespace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isWhitespace(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<IpAddress> parseIpAddress(std::string_view text) {
    text = trimWhitespace(text);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    // 45 characters is the longest IPv6 text: six full groups with their colons take 30, and a
    // dotted tail up to 15.
    if (text.empty() || text.size() > 45) return std::nullopt;
    if (text.find(':') != std::string_view::npos) return parseIpv6(text);
    const auto quad = parseIpv4(text);
    if (!quad) return std::nullopt;
    IpAddress address;
    for (std::size_t i = 0; i < 4; ++i) address.bytes[i] = (*quad)[i];
    return address;
}

std::string formatIpAddress(const IpAddress& address) {
    const auto& b = address.bytes;
    if (!address.isV6)
        return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
    std::array<std::uint16_t, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
    return arvane::core::formatIpv6Groups(groups);
}

std::optional<Cidr> parseCidr(std::string_view text, std::string* error) {
    text = trimWhitespace(text);
    const std::size_t slash = text.find('/');
    auto fail = [&](const std::string& message) -> std::optional<Cidr> {
        if (error) *error = message;
        return std::nullopt;
    };
    // A bare address becomes a block of exactly one address, /32 or /128.
    if (slash == std::string_view::npos) {
        const auto address = parseIpAddress(text);
        if (!address) return std::nullopt;
        return Cidr{*address, fullLength(*address)};
    }
    const std::string quoted = "'" + std::string(text) + "'";
    const auto address = parseIpAddress(text.substr(0, slash));
    if (!address) return fail(quoted + " is not a valid CIDR");
    const std::string_view prefixText = text.substr(slash + 1);
    // The three-character cap also keeps the sum below from overflowing.
    if (prefixText.empty() || prefixText.size() > 3) return fail(quoted + " has a bad prefix length");
    int prefix = 0;
    for (const char c : prefixText) {
        if (!isDigit(c)) return fail(quoted + " has a bad prefix length");
        prefix = prefix * 10 + (c - '0');
    }
    if (prefix > fullLength(*address)) return fail(quoted + " has a prefix longer than the address");
    IpAddress cleared = *address;
    for (int bit = prefix; bit < fullLength(*address); ++bit)
        cleared.bytes[static_cast<std::size_t>(bit / 8)] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
    if (!(cleared == *address))
        return fail(quoted + " has host bits set; did you mean " + formatIpAddress(cleared) + "/" +
                    std::to_string(prefix) + "?");
    return Cidr{*address, prefix};
}

std::string formatCidr(const Cidr& cidr) {
    // A full-length prefix is left out; parseCidr puts it back when it reads the bare address.
    if (cidr.prefixLength == fullLength(cidr.address)) return formatIpAddress(cidr.address);
    return formatIpAddress(cidr.address) + "/" + std::to_string(cidr.prefixLength);
}

bool cidrContains(const Cidr& cidr, const IpAddress& address) {
    if (cidr.address.isV6 != address.isV6) return false;
    // Compares whole bytes first, then the leftover bits: a /12 has one whole byte and four bits,
    // giving the mask 0xf0.
    const int whole = cidr.prefixLength / 8;
    for (int i = 0; i < whole; ++i)
        if (cidr.address.bytes[static_cast<std::size_t>(i)] != address.bytes[static_cast<std::size_t>(i)]) return false;
    const int rest = cidr.prefixLength % 8;
    // Needed before the last comparison: for an IPv6 /128, whole is 16 and would index past the
    // array.
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (cidr.address.bytes[static_cast<std::size_t>(whole)] & mask) ==
           (address.bytes[static_cast<std::size_t>(whole)] & mask);
}

AddressClass classifyIpv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    auto in = [&](std::uint32_t net, int prefix) { return inV4(a, b, c, d, net, prefix); };
    if (in(v4(0, 0, 0, 0), 8)) return AddressClass::Unspecified;
    if (in(v4(127, 0, 0, 0), 8)) return AddressClass::Loopback;
    if (in(v4(169, 254, 169, 254), 32) || in(v4(168, 63, 129, 16), 32) || in(v4(100, 100, 100, 200), 32))
        return AddressClass::CloudMetadata;
    if (in(v4(169, 254, 0, 0), 16)) return AddressClass::LinkLocal;
    if (in(v4(224, 0, 0, 0), 4)) return AddressClass::Multicast;
    if (in(v4(240, 0, 0, 0), 4)) return AddressClass::Reserved;
    if (in(v4(10, 0, 0, 0), 8) || in(v4(172, 16, 0, 0), 12) || in(v4(192, 168, 0, 0), 16) ||
        in(v4(100, 64, 0, 0), 10) || in(v4(198, 18, 0, 0), 15))
        return AddressClass::Private;
    if (in(v4(192, 0, 0, 0), 24) || in(v4(192, 0, 2, 0), 24) || in(v4(198, 51, 100, 0), 24) ||
        in(v4(203, 0, 113, 0), 24))
        return AddressClass::Reserved;
    return AddressClass::Public;
}

AddressClass classifyAddress(const IpAddress& address) {
    const auto& b = address.bytes;
    if (!address.isV6) return classifyIpv4(b[0], b[1], b[2], b[3]);
    auto zero = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            if (b[i] != 0) return false;
        return true;
    };
    if (zero(0, 10) && b[10] == 0xff && b[11] == 0xff) return classifyIpv4(b[12], b[13], b[14], b[15]);
    if (zero(0, 16)) return AddressClass::Unspecified;
    if (b[0] != 0 || b[1] != 0) {
        if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zero(4, 12))
            return classifyIpv4(b[12], b[13], b[14], b[15]);
        if (b[0] == 0x20 && b[1] == 0x02) {
            const AddressClass inner = classifyIpv4(b[2], b[3], b[4], b[5]);
            // A 6to4 address with a public IPv4 inside falls through the later tests and ends as
            // public.
            if (inner != AddressClass::Public) return inner;
        }
    }
    if (zero(0, 12)) {
        if (zero(12, 15) && b[15] == 1) return AddressClass::Loopback;
        return classifyIpv4(b[12], b[13], b[14], b[15]);
    }
    // Parsed once, on first use. It is compared before the fc00::/7 test, which would otherwise
    // call it private.
    static const IpAddress kMetadata = *parseIpAddress("fd00:ec2::254");
    if (address == kMetadata) return AddressClass::CloudMetadata;
    if (b[0] == 0xff) return AddressClass::Multicast;
    // The mask keeps the top two bits of the second byte, so fe80 to febf are link-local, and fec0
    // to feff on the next line are the old site-local range.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressClass::LinkLocal;
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return AddressClass::Private;
    // Dropping the lowest bit covers both fc and fd, the unique local addresses.
    if ((b[0] & 0xfe) == 0xfc) return AddressClass::Private;
    if (b[0] == 0x01 && b[1] == 0x00 && zero(2, 8)) return AddressClass::Reserved;
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return AddressClass::Reserved;
    return AddressClass::Public;
}

std::string_view addressClassName(AddressClass addressClass) {
    switch (addressClass) {
        case AddressClass::Public: return "public";
        case AddressClass::Private: return "private";
        case AddressClass::Loopback: return "loopback";
        case AddressClass::LinkLocal: return "link-local";
        case AddressClass::CloudMetadata: return "cloud metadata";
        case AddressClass::Multicast: return "multicast";
        case AddressClass::Unspecified: return "unspecified";
        case AddressClass::Reserved: return "reserved";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "public";
}

}  // namespace arvane::outbound
