#include "core/config/ConfigStore.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <system_error>

#include "core/base/AtomicFile.h"
#include "core/config/ConfigMigration.h"
#include "core/project/ProjectFileTree.h"

namespace arvane::core {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Saves exclude each other and loads; loads share. Waiting saves go first so
// a stream of loads cannot hold a save back for ever.
class SaveGate final {
public:
    void lockSave() {
        std::unique_lock lock(mutex_);
        ++waitingSaves_;
        changed_.wait(lock, [&] { return !saving_ && readers_ == 0; });
        --waitingSaves_;
        saving_ = true;
    }
    void unlockSave() {
        {
            std::lock_guard lock(mutex_);
            saving_ = false;
        }
        changed_.notify_all();
    }
    bool lockLoad(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, wait, [&] { return !saving_ && waitingSaves_ == 0; })) return false;
        ++readers_;
        return true;
    }
    void unlockLoad() {
        {
            std::lock_guard lock(mutex_);
            --readers_;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int readers_ = 0;
    int waitingSaves_ = 0;
    bool saving_ = false;
};

struct StoreState {
    SaveGate gate;
    std::atomic<std::uint64_t> writeGeneration{0};
    std::mutex observerMutex;
    std::shared_ptr<ConfigWriteObserver> observer;
    std::mutex secretStoreMutex;
    ISecretStore* secretStore = nullptr;
    std::mutex listenerMutex;
    std::map<std::uint64_t, std::shared_ptr<const ConfigSaveListener>> listeners;
    std::uint64_t nextListener = 1;
};

StoreState& state() {
    static StoreState s;
    return s;
}

struct SaveLock {
    SaveLock() { state().gate.lockSave(); }
    ~SaveLock() { state().gate.unlockSave(); }
    SaveLock(const SaveLock&) = delete;
    SaveLock& operator=(const SaveLock&) = delete;
};

}  // namespace

std::mutex& configDocumentMutex() {
    static std::mutex m;
    return m;
}

std::uint64_t configWriteGeneration() noexcept {
    return state().writeGeneration.load();
}

void setConfigWriteObserver(ConfigWriteObserver observer) {
    std::shared_ptr<ConfigWriteObserver> holder;
    if (observer) holder = std::make_shared<ConfigWriteObserver>(std::move(observer));
    std::lock_guard lock(state().observerMutex);
    state().observer.swap(holder);
    holder.reset();
}

void setConfigSecretStore(ISecretStore* store) {
    std::lock_guard lock(state().secretStoreMutex);
    state().secretStore = store;
}

ISecretStore* configSecretStore() {
    std::lock_guard lock(state().secretStoreMutex);
    return state().secretStore;
}

json readGatewayFile(const fs::path& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("Cannot open config file: " + path.string());
    return json::parse(in, nullptr, true, false);
}

std::string gatewayFileText(const json& document) {
    return document.dump(2, ' ', false, json::error_handler_t::strict);
}

void storeGatewayFile(const fs::path& path, const json& gatewayPart) {
    const auto it = gatewayPart.is_object() ? gatewayPart.find("schemaVersion") : gatewayPart.end();
    const bool stamped = gatewayPart.is_object() && it != gatewayPart.end() && it->is_number_integer();
    std::string text;
    if (stamped || !gatewayPart.is_object()) {
        text = gatewayFileText(gatewayPart);
    } else {
        json copy = gatewayPart;
        copy["schemaVersion"] = kCurrentSchemaVersion;
        text = gatewayFileText(copy);
    }
    // Owner-only always: the file holds password hashes even when no credential
    // is left in clear.
    atomicWriteFile(path, text, true);
}

json loadConfigDocument(const fs::path& path, std::chrono::milliseconds busyWait) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) throw std::runtime_error("Cannot open config file: " + path.string());

    auto& st = state();
    if (!st.gate.lockLoad(busyWait)) {
        throw ConfigBusyError("the configuration is being saved and stayed busy; try again: " +
                              path.string());
    }
    struct Unlock {
        ~Unlock() { state().gate.unlockLoad(); }
    } unlock;
    auto result = ProjectFileTree::read(path, readGatewayFile);
    if (!result) throw std::runtime_error(result.error());
    return std::move(result).value();
}

void saveConfigDocument(const fs::path& path, const json& document,
                        const std::function<void(const fs::path&, const json&)>& writeGatewayFile) {
    const json* toWrite = &document;
    json migrated;
    if (document.is_object()) {
        migrated = document;
        if (auto refusal = migrateDocumentForSave(migrated, configSecretStore())) {
            throw std::runtime_error(*refusal);
        }
        toWrite = &migrated;
    }

    TreeResult<bool> written = false;
    std::uint64_t generation = 0;
    {
        SaveLock lock;
        struct GenerationBump {
            std::uint64_t& reached;
            ~GenerationBump() { reached = state().writeGeneration.fetch_add(1) + 1; }
        } bump{generation};
        written = ProjectFileTree::write(path, *toWrite, writeGatewayFile);
    }
    if (!written) throw std::runtime_error(written.error());

    std::shared_ptr<ConfigWriteObserver> observer;
    {
        std::lock_guard lock(state().observerMutex);
        observer = state().observer;
    }
    if (observer) {
        try {
            (*observer)(path, written.value());
        } catch (const std::exception& e) {
            spdlog::warn("[Kordo] The config was saved, but recording the write for source control failed: {}",
                         e.what());
        }
    }

    std::vector<std::shared_ptr<const ConfigSaveListener>> listeners;
    {
        std::lock_guard lock(state().listenerMutex);
        for (const auto& [id, listener] : state().listeners) listeners.push_back(listener);
    }
    for (const auto& listener : listeners) {
        try {
            (*listener)(path, *toWrite, generation);
        } catch (const std::exception& e) {
            spdlog::warn("[Kordo] The config was saved, but a listener of the save failed: {}", e.what());
        }
    }
}

std::uint64_t addConfigSaveListener(ConfigSaveListener listener) {
    std::lock_guard lock(state().listenerMutex);
    const std::uint64_t id = state().nextListener++;
    state().listeners.emplace(id, std::make_shared<const ConfigSaveListener>(std::move(listener)));
    return id;
}

void removeConfigSaveListener(std::uint64_t id) {
    std::shared_ptr<const ConfigSaveListener> released;
    std::lock_guard lock(state().listenerMutex);
    if (const auto it = state().listeners.find(id); it != state().listeners.end()) {
        released = std::move(it->second);
        state().listeners.erase(it);
    }
}

namespace detail {

void bumpConfigWriteGeneration() noexcept {
    state().writeGeneration.fetch_add(1);
}

}  // namespace detail

}  // namespace arvane::core
