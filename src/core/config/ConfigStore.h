#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

namespace arvane::core {

class ISecretStore;

// A load that could not get a consistent view because saves kept the
// configuration busy; the caller may simply try again.
class ConfigBusyError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How long a load waits for saves in flight before it gives up.
inline constexpr std::chrono::milliseconds kConfigLoadWait{10000};

// The gateway document: the gateway configuration file merged with the project
// tree beside it. A load never sees a save of this process half done: it waits
// for the save, or throws ConfigBusyError after `busyWait`.
nlohmann::json loadConfigDocument(const std::filesystem::path& path,
                                  std::chrono::milliseconds busyWait = kConfigLoadWait);

// The gateway-file reader and writer handed to the project tree.
nlohmann::json readGatewayFile(const std::filesystem::path& path);
void storeGatewayFile(const std::filesystem::path& path, const nlohmann::json& gatewayPart);

// Splits the document into the gateway file (written by `writeGatewayFile`)
// and the project tree and writes both; saves of this process run one at a
// time, and loads wait while one runs. A document below the current schema (or
// without one) is migrated first, with the secret store installed by
// setConfigSecretStore; when its credentials cannot be moved there, the save
// is refused. Refusals throw std::runtime_error; writer failures pass through.
void saveConfigDocument(const std::filesystem::path& path, const nlohmann::json& document,
                        const std::function<void(const std::filesystem::path&, const nlohmann::json&)>&
                            writeGatewayFile = storeGatewayFile);

// Process-wide count of writes of the configuration (saves, attempted saves,
// migrations, default documents); caches compare it to notice changes.
std::uint64_t configWriteGeneration() noexcept;

// Called on the saving thread after every successful save; at most one.
using ConfigWriteObserver = std::function<void(const std::filesystem::path&, bool treeWritten)>;
void setConfigWriteObserver(ConfigWriteObserver observer);

// Called on the saving thread after every successful save and after the
// observer, with the document as written and the write generation that save
// reached. Many may be registered; one that throws is logged. A listener is
// removed only when no save can still be calling it.
using ConfigSaveListener =
    std::function<void(const std::filesystem::path&, const nlohmann::json& written, std::uint64_t generation)>;
std::uint64_t addConfigSaveListener(ConfigSaveListener listener);
void removeConfigSaveListener(std::uint64_t id);

// The secret store that saves use to migrate outdated documents; may be null.
// The store must outlive its registration.
void setConfigSecretStore(ISecretStore* store);
ISecretStore* configSecretStore();

// Guards every read-modify-write of the configuration (load, change, save).
// Neither loadConfigDocument nor saveConfigDocument takes it, so callers hold
// it around both. configFileMutex and configWriteMutex are the same lock.
std::mutex& configDocumentMutex();
inline std::mutex& configFileMutex() { return configDocumentMutex(); }
inline std::mutex& configWriteMutex() { return configDocumentMutex(); }

// Two-space indentation, members sorted, UTF-8 kept, no trailing newline.
std::string gatewayFileText(const nlohmann::json& document);

namespace detail {
void bumpConfigWriteGeneration() noexcept;
}  // namespace detail

}  // namespace arvane::core
