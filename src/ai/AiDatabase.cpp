#include "ai/AiDatabase.h"

#include <SQLiteCpp/Database.h>

#include "core/base/SqliteFile.h"

namespace arvane::ai {

std::unique_ptr<SQLite::Database> openAiDatabase(const std::filesystem::path& path) {
    return std::make_unique<SQLite::Database>(core::openSqliteDatabase(path));
}

}  // namespace arvane::ai
