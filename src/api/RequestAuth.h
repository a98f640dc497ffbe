#pragma once
// Caller checks every REST handler starts with. Header-only on purpose: the
// authentication endpoints live in a library below this one and use the same
// checks, so nothing here may need kordo_api at link time.
//
// `Auth` is the authentication manager (AuthManager in production): anything
// with `verifyToken(std::string_view) -> std::optional<Claims>` and
// `hasCapability(const Claims&, Capability) -> bool`, both safe to call from
// many threads. A null manager refuses with 503.
//
// A check returns an empty optional when the request may proceed, or the
// refusal the handler must send unchanged. A caller record passed in is
// written only when the check passes.

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::api {

using CheckResult = std::optional<web::HttpResponsePtr>;

inline web::HttpResponsePtr jsonErrorReply(int status, std::string_view message) {
  return web::HttpResponse::newJsonResponse(nlohmann::json{{"error", std::string(message)}}, status);
}

namespace request_auth_detail {

template <class Auth>
using ClaimsOf = typename std::decay_t<
    decltype(std::declval<const Auth&>().verifyToken(std::string_view{}))>::value_type;

inline constexpr std::string_view kBearer = "Bearer ";

}  // namespace request_auth_detail

template <class Claims>
void assignCaller(Claims& target, const Claims& source) {
  target = source;
}

template <class Auth, class Claims>
CheckResult resolveCaller(const Auth* auth, const web::HttpRequestPtr& req, Claims& caller) {
  if (auth == nullptr) return jsonErrorReply(503, "AuthManager not set");
  const std::string& header = req->getHeader("Authorization");
  // Byte-exact: "bearer " or "Bearer" without the blank are malformed.
  if (header.size() < request_auth_detail::kBearer.size() ||
      std::string_view(header).substr(0, request_auth_detail::kBearer.size()) !=
          request_auth_detail::kBearer) {
    return jsonErrorReply(401, "Missing or malformed Authorization header");
  }
  const std::string_view token =
      std::string_view(header).substr(request_auth_detail::kBearer.size());
  auto claims = auth->verifyToken(token);
  if (!claims) return jsonErrorReply(401, "Invalid or expired token");
  assignCaller(caller, *claims);
  return std::nullopt;
}

template <class Auth, class Capability>
CheckResult requireCapabilityFor(const Auth* auth, const web::HttpRequestPtr& req,
                                 std::span<const Capability> capabilities,
                                 request_auth_detail::ClaimsOf<Auth>* caller = nullptr) {
  request_auth_detail::ClaimsOf<Auth> resolved{};
  if (auto refusal = resolveCaller(auth, req, resolved)) return refusal;
  for (const auto& capability : capabilities) {
    if (auth->hasCapability(resolved, capability)) {
      if (caller) assignCaller(*caller, resolved);
      return std::nullopt;
    }
  }
  return jsonErrorReply(403, "Insufficient capability");
}

template <class Auth, class Capability>
CheckResult requireCapabilityFor(const Auth* auth, const web::HttpRequestPtr& req,
                                 std::initializer_list<Capability> capabilities,
                                 request_auth_detail::ClaimsOf<Auth>* caller = nullptr) {
  return requireCapabilityFor(
      auth, req, std::span<const Capability>(capabilities.begin(), capabilities.size()), caller);
}

template <class Auth, class Capability>
CheckResult requireCapability(const Auth* auth, const web::HttpRequestPtr& req,
                              Capability capability,
                              request_auth_detail::ClaimsOf<Auth>* caller = nullptr) {
  return requireCapabilityFor(auth, req, std::span<const Capability>(&capability, 1), caller);
}

template <class Auth>
CheckResult callerContext(const Auth* auth, const web::HttpRequestPtr& req,
                          request_auth_detail::ClaimsOf<Auth>* caller = nullptr) {
  request_auth_detail::ClaimsOf<Auth> resolved{};
  if (auto refusal = resolveCaller(auth, req, resolved)) return refusal;
  if (caller) assignCaller(*caller, resolved);
  return std::nullopt;
}

template <class Auth>
bool callerWithSession(const Auth* auth, const web::HttpRequestPtr& req,
                       request_auth_detail::ClaimsOf<Auth>* caller = nullptr) {
  request_auth_detail::ClaimsOf<Auth> resolved{};
  if (resolveCaller(auth, req, resolved)) return false;
  if (caller) assignCaller(*caller, resolved);
  return true;
}

// Anonymous requests pass with `signedIn` false; a presented token must verify.
template <class Auth>
CheckResult requireCaller(const Auth* auth, const web::HttpRequestPtr& req, bool& signedIn,
                          request_auth_detail::ClaimsOf<Auth>* caller = nullptr) {
  signedIn = false;
  if (req->getHeader("Authorization").empty()) return std::nullopt;
  request_auth_detail::ClaimsOf<Auth> resolved{};
  if (auto refusal = resolveCaller(auth, req, resolved)) return refusal;
  signedIn = true;
  if (caller) assignCaller(*caller, resolved);
  return std::nullopt;
}

}  // namespace arvane::api
