#pragma once
// The one outcome every store reports when its disk (or the owner's quota) is
// full, whatever the layer underneath said: ENOSPC or EDQUOT from the kernel,
// SQLITE_FULL from SQLite. Each door maps it once (HTTP: 507 with the reason).

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace arvane::core {

// What a caller is told; the store's own words follow in the log.
inline constexpr const char* kStorageFullReason =
    "The gateway's disk is full: nothing was saved. Free space on the data volume and try again.";

class StorageFullError : public std::runtime_error {
public:
    explicit StorageFullError(const std::string& what) : std::runtime_error(what) {}
};

bool isStorageFullErrno(int error) noexcept;
// True for StorageFullError, SQLite's SQLITE_FULL, and system or filesystem
// errors carrying ENOSPC or EDQUOT, also when nested.
bool isStorageFull(const std::exception& e) noexcept;
bool isStorageFull(const std::exception_ptr& e) noexcept;
// The extended or primary result code of a SQLite call.
bool isSqliteStorageFull(int sqliteCode) noexcept;

// Stores whose writes answer with a flag or a text record here, on the
// calling thread, whether their last write failed for a full disk; the door
// that called them asks right after, to answer 507 instead of its usual
// refusal.
void noteStoreWrite(bool storageFull) noexcept;
void noteStoreWrite(const std::exception& failure) noexcept;
bool lastStoreWriteFailedForSpace() noexcept;

// For libraries that answer with text only (libgit2): whether the text
// carries the system's words for a full disk or quota.
bool mentionsStorageFull(std::string_view message) noexcept;

}  // namespace arvane::core
