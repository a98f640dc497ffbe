#pragma once

#include <filesystem>
#include <vector>

#include "notifications/NotificationRunRegistry.h"

namespace arvane::notifications {

// Everything the file keeps: the runs, and the alarms that wait for a free
// run slot, in the order they came.
struct NotificationState {
    std::vector<NotificationRun> runs;
    std::vector<AlarmContext> waiting;
};

// The in-flight runs on disk, so that a restart resumes them, and the alarms
// waiting for a slot, so that a restart still notifies them.
class NotificationStateStore final {
public:
    // The waiting alarms go under "waiting", written only when there are any.
    static bool saveState(const std::filesystem::path& path, const NotificationState& state);
    static NotificationState loadState(const std::filesystem::path& path);

    // False (after an error line) when the file could not be written; the
    // previous file is then unchanged.
    static bool save(const std::filesystem::path& path, const std::vector<NotificationRun>& runs);
    // The runs in file order; a bad run is dropped with a warning, a bad file
    // gives none. Never throws.
    static std::vector<NotificationRun> load(const std::filesystem::path& path);
};

}  // namespace arvane::notifications
