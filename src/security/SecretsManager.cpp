/*
 * Keeps the JWT signing secret and the named secrets in memory, with one JSON file as their
 * lasting form. The constructor loads that file or creates it, and a signing secret that is too
 * short is replaced during the load. Each write goes through save, which builds the whole document
 * anew from the fields, so the mutex is held from the change in memory until the write has ended.
 * put and remove change the map first and restore the old entry when the write throws.
 */
#include "security/SecretsManager.h"

#include <sys/stat.h>

#include <openssl/rand.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/base/AtomicFile.h"
#include "security/CryptoUtils.h"

namespace arvane::security {
namespace {

namespace fs = std::filesystem;

// A signing secret shorter than this is too easy to guess for HS256.
constexpr std::size_t kMinJwtSecretBytes = 32;
constexpr int kJwtSecretRandomBytes = 32;

// The secret is the hex text, not the raw bytes: 32 random bytes become 64 characters, which
// passes the minimum length when the file is next loaded.
std::string newJwtSecret() {
    unsigned char bytes[kJwtSecretRandomBytes];
    if (RAND_bytes(bytes, kJwtSecretRandomBytes) != 1) {
        throw std::runtime_error("[SecretsManager] RAND_bytes failed — cannot generate JWT secret");
    }
    return CryptoUtils::toHex(bytes, sizeof bytes);
}

// A secrets file that group or others may read is pulled back to its owner.
void restrictIfExposed(const std::string& path) {
    struct stat st {};
    // Any group or other bit counts, not just reading: 0640 and 0601 are both restricted, while
    // 0600 returns without a warning.
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRWXG | S_IRWXO)) == 0) return;
    spdlog::warn("[SecretsManager] '{}' had mode {:04o}, open to group or others; restricting it to its owner (0600).",
                 path, static_cast<unsigned>(st.st_mode & 07777));
    core::restrictOwnerOnly(path);
}

}  // namespace

SecretsManager::SecretsManager(const std::string& path, core::RenameFn rename)
    : path_(path), rename_(std::move(rename)) {
    // A status failure other than absence (for example an unsearchable folder) propagates.
    if (fs::exists(fs::status(path))) {
        // A file that exists but is malformed makes the constructor throw. It is not replaced by a
        // fresh one, which would lose the named secrets in it.
        load(path);
    } else {
        generateJwtSecret(path);
    }
}

// Everything is parsed and checked into locals first, and the fields are set only once the whole
// document has passed.
void SecretsManager::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("[SecretsManager] cannot read secrets file: " + path);
    restrictIfExposed(path);

    nlohmann::json document;
    try {
        // No callback, exceptions on, and comments in the file count as syntax errors.
        document = nlohmann::json::parse(in, nullptr, true, false);
    } catch (const std::exception& e) {
        throw std::runtime_error("[SecretsManager] malformed secrets file '" + path + "': " + e.what());
    }
    // The order of these tests matters: operator[] throws on an array and would add a null member
    // for a missing key.
    if (!document.is_object() || !document.contains("jwtSecret") || !document["jwtSecret"].is_string()) {
        throw std::runtime_error("[SecretsManager] secrets file missing 'jwtSecret' field");
    }
    std::string secret = document["jwtSecret"].get<std::string>();

    std::map<std::string, std::string, std::less<>> named;
    // A missing section is valid and leaves the map empty; save leaves it out too when there are
    // no named secrets.
    if (document.contains("secrets")) {
        const auto& section = document["secrets"];
        if (!section.is_object()) {
            throw std::runtime_error("[SecretsManager] 'secrets' in the secrets file must be an object");
        }
        for (const auto& [name, value] : section.items()) {
            if (!value.is_string()) throw std::runtime_error("[SecretsManager] secret '" + name + "' is not a string");
            named.emplace(name, value.get<std::string>());
        }
    }

    {
        // The lock must end with this block, because replaceWeakJwtSecret below leads to
        // writeNewJwtSecret, which takes the same non-recursive mutex.
        std::lock_guard lock(mutex_);
        jwtSecret_ = std::move(secret);
        secrets_ = std::move(named);
    }
    if (!secrets_.empty()) {
        spdlog::info("[SecretsManager] loaded {} named secret(s) from '{}'.", secrets_.size(), path);
    }
    // Must come after the named secrets are in place: the replacement rewrites the whole file from
    // the fields, and an empty map would drop them from disk. A secret of 31 bytes is replaced,
    // one of 32 is kept.
    if (jwtSecret_.size() < kMinJwtSecretBytes) {
        replaceWeakJwtSecret(path);
        return;
    }
    spdlog::info("[SecretsManager] loaded JWT signing secret from '{}'.", path);
}

