/*
 * Decides what a request may cost before its handler runs. One half supplies the body caps and
 * connection limits the server is configured with; the other answers a route's access from the
 * request headers. headerStageAnswer splits the registered route name and hands it to
 * routeAccessAnswer, which verifies the caller, asks headerStageRefusal about token and
 * capabilities, and lets the controller add or reword a refusal. A null reply means the request
 * goes on.
 */
#include "api/server/BodyAdmission.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

#include "api/ControllerRegistry.h"
#include "api/Controller.h"
#include "api/RequestAuth.h"
#include "security/auth/AuthManager.h"

namespace arvane::api {

namespace {

// Unset and empty mean the same: no override. The whole text must be digits that fit 64 bits, so
// "64MB" (parsing stops at the M), "-1" and an overflowing number are logged and ignored, and the
// caller keeps its own value.
std::optional<std::uint64_t> environmentNumber(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::uint64_t value = 0;
  const std::string_view view(text);
  const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (ec != std::errc() || end != view.data() + view.size()) {
    spdlog::warn("[RestServer] Ignoring {}='{}': not a whole number", name, view);
    return std::nullopt;
  }
  spdlog::info("[RestServer] {} = {} (from the environment)", name, value);
  return value;
}

constexpr std::uint64_t kMiB = 1024ULL * 1024;

}  // namespace

std::vector<std::pair<std::string_view, std::size_t>> signInBodyCaps() {
  // The views refer to string literals, so the list stays valid however long a caller keeps it.
  return {{"/api/auth/login", kSignInBodyLimit},
          {"/api/auth/refresh", kSignInBodyLimit},
          {"/api/auth/logout", kSignInBodyLimit},
          {"/api/auth/mfa/", kSignInBodyLimit},
          {"/api/auth/oidc/", kSignInBodyLimit},
          {"/api/commissioning/", kSignInBodyLimit},
          {"/api/config/restore", kRestoreBodyLimit},
          {"/api/project-templates", kTemplateBodyLimit},
          {"/api/palette-templates", kTemplateBodyLimit}};
}

web::ServerLimits gatewayServerLimits(web::ServerLimits limits, std::uint64_t uploadLimit) {
  // Raised before the overrides are read: with an upload limit of 20 MiB the quota is at least 84
  // MiB, but KORDO_WEB_SPOOL_QUOTA_MB replaces that result and may set it lower.
  limits.spoolQuota = std::max<std::uint64_t>(limits.spoolQuota, uploadLimit + 64 * kMiB);
  if (auto v = environmentNumber("KORDO_WEB_MAX_CONNECTIONS")) limits.maxConnections = *v;
  if (auto v = environmentNumber("KORDO_WEB_MAX_CONNECTIONS_PER_ADDRESS")) limits.maxConnectionsPerAddress = *v;
  if (auto v = environmentNumber("KORDO_WEB_BODY_TIMEOUT_S")) limits.bodyTimeout = std::chrono::seconds(*v);
  if (auto v = environmentNumber("KORDO_WEB_SPOOL_QUOTA_MB")) limits.spoolQuota = *v * kMiB;
  if (auto v = environmentNumber("KORDO_WEB_SPOOL_MIN_FREE_MB")) limits.spoolMinFree = *v * kMiB;
  if (auto v = environmentNumber("KORDO_WEB_ANONYMOUS_SPOOL_QUOTA_MB")) limits.anonymousSpoolQuota = *v * kMiB;
  if (auto v = environmentNumber("KORDO_WEB_TLS_HANDSHAKE_TIMEOUT_S")) limits.tlsHandshakeTimeout = std::chrono::seconds(*v);
  if (auto v = environmentNumber("KORDO_WEB_MAX_TLS_HANDSHAKES")) limits.maxTlsHandshakes = *v;
  if (auto v = environmentNumber("KORDO_WEB_MAX_TLS_HANDSHAKES_PER_ADDRESS")) limits.maxTlsHandshakesPerAddress = *v;
  return limits;
}

web::HttpResponsePtr headerStageRefusal(const VerifiedRequestCaller& caller, const RouteAccess* access,
                                        const security::auth::AuthManager& auth,
                                        const std::function<web::HttpResponsePtr()>& targetRefusal) {
  using Kind = RouteAccess::Kind;
  using Token = VerifiedRequestCaller::Token;
  // The checks below depend on their order: a public route passes before the token is looked at,
  // and a ByTarget route gets its own decision only when no token came. A token that was sent but
  // is invalid gets the 401.
  const Kind kind = access != nullptr ? access->kind : Kind::Undeclared;
  if (kind == Kind::Public) return nullptr;
  if (kind == Kind::ByTarget && caller.token == Token::Absent) return targetRefusal ? targetRefusal() : nullptr;
  if (!caller.verified()) return caller.unauthenticatedReply();
  if (kind == Kind::Undeclared || access->capabilities == 0) return nullptr;
  // One matching capability is enough; the route's list is an "any of", not an "all of".
  for (const security::auth::Capability capability : security::auth::allCapabilities())
    if (access->lists(capability) && auth.hasCapability(caller.caller.identity, capability)) return nullptr;
  return insufficientCapabilityReply();
}

web::HttpResponsePtr routeAccessAnswer(const web::HttpRequestPtr& request, Controller* controller,
                                       std::string_view handler, const std::vector<std::string>& args,
                                       const RouteAccess* access, const security::auth::AuthManager& auth,
                                       bool withBody) {
  const VerifiedRequestCaller& caller = verifyRequestCaller(auth, request);
  // Tells a refusal the target made itself from one made by the token or capability check, since
  // only the latter is passed to callerRefusal for rewording.
  bool targetDecided = false;
  auto refusal = headerStageRefusal(caller, access, auth, [&]() -> web::HttpResponsePtr {
    targetDecided = true;
    // Without a body there is nothing to keep out: what an anonymous caller
    // may see of the target is its handler's decision, tag by tag.
    if (controller == nullptr || !withBody) return nullptr;  // a missing one answers 503
    return controller->anonymousBodyRefusal(handler, args);
  });
  if (!refusal) {
    if (withBody && controller != nullptr) refusal = controller->bodyRefusal(handler, *request);
    // Marked only after both the access check and the body check have passed.
    if (!refusal) request->setRouteAdmitted();
    return refusal;
  }
  // A target's decision is the controller's own answer already.
  if (targetDecided || controller == nullptr) return refusal;
  return controller->callerRefusal(handler, args, *request, caller, std::move(refusal));
}

web::HttpResponsePtr headerStageAnswer(const web::HttpRequestPtr& request, std::string_view handlerName,
                                       const std::vector<std::string>& args, const RouteAccess* access,
                                       const security::auth::AuthManager& auth, const WiredControllers* wired) {
  // "TagController::write" gives controller "TagController" and handler "write". A name without
  // "::" finds no controller and is used whole as the handler name.
  const auto colons = handlerName.find("::");
  Controller* controller =
      wired != nullptr && colons != std::string_view::npos ? wired->controller(handlerName.substr(0, colons)) : nullptr;
  const std::string_view handler = colons != std::string_view::npos ? handlerName.substr(colons + 2) : handlerName;
  return routeAccessAnswer(request, controller, handler, args, access, auth, true);
}

}  // namespace arvane::api
