#pragma once
// What the gateway lets a request body cost before any handler runs: body
// caps per route family, the web layer's connection and spool bounds (with
// their test overrides from the environment), and the bearer-token check
// made from the header alone, so that routes that need a token never read
// or spool an anonymous body.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "web/Application.h"

namespace arvane::api {

// Every route that takes JSON; uploads keep the larger upload limit.
inline constexpr std::size_t kJsonBodyLimit = 4 * 1024 * 1024;
// Sign-in and commissioning bodies are a few names and secrets.
inline constexpr std::size_t kSignInBodyLimit = 64 * 1024;

// A restore carries the whole project: larger than other JSON, yet fixed,
// whatever upload size the map packs are allowed.
inline constexpr std::size_t kRestoreBodyLimit = 32 * 1024 * 1024;

// Path prefixes with caps of their own (sign-in and commissioning: narrower
// than kJsonBodyLimit; restore: kRestoreBodyLimit).
std::vector<std::pair<std::string_view, std::size_t>> signInBodyCaps();

// The web layer's bounds for the gateway. `uploadLimit` sizes the spool
// quota so that one upload of the largest allowed size fits. Environment
// variables override single values (for tests and unusual sites):
// KORDO_WEB_MAX_CONNECTIONS, KORDO_WEB_MAX_CONNECTIONS_PER_ADDRESS,
// KORDO_WEB_BODY_TIMEOUT_S, KORDO_WEB_SPOOL_QUOTA_MB, KORDO_WEB_SPOOL_MIN_FREE_MB,
// KORDO_WEB_ANONYMOUS_SPOOL_QUOTA_MB, KORDO_WEB_TLS_HANDSHAKE_TIMEOUT_S, KORDO_WEB_MAX_TLS_HANDSHAKES,
// KORDO_WEB_MAX_TLS_HANDSHAKES_PER_ADDRESS.
web::ServerLimits gatewayServerLimits(web::ServerLimits base, std::uint64_t uploadLimit);

// Routes that serve callers without a bearer token (sign-in, refresh,
// commissioning, single sign-on redemption, MCP keys, public tag writes).
bool acceptsAnonymousBody(std::string_view handlerName);

// Routes that take a body without a token only for some of their targets
// (public tag writes): the route's own decision is asked from the header.
bool anonymousBodyDependsOnTarget(std::string_view handlerName);

// The refusal for a body sent to a route that needs a token without a valid
// one: the same 401 replies the handlers give. Null when the body may come.
web::HttpResponsePtr bearerRefusal(const web::HttpRequest& request,
                                   const std::function<bool(std::string_view token)>& verify);

}  // namespace arvane::api
