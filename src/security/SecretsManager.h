#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/AtomicFile.h"
#include "core/base/ISecretStore.h"

namespace arvane::security {

// The secret store over one owner-only JSON file ("jwtSecret" plus the named
// "secrets"). Every change is on disk before the call returns; a change that
// cannot be written is undone in memory and rethrown.
class SecretsManager final : public core::ISecretStore {
public:
    // Loads the file, or creates it with a new signing secret when it does not
    // exist. Throws when it cannot produce a usable store. `rename` publishes
    // each new version of the file (empty: rename(2)).
    explicit SecretsManager(const std::string& path, core::RenameFn rename = {});
    ~SecretsManager() override = default;
    SecretsManager(const SecretsManager&) = delete;
    SecretsManager& operator=(const SecretsManager&) = delete;

    std::optional<std::string> get(std::string_view name) const override;
    void put(std::string_view name, std::string_view value) override;
    void remove(std::string_view name) override;
    std::vector<std::string> list() const override;

    // Never empty once constructed, and at least 32 bytes long. Fixed for the
    // life of the object, so it is read without the lock.
    const std::string& jwtSecret() const noexcept { return jwtSecret_; }

private:
    void load(const std::string& path);
    void generateJwtSecret(const std::string& path);
    void replaceWeakJwtSecret(const std::string& path);
    void writeNewJwtSecret(const std::string& path, std::string secret);
    void save();  // caller holds mutex_

    std::string jwtSecret_;
    std::map<std::string, std::string, std::less<>> secrets_;
    std::string path_;
    const core::RenameFn rename_;
    mutable std::mutex mutex_;
};

}  // namespace arvane::security
