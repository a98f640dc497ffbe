/*
 * Reduces origin text to one canonical spelling and decides whether the Origin header of a
 * WebSocket handshake belongs to this gateway. The operator's list passes through
 * parseAllowedOrigins, which hands each text entry to the strict parseOrigin and gathers the good
 * ones and the reasons for the rest. At handshake time isOriginAllowed compares the header with
 * the development origin, then the list, then the host names under which the gateway was reached.
 * The functions share no state, so they need no locking.
 */
#include "websocket/OriginCheck.h"

#include "core/base/Ipv6Text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>

#include "websocket/WireFormat.h"
#include "core/base/Ascii.h"

namespace arvane::websocket {

namespace {

// A newline is not a blank here, so it survives trimming and then fails the host character check
// in parseOrigin.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Keeps empty parts, so "1..2" gives "1", "" and "2", and the callers can refuse them. The parts
// are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return parts;
}

// A dotted IPv4 tail as two 16-bit groups.
bool readIpv4(std::string_view text, std::vector<std::uint16_t>& groups) {
    // Nothing is appended until all four numbers have passed, so a refusal leaves `groups` as it
    // was.
    const auto parts = split(text, '.');
    if (parts.size() != 4) return false;
    std::array<int, 4> v{};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto p = parts[i];
        // At most three digits also keeps std::stoi from throwing.
        if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), isDigit)) return false;
        // "0" passes but "010" does not, since a leading zero can be read as decimal or as octal.
        if (p.size() > 1 && p[0] == '0') return false;
        v[i] = std::stoi(std::string(p));
        if (v[i] > 255) return false;
    }
    groups.push_back(static_cast<std::uint16_t>(v[0] * 256 + v[1]));
    groups.push_back(static_cast<std::uint16_t>(v[2] * 256 + v[3]));
    return true;
}

// Groups of one side of "::" (or of the whole address); `allowIpv4Tail`
// only for the last side.
bool readGroups(std::string_view text, bool allowIpv4Tail, std::vector<std::uint16_t>& groups) {
    // An empty side is valid, which lets "::1" and "fe80::" through.
    if (text.empty()) return true;
    const auto parts = split(text, ':');
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto p = parts[i];
        if (p.find('.') != std::string_view::npos) {
            // A dotted part fills two groups and may stand only at the very end of the address.
            if (!allowIpv4Tail || i + 1 != parts.size()) return false;
            if (!readIpv4(p, groups)) return false;
            continue;
        }
        // A stray single colon leaves an empty part and fails here. Four hex digits fit 16 bits,
        // so the conversion below cannot overflow.
        if (p.empty() || p.size() > 4 || !std::all_of(p.begin(), p.end(), isHex)) return false;
        groups.push_back(static_cast<std::uint16_t>(std::stoul(std::string(p), nullptr, 16)));
    }
    return true;
}

// Expands an address to its eight groups. For "fe80::1" the head is {fe80}, the tail is {1}, and
// the six groups between stay zero.
std::optional<std::array<std::uint16_t, 8>> readIpv6(std::string_view text) {
    std::vector<std::uint16_t> head;
    std::vector<std::uint16_t> tail;
    const auto gap = text.find("::");
    if (gap == std::string_view::npos) {
        if (!readGroups(text, true, head) || head.size() != 8) return std::nullopt;
    } else {
        const auto before = text.substr(0, gap);
        const auto after = text.substr(gap + 2);
        // Two gaps would leave it open how many zero groups each one stands for.
        if (after.find("::") != std::string_view::npos) return std::nullopt;
        if (!readGroups(before, false, head) || !readGroups(after, true, tail)) return std::nullopt;
        // The gap must stand for at least one group. The limit also keeps the two copies below
        // from overlapping or leaving the array.
        if (head.size() + tail.size() > 7) return std::nullopt;
    }
    std::array<std::uint16_t, 8> out{};
    std::copy(head.begin(), head.end(), out.begin());
    std::copy(tail.begin(), tail.end(), out.end() - static_cast<std::ptrdiff_t>(tail.size()));
    return out;
}


