/*
 * Keeps a SQLite table of who saved which agent definition, and answers whether a definition still
 * carries an author that was recorded for it. Both record() and verify() reduce the definition to
 * a digest of its JSON form, so a change to any member written there breaks the match until the
 * definition is recorded again. One mutex guards the single database handle. When the database did
 * not open, both calls return false and no author is confirmed.
 */
#include "ai/agents/AgentAuthorship.h"

#include "ai/AiDatabase.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include "ai/agents/AgentDefinition.h"
#include "security/CryptoUtils.h"

namespace arvane::ai::agents {

namespace {

// Earlier saves stay valid while a later one is still being written, so a
// failed project save never strips the agent that is still stored.
constexpr int kSavesKeptPerAgent = 16;

}  // namespace

// The JSON library keeps object members sorted by name, so the order of fields in a project file
// does not alter the digest. The replace handler stops dump() from throwing on invalid UTF-8. A
// new member that agentDefinitionToJson() writes for every agent changes all digests, and earlier
// records then stop matching.
std::string definitionDigest(const AgentDefinition& definition) {
    return security::CryptoUtils::sha256Hex(
        agentDefinitionToJson(definition).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

AgentAuthorship::AgentAuthorship(const std::filesystem::path& path) {
    try {
        db_ = openAiDatabase(path);
        db_->exec(
            "CREATE TABLE IF NOT EXISTS agent_authors (id INTEGER PRIMARY KEY AUTOINCREMENT, agent TEXT NOT NULL, "
            "digest TEXT NOT NULL, author TEXT NOT NULL, role TEXT NOT NULL, saved TEXT NOT NULL)");
        db_->exec("CREATE INDEX IF NOT EXISTS idx_agent_authors ON agent_authors(agent, digest)");
    } catch (const std::exception& e) {
        // The file may have opened and a later statement failed, so the handle is dropped to leave
        // one state to test for: null means no records.
        db_.reset();
        spdlog::error("[AgentService] Could not open the agent authorship records: {}. Agents run with no "
                      "capabilities until they open.",
                      e.what());
    }
}

// Defined here because the header only forward-declares SQLite::Database, and unique_ptr needs the
// full type to delete it.
AgentAuthorship::~AgentAuthorship() = default;

bool AgentAuthorship::record(const AgentDefinition& definition, const std::string& savedAt) {
    const std::string digest = definitionDigest(definition);
    const std::lock_guard lock(mutex_);
    if (!db_) return false;
    try {
        // Insert and prune commit together; leaving the block by an exception rolls both back.
        SQLite::Transaction transaction(*db_);
        SQLite::Statement insert(*db_,
                                 "INSERT INTO agent_authors (agent, digest, author, role, saved) VALUES (?, ?, ?, ?, ?)");
        insert.bind(1, definition.name);
        insert.bind(2, digest);
        insert.bind(3, definition.author.name);
        insert.bind(4, definition.author.role);
        insert.bind(5, savedAt);
        insert.exec();
        SQLite::Statement prune(*db_,
                                "DELETE FROM agent_authors WHERE agent = ? AND id NOT IN (SELECT id FROM agent_authors "
                                "WHERE agent = ? ORDER BY id DESC LIMIT ?)");
        // Ids grow with each save, so at the 17th save of an agent its oldest row goes. Other
        // agents' rows are not counted.
        prune.bind(1, definition.name);
        prune.bind(2, definition.name);
        prune.bind(3, kSavesKeptPerAgent);
        prune.exec();
        transaction.commit();
        return true;
    } catch (const std::exception& e) {
        spdlog::error("[AgentService] Could not record the author of agent '{}': {}", definition.name, e.what());
        return false;
    }
}

bool AgentAuthorship::verify(const AgentDefinition& definition) {
    // Without a role the JSON form leaves the author out altogether, so the digest would not cover
    // the name.
    if (definition.author.role.empty()) return false;
    const std::string digest = definitionDigest(definition);
    const std::lock_guard lock(mutex_);
    if (!db_) return false;
    try {
        SQLite::Statement query(*db_,
                                "SELECT COUNT(*) FROM agent_authors WHERE agent = ? AND digest = ? AND author = ? AND "
                                "role = ?");
        query.bind(1, definition.name);
        query.bind(2, digest);
        query.bind(3, definition.author.name);
        query.bind(4, definition.author.role);
        return query.executeStep() && query.getColumn(0).getInt64() > 0;
    } catch (const std::exception& e) {
        spdlog::error("[AgentService] Could not check the author of agent '{}': {}", definition.name, e.what());
        return false;
    }
}

}  // namespace arvane::ai::agents
