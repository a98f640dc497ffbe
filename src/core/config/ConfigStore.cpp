/*
 * Loads and saves the gateway document around one shared state: a gate that keeps loads and saves
 * apart, a write generation and the registered callbacks. A load enters the gate as one of many
 * readers and has the project tree code assemble the document. A save migrates an outdated
 * document in a copy, asks the checks, writes alone inside the gate, and calls the observer and
 * then the listeners once the gate is open again. Callbacks are copied out under their own mutexes
 * and run without them, so one may register or remove others without a deadlock.
 */
#include "core/config/ConfigStore.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <system_error>

#include "core/base/AtomicFile.h"
#include "core/base/StorageFull.h"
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
    // Counting itself as waiting before it blocks keeps new loads out, so the readers already
    // inside drain to zero. The count falls and saving_ rises under one hold of the mutex, so no
    // load slips in between.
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
        // Loads and saves wait on one condition variable with different predicates, so all are
        // woken: a single wake-up could go to a load that must still let the next save pass, and
        // be lost.
        changed_.notify_all();
    }
    // False means the time ran out and no reader was counted, so unlockLoad may follow only a true
    // answer. A load waits for a save that is itself still waiting, even while other loads are
    // reading.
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

}  // namespace

struct ConfigStore::State {
    SaveGate gate;
    std::atomic<std::uint64_t> writeGeneration{0};
    std::atomic<int> savesInFlight{0};
    std::mutex documentMutex;
    std::mutex observerMutex;
    // Shared so that a save which has copied the pointer can finish its call after the observer
    // was replaced.
    std::shared_ptr<ConfigWriteObserver> observer;
    mutable std::mutex secretStoreMutex;
    core::ISecretStore* secretStore = nullptr;
    std::mutex listenerMutex;
    // Ordered by id, and ids are handed out upwards, so listeners are called in the order they
    // were registered. The checks below work the same way.
    std::map<std::uint64_t, std::shared_ptr<const ConfigSaveListener>> listeners;
    std::uint64_t nextListener = 1;
    std::mutex checkMutex;
    std::map<std::uint64_t, std::shared_ptr<const ConfigSaveCheck>> checks;
    std::uint64_t nextCheck = 1;
};

ConfigStore::ConfigStore() : state_(std::make_unique<State>()) {}

ConfigStore::~ConfigStore() = default;

std::mutex& ConfigStore::documentMutex() noexcept { return state_->documentMutex; }

std::uint64_t ConfigStore::writeGeneration() const noexcept { return state_->writeGeneration.load(); }

void ConfigStore::noteWrite() noexcept { state_->writeGeneration.fetch_add(1); }

int ConfigStore::savesInFlight() const noexcept { return state_->savesInFlight.load(); }

// An empty function leaves the holder null, so the swap then removes the current observer.
void ConfigStore::setWriteObserver(ConfigWriteObserver observer) {
    std::shared_ptr<ConfigWriteObserver> holder;
    if (observer) holder = std::make_shared<ConfigWriteObserver>(std::move(observer));
    std::lock_guard lock(state_->observerMutex);
    state_->observer.swap(holder);
    holder.reset();
}

void ConfigStore::setSecretStore(core::ISecretStore* store) {
    std::lock_guard lock(state_->secretStoreMutex);
    state_->secretStore = store;
}

core::ISecretStore* ConfigStore::secretStore() const {
    std::lock_guard lock(state_->secretStoreMutex);
    return state_->secretStore;
}

std::optional<std::string> readConfigText(const fs::path& path) { return readWholeFile(path); }

// Parse errors throw, and comments in the file count as errors; an empty file is a parse error
// too, not an empty document.
json readGatewayFile(const fs::path& path) {
    const auto text = readConfigText(path);
    if (!text) throw std::runtime_error("Cannot open config file: " + path.string());
    return json::parse(*text, nullptr, true, false);
}

// The strict handler throws on text that is not valid UTF-8 instead of writing a replacement.
// Sorted members give equal documents equal text, which the comparison in storeGatewayFile relies
// on.
std::string gatewayFileText(const json& document) {
    return document.dump(2, ' ', false, json::error_handler_t::strict);
}

void storeGatewayFile(const fs::path& path, const json& gatewayPart) {
    const auto it = gatewayPart.is_object() ? gatewayPart.find("schemaVersion") : gatewayPart.end();
    // An integer version is kept whatever its value; a missing one, or one of another type such as
    // the text "4", is replaced by the current version in a copy.
    const bool stamped = gatewayPart.is_object() && it != gatewayPart.end() && it->is_number_integer();
    std::string text;
    if (stamped || !gatewayPart.is_object()) {
        text = gatewayFileText(gatewayPart);
    } else {
        json copy = gatewayPart;
        copy["schemaVersion"] = kCurrentSchemaVersion;
        text = gatewayFileText(copy);
    }
    // A save that changed only the project tree leaves the file alone.
    {
        // The size is compared first so the file is read only when it could match. When the size
        // cannot be had, as for a missing file, the write goes ahead.
        std::error_code ec;
        const auto size = fs::file_size(path, ec);
        if (!ec && size == text.size())
            if (const auto present = readWholeFile(path); present && *present == text) return;
    }
    // Owner-only always: the file holds password hashes even when no credential
    // is left in clear.
    atomicWriteFile(path, text, true);
}

json ConfigStore::load(const fs::path& path, std::chrono::milliseconds busyWait) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) throw std::runtime_error("Cannot open config file: " + path.string());

    SaveGate& gate = state_->gate;
    if (!gate.lockLoad(busyWait)) {
        throw ConfigBusyError("the configuration is being saved and stayed busy; try again: " + path.string());
    }
    // Leaves the gate on every way out, including a parse error thrown by the reader; a reader
    // left counted would block all later saves.
    struct Unlock {
        SaveGate& gate;
        ~Unlock() { gate.unlockLoad(); }
    } unlock{gate};
    auto result = ProjectFileTree::read(path, readGatewayFile);
    if (!result) throw std::runtime_error(result.error());
    return std::move(result).value();
}

