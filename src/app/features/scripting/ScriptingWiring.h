#pragma once
// How the gateway wires its script engine: the scripts it installs from the
// project, and the one runner through which value transforms and screen
// bindings call it.

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <memory>

namespace arvane::core {
class IScriptEngine;
struct LoadedScripts;
}  // namespace arvane::core

namespace arvane::scripting {
class ScriptEngine;
}

namespace arvane::transforms {
class IScriptRunner;
}

namespace arvane::app {

// Function bodies run by the engine for the caller each asks for: transform
// steps (REST preview, WebSocket subscriptions) and WebSocket script bindings.
// The run goes through the script door as that caller, from its address.
std::unique_ptr<transforms::IScriptRunner> makeScriptRunner(scripting::ScriptEngine& engine);
// Installs the scripts the loader read, before the engine starts.
void installScripts(core::IScriptEngine& engine, core::LoadedScripts scripts);
// Installs the gateway and project scripts of a saved document.
void syncScripts(core::IScriptEngine& engine, const nlohmann::json& document, const std::filesystem::path& projectRoot);

}  // namespace arvane::app
