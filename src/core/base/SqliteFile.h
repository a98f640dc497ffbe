#pragma once
// How every SQLite store of the gateway opens its file. SQLite's locks are
// POSIX record locks, which belong to the process and the file: closing any
// descriptor of that file drops them all, and an outside reader (a backup, a
// monitoring tool) may then take the database's WAL away while we still write
// to it. So the file is made owner-only before SQLite first opens it, without
// a descriptor of ours ever naming a file SQLite may hold.

#include <filesystem>
#include <string>

namespace SQLite {
class Database;
}

namespace arvane::core {

struct SqliteOpenOptions {
    // Read-only connections never create the file and leave its mode alone.
    bool readOnly = false;
    // Journal mode WAL (read-write connections of a file only).
    bool wal = true;
    int busyTimeoutMs = 5000;
    // SQLite::OPEN_NOMUTEX or SQLite::OPEN_FULLMUTEX when the owner wants one.
    int extraFlags = 0;
    // A VFS registered by the owner; empty: SQLite's default.
    std::string vfs = {};
    // Makes the file's folder when it is missing; otherwise a missing folder
    // fails the open as SQLite fails it.
    bool createFolder = false;
};

// Opens `path` (":memory:" or empty: an in-memory database). A missing file is
// created owner-only first; an existing file and its -wal and -shm are set
// owner-only by name. Throws what SQLite throws.
SQLite::Database openSqliteDatabase(const std::filesystem::path& path, const SqliteOpenOptions& options = {});

// Makes `path` exist as an empty owner-only file unless something is there
// already. The file is created under a temporary name and linked into place,
// so no descriptor is ever opened on a name a connection may have open.
// Returns false (after a warn line) when it could not.
bool createOwnerOnlyFile(const std::filesystem::path& path);

// The temporary names createOwnerOnlyFile draws beside its target, for the
// start-up sweep of leftovers.
bool isOwnerOnlyCreationLeftover(const std::string& fileName);

}  // namespace arvane::core
