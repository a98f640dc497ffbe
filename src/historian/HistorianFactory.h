#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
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
    // Always answers a backend, unconnected; an unknown backend name gives a
    // SQLite file (with a warning), as older project files expect.
    static std::unique_ptr<IHistorianBackend> makeBackend(const core::HistorianConnectionSettings& connection,
                                                          const std::filesystem::path& baseDir);
};

// The TLS mode of a connection's `tls` text; logs an unknown text.
DbTlsMode tlsModeOf(const core::HistorianConnectionSettings& connection);
// 3306 for "mariadb", 5432 for "postgres" and "postgresql", else 0.
std::int32_t defaultPortFor(const std::string& backend);
// Empty: baseDir/arvane_history.db; absolute: unchanged; else below baseDir.
std::filesystem::path resolveSqlitePath(const std::string& dbPath, const std::filesystem::path& baseDir);

}  // namespace arvane::historian
