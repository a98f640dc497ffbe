#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace arvane::core {

class ConfigStore;
class ProjectConfig;

// What one save changed: the top-level sections whose value differs, in
// ascending order, and the document as it now stands. `outside` when the
// change holds an edit made outside the gateway (by hand or by another
// program), which nothing in the process has applied yet.
struct ConfigChange {
    std::vector<std::string> sections;
    std::shared_ptr<const nlohmann::json> document;
    bool outside = false;
    // The document as the subscribers last heard of it.
    std::shared_ptr<const nlohmann::json> before;

    bool touches(std::string_view section) const;
};

// The project document of one gateway, parsed once and shared: readers take
// an immutable snapshot or one section of it, and every change goes through
// `update`, the one writer, which holds the store's document lock around
// read, change and save (through the project tree) and then tells the
// subscribers which sections changed. A save that another user of the same
// store makes is noticed too: the snapshot is read again on the next request
// and the subscribers hear of it. So is an edit of the files made outside the
// gateway: a watcher looks at the files every 100 ms and tells the
// subscribers as a save would. A snapshot is never a half-written save: the
// store's load waits for saves in flight.
class ConfigService final {
public:
    using Subscriber = std::function<void(const ConfigChange&)>;
    // Returns false to leave the document as it was (nothing is saved).
    using Change = std::function<bool(nlohmann::json&)>;

    // An empty `projectPath`: a service over no file, which starts no watcher.
    ConfigService(ConfigStore& store, std::filesystem::path projectPath);
    ~ConfigService();
    ConfigService(const ConfigService&) = delete;
    ConfigService& operator=(const ConfigService&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    ConfigStore& store() const noexcept { return store_; }
    // Whether a watcher looks for outside edits of the files.
    bool watching() const noexcept { return watcher_.joinable(); }

    // The current document; throws what the store's load throws when it has
    // to be read and cannot be.
    std::shared_ptr<const nlohmann::json> document() const;
    // One top-level member copied out; null when absent or unreadable.
    nlohmann::json section(std::string_view key) const;
    // The typed view of the current document.
    ProjectConfig view() const;

    // Applies `change` to a copy of the current document and saves it. True
    // when saved; false when `change` declined. Throws when the document
    // cannot be read or saved; the current document is then unchanged. Must
    // not be called from a subscriber of a save that still holds the lock,
    // nor while the caller holds the store's document lock.
    bool update(const Change& change);

    // Subscribers run on the saving thread, or on the watcher's for an
    // outside edit; what they throw is logged and swallowed. For an update
    // and an outside edit they run after the lock is released; for a save
    // made elsewhere they may run while that writer holds it, so a subscriber
    // reads but never calls `update`. Once `unsubscribe` returns, the
    // subscriber runs no more (unless the call comes from the subscriber).
    std::uint64_t subscribe(Subscriber subscriber);
    void unsubscribe(std::uint64_t id);

    // One file of the configuration as found on disk: an edit by another
    // program changes its size, its times or (for an editor that writes a new
    // file and renames it) its identity.
    struct FileStamp {
        std::string name;
        bool present = false;
        std::uint64_t size = 0;
        std::int64_t modifiedNs = 0;
        std::int64_t changedNs = 0;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        bool operator==(const FileStamp& other) const;
    };
    // The configuration file and every file and folder of the project tree
    // beside it, the tree in name order.
    static std::vector<FileStamp> takeDiskStamp(const std::filesystem::path& configFile);

private:
    void listen();
    void watch(std::stop_token stop);
    // Tells the subscribers of an outside edit the snapshot holds and they
    // have not heard of yet.
    void announceOutsideEdit();

    struct Snapshot;
    // Looks at the disk for outside edits every time when `checkDisk`,
    // otherwise at most every 100 ms.
    std::shared_ptr<const Snapshot> current(bool checkDisk = false) const;
    void onSaved(const std::filesystem::path& path, const nlohmann::json& written, std::uint64_t generation);
    void announce(const std::shared_ptr<const nlohmann::json>& before, const std::shared_ptr<const nlohmann::json>& after,
                  bool outside = false);

    ConfigStore& store_;
    const std::filesystem::path path_;
    mutable std::mutex snapshotMutex_;
    mutable std::shared_ptr<const Snapshot> snapshot_;
    // The document the subscribers last heard of (guarded by snapshotMutex_).
    mutable std::shared_ptr<const nlohmann::json> heard_;
    struct Subscription;
    std::mutex subscribersMutex_;
    std::map<std::uint64_t, std::shared_ptr<Subscription>> subscribers_;
    std::uint64_t nextId_ = 1;
    std::uint64_t saveListener_ = 0;
    // The stamp of the files whose read last failed, so a broken edit is
    // reported once and not every look.
    std::vector<FileStamp> unreadable_;
    // Last member: it stops and is joined before anything it uses goes.
    std::jthread watcher_;
};

// The top-level members whose values differ between two documents, sorted.
std::vector<std::string> changedSections(const nlohmann::json& before, const nlohmann::json& after);

}  // namespace arvane::core
