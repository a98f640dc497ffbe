#pragma once

#include <filesystem>
#include <vector>

#include "notifications/NotificationRunRegistry.h"

namespace arvane::notifications {

// The in-flight runs on disk, so that a restart resumes them.
class NotificationStateStore final {
public:
    // False (after an error line) when the file could not be written; the
    // previous file is then unchanged.
    static bool save(const std::filesystem::path& path, const std::vector<NotificationRun>& runs);
    // The runs in file order; a bad run is dropped with a warning, a bad file
    // gives none. Never throws.
    static std::vector<NotificationRun> load(const std::filesystem::path& path);
};

}  // namespace arvane::notifications
