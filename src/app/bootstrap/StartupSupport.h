#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/config/ConfigLoader.h"

namespace arvane::app {

// Sends "READY=1\n" to the socket NOTIFY_SOCKET names ("@" = abstract name);
// problems are warnings, never failures.
void notifyServiceManagerReady();

// ARVANE_STARTUP_HOLD_MS read the way strtol reads it; 0 unless 1..600000.
std::int64_t startupHoldMs(const char* text);

struct WebRootChoice {
    std::string path;
    std::string logLine;
};
// First match: the --web-dist option, ARVANE_WEB_DIST, an existing configured
// directory, the install layout beside the executable, else the setting as is.
WebRootChoice resolveWebRoot(const std::string& option, const char* environment, const std::string& configured,
                             const std::filesystem::path& executableDir);

// The directory of the running executable; empty when it cannot be read.
std::filesystem::path executableDirectory();

// Removes the temporary files of complete-or-nothing writes ("<name>.<pid>.
// <n>.<hex>.tmp") that a killed process left in `folder`, for the project file
// `projectFileName` and the arvane_* state files, when the process that made
// them is gone. Returns what it removed.
std::vector<std::filesystem::path> removeAbandonedTempFiles(const std::filesystem::path& folder,
                                                            const std::string& projectFileName);

// Removes, anywhere under `root` (not inside .git or the project tree's
// journal), what work killed half way leaves: temporary files of
// complete-or-nothing writes whose process is gone, databases being created,
// documents being written (".<name>.<n>.part"), map packs being uploaded
// (*.part in `mapsFolder`, root/maps when empty) and spooled request bodies
// (uploads/body-*, uploads/upload-*). Run at start, before anything writes.
// Returns what it removed.
std::vector<std::filesystem::path> removeLeftoversOfKilledWork(const std::filesystem::path& root,
                                                               const std::filesystem::path& mapsFolder = {});

// Sets the arvane_* state files in `folder` (databases with their journal,
// WAL and shared-memory files, JSON stores) and the *.log files in `logFolder`
// to 0600 when they are open to others; files left by an older version or
// made under a wider umask. Returns how many it changed.
std::size_t restrictStateFiles(const std::filesystem::path& folder, const std::filesystem::path& logFolder);

// Names a project that has no gateway name yet (`kordo.name` absent or
// empty) with a generated one, in the first start's one save of the project
// rather than in a save of its own once the server starts. A name of another
// JSON type is left to the server, which reports it.
core::StartChange gatewayNameStartChange();

}  // namespace arvane::app
