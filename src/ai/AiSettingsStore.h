#pragma once
// The AI settings of the running gateway: read once from arvane_ai.json,
// handed out as copies, replaced only by a validated save that is on disk
// first. A file that fails to load is never written over.

#include <filesystem>
#include <mutex>
#include <string>

#include "ai/AiSettings.h"

namespace arvane::ai {

class AiSettingsStore final {
public:
    // An empty path keeps the settings in memory only.
    explicit AiSettingsStore(std::filesystem::path path);

    AiSettings snapshot() const;
    std::string loadError() const;
    bool save(AiSettings settings, std::string* error = nullptr);

private:
    void load();

    const std::filesystem::path path_;
    mutable std::mutex mutex_;
    AiSettings current_;
    std::string loadError_;
};

}  // namespace arvane::ai
