// A power cut under the audit log: whatever reached a file only after its last
// sync may be on the disk, gone, or torn. A row whose log call has returned
// was committed, and must be in the database that the next start opens.
//
// The fault sits under the audit log's own VFS (the WAL-batching one), so
// what it sees is what that VFS hands the operating system.

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "security/AuditLogger.h"
#include "security/WalWriteBatching.h"
#include "support/TempDir.h"
#include "support/TextFiles.h"

namespace arvane::security {
namespace {

namespace fs = std::filesystem;

// What one file holds on the disk after its last sync, and what was done to
// it since, in order.
struct FileHistory {
    bool durable = false;  // synced at least once
    std::string synced;
    struct Change {
        sqlite3_int64 offset = 0;
        std::string bytes;        // a write
        sqlite3_int64 size = -1;  // a truncate when not -1
    };
    std::vector<Change> since;
};

// Records every file's history; one lock orders all of it, so a capture sees
// the files as at one instant.
struct CrashRecorder {
    std::mutex mutex;
    std::map<std::string, FileHistory> files;
    sqlite3_vfs* real = nullptr;
};

CrashRecorder recorder;

void apply(std::string& image, const FileHistory::Change& change, std::size_t keep) {
    if (change.size >= 0) {
        image.resize(static_cast<std::size_t>(change.size));
        return;
    }
    const auto at = static_cast<std::size_t>(change.offset);
    const std::size_t n = std::min(keep, change.bytes.size());
    if (image.size() < at + n) image.resize(at + n, '\0');
    image.replace(at, n, change.bytes, 0, n);
}

struct CrashFile {
    sqlite3_file base;
    sqlite3_file* real;
    std::string path;
};

CrashFile* crashFile(sqlite3_file* f) { return reinterpret_cast<CrashFile*>(f); }
sqlite3_file* realFile(sqlite3_file* f) { return crashFile(f)->real; }

int crashClose(sqlite3_file* f) {
    CrashFile* c = crashFile(f);
    const int rc = c->real->pMethods ? c->real->pMethods->xClose(c->real) : SQLITE_OK;
    sqlite3_free(c->real);
    c->path.~basic_string();
    return rc;
}

int crashRead(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
    return realFile(f)->pMethods->xRead(realFile(f), out, amount, offset);
}

int crashWrite(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    std::lock_guard lock(recorder.mutex);
    const int rc = realFile(f)->pMethods->xWrite(realFile(f), data, amount, offset);
    if (rc == SQLITE_OK)
        recorder.files[crashFile(f)->path].since.push_back(
            {offset, std::string(static_cast<const char*>(data), static_cast<std::size_t>(amount)), -1});
    return rc;
}

int crashTruncate(sqlite3_file* f, sqlite3_int64 size) {
    std::lock_guard lock(recorder.mutex);
    const int rc = realFile(f)->pMethods->xTruncate(realFile(f), size);
    if (rc == SQLITE_OK) recorder.files[crashFile(f)->path].since.push_back({0, {}, size});
    return rc;
}

int crashSync(sqlite3_file* f, int flags) {
    std::lock_guard lock(recorder.mutex);
    const int rc = realFile(f)->pMethods->xSync(realFile(f), flags);
    if (rc == SQLITE_OK) {
        FileHistory& h = recorder.files[crashFile(f)->path];
        h.durable = true;
        for (const auto& change : h.since) apply(h.synced, change, change.bytes.size());
        h.since.clear();
    }
    return rc;
}

int crashFileSize(sqlite3_file* f, sqlite3_int64* size) { return realFile(f)->pMethods->xFileSize(realFile(f), size); }
int crashLock(sqlite3_file* f, int level) { return realFile(f)->pMethods->xLock(realFile(f), level); }
int crashUnlock(sqlite3_file* f, int level) { return realFile(f)->pMethods->xUnlock(realFile(f), level); }
int crashCheckReserved(sqlite3_file* f, int* out) {
    return realFile(f)->pMethods->xCheckReservedLock(realFile(f), out);
}
int crashFileControl(sqlite3_file* f, int op, void* arg) {
    return realFile(f)->pMethods->xFileControl(realFile(f), op, arg);
}
int crashSectorSize(sqlite3_file* f) { return realFile(f)->pMethods->xSectorSize(realFile(f)); }
int crashDeviceCharacteristics(sqlite3_file* f) {
    return realFile(f)->pMethods->xDeviceCharacteristics(realFile(f));
}
int crashShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return realFile(f)->pMethods->xShmMap(realFile(f), region, size, extend, out);
}
int crashShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return realFile(f)->pMethods->xShmLock(realFile(f), offset, n, flags);
}
void crashShmBarrier(sqlite3_file* f) { realFile(f)->pMethods->xShmBarrier(realFile(f)); }
int crashShmUnmap(sqlite3_file* f, int deleteFlag) {
    return realFile(f)->pMethods->xShmUnmap(realFile(f), deleteFlag);
}
// Reads through memory maps would bypass nothing here, but keep them off:
// every read goes through xRead.
int crashFetch(sqlite3_file*, sqlite3_int64, int, void** out) {
    *out = nullptr;
    return SQLITE_OK;
}
int crashUnfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

