#include "api/server/SecurityHeaders.h"

#include "core/base/Ascii.h"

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

constexpr const char* kFaviconPolicy =
    "sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'";

bool isAsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool wsHostUsable(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  return std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return isAsciiAlnum(c) || c == '-' || c == '.' || c == ':';
  });
}

// The policy follows only the request's host and the map settings, which
// stay the same across a client's requests, while building it costs more
// than the rest of a small reply's headers: each web thread keeps the last.
const std::string& currentPolicy(std::string_view host, const std::vector<std::string>& tileHosts, bool onlineMaps) {
  struct Last {
    bool built = false;
    bool onlineMaps = false;
    std::string host;
    std::vector<std::string> tileHosts;
    std::string policy;
  };
  thread_local Last last;
  if (!last.built || last.onlineMaps != onlineMaps || last.host != host || last.tileHosts != tileHosts) {
    last.policy = contentSecurityPolicy(host, tileHosts, onlineMaps);
    last.host.assign(host);
    last.tileHosts = tileHosts;
    last.onlineMaps = onlineMaps;
    last.built = true;
  }
  return last.policy;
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

std::string contentSecurityPolicy(std::string_view host, const std::vector<std::string>& tileHosts,
                                  bool onlineMaps) {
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
  policy += "; style-src-attr 'unsafe-inline'; font-src 'self' data:" + fontPart;
  policy += "; img-src 'self' data: blob:" + tilePart + imagePart;
  policy +=
      "; media-src 'self'; object-src 'self' blob:; frame-src 'self' blob:; worker-src 'self' "
      "blob:; child-src 'self' blob:; connect-src 'self'" +
      wsPart + connectPart;
  policy += "; manifest-src 'self'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";
  return policy;
}

void applySecurityHeaders(const HeaderRequestView& request, IHeaderAccess& response,
                          const HeaderSettings& settings, const MapHeaderSettings& maps) {
  response.set("X-Content-Type-Options", "nosniff");
  response.set("X-Frame-Options", "DENY");
  if (request.overTls) response.set("Strict-Transport-Security", "max-age=31536000");
  response.set("Referrer-Policy",
               maps.googleMapsEnabled ? "strict-origin-when-cross-origin" : "no-referrer");

  if (request.path == "/favicon.svg" && response.get("Content-Security-Policy").empty())
    response.set("Content-Security-Policy", kFaviconPolicy);
  if (response.get("Content-Security-Policy").empty())
    response.set("Content-Security-Policy",
                 currentPolicy(request.host, maps.onlineTileHosts, maps.googleMapsEnabled));

  if (request.path.size() > 7 && request.path.starts_with("/assets/")) {
    response.remove("Cache-Control");
    // A refusal (a missing file, a bundle not there yet) must not be kept
    // by browsers and proxies for a year in place of the file.
    const int status = response.status();
    const bool served = (status >= 200 && status < 300) || status == 304;
    response.set("Cache-Control", served ? "public, max-age=31536000, immutable" : "no-store");
  } else if (response.get("Content-Type").find("text/html") != std::string::npos) {
    response.remove("Cache-Control");
    response.set("Cache-Control", "no-cache, must-revalidate");
  }

  if (settings.devMode && !settings.devOrigin.empty() && request.origin == settings.devOrigin) {
    response.set("Access-Control-Allow-Origin", settings.devOrigin);
    response.set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    response.set("Access-Control-Allow-Headers", "Authorization, Content-Type");
    response.set("Vary", "Origin");
  }
}

const std::vector<std::string>& staticFileExtensions() {
  static const std::vector<std::string> kTypes{"html", "js",   "css",  "xml",  "xsl",  "txt", "svg",
                                               "ttf",  "otf",  "woff2", "woff", "eot", "png", "jpg",
                                               "jpeg", "gif",  "bmp",  "ico",  "icns", "mjs", "pbf"};
  return kTypes;
}

}  // namespace arvane::api
