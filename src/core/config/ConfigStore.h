#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace arvane::core {
class ISecretStore;
}

namespace arvane::core {

// A load that could not get a consistent view because saves kept the
// configuration busy; the caller may simply try again.
class ConfigBusyError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A save that a save check refused; nothing was written.
class ConfigSaveRefused final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How long a load waits for saves in flight before it gives up.
inline constexpr std::chrono::milliseconds kConfigLoadWait{10000};

// The whole text of a configuration file in one read (parsing from text is
// several times quicker than from a stream); nothing when it cannot be read.
std::optional<std::string> readConfigText(const std::filesystem::path& path);

// The gateway-file reader and writer handed to the project tree.
nlohmann::json readGatewayFile(const std::filesystem::path& path);
void storeGatewayFile(const std::filesystem::path& path, const nlohmann::json& gatewayPart);

using GatewayFileWriter = std::function<void(const std::filesystem::path&, const nlohmann::json&)>;

// Called on the saving thread after every successful save; at most one.
using ConfigWriteObserver = std::function<void(const std::filesystem::path&, bool treeWritten)>;

// Called on the saving thread after every successful save and after the
// observer, with the document as written and the write generation that save
// reached.
using ConfigSaveListener =
    std::function<void(const std::filesystem::path&, const nlohmann::json& written, std::uint64_t generation)>;

// Asked before every save with the document about to be written; a text
// refuses the save with that text and nothing is written.
using ConfigSaveCheck =
    std::function<std::optional<std::string>(const std::filesystem::path&, const nlohmann::json& document)>;

// Loads and saves of the gateway document (the gateway configuration file
// merged with the project tree beside it), and what every saver and reader
// of one gateway shares: the document lock, the write generation, the save
// listeners and the secret store that migrations on save use. The bootstrap
// owns one and hands it to the configuration service; services over the same
// file must share one store, or they neither exclude each other nor notice
// each other's saves.
class ConfigStore final {
public:
    ConfigStore();
    ~ConfigStore();
    ConfigStore(const ConfigStore&) = delete;
    ConfigStore& operator=(const ConfigStore&) = delete;

    // A load never sees a save of this store half done: it waits for the
    // save, or throws ConfigBusyError after `busyWait`.
    nlohmann::json load(const std::filesystem::path& path, std::chrono::milliseconds busyWait = kConfigLoadWait);

    // Splits the document into the gateway file (written by `writeGatewayFile`)
    // and the project tree and writes both; saves run one at a time, and loads
    // wait while one runs. A document below the current schema (or without
    // one) is migrated first with the secret store; when its credentials
    // cannot be moved there, the save is refused. Refusals throw
    // std::runtime_error; writer failures pass through.
    void save(const std::filesystem::path& path, const nlohmann::json& document,
              const GatewayFileWriter& writeGatewayFile = storeGatewayFile);

    // Count of writes of the configuration (saves, attempted saves, and the
    // writes announced with noteWrite); caches compare it to notice changes.
    std::uint64_t writeGeneration() const noexcept;
    // Announces a write made without `save` (a migration, a default document).
    void noteWrite() noexcept;
    // Saves begun and not yet through their save listeners: what a reader
    // finds on disk meanwhile may be one the listeners have still to hear of.
    int savesInFlight() const noexcept;

    void setWriteObserver(ConfigWriteObserver observer);
    // Many listeners may be registered; one that throws is logged. A listener
    // is removed only when no save can still be calling it.
    std::uint64_t addSaveListener(ConfigSaveListener listener);
    void removeSaveListener(std::uint64_t id);
    // Every save path goes through `save`, so a check registered here holds
    // for all of them. A check that throws refuses the save too.
    std::uint64_t addSaveCheck(ConfigSaveCheck check);
    void removeSaveCheck(std::uint64_t id);

    // The secret store that saves use to migrate outdated documents; may be
    // null. The store must outlive its registration.
    void setSecretStore(core::ISecretStore* store);
    core::ISecretStore* secretStore() const;

    // Guards every read-modify-write of the configuration (load, change, save).
    // Neither load nor save takes it, so callers hold it around both.
    std::mutex& documentMutex() noexcept;

private:
    struct State;
    const std::unique_ptr<State> state_;
};

// Two-space indentation, members sorted, UTF-8 kept, no trailing newline.
std::string gatewayFileText(const nlohmann::json& document);

}  // namespace arvane::core
