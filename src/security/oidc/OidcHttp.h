#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace arvane::security::oidc {

// Limits of one exchange with the identity provider.
inline constexpr std::size_t kOidcMaxResponseBytes = 1024 * 1024;
inline constexpr long kOidcTimeoutSeconds = 10;

// Whether a provider address may be used: "https://" and a host. Plain
// HTTP is never accepted, so tokens and secrets never cross in clear.
bool isAcceptedProviderUrl(std::string_view url);

// One exchange over HTTPS with certificate checks (against `caFile` when it
// is not empty), no redirects followed, at most 10 seconds and 1 MiB. The
// body of a 200 answer; nothing otherwise (the reason is logged).
std::optional<std::string> oidcHttpGet(const std::string& url, const std::string& caFile);
std::optional<std::string> oidcHttpPostForm(const std::string& url, const std::string& form,
                                            const std::string& caFile);

}  // namespace arvane::security::oidc
