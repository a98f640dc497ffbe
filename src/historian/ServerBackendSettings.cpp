/*
 * Describes a server connection for logs and decides whether its link deserves a warning. The
 * warning joins the loopback test with the certificate test and merely logs, so a connect goes on
 * either way.
 */
#include "historian/ServerBackendSettings.h"

#include <spdlog/spdlog.h>

namespace arvane::historian {

std::string_view tlsModeName(DbTlsMode mode) noexcept {
    switch (mode) {
        case DbTlsMode::Off: return "off";
        case DbTlsMode::Prefer: return "prefer";
        case DbTlsMode::Require: return "require";
        case DbTlsMode::VerifyFull: return "verify-full";
        default: return "invalid";
    }
}

std::string describeServer(const ServerBackendSettings& settings) {
    return settings.host + ":" + std::to_string(settings.port) + " (" + settings.database + ")";
}

bool isLoopbackHost(std::string_view host) noexcept {
    // The text is compared without a name lookup, so another name that resolves to this machine
    // counts as remote.
    return host == "localhost" || host == "::1" || host == "[::1]" || host.starts_with("127.") ||
           host.starts_with("/");
}

bool verifiesServer(const ServerBackendSettings& settings) noexcept {
    // Require counts only together with a CA path; Off and Prefer do not count even with one.
    return settings.tls == DbTlsMode::VerifyFull ||
           (settings.tls == DbTlsMode::Require && !settings.tlsCaPath.empty());
}

void warnIfUnverifiedRemote(const char* component, const ServerBackendSettings& settings) {
    if (isLoopbackHost(settings.host) || verifiesServer(settings)) return;
    spdlog::warn("[{}] {}:{} is not on this machine and its certificate is not verified (tls={}); set tls to "
                 "'verify-full' with a CA path to protect the password and the history in transit.",
                 component, settings.host, settings.port, tlsModeName(settings.tls));
}

}  // namespace arvane::historian
