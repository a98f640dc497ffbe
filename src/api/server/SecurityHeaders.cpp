/*
 * Puts the security headers on a reply, together with its caching rules and the cross-origin
 * headers of development mode. The step first decides which content policy the reply still needs,
 * then takes a finished header block from a small per-thread cache, and last adjusts Cache-Control
 * by path, status and content type. A cache miss builds the block from the request's host and
 * transport and the map settings, with tile hosts reduced to plain origins on the way. The policy
 * choice must come before the block is set, because the block may bring a policy of its own.
 */
#include "api/server/SecurityHeaders.h"

#include "core/base/Ascii.h"
#include "web/HttpResponse.h"

#include <algorithm>

#include <fmt/format.h>

namespace arvane::api {

namespace {

// The online map provider's and its web-font service's origins.
constexpr const char* kMapScriptOrigin = "https://maps.googleapis.com";
constexpr const char* kMapStaticOrigin = "https://maps.gstatic.com";
constexpr const char* kFontStyleOrigin = "https://fonts.googleapis.com";
constexpr const char* kFontFileOrigin = "https://fonts.gstatic.com";
constexpr const char* kMapImageOrigins =
    " https://*.googleapis.com https://*.gstatic.com https://*.googleusercontent.com";

// An SVG opened directly is a document that could run scripts. The sandbox and default-src 'none'
// stop that, while inline styles and embedded images still work.
constexpr const char* kFaviconPolicy = "sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'";

bool isAsciiAlnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The host is pasted into the policy text, where a space would start a new source and a semicolon
// a new directive, so only characters that can do neither pass. "hmi.local:8080" is usable; an
// empty host is not.
bool wsHostUsable(std::string_view host) {
    if (host.empty() || host.size() > 255) return false;
    return std::all_of(host.begin(), host.end(),
                       [](unsigned char c) { return isAsciiAlnum(c) || c == '-' || c == '.' || c == ':'; });
}

// Which policy a reply's block carries.
enum class PolicyKind { Host, Favicon, None };

// Borrows the host and the settings, so a key must not outlive the call it is made for.
struct BlockKey {
    bool overTls = false;
    PolicyKind policy = PolicyKind::Host;
    std::string_view host;
    const MapHeaderSettings& maps;
};

std::shared_ptr<const web::HeaderBlock> buildBlock(const BlockKey& key) {
    std::vector<std::pair<std::string, std::string>> fields;
    // Five is the most there can be: three fields that are always present, the transport field
    // over TLS, and one policy.
    fields.reserve(5);
    fields.emplace_back("X-Content-Type-Options", "nosniff");
    fields.emplace_back("X-Frame-Options", "DENY");
    // Sent over TLS only, since browsers ignore this header on plain HTTP. 31536000 seconds are
    // 365 days.
    if (key.overTls) fields.emplace_back("Strict-Transport-Security", "max-age=31536000");
    // With online maps on, other origins learn this site's origin but not the path; otherwise no
    // referrer is sent at all.
    fields.emplace_back("Referrer-Policy",
                        key.maps.googleMapsEnabled ? "strict-origin-when-cross-origin" : "no-referrer");
    if (key.policy == PolicyKind::Favicon) fields.emplace_back("Content-Security-Policy", kFaviconPolicy);
    // PolicyKind::None adds no policy field, so the one the reply brought is not overwritten when
    // the block is set.
    if (key.policy == PolicyKind::Host)
        fields.emplace_back("Content-Security-Policy",
                            contentSecurityPolicy(key.host, key.maps.onlineTileHosts, key.maps.googleMapsEnabled));
    return std::make_shared<const web::HeaderBlock>(std::move(fields));
}

// The block follows only the request's host and transport and the map
// settings, which stay the same across a client's requests, while building
// it costs more than the rest of a small reply's headers: each web thread
// keeps the last few.
const std::shared_ptr<const web::HeaderBlock>& currentBlock(const BlockKey& key) {
    // Owns copies of what BlockKey borrows, so an entry can outlast the request that created it.
    struct Kept {
        bool overTls = false;
        PolicyKind policy = PolicyKind::Host;
        std::string host;
        MapHeaderSettings maps;
        std::shared_ptr<const web::HeaderBlock> block;
    };
    constexpr std::size_t kKept = 8;
    // The returned reference points into this vector. A later call on the same thread may
    // reallocate it or replace the entry, so use the result at once or copy the shared_ptr.
    thread_local std::vector<Kept> kept;
    thread_local std::size_t nextSlot = 0;
    for (const auto& k : kept) {
        // Everything buildBlock reads must be compared here; an input left out would hand one
        // request a block built for another. Tile hosts in a different order count as different
        // settings.
        if (k.overTls == key.overTls && k.policy == key.policy && k.host == key.host &&
            k.maps.googleMapsEnabled == key.maps.googleMapsEnabled &&
            k.maps.onlineTileHosts == key.maps.onlineTileHosts)
            return k.block;
    }
    Kept entry{key.overTls, key.policy, std::string(key.host), key.maps, buildBlock(key)};
    if (kept.size() < kKept) {
        kept.push_back(std::move(entry));
        return kept.back().block;
    }
    // With all slots taken, entries are replaced in turn: the ninth distinct key goes into slot 0,
    // the tenth into slot 1. A hit does not protect an entry. Replies still sharing the replaced
    // block keep it alive through their own shared_ptr.
    auto& slot = kept[nextSlot];
    nextSlot = (nextSlot + 1) % kKept;
    slot = std::move(entry);
    return slot.block;
}

}  // namespace

std::string normaliseMapOrigin(std::string_view host) {
    const auto lower = [](std::string_view s) { return core::lowerAscii(s); };
    std::string scheme = "https";
    std::string_view rest = host;
    if (const auto sep = rest.find("://"); sep != std::string_view::npos) {
        scheme = lower(rest.substr(0, sep));
        rest.remove_prefix(sep + 3);
    }
    if (scheme != "https" && scheme != "http") return {};
    // Cutting the path comes before the '@' test, so an '@' in a path does no harm while user
    // information before the host is refused.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (rest.empty() || rest.find('@') != std::string_view::npos) return {};
    std::string_view name = rest;
    std::string_view port;
    if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        name = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }))
            return {};
    }
    // Wildcard labels such as {s}.tile.example.org are allowed as "*".
    std::string hostText;
    for (unsigned char c : name) {
        if (isAsciiAlnum(c) || c == '-' || c == '.') {
            hostText += core::lowerAsciiChar(static_cast<char>(c));
        } else {
            return {};
        }
    }
    if (hostText.empty()) return {};
    std::string origin = scheme + "://" + hostText;
    if (!port.empty()) origin += ":" + std::string(port);
    return origin;
}

