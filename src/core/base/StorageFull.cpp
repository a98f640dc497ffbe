/*
 * Recognises a full disk or quota in errno values, SQLite codes, exceptions and plain text. Stores
 * that do not throw to their caller leave the outcome in a per-thread flag, which must be read on
 * the same thread before the next recorded write replaces it.
 */
#include "core/base/StorageFull.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

namespace arvane::core {

bool isStorageFullErrno(int error) noexcept { return error == ENOSPC || error == EDQUOT; }

// The low byte of an extended code is its primary code: 778 (0x30A) gives 10, SQLITE_IOERR, which
// is not SQLITE_FULL.
bool isSqliteStorageFull(int sqliteCode) noexcept { return (sqliteCode & 0xff) == SQLITE_FULL; }

bool isStorageFull(const std::exception& e) noexcept {
    if (dynamic_cast<const StorageFullError*>(&e)) return true;
    if (const auto* sqlite = dynamic_cast<const SQLite::Exception*>(&e))
        return isSqliteStorageFull(sqlite->getErrorCode()) || isSqliteStorageFull(sqlite->getExtendedErrorCode());
    if (const auto* system = dynamic_cast<const std::system_error*>(&e))
        return system->code().category() == std::generic_category() || system->code().category() == std::system_category()
                   ? isStorageFullErrno(system->code().value())
                   : false;
    try {
        // Does nothing when e carries no nested exception; otherwise the inner one is examined the
        // same way, down the chain.
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        return isStorageFull(inner);
    } catch (...) {
    }
    return false;
}

namespace {
thread_local bool tLastWriteFailedForSpace = false;
}  // namespace

// Passing false after a successful write clears an earlier failure.
void noteStoreWrite(bool storageFull) noexcept { tLastWriteFailedForSpace = storageFull; }

void noteStoreWrite(const std::exception& failure) noexcept { tLastWriteFailedForSpace = isStorageFull(failure); }

bool lastStoreWriteFailedForSpace() noexcept { return tLastWriteFailedForSpace; }

bool mentionsStorageFull(std::string_view message) noexcept {
    for (const int error : {ENOSPC, EDQUOT}) {
        const char* words = std::strerror(error);
        if (words != nullptr && message.find(words) != std::string_view::npos) return true;
    }
    return false;
}

bool isStorageFull(const std::exception_ptr& e) noexcept {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& caught) {
        return isStorageFull(caught);
    } catch (...) {
    }
    return false;
}

}  // namespace arvane::core
