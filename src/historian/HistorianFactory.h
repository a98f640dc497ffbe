#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "historian/ServerBackendSettings.h"

namespace arvane::core {
struct HistorianSettings;
struct HistorianConnectionSettings;
}  // namespace arvane::core

namespace arvane::historian {

class Historian;
class IHistorianBackend;

using TlsMode = DbTlsMode;

// Builds the historian from the project's historian section: the local
// buffer, the registry and one backend per connection. Opens nothing.
class HistorianFactory final {
public:
    static std::unique_ptr<Historian> create(const core::HistorianSettings& settings,
                                             const std::filesystem::path& bufferPath);
    // An unconnected backend, or null (with an error logged) for an unknown
    // backend name or a SQLite path that leaves the data directory. Start-up
    // and live changes both build through here, so they accept the same
    // connections.
    static std::unique_ptr<IHistorianBackend> makeBackend(const core::HistorianConnectionSettings& connection,
                                                          const std::filesystem::path& baseDir);
};

// The TLS mode of a connection's `tls` text; logs an unknown text.
DbTlsMode tlsModeOf(const core::HistorianConnectionSettings& connection);
// 3306 for "mariadb", 5432 for "postgres" and "postgresql", else 0.
std::int32_t defaultPortFor(const std::string& backend);
// "sqlite", "mariadb", "postgres" or "postgresql", exactly.
bool isKnownHistoryBackend(const std::string& backend);
// Empty: baseDir/arvane_history.db; a relative path without "..": below
// baseDir. Anything else (absolute, "..", NUL, over 1024 bytes) is refused
// with nothing: a connection's file never lands outside the data directory.
std::optional<std::filesystem::path> resolveSqlitePath(const std::string& dbPath,
                                                       const std::filesystem::path& baseDir);

}  // namespace arvane::historian
