/*
 * Builds a VFS whose xOpen belongs to the caller while the other methods set here go to SQLite's
 * default VFS. The default VFS is kept in pAppData, where both the forwarders and wrappedVfsOf
 * find it.
 */
#include "core/base/SqliteVfsWrap.h"

#include <sqlite3.h>

namespace arvane::core {

namespace {

template <auto Method, typename... Args>
auto forward(sqlite3_vfs* vfs, Args... args) {
    sqlite3_vfs* real = wrappedVfsOf(vfs);
    // The real VFS is passed as the method's own first argument, so it sees its own fields and not
    // the wrapper's.
    return (real->*Method)(real, args...);
}

}  // namespace

sqlite3_vfs* wrappedVfsOf(sqlite3_vfs* wrapper) { return static_cast<sqlite3_vfs*>(wrapper->pAppData); }

sqlite3_vfs* registerWrappingVfs(const char* name, int ownBytes, VfsOpen open) {
    sqlite3_initialize();
    sqlite3_vfs* realVfs = sqlite3_vfs_find(nullptr);
    if (realVfs == nullptr) return nullptr;
    // SQLite keeps the pointer in its list of VFSs for the rest of the process.
    auto* vfs = new sqlite3_vfs{};
    vfs->iVersion = 2;
    // SQLite allocates this many bytes per open file: with 16 own bytes and a default file of 120,
    // it is 136.
    vfs->szOsFile = ownBytes + realVfs->szOsFile;
    vfs->mxPathname = realVfs->mxPathname;
    // Only the pointer is stored, so the name must live as long as the VFS.
    vfs->zName = name;
    vfs->pAppData = realVfs;
    vfs->xOpen = open;
    vfs->xDelete = forward<&sqlite3_vfs::xDelete>;
    vfs->xAccess = forward<&sqlite3_vfs::xAccess>;
    vfs->xFullPathname = forward<&sqlite3_vfs::xFullPathname>;
    vfs->xDlOpen = forward<&sqlite3_vfs::xDlOpen>;
    vfs->xDlError = forward<&sqlite3_vfs::xDlError>;
    vfs->xDlSym = forward<&sqlite3_vfs::xDlSym>;
    vfs->xDlClose = forward<&sqlite3_vfs::xDlClose>;
    vfs->xRandomness = forward<&sqlite3_vfs::xRandomness>;
    vfs->xSleep = forward<&sqlite3_vfs::xSleep>;
    vfs->xCurrentTime = forward<&sqlite3_vfs::xCurrentTime>;
    vfs->xGetLastError = forward<&sqlite3_vfs::xGetLastError>;
    if (realVfs->iVersion >= 2 && realVfs->xCurrentTimeInt64)
        vfs->xCurrentTimeInt64 = forward<&sqlite3_vfs::xCurrentTimeInt64>;
    else
        vfs->iVersion = 1;
    if (sqlite3_vfs_register(vfs, 0) != SQLITE_OK) {
        delete vfs;
        return nullptr;
    }
    return vfs;
}

}  // namespace arvane::core
