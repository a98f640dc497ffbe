/*
 * Checks and fills in tile URL templates, and checks the numbers and bytes that go with them. A
 * template is split into origin and path by `splitTileUrl`, and a provider's must use https unless
 * `isLoopbackUrl` finds that its host is this machine. `expandUrlTemplate` does no checking of its
 * own, so templates and coordinates need to pass the validators before it. The functions keep no
 * state between calls.
 */
#include "maps/TileChecks.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <memory>

#include <curl/curl.h>

#include "outbound/IpAddress.h"

namespace arvane::maps {
namespace {

// Only `text` is lowered, so `prefix` must be given in lower case.
bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

std::string lower(std::string_view text)
{
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

void appendPercentEncoded(std::string& out, std::string_view key)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    for (char c : key) {
        const auto b = static_cast<unsigned char>(c);
        // The 0x80 test keeps a locale from passing other bytes as letters. "a/b" becomes "a%2Fb":
        // the byte 0x2F gives the digits at 2 and 15.
        if (std::isalnum(b) && b < 0x80) {
            out += c;
        } else if (c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0x0F];
        }
    }
}

} // namespace

// Returns the message for the first rule broken, or an empty string when the template is accepted.
std::string validateUrlTemplate(std::string_view t, MapSourceKind source)
{
    if (t.empty()) return "urlTemplate is required";
    if (t.size() > 2048) return "urlTemplate is too long";
    const auto parts = splitTileUrl(t);
    if (!parts) return "urlTemplate must start with http:// or https://";
    const auto has = [&](std::string_view p) { return t.find(p) != std::string_view::npos; };
    if (!has("{z}") || !has("{x}") || (!has("{y}") && !has("{-y}")))
        return "urlTemplate must contain {z}, {x} and {y}";
    if (parts->origin.size() <= (parts->https ? 8u : 7u)) return "urlTemplate has no host";
    if (parts->origin.find('{') != std::string::npos) return "the host part of urlTemplate cannot contain placeholders";
    if (source != MapSourceKind::provider) return {};
    if (!has("{key}")) return "a provider urlTemplate must contain {key} (the stored API key goes there)";
    if (parts->https) return {};
    // Plain http is accepted for a provider only here, where the key does not leave the machine.
    if (isLoopbackUrl(parts->origin)) return {};
    return "a provider urlTemplate must be https (the key would travel in clear text)";
}

std::string expandUrlTemplate(std::string_view t, std::int32_t z, std::int32_t x, std::int32_t y, std::string_view key)
{
    std::string out;
    out.reserve(t.size() + 32);
    for (std::size_t i = 0; i < t.size();) {
        if (t[i] == '{') {
            const auto rest = t.substr(i);
            if (rest.starts_with("{z}")) {
                out += std::to_string(z);
                i += 3;
                continue;
            }
            if (rest.starts_with("{x}")) {
                out += std::to_string(x);
                i += 3;
                continue;
            }
            if (rest.starts_with("{y}")) {
                out += std::to_string(y);
                i += 3;
                continue;
            }
            if (rest.starts_with("{-y}")) {
                // Wrapping 32-bit arithmetic; callers pass coordinates already checked.
                const auto rows = static_cast<std::uint32_t>(1) << (static_cast<std::uint32_t>(z) & 31u);
                // Counts the row from the other edge: at z = 3 there are 8 rows, so y = 2 gives 8
                // - 1 - 2 = 5.
                out += std::to_string(static_cast<std::int32_t>(rows - 1u - static_cast<std::uint32_t>(y)));
                i += 4;
                continue;
            }
            if (rest.starts_with("{key}")) {
                appendPercentEncoded(out, key);
                i += 5;
                continue;
            }
        }
        // Anything else is copied as it stands, an unknown placeholder included. Inserted values
        // are not scanned again, as `i` moves only through the template.
        out += t[i++];
    }
    return out;
}

std::optional<TileUrlParts> splitTileUrl(std::string_view url)
{
    TileUrlParts parts;
    std::size_t prefix = 0;
    if (startsWithNoCase(url, "https://")) {
        prefix = 8;
        parts.https = true;
    } else if (startsWithNoCase(url, "http://")) {
        prefix = 7;
    } else {
        return std::nullopt;
    }
    const auto cut = url.find_first_of("/?", prefix);
    if (cut == std::string_view::npos) {
        parts.origin = url;
        parts.path = "/";
        return parts;
    }
    parts.origin = url.substr(0, cut);
    parts.path = url.substr(cut);
    if (parts.path.front() == '?') parts.path.insert(0, "/");
    return parts;
}

bool isLoopbackUrl(std::string_view url)
{
    // The host as libcurl will connect to it: its URL parser reads 0127.0.0.1
    // as 87.0.0.1 and 127.1 as 127.0.0.1, so a text check of the host is not enough.
    std::string text(url);
    // libcurl needs a scheme to parse the URL, so a bare host is given one.
    if (text.find("://") == std::string::npos) text.insert(0, "http://");
    std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), &curl_url_cleanup);
    // A URL that cannot be parsed counts as not loopback, so a provider template with such a host
    // must be https.
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
    char* raw = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || raw == nullptr) return false;
    std::string host = lower(raw);
    curl_free(raw);
    if (host == "localhost") return true;
    auto address = outbound::parseIpAddress(host);
    if (!address) return false;
    // Only an IPv4-mapped address reaches the IPv4 host itself; 6to4 and NAT64 forms leave the machine.
    const auto& b = address->bytes;
    if (address->isV6 && std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t v) { return v == 0; }) &&
        b[10] == 0xff && b[11] == 0xff) {
        outbound::IpAddress mapped;
        std::copy(b.begin() + 12, b.end(), mapped.bytes.begin());
        address = mapped;
    }
    if (!address->isV6) return address->bytes[0] == 127;
    return *address == *outbound::parseIpAddress("::1");
}

bool isValidTileCoordinate(std::uint32_t z, std::int64_t x, std::int64_t y)
{
    // Limiting z first keeps the shift below in range. At z = 3 both x and y run from 0 to 7; at z
    // = 0 only 0, 0 is valid.
    if (z > 24 || x < 0 || y < 0) return false;
    return std::max(x, y) < (std::int64_t{1} << z);
}

std::optional<std::int32_t> parseTileNumber(std::string_view s)
{
    bool negative = false;
    if (!s.empty() && s.front() == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Stops long input before the 64-bit value can overflow. The bound is 2147483648, one
        // above the int32 maximum, because "-2147483648" is valid; the same digits without the
        // sign pass here and are refused by the range check after the loop.
        if (value > std::int64_t{1} << 31) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::string tileContentType(const std::vector<std::uint8_t>& b)
{
    return tileContentType(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Goes by the leading bytes alone and gives an empty string when none match. Each size test comes
// before the bytes are read, so short or empty input is simply not recognised.
std::string tileContentType(std::string_view text)
{
    const auto* b = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t size = text.size();
    static constexpr std::uint8_t png[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    if (size >= 8 && std::memcmp(b, png, 8) == 0) return "image/png";
    if (size >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return "image/jpeg";
    // Bytes 4 to 7 hold the RIFF chunk's length, which differs from file to file, so they are not
    // compared.
    if (size >= 12 && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "WEBP", 4) == 0)
        return "image/webp";
    return {};
}

} // namespace arvane::maps