void SecretsManager::replaceWeakJwtSecret(const std::string& path) {
    spdlog::error("[SecretsManager] the JWT signing secret in '{}' is {} byte(s) long, below the minimum of {}; "
                  "replacing it with a new random secret (tokens signed with the old one stop working).",
                  path, jwtSecret_.size(), kMinJwtSecretBytes);
    writeNewJwtSecret(path, newJwtSecret());
    spdlog::info("[SecretsManager] generated new JWT signing secret → '{}'.", path);
}

void SecretsManager::generateJwtSecret(const std::string& path) {
    std::string secret = newJwtSecret();
    const fs::path parent = fs::path(path).parent_path();
    // A bare file name has an empty parent, for which there is no folder to create.
    if (!parent.empty() && !fs::exists(parent)) fs::create_directories(parent);
    writeNewJwtSecret(path, std::move(secret));
    spdlog::info("[SecretsManager] generated new JWT signing secret → '{}'.", path);
    spdlog::warn("[SecretsManager] '{}' contains the JWT signing key — protect this file from other users.", path);
}

// Reached only from the constructor, so a throw here means that no object comes to exist, and the
// new value in memory needs no undoing.
void SecretsManager::writeNewJwtSecret(const std::string& path, std::string secret) {
    std::lock_guard lock(mutex_);
    jwtSecret_ = std::move(secret);
    try {
        save();
    } catch (const std::exception& e) {
        spdlog::critical("[SecretsManager] cannot write the newly generated JWT signing secret to '{}': {}. "
                         "Fix the permissions of its directory; no unrestricted fallback file is written.",
                         path, e.what());
        throw std::runtime_error("[SecretsManager] cannot write '" + path + "': " + e.what());
    }
}

void SecretsManager::save() {
    nlohmann::json document = nlohmann::json::object();
    document["jwtSecret"] = jwtSecret_;
    if (!secrets_.empty()) {
        nlohmann::json named = nlohmann::json::object();
        for (const auto& [name, value] : secrets_) named[name] = value;
        document["secrets"] = std::move(named);
    }
    // Strict UTF-8: text that is not valid UTF-8 makes dump throw before anything is written.
    const std::string text = document.dump(2, ' ', false);
    core::atomicWriteFile(path_, text, true, rename_);
    // The new content is in place; a failed check costs a warning, not the write.
    if (!core::restrictOwnerOnly(path_)) {
        spdlog::warn("[SecretsManager] cannot confirm owner-only permissions on '{}'; its new content is in place.",
                     path_);
    }
}

// Returns a copy, which stays valid after the lock is released and the entry is changed or
// removed.
std::optional<std::string> SecretsManager::get(std::string_view name) const {
    std::lock_guard lock(mutex_);
    const auto it = secrets_.find(name);
    if (it == secrets_.end()) return std::nullopt;
    return it->second;
}

void SecretsManager::put(std::string_view name, std::string_view value) {
    std::lock_guard lock(mutex_);
    const auto it = secrets_.find(name);
    // Tells a replaced entry from a new one for the undo below. An old value that was itself empty
    // still counts as present and is restored.
    std::optional<std::string> previous;
    if (it != secrets_.end()) previous = it->second;
    secrets_.insert_or_assign(std::string(name), std::string(value));
    try {
        save();
    } catch (...) {
        if (previous) {
            secrets_.insert_or_assign(std::string(name), std::move(*previous));
        } else {
            // The entry was inserted above under the same lock, so find cannot miss it.
            secrets_.erase(secrets_.find(name));
        }
        throw;
    }
    spdlog::info("[SecretsManager] stored secret '{}'.", name);
}

void SecretsManager::remove(std::string_view name) {
    std::lock_guard lock(mutex_);
    const auto it = secrets_.find(name);
    // An unknown name is no error, and the file is not rewritten.
    if (it == secrets_.end()) return;
    // Key and value must be taken out before the erase, which ends the iterator's life. The key is
    // copied because map keys are const.
    std::string key = it->first;
    std::string value = std::move(it->second);
    secrets_.erase(it);
    try {
        save();
    } catch (...) {
        secrets_.emplace(std::move(key), std::move(value));
        throw;
    }
    spdlog::info("[SecretsManager] removed secret '{}'.", name);
}

// Gives the names alone, in the map's sorted order, without their values.
std::vector<std::string> SecretsManager::list() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    names.reserve(secrets_.size());
    for (const auto& entry : secrets_) names.push_back(entry.first);
    return names;
}

}  // namespace arvane::security
