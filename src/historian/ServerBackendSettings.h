#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace arvane::historian {

enum class DbTlsMode : std::int32_t { Off = 0, Prefer = 1, Require = 2, VerifyFull = 3, Invalid = 4 };

// "off", "prefer", "require", "verify-full" or "invalid".
std::string_view tlsModeName(DbTlsMode mode) noexcept;

// Where a server-backed history connection lives. The password is the
// resolved secret; it stays in memory only because a reconnect needs it.
struct ServerBackendSettings {
    std::string host = "localhost";
    std::int32_t port = 0;
    std::string database = "arvane_history";
    std::string username = "arvane";
    std::string password;
    DbTlsMode tls = DbTlsMode::Prefer;
    std::string tlsCaPath;
    // Bounds on one attempt to connect and on one statement, so a server that
    // stops answering never holds the caller longer than this.
    std::int32_t connectTimeoutSec = 10;
    std::int32_t statementTimeoutSec = 60;
};

struct PostgreSqlSettings : ServerBackendSettings {
    PostgreSqlSettings() { port = 5432; }
};

struct MariaDbSettings : ServerBackendSettings {
    MariaDbSettings() { port = 3306; }
};

// "host:port (database)"; never the user name or the password.
std::string describeServer(const ServerBackendSettings& settings);
// True for "localhost", 127.0.0.0/8, "::1" and a local socket path.
bool isLoopbackHost(std::string_view host) noexcept;
// Whether the server's certificate and name are checked.
bool verifiesServer(const ServerBackendSettings& settings) noexcept;
// Logs once per connect when a remote server is used without a verified
// certificate: the password and the history then cross the network
// unauthenticated or in clear.
void warnIfUnverifiedRemote(const char* component, const ServerBackendSettings& settings);

}  // namespace arvane::historian
