/*
 * Puts a layer over another VFS's main database file so that one read can fetch a longer stretch,
 * from which later page reads are copied. `readAhead` finds the open file through SQLite, drops
 * what an earlier call left and stores a byte count; the next `packRead` that misses the buffer
 * and asks for less than that count spends it. `vfsOpen` builds the layer in memory SQLite
 * provides and `packClose` takes it down. Count and buffer belong to one open file, and no lock
 * here guards them.
 */
#include "maps/PackReadVfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "core/base/SqliteVfsWrap.h"

namespace arvane::maps {
namespace {

constexpr const char* kVfsName = "kordo-pack-read";
// The largest tile served plus a page: no read ahead is larger.
constexpr std::int64_t kMaxReadAhead = 2097152 + 65536;

// SQLite owns the memory this lies in, so it is built and destroyed there by hand. The wrapped
// VFS's own file object starts right behind it, at sizeof(PackFile), and the alignment keeps that
// address a multiple of 8.
struct alignas(8) PackFile {
    sqlite3_file base;  // first, as SQLite sees it
    sqlite3_file* real;
    std::int64_t wanted = 0;  // bytes the next read may bring
    std::vector<char> ahead;  // what the last read ahead brought
    sqlite3_int64 aheadOffset = 0;
};

PackFile* packFile(sqlite3_file* file) { return reinterpret_cast<PackFile*>(file); }

void forget(PackFile* f) {
    f->wanted = 0;
    f->ahead.clear();
    // A large tile's read ahead is not kept for the small ones after it.
    if (f->ahead.capacity() > 262144) f->ahead.shrink_to_fit();
}

template <auto Method, typename... Args>
int passOn(sqlite3_file* file, Args... args) {
    // The wrapped method must be given its own file object, not the PackFile in front of it.
    sqlite3_file* real = packFile(file)->real;
    return (real->pMethods->*Method)(real, args...);
}

int packClose(sqlite3_file* file) {
    PackFile* f = packFile(file);
    const int closed = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
    // Frees the vector but not the struct's memory, which is SQLite's. The real file is closed
    // first because it is reached through `f`.
    f->~PackFile();
    return closed;
}

int packRead(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
    PackFile* f = packFile(file);
    const auto end = f->aheadOffset + static_cast<sqlite3_int64>(f->ahead.size());
    // The whole request must lie in the buffer. With 20480 bytes held from offset 8192, a
    // 4096-byte page at 24576 ends at 28672 and is copied, while the page at 28672 goes to the
    // file. An empty buffer ends where it starts, so no page fits it.
    if (offset >= f->aheadOffset && offset + amount <= end) {
        std::memcpy(out, f->ahead.data() + (offset - f->aheadOffset), static_cast<std::size_t>(amount));
        return SQLITE_OK;
    }
    const std::int64_t wanted = std::min(f->wanted, kMaxReadAhead);
    // A count no larger than the request would gain nothing; zero means no read ahead is pending.
    if (wanted <= amount) return f->real->pMethods->xRead(f->real, out, amount, offset);
    // One read ahead per value: a page outside it is read alone, as before.
    f->wanted = 0;
    try {
        f->ahead.resize(static_cast<std::size_t>(wanted));
    } catch (const std::bad_alloc&) {
        f->ahead.clear();
        return f->real->pMethods->xRead(f->real, out, amount, offset);
    }
    const int rc = f->real->pMethods->xRead(f->real, f->ahead.data(), static_cast<int>(wanted), offset);
    if (rc != SQLITE_OK) {
        // Past the end of the file (or a failure): the page alone, with the
        // answer SQLite expects for it.
        f->ahead.clear();
        return f->real->pMethods->xRead(f->real, out, amount, offset);
    }
    f->aheadOffset = offset;
    std::memcpy(out, f->ahead.data(), static_cast<std::size_t>(amount));
    return SQLITE_OK;
}

// Pack connections are read-only: SQLite never writes, syncs or truncates
// through them, so those calls only pass on what the default VFS answers.
int packShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    PackFile* f = packFile(file);
    // Method tables below version 2 have no shared memory entries, so they must not be looked up.
    // SQLite can still call this, as the table here claims version 3.
    if (f->real->pMethods->iVersion < 2) return SQLITE_IOERR_SHMMAP;
    return f->real->pMethods->xShmMap(f->real, region, size, extend, out);
}

int packShmLock(sqlite3_file* file, int offset, int n, int flags) {
    PackFile* f = packFile(file);
    if (f->real->pMethods->iVersion < 2) return SQLITE_IOERR_SHMLOCK;
    return f->real->pMethods->xShmLock(f->real, offset, n, flags);
}

void packShmBarrier(sqlite3_file* file) {
    PackFile* f = packFile(file);
    if (f->real->pMethods->iVersion >= 2) f->real->pMethods->xShmBarrier(f->real);
}

int packShmUnmap(sqlite3_file* file, int deleteFlag) {
    PackFile* f = packFile(file);
    if (f->real->pMethods->iVersion < 2) return SQLITE_OK;
    return f->real->pMethods->xShmUnmap(f->real, deleteFlag);
}

// Never memory-mapped: a pack truncated in place would end the process.
int packFetch(sqlite3_file*, sqlite3_int64, int, void** out) {
    *out = nullptr;
    // A null pointer with SQLITE_OK makes SQLite fall back to xRead, which keeps page reads going
    // through `packRead`.
    return SQLITE_OK;
}

int packUnfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

// Entries are positional, in the order of sqlite3_io_methods; version 3 is what adds the fetch
// pair. The table's address also marks a file as a PackFile for `readAhead`.
const sqlite3_io_methods packMethods = {3,
                                        packClose,
                                        packRead,
                                        passOn<&sqlite3_io_methods::xWrite>,
                                        passOn<&sqlite3_io_methods::xTruncate>,
                                        passOn<&sqlite3_io_methods::xSync>,
                                        passOn<&sqlite3_io_methods::xFileSize>,
                                        passOn<&sqlite3_io_methods::xLock>,
                                        passOn<&sqlite3_io_methods::xUnlock>,
                                        passOn<&sqlite3_io_methods::xCheckReservedLock>,
                                        passOn<&sqlite3_io_methods::xFileControl>,
                                        passOn<&sqlite3_io_methods::xSectorSize>,
                                        passOn<&sqlite3_io_methods::xDeviceCharacteristics>,
                                        packShmMap,
                                        packShmLock,
                                        packShmBarrier,
                                        packShmUnmap,
                                        packFetch,
                                        packUnfetch};

int vfsOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    sqlite3_vfs* realVfs = core::wrappedVfsOf(vfs);
    // Journals and other side files get the wrapped VFS's object directly in `file`, with no
    // PackFile in front, so `packFile` must not be used on them.
    if ((flags & SQLITE_OPEN_MAIN_DB) == 0) return realVfs->xOpen(realVfs, name, file, flags, outFlags);
    PackFile* f = new (file) PackFile{};
    f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(PackFile));
    // Zeroed so that, after a failed open, a null pMethods shows there is nothing to close.
    std::memset(f->real, 0, static_cast<std::size_t>(realVfs->szOsFile));
    const int rc = realVfs->xOpen(realVfs, name, f->real, flags, outFlags);
    if (rc != SQLITE_OK) {
        if (f->real->pMethods) f->real->pMethods->xClose(f->real);
        f->~PackFile();
        // SQLite calls xClose after a failed open unless pMethods is null, and the PackFile is
        // already destroyed.
        file->pMethods = nullptr;
        return rc;
    }
    f->base.pMethods = &packMethods;
    return SQLITE_OK;
}

}  // namespace

const char* packReadVfs() {
    // Initialised once even under concurrent first calls; a failed registration is remembered and
    // not tried again.
    static sqlite3_vfs* vfs = core::registerWrappingVfs(kVfsName, static_cast<int>(sizeof(PackFile)), vfsOpen);
    return vfs ? kVfsName : nullptr;
}

void readAhead(sqlite3* db, std::int64_t bytes) {
    sqlite3_file* file = nullptr;
    // The method table is compared before the cast: a file of another VFS has no PackFile fields
    // to write to.
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
        file->pMethods != &packMethods)
        return;
    PackFile* f = packFile(file);
    forget(f);
    f->wanted = std::max<std::int64_t>(bytes, 0);
}

}  // namespace arvane::maps
