#pragma once
// The API keys of the MCP endpoint and its two settings (the switch and the
// browser origins it accepts), kept in one owner-only file that this store
// alone reads and writes. Keys are stored only as SHA-256 digests: the full
// key text is shown once, by createKey, and never again.
//
// The store fails closed: a key file that exists but cannot be read leaves
// it empty and switched off, and refuses every write so the file is never
// overwritten. Verifying a key never waits behind a file write: writers are
// serialised among themselves and publish their change only after it is on
// disk, while verification reads the published state.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/AtomicFile.h"

namespace arvane::mcp {

struct McpKeyRecord {
    std::string id;
    std::string name;
    std::string role;
    std::string hash;
    std::string createdAt;
    std::string createdBy;
    std::string lastUsedAt;
    std::optional<std::set<std::string>> tools;
    bool allowWrites = false;
    bool enabled = true;
    std::string expiresAt;

    // The record as administrators see it: everything but the digest.
    nlohmann::json toJson() const;
};

struct McpSettings {
    bool enabled = false;
    std::vector<std::string> allowedOrigins;
};

struct McpKeyRequest {
    std::string name;
    std::string role;
    std::optional<std::set<std::string>> tools;
    bool allowWrites = false;
    std::string createdBy;
    std::string expiresAt;
};

struct McpKeyCreated {
    McpKeyRecord record;
    std::string secret;
};

// The id of a text shaped like a key ("qmx_", 8 lower-case hex, "_", 64
// lower-case hex), whether or not such a key exists.
std::optional<std::string> parseKeyId(std::string_view text);

// An absolute ISO-8601 UTC time ("2027-01-01T00:00:00Z", optionally with a
// fraction before the Z); nothing for any other form.
std::optional<std::chrono::system_clock::time_point> parseIsoUtc(std::string_view text);
std::string formatIsoUtc(std::chrono::system_clock::time_point t);

class McpKeyStore final {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Reads the file once; an empty path makes a store that neither loads nor writes.
    // `rename` publishes each write (rename(2) when empty); a test fails it to
    // see a save that did not happen.
    explicit McpKeyStore(std::filesystem::path keyFile, Clock clock = {}, core::RenameFn rename = {});
    McpKeyStore(const McpKeyStore&) = delete;
    McpKeyStore& operator=(const McpKeyStore&) = delete;

    McpSettings settings() const;
    std::string loadError() const;
    std::vector<McpKeyRecord> listKeys() const;
    std::optional<McpKeyRecord> findKey(const std::string& id) const;

    std::variant<McpKeyCreated, std::string> createKey(const McpKeyRequest& request);
    // False when there is no such key or the save failed; memory is then unchanged.
    bool setKeyEnabled(const std::string& id, bool enabled);
    bool revokeKey(const std::string& id);
    bool updateSettings(const McpSettings& settings);

    // A copy of the key's record when the text is a live key; records the use.
    std::optional<McpKeyRecord> verifyKey(const std::string& presented, std::chrono::system_clock::time_point now);

    const std::filesystem::path& keyFile() const { return keyFile_; }

private:
    struct State {
        std::map<std::string, McpKeyRecord> keys;
        McpSettings settings;
    };

    void load();
    // Writes `next` whole; the caller holds writeMutex_. False after logging.
    bool save(const State& next);
    std::string serialise(const State& state) const;

    const std::filesystem::path keyFile_;
    Clock clock_;
    core::RenameFn rename_;
    mutable std::mutex stateMutex_;
    State state_;
    std::string loadError_;
    std::map<std::string, std::chrono::system_clock::time_point> lastSavedAt_;
    // Serialises writers; held across the file write, never by verification
    // while it waits.
    std::mutex writeMutex_;
};

}  // namespace arvane::mcp