// Lets a caller refuse in one return statement; `error` may be null when the reason is not wanted.
std::optional<std::string> refuse(std::string* error, std::string reason) {
    if (error) *error = std::move(reason);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> parseOrigin(std::string_view entry, std::string* error) {
    while (!entry.empty() && isBlank(entry.front())) entry.remove_prefix(1);
    while (!entry.empty() && isBlank(entry.back())) entry.remove_suffix(1);
    // One trailing slash goes, but not the one that ends "scheme://".
    if (!entry.empty() && entry.back() == '/' && !entry.ends_with("://")) entry.remove_suffix(1);
    // A lone "/" also ends up here, because the slash was taken off above.
    if (entry.empty()) return refuse(error, "an empty entry");
    // `rest`, `port` and the host name below are views into this copy, so it has to live until the
    // function returns.
    const std::string text = core::lowerAscii(entry);

    std::string scheme;
    std::string_view rest;
    if (text.size() >= 8 && text.compare(0, 8, "https://") == 0) {
        scheme = "https";
        rest = std::string_view(text).substr(8);
    } else if (text.size() >= 7 && text.compare(0, 7, "http://") == 0) {
        scheme = "http";
        rest = std::string_view(text).substr(7);
    } else {
        return refuse(error, "it must start with http:// or https://");
    }
    if (rest.empty()) return refuse(error, "it has no host");
    if (rest.find('*') != std::string_view::npos) return refuse(error, "wildcards are not allowed, list each origin");
    if (rest.find_first_of("/?#") != std::string_view::npos)
        return refuse(error, "an origin has no path, query or fragment, only scheme://host[:port]");
    if (rest.find('@') != std::string_view::npos) return refuse(error, "user info (user@) is not allowed");

    std::string host;
    std::optional<std::string_view> port;
    if (rest.front() == '[') {
        const auto close = rest.find(']');
        // The shortest address, "::", puts the closing bracket at index 3.
        if (close == std::string_view::npos || close <= 2) return refuse(error, "an IPv6 host must be [address]");
        const auto after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return refuse(error, "unexpected text after the IPv6 host");
            // A colon with nothing after it sets an empty port, which is refused below rather than
            // treated as absent.
            port = after.substr(1);
        }
        const auto inner = rest.substr(1, close - 1);
        if (!std::all_of(inner.begin(), inner.end(), [](char c) { return isHex(c) || c == ':' || c == '.'; }))
            return refuse(error, "the IPv6 host has an invalid character");
        const auto groups = readIpv6(inner);
        if (!groups) return refuse(error, "the IPv6 host is not a valid address");
        // Writing the address back from its groups makes "[0:0:0:0:0:0:0:1]" and "[::1]" compare
        // equal.
        host = "[" + arvane::core::formatIpv6Groups(*groups) + "]";
    } else {
        const auto colon = rest.find(':');
        const auto name = rest.substr(0, colon);
        if (colon != std::string_view::npos) port = rest.substr(colon + 1);
        if (name.empty()) return refuse(error, "it has no host");
        // Tested before the general character check so that the operator gets the punycode hint
        // instead of "invalid character".
        if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            return refuse(error,
                          "an international host name must be entered in its punycode form (xn--..., e.g. "
                          "https://xn--bcher-kva.example), which is what browsers send");
        if (!std::all_of(name.begin(), name.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || isDigit(c) || c == '-' || c == '.';
            }))
            return refuse(error, "the host has an invalid character");
        if (name.front() == '.' || name.back() == '.' || name.find("..") != std::string_view::npos)
            return refuse(error, "the host is not a valid name");
        host = std::string(name);
    }

    std::string result = scheme + "://" + host;
    if (port) {
        const auto p = *port;
        // Five digits at most keeps std::stol in range. Leading zeros are accepted: "00443" is
        // read as 443.
        if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), isDigit))
            return refuse(error, "the port must be a number 1-65535");
        const long value = std::stol(std::string(p));
        if (value < 1 || value > 65535) return refuse(error, "the port must be a number 1-65535");
        const long defaultPort = scheme == "https" ? 443 : 80;
        if (value != defaultPort) result += ":" + std::to_string(value);
    }
    return result;
}

