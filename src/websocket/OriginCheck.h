#pragma once
// Which browser pages may open a WebSocket: the gateway itself (as the
// browser or a reverse proxy reached it), the development front-end while
// development mode is on, and the operator's list of allowed origins.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace arvane::websocket {

enum class OriginCheckMode { Enforce = 0, Warn = 1 };

struct ParsedOrigins {
    std::vector<std::string> origins;  // canonical, first-seen order, no duplicates
    std::vector<std::string> errors;   // one per refused entry
};

// One allowed-origin entry to its canonical text ("https://host[:port]"),
// or nothing with the refusal reason in `error`.
std::optional<std::string> parseOrigin(std::string_view entry, std::string* error = nullptr);
ParsedOrigins parseAllowedOrigins(const nlohmann::json& value);
std::optional<OriginCheckMode> parseOriginCheckMode(const nlohmann::json& value);
std::string_view originCheckModeName(OriginCheckMode mode);

// Leading blanks and tabs off, every trailing "/", blank and tab off, lower case.
std::string normalizeOriginText(std::string_view text);
std::string stripDefaultPort(std::string_view host, std::string_view scheme);

bool isOriginAllowed(std::string_view origin, std::string_view host, std::string_view forwardedHost,
                     std::string_view devOrigin, const std::vector<std::string>& allowedOrigins);

}  // namespace arvane::websocket
