#include "core/config/ConfigService.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <system_error>

#include "core/config/ConfigStore.h"
#include "core/config/ProjectConfig.h"

namespace arvane::core {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The service whose own update is saving on this thread, and the generation
// its save reached (set by the save listener, read by update).
thread_local const ConfigService* tlSavingService = nullptr;
thread_local std::uint64_t tlSavedGeneration = 0;

// Readers look at the disk at most this often; the writer looks every time.
constexpr auto kOutsideEditCheck = std::chrono::milliseconds(100);

std::int64_t nanosOf(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool sameFile(const fs::path& a, const fs::path& b) {
    if (a == b) return true;
    std::error_code ec;
    const bool same = fs::equivalent(a, b, ec);
    return !ec && same;
}

}  // namespace

bool ConfigService::FileStamp::operator==(const FileStamp& o) const {
    return name == o.name && present == o.present && size == o.size && modifiedNs == o.modifiedNs &&
           changedNs == o.changedNs && device == o.device && inode == o.inode;
}

namespace {

ConfigService::FileStamp stampOf(const fs::path& file, std::string name) {
    ConfigService::FileStamp stamp;
    stamp.name = std::move(name);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return stamp;
    stamp.present = true;
    stamp.size = static_cast<std::uint64_t>(st.st_size);
    stamp.modifiedNs = nanosOf(st.st_mtim);
    stamp.changedNs = nanosOf(st.st_ctim);
    stamp.device = static_cast<std::uint64_t>(st.st_dev);
    stamp.inode = static_cast<std::uint64_t>(st.st_ino);
    return stamp;
}

}  // namespace

std::vector<ConfigService::FileStamp> ConfigService::takeDiskStamp(const fs::path& configFile) {
    std::vector<FileStamp> stamp;
    stamp.push_back(stampOf(configFile, configFile.filename().string()));
    const fs::path tree = (configFile.has_parent_path() ? configFile.parent_path() : fs::path(".")) / "projects";
    std::error_code ec;
    if (!fs::is_directory(tree, ec)) return stamp;
    stamp.push_back(stampOf(tree, "projects"));
    // Every file and folder of the tree: an edit inside a file leaves the
    // folders' own times alone.
    for (auto it = fs::recursive_directory_iterator(tree, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        stamp.push_back(stampOf(it->path(), it->path().lexically_relative(tree).generic_string()));
    }
    std::sort(stamp.begin() + 2, stamp.end(),
              [](const FileStamp& a, const FileStamp& b) { return a.name < b.name; });
    return stamp;
}

struct ConfigService::Subscription {
    explicit Subscription(Subscriber s) : run(std::move(s)) {}
    const Subscriber run;
    // Held while it runs, so unsubscribe can wait for a call in flight.
    std::recursive_mutex running;
};

struct ConfigService::Snapshot {
    std::shared_ptr<const json> document;
    std::uint64_t generation = 0;
    // The files as they were when the document was read (or written by us).
    std::vector<FileStamp> disk;
    mutable std::chrono::steady_clock::time_point checked;
};

bool ConfigChange::touches(std::string_view section) const {
    return std::binary_search(sections.begin(), sections.end(), std::string(section));
}

std::vector<std::string> changedSections(const json& before, const json& after) {
    std::vector<std::string> out;
    static const json kEmpty = json::object();
    const json& a = before.is_object() ? before : kEmpty;
    const json& b = after.is_object() ? after : kEmpty;
    for (const auto& [key, value] : a.items()) {
        const auto it = b.find(key);
        if (it == b.end() || *it != value) out.push_back(key);
    }
    for (const auto& [key, value] : b.items()) {
        if (!a.contains(key)) out.push_back(key);
    }
    std::sort(out.begin(), out.end());
    return out;
}

ConfigService::ConfigService(ConfigStore& store, fs::path projectPath) : store_(store), path_(std::move(projectPath)) {
    listen();
    // A service over no file (the route table's) has nothing to watch, and so no thread.
    if (!path_.empty()) watcher_ = std::jthread([this](std::stop_token stop) { watch(std::move(stop)); });
}

void ConfigService::watch(std::stop_token stop) {
    std::mutex idle;
    std::condition_variable_any wake;
    std::unique_lock lock(idle);
    while (!wake.wait_for(lock, stop, kOutsideEditCheck, [] { return false; }) && !stop.stop_requested()) {
        try {
            announceOutsideEdit();
        } catch (const std::exception& e) {
            spdlog::error("[ConfigService] Looking for outside edits of '{}' failed: {}", path_.string(), e.what());
        } catch (...) {
            spdlog::error("[ConfigService] Looking for outside edits of '{}' failed.", path_.string());
        }
    }
}

void ConfigService::announceOutsideEdit() {
    std::shared_ptr<const json> before;
    std::shared_ptr<const json> after;
    {
        // As the one writer does: no save runs while the edit is read, and
        // what the subscribers hear is in the order the saves were made. A
        // writer at work reads the edit itself; this looks again next time.
        std::unique_lock lock(store_.documentMutex(), std::try_to_lock);
        if (!lock.owns_lock()) return;
        // A save of this process whose listeners have yet to run is theirs
        // to announce, not an outside edit; the next look sees what is left.
        const std::uint64_t generation = store_.writeGeneration();
        if (store_.savesInFlight() != 0) return;
        // Taken before the read: a file still being written when the read
        // failed is looked at again once its writer is done.
        auto seen = takeDiskStamp(path_);
        if (!unreadable_.empty() && seen == unreadable_) return;
        {
            std::lock_guard snapshotLock(snapshotMutex_);
            // Nobody has read the document yet: there is nothing to compare an edit with.
            if (!heard_) return;
            if (snapshot_ && snapshot_->generation == generation && snapshot_->disk == seen &&
                snapshot_->document == heard_)
                return;
        }
        std::shared_ptr<const Snapshot> snapshot;
        try {
            snapshot = current(true);
            if (store_.savesInFlight() != 0 || store_.writeGeneration() != generation) return;
            unreadable_.clear();
        } catch (const std::exception& e) {
            // A hand edit half done or broken: readers keep the last good
            // document; the next change of the files is looked at again.
            unreadable_ = std::move(seen);
            spdlog::warn("[ConfigService] '{}' was changed outside the gateway but cannot be read: {}", path_.string(),
                         e.what());
            return;
        }
        std::lock_guard snapshotLock(snapshotMutex_);
        if (heard_ == snapshot->document) return;
        before = heard_;
        after = snapshot->document;
        heard_ = after;
    }
    announce(before, after, /*outside=*/true);
}

void ConfigService::listen() {
    saveListener_ = store_.addSaveListener(
        [this](const fs::path& path, const json& written, std::uint64_t generation) { onSaved(path, written, generation); });
}

ConfigService::~ConfigService() {
    watcher_.request_stop();
    if (watcher_.joinable()) watcher_.join();
    store_.removeSaveListener(saveListener_);
}

std::shared_ptr<const ConfigService::Snapshot> ConfigService::current(bool checkDisk) const {
    std::lock_guard lock(snapshotMutex_);
    const auto now = std::chrono::steady_clock::now();
    if (snapshot_ && snapshot_->generation == store_.writeGeneration()) {
        if (!checkDisk && now - snapshot_->checked < kOutsideEditCheck) return snapshot_;
        snapshot_->checked = now;
        if (takeDiskStamp(path_) == snapshot_->disk) return snapshot_;
        // Someone edited the files by hand (or another program did): what
        // they wrote is read before anything is written over it.
        spdlog::info("[ConfigService] '{}' was changed outside the gateway; reading it again.", path_.string());
    }
    // The generation and the files' stamp are taken before the read: a save
    // or an edit that lands during the read leaves the snapshot older than
    // either, so it is read again.
    auto fresh = std::make_shared<Snapshot>();
    fresh->generation = store_.writeGeneration();
    fresh->disk = takeDiskStamp(path_);
    fresh->checked = now;
    fresh->document = std::make_shared<const json>(store_.load(path_));
    snapshot_ = std::move(fresh);
    if (!heard_) heard_ = snapshot_->document;
    return snapshot_;
}

std::shared_ptr<const json> ConfigService::document() const { return current()->document; }

json ConfigService::section(std::string_view key) const {
    try {
        const auto doc = document();
        if (!doc->is_object()) return nullptr;
        const auto it = doc->find(std::string(key));
        return it == doc->end() ? json(nullptr) : *it;
    } catch (const std::exception& e) {
        spdlog::warn("[ConfigService] Could not read '{}' from '{}': {}", std::string(key), path_.string(), e.what());
        return nullptr;
    }
}

ProjectConfig ConfigService::view() const { return ProjectConfig(document(), path_); }

bool ConfigService::update(const Change& change) {
    std::shared_ptr<const json> before;
    std::shared_ptr<const json> after;
    bool outside = false;
    {
        std::lock_guard lock(store_.documentMutex());
        const std::uint64_t generation = store_.writeGeneration();
        const bool quiet = store_.savesInFlight() == 0;
        before = current(true)->document;
        // The document read differs from the one the subscribers heard of by
        // an outside edit only when no save of the process came between:
        // such a save's listeners tell of it themselves.
        if (quiet && store_.savesInFlight() == 0 && store_.writeGeneration() == generation) {
            std::lock_guard snapshotLock(snapshotMutex_);
            outside = heard_ && heard_ != before && *heard_ != *before;
        }
        auto edited = std::make_shared<json>(*before);
        if (!change(*edited)) return false;

        struct SavingMark {
            explicit SavingMark(const ConfigService* service) {
                tlSavingService = service;
                tlSavedGeneration = 0;
            }
            ~SavingMark() { tlSavingService = nullptr; }
        } mark(this);
        store_.save(path_, *edited);

        after = std::move(edited);
        auto saved = std::make_shared<Snapshot>();
        saved->document = after;
        saved->generation = tlSavedGeneration;
        saved->disk = takeDiskStamp(path_);
        saved->checked = std::chrono::steady_clock::now();
        std::lock_guard snapshotLock(snapshotMutex_);
        // A save made elsewhere in the process may have landed after this one
        // and been heard already: it holds what the disk holds now, so the
        // subscribers keep it, and hearing this older document after it would
        // later make the disk look edited by hand.
        if (snapshot_ && snapshot_->generation > saved->generation) return true;
        snapshot_ = std::move(saved);
        // Subscribers also hear what an outside edit changed since they last
        // heard, not only this change.
        if (heard_) before = heard_;
        heard_ = after;
    }
    announce(before, after, outside);
    return true;
}

void ConfigService::onSaved(const fs::path& path, const json& written, std::uint64_t generation) {
    if (!sameFile(path, path_)) return;
    if (tlSavingService == this) {
        tlSavedGeneration = generation;
        return;
    }
    // A save made elsewhere in the process: it becomes the snapshot, and the
    // subscribers hear of it like of an update.
    std::shared_ptr<const json> before;
    auto after = std::make_shared<const json>(written);
    {
        std::lock_guard lock(snapshotMutex_);
        before = heard_ ? heard_ : (snapshot_ ? snapshot_->document : nullptr);
        if (!snapshot_ || snapshot_->generation < generation) {
            auto saved = std::make_shared<Snapshot>();
            saved->document = after;
            saved->generation = generation;
            saved->disk = takeDiskStamp(path_);
            saved->checked = std::chrono::steady_clock::now();
            snapshot_ = std::move(saved);
        }
        heard_ = after;
    }
    announce(before ? before : std::make_shared<const json>(json::object()), after);
}

void ConfigService::announce(const std::shared_ptr<const json>& before, const std::shared_ptr<const json>& after,
                             bool outside) {
    ConfigChange change{changedSections(*before, *after), after, outside, before};
    if (change.sections.empty()) return;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Subscription>>> subscribers;
    {
        std::lock_guard lock(subscribersMutex_);
        for (const auto& [id, subscriber] : subscribers_) subscribers.emplace_back(id, subscriber);
    }
    for (const auto& [id, subscriber] : subscribers) {
        std::lock_guard running(subscriber->running);
        {
            // Unsubscribed since the list was taken.
            std::lock_guard lock(subscribersMutex_);
            if (!subscribers_.count(id)) continue;
        }
        try {
            subscriber->run(change);
        } catch (const std::exception& e) {
            spdlog::error("[ConfigService] A subscriber of configuration changes threw: {}", e.what());
        } catch (...) {
            spdlog::error("[ConfigService] A subscriber of configuration changes threw an unknown exception.");
        }
    }
}

std::uint64_t ConfigService::subscribe(Subscriber subscriber) {
    std::lock_guard lock(subscribersMutex_);
    const std::uint64_t id = nextId_++;
    subscribers_.emplace(id, std::make_shared<Subscription>(std::move(subscriber)));
    return id;
}

void ConfigService::unsubscribe(std::uint64_t id) {
    std::shared_ptr<Subscription> released;
    {
        std::lock_guard lock(subscribersMutex_);
        if (const auto it = subscribers_.find(id); it != subscribers_.end()) {
            released = std::move(it->second);
            subscribers_.erase(it);
        }
    }
    // A call in flight on another thread ends before the caller takes down
    // what the subscriber uses.
    if (released) {
        std::lock_guard wait(released->running);
    }
}

}  // namespace arvane::core
