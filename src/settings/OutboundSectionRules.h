#pragma once
// The rules of the sections that configure the gateway's own outbound calls:
// the outbound HTTP policy and the mail sender's SMTP settings. Their save
// routes and a restore apply the same ones.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace arvane::settings {

// The outbound HTTP section's error text, or nothing when it is valid.
std::optional<std::string> outboundHttpSectionError(const nlohmann::json& section);

inline constexpr const char* kPlainLoginRefusal =
    "a user name or password without TLS needs allowPlainLogin: the mail sender never sends a password in clear, so "
    "every mail would fail. Turn useTls on, or set allowPlainLogin to true";

// The mail sender never sends a password in clear, so a login without TLS
// is refused unless plain login is allowed outright.
inline bool plainLoginRefused(bool login, bool useTls, bool allowPlainLogin) {
    return login && !useTls && !allowPlainLogin;
}

// The SMTP section's error text (kPlainLoginRefusal), or nothing; a section
// that is not an object is left to the section's own reader.
std::optional<std::string> smtpSectionError(const nlohmann::json& section);

}  // namespace arvane::settings
