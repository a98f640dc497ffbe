/*
 * Opens an AI store's SQLite connection through the shared core helper, asking it to create a
 * missing folder first.
 */
#include "ai/AiDatabase.h"

#include <SQLiteCpp/Database.h>

#include "core/base/SqliteFile.h"

namespace arvane::ai {

std::unique_ptr<SQLite::Database> openAiDatabase(const std::filesystem::path& path) {
    core::SqliteOpenOptions options;
    options.createFolder = true;
    return std::make_unique<SQLite::Database>(core::openSqliteDatabase(path, options));
}

}  // namespace arvane::ai
