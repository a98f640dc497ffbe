#pragma once
// Turns the user tool definitions stored in the projects into tools of the AI
// tool registry, beside the built-in ones. It keeps every stored definition
// with a verdict (usable, or why not), has the script engine check each
// handler before a tool is offered, and hands the registry all usable tools as
// one set whenever the stored definitions change; a worker notices saves made
// elsewhere through the configuration write generation, once a second.
// Storing and removing definitions edits the project document through the
// function the owner hands in, and reloads at once.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/ToolRegistry.h"
#include "mcp/UserToolDefinition.h"
#include "services/Outcome.h"

namespace arvane::scripting {
class ScriptEngine;
}

namespace arvane::mcp {

struct UserToolOutcome {
    bool ok = false;
    services::Outcome outcome = services::Outcome::Ok;
    std::string error;
    std::string message;
    std::vector<std::string> problems;
    UserToolDefinition tool;
};

// The built-in tools a handler may call through its facade, by class.
const std::vector<std::string>& facadeMethods(ai::ToolClass toolClass);

class UserToolService final {
public:
    using ReadProject = std::function<std::shared_ptr<const nlohmann::json>()>;
    // (edit, error text or null) -> true when the edit applied and was saved.
    using EditProject = std::function<bool(const std::function<bool(nlohmann::json&)>&, std::string*)>;
    using ProjectGeneration = std::function<std::int64_t()>;

    // What the handlers of registered tools keep alive while they run.
    struct Shared {
        std::atomic<scripting::ScriptEngine*> engine{nullptr};
        ai::ToolRegistry* registry = nullptr;
    };

    explicit UserToolService(ai::ToolRegistry& registry);
    ~UserToolService();
    UserToolService(const UserToolService&) = delete;
    UserToolService& operator=(const UserToolService&) = delete;

    void setProjectAccess(ReadProject readProject, EditProject editProject, ProjectGeneration projectGeneration);
    void setScriptEngine(scripting::ScriptEngine* engine);
    // Waits this long for the engine's check of one handler (5 s unless a test says otherwise).
    void setCheckWait(std::chrono::milliseconds wait) { checkWait_ = wait; }

    void start();
    void stop();

    // Brings the list and the registry's user tools up to date with the
    // project; without `force` only when the project was saved since, or a
    // check is due again.
    void reload(bool force);
    std::vector<UserToolDefinition> list();
    std::optional<UserToolDefinition> find(const std::string& name) const;
    // Why the project could not be read at the last reload; empty when it could.
    std::string readError() const;

    UserToolOutcome put(const std::string& name, const nlohmann::json& body);
    UserToolOutcome remove(const std::string& name);

    nlohmann::json describe(const UserToolDefinition& definition) const;
    // Empty when the handler is acceptable.
    std::string compileProblem(const std::string& source);
    ai::ToolEntry makeEntry(const UserToolDefinition& definition) const;

private:
    struct Hooks {
        ReadProject readProject;
        EditProject editProject;
        ProjectGeneration projectGeneration;
    };
    Hooks hooks() const;
    void work();

    ai::ToolRegistry* const registry_;
    const std::shared_ptr<Shared> shared_;
    std::chrono::milliseconds checkWait_{5000};

    std::mutex reloadMutex_;
    mutable std::mutex stateMutex_;
    std::vector<UserToolDefinition> definitions_;
    std::int64_t lastGeneration_ = -1;
    bool recheck_ = false;
    std::string readError_;
    std::map<std::string, std::string> problemCache_;

    mutable std::mutex hooksMutex_;
    Hooks hooks_;

    std::thread worker_;
    std::mutex workerMutex_;
    std::condition_variable workerWake_;
    bool stopping_ = false;
};

}  // namespace arvane::mcp
