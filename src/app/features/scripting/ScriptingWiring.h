#pragma once
// How the gateway makes and wires its script engine.

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <memory>

#include "core/config/RuntimeServices.h"

namespace arvane::scripting {
class ScriptEngine;
}
namespace arvane::websocket {
class IScriptRunner;
}

namespace arvane::core {
struct RuntimeBundle;
}

namespace arvane::app {

// Adds the maker of the script engine; scripts files are read below `projectRoot`.
core::RuntimeFactories withScriptEngine(core::RuntimeFactories factories, std::filesystem::path projectRoot);
// The engine the loader made; null when there is none.
scripting::ScriptEngine* scriptEngineOf(const core::RuntimeBundle& runtime) noexcept;
// The WebSocket server's view of the engine: script bindings as function bodies.
std::unique_ptr<websocket::IScriptRunner> makeScriptRunner(scripting::ScriptEngine& engine);
// Installs the gateway and project scripts of a saved document.
void syncScripts(scripting::ScriptEngine& engine, const nlohmann::json& document,
                 const std::filesystem::path& projectRoot);

}  // namespace arvane::app
