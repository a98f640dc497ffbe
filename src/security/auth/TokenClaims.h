#pragma once

#include <chrono>
#include <string>

namespace arvane::security::auth {

// The verified caller of a request, read from its access token.
struct TokenClaims {
    std::string username;                               // "sub"
    std::string role;                                   // "role"
    std::chrono::system_clock::time_point expiresAt{};  // "exp"
    std::string authSource = "local";                   // "local" or "oidc"
    std::chrono::system_clock::time_point issuedAt{};   // "ims" (ms), else "iat"
    std::string jti;                                    // logouts are recorded by it
    std::string uid;                                    // the account id of a local account
};

}  // namespace arvane::security::auth
