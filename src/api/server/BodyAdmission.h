#pragma once
// What the gateway lets a request body cost before any handler runs: body
// caps per route family, the web layer's connection and spool bounds (with
// their test overrides from the environment), and the route's access decided
// from the headers alone, so that no route reads or spools a body its caller
// may not send.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/Application.h"

namespace arvane::security::auth {
class AuthManager;
}  // namespace arvane::security::auth

namespace arvane::api {
class Controller;
struct RouteAccess;
struct VerifiedRequestCaller;
class WiredControllers;
}  // namespace arvane::api

namespace arvane::api {

// Every route that takes JSON; uploads keep the larger upload limit.
inline constexpr std::size_t kJsonBodyLimit = 4 * 1024 * 1024;
// Sign-in and commissioning bodies are a few names and secrets.
inline constexpr std::size_t kSignInBodyLimit = 64 * 1024;

// A restore carries the whole project: larger than other JSON, yet fixed,
// whatever upload size the map packs are allowed.
inline constexpr std::size_t kRestoreBodyLimit = 32 * 1024 * 1024;

// A saved template may carry its screens and a thumbnail up to 8 MiB; a
// little more is let in so that the template routes answer an oversized one
// in their own words.
inline constexpr std::size_t kTemplateBodyLimit = 8 * 1024 * 1024 + 64 * 1024;

// Path prefixes with caps of their own (sign-in and commissioning: narrower
// than kJsonBodyLimit; restore: kRestoreBodyLimit; templates: kTemplateBodyLimit).
std::vector<std::pair<std::string_view, std::size_t>> signInBodyCaps();

// The web layer's bounds for the gateway. `uploadLimit` sizes the spool
// quota so that one upload of the largest allowed size fits. Environment
// variables override single values (for tests and unusual sites):
// KORDO_WEB_MAX_CONNECTIONS, KORDO_WEB_MAX_CONNECTIONS_PER_ADDRESS,
// KORDO_WEB_BODY_TIMEOUT_S, KORDO_WEB_SPOOL_QUOTA_MB, KORDO_WEB_SPOOL_MIN_FREE_MB,
// KORDO_WEB_ANONYMOUS_SPOOL_QUOTA_MB, KORDO_WEB_TLS_HANDSHAKE_TIMEOUT_S, KORDO_WEB_MAX_TLS_HANDSHAKES,
// KORDO_WEB_MAX_TLS_HANDSHAKES_PER_ADDRESS.
web::ServerLimits gatewayServerLimits(web::ServerLimits base, std::uint64_t uploadLimit);

// The refusal of a body the route's access does not let come, decided from
// the caller the header stage verified: 401 without a valid token (the
// handlers' texts), 403 when the token's role holds none of the route's
// capabilities. `targetRefusal` decides a ByTarget route called without a
// token. Null when the body may come; a name no row declares needs a valid token.
web::HttpResponsePtr headerStageRefusal(const VerifiedRequestCaller& caller, const RouteAccess* access,
                                        const security::auth::AuthManager& auth,
                                        const std::function<web::HttpResponsePtr()>& targetRefusal);

// The one decision of a route's access, for `controller`'s route `handler`
// with its path arguments: the token verified once and left on the request
// for the handler, then the route's access from the table (`access`, null
// for an undeclared name). A refusal is answered in the words of the route's
// controller (Controller::callerRefusal); with `withBody`, a caller who may
// send the body then meets the controller's bodyRefusal; without one, an
// anonymous caller of a ByTarget route is left to the handler, which decides
// what of the target it may see. Null lets the
// request on and marks it admitted, so no later stage decides again; a
// missing controller (null) leaves the answer to its handler (503).
web::HttpResponsePtr routeAccessAnswer(const web::HttpRequestPtr& request, Controller* controller,
                                       std::string_view handler, const std::vector<std::string>& args,
                                       const RouteAccess* access, const security::auth::AuthManager& auth,
                                       bool withBody);

// The header stage of a request that carries a body, for the route registered
// as `handlerName` ("<Controller>::<handler>"): routeAccessAnswer with the
// body's own refusal, before any of the body is read or spooled.
web::HttpResponsePtr headerStageAnswer(const web::HttpRequestPtr& request, std::string_view handlerName,
                                       const std::vector<std::string>& args, const RouteAccess* access,
                                       const security::auth::AuthManager& auth, const WiredControllers* wired);

}  // namespace arvane::api
