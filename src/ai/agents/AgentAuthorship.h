#pragma once
// Which saves authorised which agent definitions. A definition's author is
// only believed when the gateway recorded this exact definition (by its
// digest) as saved by that person in that role: a hand-edited project file
// cannot lend an agent someone's rights.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace SQLite {
class Database;
}

namespace arvane::ai::agents {

struct AgentDefinition;

// SHA-256 over the stored form of the definition (author included).
std::string definitionDigest(const AgentDefinition& definition);

class AgentAuthorship final {
public:
    // An empty path keeps the records in memory.
    explicit AgentAuthorship(const std::filesystem::path& path);
    ~AgentAuthorship();
    AgentAuthorship(const AgentAuthorship&) = delete;
    AgentAuthorship& operator=(const AgentAuthorship&) = delete;

    // Records that the definition, as it stands, was saved by its author.
    bool record(const AgentDefinition& definition, const std::string& savedAt);
    // True when the definition's author is the one recorded for this exact definition.
    bool verify(const AgentDefinition& definition);

private:
    std::mutex mutex_;
    std::unique_ptr<SQLite::Database> db_;
};

}  // namespace arvane::ai::agents
