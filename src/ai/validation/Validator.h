#pragma once
// The one checker of the assistant's drafts: scripts, expressions,
// named-query SQL, screens, UDT definitions and whole project files. A check
// never changes the gateway and never throws for a bad draft: what it finds
// becomes errors and warnings. The services it consults are hooks installed
// once they exist; until then, and whenever one is missing, a check says
// what it could not confirm as a warning.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/validation/DatabaseProbes.h"
#include "ai/validation/ValidationResult.h"

namespace arvane::core {
class TagManager;
class UdtManager;
}  // namespace arvane::core
namespace arvane::expressions {
class ExpressionEngine;
}
namespace arvane::scripting {
class ScriptEngine;
}

namespace arvane::ai::validation {

// How a script draft is meant to run: a whole module (a project script) or
// the body of a function (a transform).
enum class ScriptShape { Module = 0, Body = 1 };

inline constexpr std::size_t kMaxExpressionBytes = 65536;
inline constexpr std::size_t kMaxSqlBytes = 65536;
inline constexpr std::size_t kMaxScriptBytes = 1048576;
inline constexpr std::size_t kMaxFileBytes = 1048576;

// Fills `paths` with the strings of a JSON document shaped like tag paths;
// at most 201 paths, values nested up to 256 levels deep.
void collectTagPaths(const nlohmann::json& value, std::set<std::string>& paths, std::size_t depth);

class Validator final {
public:
    struct Hooks {
        const core::TagManager* tagManager = nullptr;
        const expressions::ExpressionEngine* expressionEngine = nullptr;
        const core::UdtManager* udtManager = nullptr;
        scripting::ScriptEngine* scriptEngine = nullptr;
        ExplainProbe explainProbe;
        SchemaProbe schemaProbe;
    };

    // The catalog built into the program.
    Validator();
    // Another catalog text, for a gateway (or a test) that ships its own.
    explicit Validator(std::string_view catalogText);
    Validator(const Validator&) = delete;
    Validator& operator=(const Validator&) = delete;

    // Replaces every hook; forgets the cached scripting API description so
    // the next request asks the new engine.
    void setHooks(Hooks hooks);
    // Every check copies the hooks once at its start and calls out without
    // the lock, so a slow service never blocks another check or the wiring.
    Hooks snapshotHooks() const;
    nlohmann::json componentCatalog() const;

    ValidationResult validateExpression(const std::string& text) const;
    void checkTagReferences(const std::vector<std::string>& paths, ValidationResult& result) const;
    // `declared`: the parameter names the query declares; when absent,
    // parameters are not checked.
    ValidationResult validateSql(const std::string& sql, const std::string& database,
                                 const std::optional<std::set<std::string>>& declared) const;
    ValidationResult validateScreenDocument(const nlohmann::json& screen) const;
    ValidationResult validateUdtDocument(const nlohmann::json& definition) const;
    // Blocks at most 5 seconds for the scripting engine's answer.
    ValidationResult validateScript(const std::string& script, ScriptShape shape) const;
    // `path` relative to the project tree with '/' separators.
    ValidationResult validateFile(const std::string& path, const std::string& content) const;

    // The scripting module's API description, once the engine gave one.
    std::optional<nlohmann::json> scriptApi() const;

    // The errors as text, one a line with "line L:C: " in front where known,
    // at most `lineLimit` lines, then "... and more" when some were left out.
    static std::string formatProblems(const ValidationResult& result, std::size_t lineLimit);

private:
    struct ComponentWalk;
    void checkComponent(const nlohmann::json& component, const std::string& path, std::size_t depth,
                        ComponentWalk& walk) const;
    void checkScriptApiNames(const std::string& script, ValidationResult& result) const;

    mutable std::mutex mutex_;
    Hooks hooks_;
    nlohmann::json catalog_;
    mutable std::optional<nlohmann::json> scriptApiCache_;
};

}  // namespace arvane::ai::validation
