#pragma once
// Where the configuration backup meets the AI assistant's section of it
// ("vyra") without depending on the AI layer: the AI controller fills the
// two hooks when it is wired; the backup download and the restore copy
// them under the mutex and call them after releasing it.

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <mutex>
#include <string>

namespace arvane::api {

struct AiBackupHooks {
    std::mutex aiBackupHookMutex;
    // The section, or null when there is none.
    std::function<nlohmann::json()> aiBackupExportHook;
    // Empty when the section was restored, else why not; may throw.
    std::function<std::string(const nlohmann::json&)> aiBackupImportHook;
};

}  // namespace arvane::api
