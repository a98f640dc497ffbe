#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/config/ProjectConfig.h"

namespace arvane::security::oidc {

// The `sso` section as the configuration reader gives it.
using SsoSection = core::SsoSettings;

enum class OidcClientKind : std::int32_t { Web = 0, Brisal = 1 };

enum class OidcErrorKind : std::int32_t {
    NotConfigured = 0,
    DiscoveryUnavailable = 1,
    InvalidRequest = 2,
    TokenExchangeFailed = 3,
    InvalidIdToken = 4,
    NotAuthorized = 5,
};

struct OidcError {
    OidcErrorKind kind = OidcErrorKind::NotConfigured;
    std::string message;
};

// A value or the reason there is none.
template <typename T>
class OidcResult {
public:
    OidcResult(T value) : v_(std::move(value)) {}        // NOLINT: reads like a return of the value
    OidcResult(OidcError error) : v_(std::move(error)) {}  // NOLINT
    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    const OidcError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, OidcError> v_;
};

struct OidcDiscovery {
    std::string authorizationEndpoint;
    std::string tokenEndpoint;
    std::string jwksUri;
};

struct OidcHandoff {
    std::string token;
    std::string username;
    std::string role;
    std::string refreshToken;
};

struct OidcLoginStart {
    std::string authorizationUrl;
    std::string binding;
};

struct OidcLoginResult {
    std::string username;
    std::string role;
    OidcClientKind clientKind = OidcClientKind::Web;
    std::int32_t brisalPort = 0;
    // What the client that began the sign-in must prove again to redeem it.
    std::string handoffChallenge;
};

struct OidcIdentity {
    std::string username;
    std::vector<std::string> groups;
};

}  // namespace arvane::security::oidc
