/*
 * Opens SQLite databases and keeps their files owner-only where the file system allows it. For a
 * read-write file, the path is first given an empty file of mode 0600, then the modes of the file
 * and its side files are corrected by name, and only then does SQLite open it. In-memory and
 * read-only databases skip these steps.
 */
#include "core/base/SqliteFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <spdlog/spdlog.h>

namespace arvane::core {

namespace {

constexpr const char* kCreationMark = ".creating-";

bool isInMemory(const std::filesystem::path& path) {
    const std::string text = path.string();
    return text.empty() || text == ":memory:" || text.rfind("file::memory:", 0) == 0;
}

// Names only, never descriptors: chmod(2) leaves the process's locks alone.
void restrictByName(const std::filesystem::path& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const std::string name = path.string() + suffix;
        struct stat st {};
        // lstat does not follow links, so a symbolic link under one of these names is skipped, as
        // is a side file that does not exist.
        if (::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if ((st.st_mode & 0777) == 0600) continue;
        if (::chmod(name.c_str(), S_IRUSR | S_IWUSR) != 0)
            spdlog::warn("[Storage] could not set owner-only perms on '{}': {}", name, std::strerror(errno));
    }
}

}  // namespace

bool isOwnerOnlyCreationLeftover(const std::string& fileName) {
    const auto at = fileName.rfind(kCreationMark);
    // The 6 is the length of the part mkostemp fills in. For "cfg.db.creating-a1B2c3" the mark is
    // at 6 and 10 long, so the size must be 22; a name that starts with the mark is refused.
    return at != std::string::npos && at > 0 && fileName.size() == at + std::strlen(kCreationMark) + 6;
}

bool createOwnerOnlyFile(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    std::string temp = path.string() + kCreationMark + "XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    // mkostemp creates the file 0600; the descriptor is closed before the
    // inode has the database's name, so no connection can share it yet.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        // A missing folder is SQLite's to report when it opens.
        if (errno != ENOENT)
            spdlog::warn("[Storage] could not create '{}': {}", path.string(), std::strerror(errno));
        return false;
    }
    ::close(fd);
    temp.assign(name.data());
    // link never replaces an existing name. EEXIST means another creator got there first, and its
    // file is kept and counts as success.
    bool placed = ::link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST;
    if (!placed && (errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP || errno == EXDEV)) {
        // Filesystems without hard links: a rename that never replaces.
        placed = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0 ||
                 errno == EEXIST;
    }
    // Saved here because unlink may overwrite errno. After a successful rename the temporary name
    // is already gone and unlink merely fails.
    const int placeError = errno;
    ::unlink(temp.c_str());
    if (!placed) {
        spdlog::warn("[Storage] could not create '{}': {}", path.string(), std::strerror(placeError));
        return false;
    }
    return true;
}

SQLite::Database openSqliteDatabase(const std::filesystem::path& path, const SqliteOpenOptions& options) {
    const bool memory = isInMemory(path);
    const std::string name = memory ? std::string(":memory:") : path.string();
    int flags = options.readOnly ? SQLite::OPEN_READONLY : (SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    flags |= options.extraFlags;
    if (!memory && !options.readOnly) {
        std::error_code ignored;
        if (options.createFolder && path.has_parent_path())
            std::filesystem::create_directories(path.parent_path(), ignored);
        // The result is not checked: if no file could be placed, the SQLite open below creates it
        // or throws.
        createOwnerOnlyFile(path);
        restrictByName(path);
    }
    SQLite::Database db(name, flags, options.busyTimeoutMs, options.vfs);
    if (!memory && !options.readOnly && options.wal) db.exec("PRAGMA journal_mode=WAL");
    return db;
}

}  // namespace arvane::core