void ConfigStore::save(const fs::path& path, const json& document, const GatewayFileWriter& writeGatewayFile) {
    // Declared first, so it is destroyed last: the count drops only after the listeners have run,
    // or when a refusal or a failed write throws.
    struct InFlight {
        std::atomic<int>& count;
        explicit InFlight(std::atomic<int>& c) : count(c) { count.fetch_add(1); }
        ~InFlight() { count.fetch_sub(1); }
        InFlight(const InFlight&) = delete;
        InFlight& operator=(const InFlight&) = delete;
    } inFlight(state_->savesInFlight);
    // Points at the caller's document or at the migrated copy. The copy lives to the end of the
    // function because the checks, the writer and the listeners all read through this pointer.
    const json* toWrite = &document;
    json migrated;
    // A document at the current schema is written as it is: only an older
    // one is copied to be migrated.
    if (document.is_object() && !atCurrentSchema(document)) {
        migrated = document;
        if (auto refusal = migrateDocumentForSave(migrated, secretStore())) {
            throw std::runtime_error(*refusal);
        }
        toWrite = &migrated;
    }
    std::vector<std::shared_ptr<const ConfigSaveCheck>> checks;
    {
        std::lock_guard lock(state_->checkMutex);
        for (const auto& [id, check] : state_->checks) checks.push_back(check);
    }
    // The checks run before the gate is taken, so a check may itself load the configuration. The
    // first refusal ends the save and later checks are not asked.
    for (const auto& check : checks)
        if (auto refusal = (*check)(path, *toWrite)) throw ConfigSaveRefused(*refusal);

    TreeResult<bool> written = false;
    // Filled by the destructor of SaveLock, so it holds this save's number only after the block
    // below has ended.
    std::uint64_t generation = 0;
    {
        struct SaveLock {
            State& state;
            std::uint64_t& reached;
            explicit SaveLock(State& s, std::uint64_t& r) : state(s), reached(r) { state.gate.lockSave(); }
            // The generation moves even when the write fails: part of it may
            // have reached the disk.
            ~SaveLock() {
                // The generation moves before the gate opens, so a load let in afterwards cannot
                // pair the new files with the old number. If it stood at 7, this save reaches 8,
                // even if another write is announced right after.
                reached = state.writeGeneration.fetch_add(1) + 1;
                state.gate.unlockSave();
            }
            SaveLock(const SaveLock&) = delete;
            SaveLock& operator=(const SaveLock&) = delete;
        } lock(*state_, generation);
        core::noteStoreWrite(false);
        written = ProjectFileTree::write(path, *toWrite, writeGatewayFile);
    }
    if (!written) {
        // A refusal is told apart first, so it reaches the caller as ConfigSaveRefused and not as
        // a disk failure.
        if (written.refused()) throw ConfigSaveRefused(written.error());
        // The tree writer answers with a text; a full disk under it is said apart.
        if (core::lastStoreWriteFailedForSpace()) throw StorageFullError(written.error());
        throw std::runtime_error(written.error());
    }

    std::shared_ptr<ConfigWriteObserver> observer;
    {
        std::lock_guard lock(state_->observerMutex);
        observer = state_->observer;
    }
    if (observer) {
        // The files are already written here, so a failing observer is logged and not thrown: the
        // caller would otherwise take a finished save for a failed one.
        try {
            (*observer)(path, written.value());
        } catch (const std::exception& e) {
            spdlog::warn("[Kordo] The config was saved, but recording the write for source control failed: {}",
                         e.what());
        }
    }

    std::vector<std::shared_ptr<const ConfigSaveListener>> listeners;
    {
        std::lock_guard lock(state_->listenerMutex);
        for (const auto& [id, listener] : state_->listeners) listeners.push_back(listener);
    }
    for (const auto& listener : listeners) {
        try {
            (*listener)(path, *toWrite, generation);
        } catch (const std::exception& e) {
            spdlog::warn("[Kordo] The config was saved, but a listener of the save failed: {}", e.what());
        }
    }
}

std::uint64_t ConfigStore::addSaveListener(ConfigSaveListener listener) {
    std::lock_guard lock(state_->listenerMutex);
    const std::uint64_t id = state_->nextListener++;
    state_->listeners.emplace(id, std::make_shared<const ConfigSaveListener>(std::move(listener)));
    return id;
}

std::uint64_t ConfigStore::addSaveCheck(ConfigSaveCheck check) {
    std::lock_guard lock(state_->checkMutex);
    const std::uint64_t id = state_->nextCheck++;
    state_->checks.emplace(id, std::make_shared<const ConfigSaveCheck>(std::move(check)));
    return id;
}

void ConfigStore::removeSaveCheck(std::uint64_t id) {
    // Declared before the lock, so it is destroyed after the mutex is released: the destructor of
    // whatever the check captured may then use the store. removeSaveListener does the same.
    std::shared_ptr<const ConfigSaveCheck> released;
    std::lock_guard lock(state_->checkMutex);
    if (const auto it = state_->checks.find(id); it != state_->checks.end()) {
        released = std::move(it->second);
        state_->checks.erase(it);
    }
}

void ConfigStore::removeSaveListener(std::uint64_t id) {
    std::shared_ptr<const ConfigSaveListener> released;
    std::lock_guard lock(state_->listenerMutex);
    if (const auto it = state_->listeners.find(id); it != state_->listeners.end()) {
        released = std::move(it->second);
        state_->listeners.erase(it);
    }
}

}  // namespace arvane::core