// Null means no list and is no error. One bad entry adds an error and does not stop the entries
// after it.
ParsedOrigins parseAllowedOrigins(const nlohmann::json& value) {
    ParsedOrigins parsed;
    if (value.is_null()) return parsed;
    if (!value.is_array()) {
        parsed.errors.emplace_back("Allowed origins must be a list of origins.");
        return parsed;
    }
    for (const auto& element : value) {
        if (!element.is_string()) {
            parsed.errors.push_back("Entry " + compactJson(element) + " is not text.");
            continue;
        }
        const auto& text = element.get_ref<const std::string&>();
        std::string reason;
        if (const auto origin = parseOrigin(text, &reason)) {
            if (std::find(parsed.origins.begin(), parsed.origins.end(), *origin) == parsed.origins.end())
                parsed.origins.push_back(*origin);
        } else {
            parsed.errors.push_back("'" + text + "' is not an origin: " + reason + ".");
        }
    }
    return parsed;
}

// An unset value means Enforce. Nothing is returned for unknown text, "Warn" with a capital
// included, and the caller picks the fallback.
std::optional<OriginCheckMode> parseOriginCheckMode(const nlohmann::json& value) {
    if (value.is_null()) return OriginCheckMode::Enforce;
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    if (text == "enforce") return OriginCheckMode::Enforce;
    if (text == "warn") return OriginCheckMode::Warn;
    return std::nullopt;
}

std::string_view originCheckModeName(OriginCheckMode mode) {
    return mode == OriginCheckMode::Warn ? "warn" : "enforce";
}

std::string normalizeOriginText(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && (isBlank(text.back()) || text.back() == '/')) text.remove_suffix(1);
    return core::lowerAscii(text);
}

// A Host header names no scheme, so the caller passes the one from the origin. The suffix includes
// the colon, so "gw:8080" is not cut for http, and a bare ":80" stays whole.
std::string stripDefaultPort(std::string_view host, std::string_view scheme) {
    const std::string_view suffix = scheme == "https" ? ":443" : ":80";
    if (host.size() > suffix.size() && host.substr(host.size() - suffix.size()) == suffix)
        host.remove_suffix(suffix.size());
    return std::string(host);
}

bool isOriginAllowed(std::string_view origin, std::string_view host, std::string_view forwardedHost,
                     std::string_view devOrigin, const std::vector<std::string>& allowedOrigins) {
    const std::string normalized = normalizeOriginText(origin);
    // Empty text counts as no Origin, which is usual for clients that are not browsers.
    if (normalized.empty()) return true;
    if (!devOrigin.empty() && normalizeOriginText(devOrigin) == normalized) return true;
    if (!allowedOrigins.empty()) {
        // Both sides are parsed, so list entries need not be canonical. An origin that does not
        // parse can still match by host below.
        if (const auto canonical = parseOrigin(origin)) {
            for (const auto& entry : allowedOrigins) {
                if (const auto allowed = parseOrigin(entry); allowed && *allowed == *canonical) return true;
            }
        }
    }
    std::string scheme;
    std::string_view rest;
    if (normalized.rfind("https://", 0) == 0) {
        scheme = "https";
        rest = std::string_view(normalized).substr(8);
    } else if (normalized.rfind("http://", 0) == 0) {
        scheme = "http";
        rest = std::string_view(normalized).substr(7);
    } else {
        // The "null" that browsers send for opaque origins has no such scheme and ends here unless
        // it matched above.
        return false;
    }
    if (rest.empty() || rest.find_first_of(" #/?@") != std::string_view::npos) return false;
    const std::string originHost = stripDefaultPort(rest, scheme);
    // A chain of proxies may send a comma-separated list; its first name is used. Without a comma
    // the whole header is taken.
    const auto firstHop = forwardedHost.substr(0, forwardedHost.find(','));
    for (const std::string_view candidate : {host, firstHop}) {
        const std::string c = normalizeOriginText(candidate);
        if (c.empty()) continue;
        if (stripDefaultPort(c, scheme) == originHost) return true;
    }
    return false;
}

}  // namespace arvane::websocket
