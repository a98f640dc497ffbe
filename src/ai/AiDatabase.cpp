#include "ai/AiDatabase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>

namespace arvane::ai {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// Made before SQLite creates it, so the file never exists with wider rights.
void createOwnerOnly(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    ::chmod(path.c_str(), 0600);
}

}  // namespace

std::unique_ptr<SQLite::Database> openAiDatabase(const std::filesystem::path& path) {
    std::string name = ":memory:";
    if (!path.empty()) {
        std::error_code ignored;
        if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
        name = path.string();
        createOwnerOnly(path);
    }
    auto db = std::make_unique<SQLite::Database>(name, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db->setBusyTimeout(kBusyTimeoutMs);
    if (!path.empty()) db->exec("PRAGMA journal_mode=WAL");
    return db;
}

}  // namespace arvane::ai
