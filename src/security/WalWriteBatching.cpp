#include "security/WalWriteBatching.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "core/base/SqliteVfsWrap.h"

namespace arvane::security {
namespace {

constexpr const char* kVfsName = "kordo-wal-batching";
// The default VFS hands at most 128 KB to one write; a commit of more pages
// goes out in several writes of this much.
constexpr std::size_t kMaxBatchBytes = 64 * 1024;
// A log frame starts with a 24-byte header whose second big-endian word is
// the database's size in pages after the commit on a commit's last frame and
// zero on every other frame; the log's own header takes its first 32 bytes.
constexpr int kFrameHeaderBytes = 24;
constexpr sqlite3_int64 kLogHeaderBytes = 32;

struct alignas(8) LogFile {
    sqlite3_file base;  // first, as SQLite sees it
    sqlite3_file* real;
    std::vector<char> pending;
    sqlite3_int64 pendingOffset = 0;
    bool commitPageNext = false;  // the last write was a commit frame's header
};

LogFile* logFile(sqlite3_file* file) { return reinterpret_cast<LogFile*>(file); }

int writeOut(LogFile* f) {
    if (f->pending.empty()) return SQLITE_OK;
    const int rc = f->real->pMethods->xWrite(f->real, f->pending.data(), static_cast<int>(f->pending.size()),
                                             f->pendingOffset);
    // On failure SQLite abandons the transaction and writes its frames again.
    f->pending.clear();
    return rc;
}

template <auto Method, typename... Args>
int passOn(sqlite3_file* file, Args... args) {
    sqlite3_file* real = logFile(file)->real;
    return (real->pMethods->*Method)(real, args...);
}

// Any call that reads, syncs, sizes or unlocks the log sees it whole: the
// gathered frames go out first.
template <auto Method, typename... Args>
int writeOutThen(sqlite3_file* file, Args... args) {
    if (const int rc = writeOut(logFile(file)); rc != SQLITE_OK) return rc;
    return passOn<Method>(file, args...);
}

int logClose(sqlite3_file* file) {
    LogFile* f = logFile(file);
    const int written = writeOut(f);
    const int closed = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
    f->~LogFile();
    return written != SQLITE_OK ? written : closed;
}

int logWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    LogFile* f = logFile(file);
    const auto bytes = static_cast<std::size_t>(amount);
    const bool follows = offset == f->pendingOffset + static_cast<sqlite3_int64>(f->pending.size());
    if (!f->pending.empty() && (!follows || f->pending.size() + bytes > kMaxBatchBytes)) {
        if (const int rc = writeOut(f); rc != SQLITE_OK) return rc;
    }
    if (bytes > kMaxBatchBytes) {
        f->commitPageNext = false;
        return f->real->pMethods->xWrite(f->real, data, amount, offset);
    }
    if (f->pending.empty()) f->pendingOffset = offset;
    const char* from = static_cast<const char*>(data);
    f->pending.insert(f->pending.end(), from, from + bytes);
    if (f->commitPageNext) {
        // The commit's last page: once SQLite publishes the commit, readers
        // and recovery look for it in the file.
        f->commitPageNext = false;
        return writeOut(f);
    }
    if (amount == kFrameHeaderBytes && offset >= kLogHeaderBytes) {
        const auto* h = static_cast<const unsigned char*>(data);
        f->commitPageNext = (h[4] | h[5] | h[6] | h[7]) != 0;
    }
    return SQLITE_OK;
}

// A log has no shared memory of its own (the database file has it) and is
// not memory-mapped; these only pass on what the default VFS would answer.
int logShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    LogFile* f = logFile(file);
    if (f->real->pMethods->iVersion < 2) return SQLITE_IOERR_SHMMAP;
    return f->real->pMethods->xShmMap(f->real, region, size, extend, out);
}

int logShmLock(sqlite3_file* file, int offset, int n, int flags) {
    LogFile* f = logFile(file);
    if (f->real->pMethods->iVersion < 2) return SQLITE_IOERR_SHMLOCK;
    return f->real->pMethods->xShmLock(f->real, offset, n, flags);
}

void logShmBarrier(sqlite3_file* file) {
    LogFile* f = logFile(file);
    if (f->real->pMethods->iVersion >= 2) f->real->pMethods->xShmBarrier(f->real);
}

int logShmUnmap(sqlite3_file* file, int deleteFlag) {
    LogFile* f = logFile(file);
    if (f->real->pMethods->iVersion < 2) return SQLITE_OK;
    return f->real->pMethods->xShmUnmap(f->real, deleteFlag);
}

int logFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    LogFile* f = logFile(file);
    *out = nullptr;
    if (const int rc = writeOut(f); rc != SQLITE_OK) return rc;
    if (f->real->pMethods->iVersion < 3) return SQLITE_OK;
    return f->real->pMethods->xFetch(f->real, offset, amount, out);
}

int logUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    LogFile* f = logFile(file);
    if (f->real->pMethods->iVersion < 3) return SQLITE_OK;
    return f->real->pMethods->xUnfetch(f->real, offset, page);
}

const sqlite3_io_methods logMethods = {3,
                                       logClose,
                                       writeOutThen<&sqlite3_io_methods::xRead>,
                                       logWrite,
                                       writeOutThen<&sqlite3_io_methods::xTruncate>,
                                       writeOutThen<&sqlite3_io_methods::xSync>,
                                       writeOutThen<&sqlite3_io_methods::xFileSize>,
                                       passOn<&sqlite3_io_methods::xLock>,
                                       writeOutThen<&sqlite3_io_methods::xUnlock>,
                                       passOn<&sqlite3_io_methods::xCheckReservedLock>,
                                       writeOutThen<&sqlite3_io_methods::xFileControl>,
                                       passOn<&sqlite3_io_methods::xSectorSize>,
                                       passOn<&sqlite3_io_methods::xDeviceCharacteristics>,
                                       logShmMap,
                                       logShmLock,
                                       logShmBarrier,
                                       logShmUnmap,
                                       logFetch,
                                       logUnfetch};

int vfsOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    sqlite3_vfs* realVfs = core::wrappedVfsOf(vfs);
    // Every other file is the default VFS's own, in the room SQLite gave.
    if ((flags & SQLITE_OPEN_WAL) == 0) return realVfs->xOpen(realVfs, name, file, flags, outFlags);
    LogFile* f = new (file) LogFile{};
    f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(LogFile));
    std::memset(f->real, 0, static_cast<std::size_t>(realVfs->szOsFile));
    const int rc = realVfs->xOpen(realVfs, name, f->real, flags, outFlags);
    if (rc != SQLITE_OK) {
        if (f->real->pMethods) f->real->pMethods->xClose(f->real);
        f->~LogFile();
        file->pMethods = nullptr;
        return rc;
    }
    try {
        f->pending.reserve(kMaxBatchBytes);
    } catch (const std::bad_alloc&) {
        // Still correct: the frames are only gathered as they come.
    }
    f->base.pMethods = &logMethods;
    return SQLITE_OK;
}

}  // namespace

const char* walWriteBatchingVfs() {
    static sqlite3_vfs* vfs = core::registerWrappingVfs(kVfsName, static_cast<int>(sizeof(LogFile)), vfsOpen);
    // Without it the default VFS serves, as it would anyway.
    return vfs ? kVfsName : nullptr;
}

}  // namespace arvane::security
