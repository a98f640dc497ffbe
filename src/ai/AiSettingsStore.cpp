/*
 * Keeps the current AI settings in memory and mirrors them to a JSON file. The constructor loads
 * the file once, snapshot hands out copies, and save validates, writes the file and then replaces
 * the value in memory, all sharing one mutex. A failed load leaves the defaults in place and
 * blocks later saves.
 */
#include "ai/AiSettingsStore.h"

#include <nlohmann/json.hpp>

#include <spdlog/spdlog.h>

#include <fstream>
#include <sstream>

#include "core/base/AtomicFile.h"
#include "core/base/StorageFull.h"

namespace arvane::ai {

AiSettingsStore::AiSettingsStore(std::filesystem::path path) : path_(std::move(path)) {
    const std::lock_guard lock(mutex_);
    load();
}

// Expects the caller to hold mutex_, which is not recursive. No path or no file means plain
// defaults and no load error, so a first save can create the file.
void AiSettingsStore::load() {
    if (path_.empty()) return;
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec) || ec) return;
    try {
        std::string text;
        if (std::ifstream in(path_, std::ios::binary); in) {
            std::ostringstream buffer;
            buffer << in.rdbuf();
            text = buffer.str();
        }
        // A file that could not be opened leaves `text` empty, which the parser rejects by
        // throwing, so it ends in the handler below like malformed JSON.
        const SettingsParse parsed = parseSettings(nlohmann::json::parse(text));
        if (!parsed.settings) throw std::runtime_error(parsed.error);
        current_ = *parsed.settings;
        spdlog::info("[AiService] Loaded {} provider(s); default '{}'.", current_.providers.size(),
                     current_.defaultProviderId);
    } catch (const std::exception& e) {
        loadError_ = e.what();
        current_ = AiSettings{};
        spdlog::error(
            "[AiService] {} could not be loaded ({}). Vyra stays not configured until it is fixed; the file is left "
            "untouched.",
            path_.filename().string(), loadError_);
    }
}

AiSettings AiSettingsStore::snapshot() const {
    const std::lock_guard lock(mutex_);
    return current_;
}

std::string AiSettingsStore::loadError() const {
    const std::lock_guard lock(mutex_);
    return loadError_;
}

// Replaces the whole value, so a snapshot, edit and save sequence needs an outer lock, or a
// concurrent change is lost.
bool AiSettingsStore::save(AiSettings settings, std::string* error) {
    if (auto invalid = validateSettings(settings)) {
        if (error != nullptr) *error = std::move(*invalid);
        return false;
    }
    const std::lock_guard lock(mutex_);
    if (!loadError_.empty()) {
        if (error != nullptr)
            *error = "The Vyra settings file failed to load (" + loadError_ +
                     ") and will not be written over. Fix or remove it first.";
        return false;
    }
    if (!path_.empty()) {
        try {
            core::noteStoreWrite(false);
            core::atomicWriteFile(path_, settingsToJson(settings).dump(2), /*ownerOnly=*/true);
        } catch (const std::exception& e) {
            core::noteStoreWrite(e);
            spdlog::error("[AiService] Could not write {}: {}", path_.string(), e.what());
            if (error != nullptr)
                *error = core::isStorageFull(e) ? core::kStorageFullReason : "The Vyra settings could not be saved.";
            return false;
        }
    }
    // Reached only after the write succeeded, so memory never runs ahead of the file; with an
    // empty path only memory changes.
    current_ = std::move(settings);
    return true;
}

}  // namespace arvane::ai