const sqlite3_io_methods crashMethods = {3,
                                         crashClose,
                                         crashRead,
                                         crashWrite,
                                         crashTruncate,
                                         crashSync,
                                         crashFileSize,
                                         crashLock,
                                         crashUnlock,
                                         crashCheckReserved,
                                         crashFileControl,
                                         crashSectorSize,
                                         crashDeviceCharacteristics,
                                         crashShmMap,
                                         crashShmLock,
                                         crashShmBarrier,
                                         crashShmUnmap,
                                         crashFetch,
                                         crashUnfetch};

int crashOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    auto* real = static_cast<sqlite3_file*>(sqlite3_malloc(recorder.real->szOsFile));
    if (real == nullptr) return SQLITE_NOMEM;
    std::memset(real, 0, static_cast<std::size_t>(recorder.real->szOsFile));
    const int rc = recorder.real->xOpen(recorder.real, name, real, flags, outFlags);
    if (rc != SQLITE_OK) {
        if (real->pMethods) real->pMethods->xClose(real);
        sqlite3_free(real);
        file->pMethods = nullptr;
        return rc;
    }
    auto* c = reinterpret_cast<CrashFile*>(file);
    c->real = real;
    new (&c->path) std::string(name ? name : "");
    c->base.pMethods = &crashMethods;
    std::lock_guard lock(recorder.mutex);
    if (!recorder.files.count(c->path) && fs::exists(c->path)) {
        // A file from before: what it holds counts as on the disk.
        FileHistory& h = recorder.files[c->path];
        h.durable = true;
        h.synced = kordo::testsupport::readText(c->path);
    }
    return SQLITE_OK;
}

int crashDelete(sqlite3_vfs*, const char* name, int dirSync) {
    std::lock_guard lock(recorder.mutex);
    recorder.files.erase(name);
    return recorder.real->xDelete(recorder.real, name, dirSync);
}

template <auto Method, typename... Args>
auto forward(sqlite3_vfs*, Args... args) {
    return (recorder.real->*Method)(recorder.real, args...);
}

// Puts the recording VFS between the audit log's VFS and the operating
// system's for the life of the object. The audit VFS keeps the VFS it writes
// through in its own slot; the recorder takes that slot and passes on to what
// was there.
class UnderTheAuditVfs {
public:
    UnderTheAuditVfs() {
        audit_ = sqlite3_vfs_find(walWriteBatchingVfs());
        if (audit_ == nullptr) throw std::runtime_error("the audit VFS is not registered");
        recorder.real = static_cast<sqlite3_vfs*>(audit_->pAppData);
        if (static_cast<int>(sizeof(CrashFile)) > recorder.real->szOsFile)
            throw std::runtime_error("a recorded file does not fit where the audit VFS keeps it");
        vfs_.iVersion = 1;
        vfs_.szOsFile = recorder.real->szOsFile;
        vfs_.mxPathname = recorder.real->mxPathname;
        vfs_.zName = "kordo-crash-recorder";
        vfs_.xOpen = crashOpen;
        vfs_.xDelete = crashDelete;
        vfs_.xAccess = forward<&sqlite3_vfs::xAccess>;
        vfs_.xFullPathname = forward<&sqlite3_vfs::xFullPathname>;
        vfs_.xDlOpen = forward<&sqlite3_vfs::xDlOpen>;
        vfs_.xDlError = forward<&sqlite3_vfs::xDlError>;
        vfs_.xDlSym = forward<&sqlite3_vfs::xDlSym>;
        vfs_.xDlClose = forward<&sqlite3_vfs::xDlClose>;
        vfs_.xRandomness = forward<&sqlite3_vfs::xRandomness>;
        vfs_.xSleep = forward<&sqlite3_vfs::xSleep>;
        vfs_.xCurrentTime = forward<&sqlite3_vfs::xCurrentTime>;
        vfs_.xGetLastError = forward<&sqlite3_vfs::xGetLastError>;
        audit_->pAppData = &vfs_;
    }
    ~UnderTheAuditVfs() { audit_->pAppData = recorder.real; }
    UnderTheAuditVfs(const UnderTheAuditVfs&) = delete;
    UnderTheAuditVfs& operator=(const UnderTheAuditVfs&) = delete;

private:
    sqlite3_vfs* audit_ = nullptr;
    sqlite3_vfs vfs_{};
};

// How the writes after a file's last sync fare in the cut.
enum class Cut { AllLost, FirstLands, EveryOtherLands, LastTorn, AllLand };

