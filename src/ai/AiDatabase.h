#pragma once
// The AI stores (usage, transcripts, runs, proposals, agent authors) share
// one SQLite file; each opens its own connection the same way.

#include <filesystem>
#include <memory>

namespace SQLite {
class Database;
}

namespace arvane::ai {

// Opens `path` owner-only (its folder made when missing), in WAL mode with a
// busy timeout, or an in-memory database when `path` is empty. Throws what
// SQLite throws.
std::unique_ptr<SQLite::Database> openAiDatabase(const std::filesystem::path& path);

}  // namespace arvane::ai