// Each optional part starts with its own space, so an empty one leaves its directive well formed.
// As default-src is 'none', every kind of resource the pages load needs a directive here.
std::string contentSecurityPolicy(std::string_view host, const std::vector<std::string>& tileHosts, bool onlineMaps) {
    std::string wsPart;
    if (wsHostUsable(host)) wsPart = fmt::format(" ws://{0} wss://{0}", host);

    std::string tilePart;
    std::vector<std::string> seen;
    for (const auto& tileHost : tileHosts) {
        auto origin = normaliseMapOrigin(tileHost);
        if (origin.empty() || std::find(seen.begin(), seen.end(), origin) != seen.end()) continue;
        tilePart += " " + origin;
        seen.push_back(std::move(origin));
    }

    std::string scriptPart, stylePart, fontPart, imagePart, connectPart;
    if (onlineMaps) {
        scriptPart = fmt::format(" {} {}", kMapScriptOrigin, kMapStaticOrigin);
        stylePart = fmt::format(" 'unsafe-inline' {}", kFontStyleOrigin);
        fontPart = fmt::format(" {}", kFontFileOrigin);
        imagePart = kMapImageOrigins;
        connectPart = fmt::format(" {}", kMapScriptOrigin);
    }

    std::string policy = "default-src 'none'; script-src 'self'" + scriptPart;
    policy += "; style-src 'self'" + stylePart;
    // Inline style attributes are allowed in every case, whereas inline style elements depend on
    // the map addition to style-src.
    policy += "; style-src-attr 'unsafe-inline'; font-src 'self' data:" + fontPart;
    policy += "; img-src 'self' data: blob:" + tilePart + imagePart;
    policy +=
        "; media-src 'self'; object-src 'self' blob:; frame-src 'self' blob:; worker-src 'self' "
        "blob:; child-src 'self' blob:; connect-src 'self'" +
        wsPart + connectPart;
    // base-uri, form-action and frame-ancestors do not fall back to default-src, so they have to
    // be spelled out to take effect.
    policy += "; manifest-src 'self'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";
    return policy;
}

void IHeaderAccess::setBlock(const std::shared_ptr<const web::HeaderBlock>& block) {
    for (const auto& [name, value] : block->fields()) set(name, value);
}

// Call this once the reply's status, content type and any policy of its own are set, because all
// three are read here.
void applySecurityHeaders(const HeaderRequestView& request, IHeaderAccess& response, const HeaderSettings& settings,
                          const MapHeaderSettings& maps) {
    // A policy the reply brings itself stays; one it lacks is the favicon's
    // own or the host's.
    PolicyKind policy = PolicyKind::None;
    if (response.get("Content-Security-Policy").empty())
        policy = request.path == "/favicon.svg" ? PolicyKind::Favicon : PolicyKind::Host;
    response.setBlock(currentBlock({request.overTls, policy, request.host, maps}));

    // A substring search, so that "text/html; charset=utf-8" matches too.
    const bool html = response.get("Content-Type").find("text/html") != std::string::npos;
    if (request.path.size() > 7 && request.path.starts_with("/assets/")) {
        response.remove("Cache-Control");
        // A refusal (a missing file, a bundle not there yet) must not be kept
        // by browsers and proxies for a year in place of the file. Nor may the
        // front end's page, which answers a bundle file that is gone (an old
        // page asking for the last release's hashed names): kept for a year,
        // it would stand in for that file after the file is back.
        const int status = response.status();
        // 304 counts as served because its headers refresh the copy the browser already holds.
        const bool served = (status >= 200 && status < 300) || status == 304;
        if (!served)
            response.set("Cache-Control", "no-store");
        else
            response.set("Cache-Control", html ? "no-cache, must-revalidate" : "public, max-age=31536000, immutable");
    } else if (html) {
        response.remove("Cache-Control");
        response.set("Cache-Control", "no-cache, must-revalidate");
    }

    // Without the emptiness test, a request with an empty origin would match an unset devOrigin.
    // Vary tells caches that the reply depends on the Origin header.
    if (settings.devMode && !settings.devOrigin.empty() && request.origin == settings.devOrigin) {
        response.set("Access-Control-Allow-Origin", settings.devOrigin);
        response.set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
        response.set("Access-Control-Allow-Headers", "Authorization, Content-Type");
        response.set("Vary", "Origin");
    }
}

const std::vector<std::string>& staticFileExtensions() {
    static const std::vector<std::string> kTypes{"html", "js",  "css",   "xml",  "xsl",  "txt", "svg",
                                                 "ttf",  "otf", "woff2", "woff", "eot",  "png", "jpg",
                                                 "jpeg", "gif", "bmp",   "ico",  "icns", "mjs", "pbf"};
    return kTypes;
}

}  // namespace arvane::api