const char* cutName(Cut cut) {
    switch (cut) {
        case Cut::AllLost: return "every write after the last sync lost";
        case Cut::FirstLands: return "only the first write after the last sync lands";
        case Cut::EveryOtherLands: return "every other write after the last sync lands";
        case Cut::LastTorn: return "the writes land but the last is torn";
        default: return "every write lands";
    }
}

// The files as the disk would hold them after the cut, written under `into`.
void writeCrashImage(const std::map<std::string, FileHistory>& files, Cut cut, const fs::path& into) {
    fs::create_directories(into);
    for (const auto& [path, history] : files) {
        // The wal-index is rebuilt from the log by the next opener.
        if (path.ends_with("-shm")) continue;
        std::string image = history.synced;
        bool exists = history.durable;
        for (std::size_t i = 0; i < history.since.size(); ++i) {
            const auto& change = history.since[i];
            const bool last = i + 1 == history.since.size();
            switch (cut) {
                case Cut::AllLost: continue;
                case Cut::FirstLands:
                    if (i != 0) continue;
                    break;
                case Cut::EveryOtherLands:
                    if (i % 2 == 1) continue;
                    break;
                default: break;
            }
            exists = true;
            apply(image, change, cut == Cut::LastTorn && last ? change.bytes.size() / 2 : change.bytes.size());
        }
        if (exists) kordo::testsupport::writeText(into / fs::path(path).filename(), image);
    }
}

// The targets of the rows the next start finds, or why it cannot read them.
std::set<std::string> targetsIn(const fs::path& db, std::string& problem) {
    std::set<std::string> targets;
    try {
        SQLite::Database read(db.string(), SQLite::OPEN_READWRITE);
        if (const std::string integrity = read.execAndGet("PRAGMA integrity_check").getString(); integrity != "ok")
            problem = "integrity check: " + integrity;
        SQLite::Statement rows(read, "SELECT target FROM audit_events");
        while (rows.executeStep()) targets.insert(rows.getColumn(0).getString());
    } catch (const std::exception& e) {
        problem = e.what();
    }
    return targets;
}

// Ends the writers however the test ends.
struct Writers {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    ~Writers() {
        stop = true;
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }
};

TEST(AuditCrash, NoCommittedRowIsLostWhenTheWritesAfterTheLastSyncAreLostOrTorn) {
    kordo::testsupport::TempDir dir("audit-crash");
    const UnderTheAuditVfs underneath;
    const std::string path = dir.file("arvane_audit.db");
    AuditLogger audit(path);

    // Four writers, so that rows also commit in groups of several.
    constexpr int kWriters = 4;
    constexpr int kRowsEach = 150;
    std::vector<std::atomic<int>> done(kWriters);
    Writers writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.threads.emplace_back([&, w] {
            for (int i = 0; i < kRowsEach && !writers.stop.load(); ++i) {
                audit.logChange("ann", "Operator", "TAG_WRITE", "w" + std::to_string(w) + "-" + std::to_string(i),
                                "success", "127.0.0.1", std::to_string(i), std::string(200 + i * 7, 'x'));
                done[w].store(i + 1);
            }
        });
    }

    // Cuts at a few moments while the writers run, and one after they end.
    int cuts = 0;
    for (const int after : {1, 40, 200, 450, kWriters * kRowsEach}) {
        for (;;) {
            int total = 0;
            for (const auto& d : done) total += d.load();
            if (total >= after) break;
            std::this_thread::yield();
        }
        if (after == kWriters * kRowsEach)
            for (auto& t : writers.threads) t.join();
        std::map<std::string, FileHistory> files;
        std::vector<int> committed(kWriters);
        {
            std::lock_guard lock(recorder.mutex);
            // Read under the lock: every row counted had its commit's sync
            // come back before the capture.
            for (int w = 0; w < kWriters; ++w) committed[w] = done[w].load();
            files = recorder.files;
        }
        for (const Cut cut : {Cut::AllLost, Cut::FirstLands, Cut::EveryOtherLands, Cut::LastTorn, Cut::AllLand}) {
            SCOPED_TRACE(std::string(cutName(cut)) + ", after " + std::to_string(after) + " rows");
            const fs::path image = dir.path() / ("cut-" + std::to_string(cuts++));
            writeCrashImage(files, cut, image);
            std::string problem;
            const auto targets = targetsIn(image / "arvane_audit.db", problem);
            EXPECT_EQ(problem, "");
            int lost = 0;
            std::string first;
            for (int w = 0; w < kWriters; ++w)
                for (int i = 0; i < committed[w]; ++i)
                    if (const std::string t = "w" + std::to_string(w) + "-" + std::to_string(i); !targets.count(t)) {
                        if (lost++ == 0) first = t;
                    }
            EXPECT_EQ(lost, 0) << "committed rows gone, the first " << first;
        }
    }
}

}  // namespace
}  // namespace arvane::security
