#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace arvane::core {

class TagManager;
class EventBus;
class ConfigService;

// What the configuration needs of the derived-tag expression engine.
class IExpressionEngine {
public:
    virtual ~IExpressionEngine() = default;
    // Registers or replaces the expression of a derived tag.
    virtual bool registerExpression(const std::string& tagPath, const std::string& expression) = 0;
    virtual void evaluateAll() = 0;
    // A derived tag that is gone (a removed UDT member) stops being computed.
    virtual void unregisterExpression(const std::string& /*tagPath*/) {}
    // Computes one newly registered expression at once instead of waiting for a change.
    virtual void evaluateInitial(const std::string& /*tagPath*/) {}
    // Stops its threads and drops its subscriptions; never throws.
    virtual void shutdown() noexcept = 0;
};

// An engine is always shut down before it is freed.
struct ExpressionEngineDeleter {
    void operator()(IExpressionEngine* engine) const noexcept {
        if (engine == nullptr) return;
        engine->shutdown();
        delete engine;
    }
};
using ExpressionEnginePtr = std::unique_ptr<IExpressionEngine, ExpressionEngineDeleter>;

// What the configuration needs of the user-defined-type manager.
class IUdtManager {
public:
    virtual ~IUdtManager() = default;
    // Reads the document anew and materialises the instances as tags.
    virtual void loadFromConfig() = 0;
    // Follows an edit of the document from `before` to `after`: what changed
    // between them is made live as a start on `after` would make it.
    virtual void followEdit(const nlohmann::json& before, const nlohmann::json& after) = 0;
};

enum class ScriptTrigger : std::int32_t { Startup = 0, Shutdown = 1, TagChange = 2, Scheduled = 3 };

// One event script as the scripting engine installs it.
struct ScriptDefinition {
    std::string name;
    std::string scriptPath;
    ScriptTrigger trigger = ScriptTrigger::Startup;
    bool enabled = true;
    std::string triggerTag;
    std::int64_t intervalMs = 0;
    std::int64_t timeoutMs = 5000;
    std::string source;

    bool operator==(const ScriptDefinition&) const = default;
};

struct ProjectScript {
    std::string name;
    std::string body;

    bool operator==(const ProjectScript&) const = default;
};

// What the configuration's scripts need of the scripting engine: the scripts
// the loader read, installed before it starts, and each saved set.
class IScriptEngine {
public:
    virtual ~IScriptEngine() = default;
    virtual void loadScripts(const std::vector<ScriptDefinition>& scripts) = 0;
    virtual void setProjectScripts(const std::vector<ProjectScript>& scripts) = 0;
    virtual void requestSync(std::vector<ScriptDefinition> scripts) = 0;
};

// Turns a node graph into script text; empty when it yields nothing to run.
using NodeGraphCompiler =
    std::function<std::string(const nlohmann::json& graph, ScriptTrigger trigger, const std::string& name)>;

// How the runtime's services are made. A missing maker means the service does
// not exist in this build: what needs it is logged and skipped.
struct RuntimeFactories {
    std::function<ExpressionEnginePtr(TagManager&, EventBus&)> makeExpressionEngine;
    std::function<std::unique_ptr<IUdtManager>(TagManager&, IExpressionEngine*, ConfigService& config)> makeUdtManager;
    NodeGraphCompiler compileNodeGraph;
};

}  // namespace arvane::core
