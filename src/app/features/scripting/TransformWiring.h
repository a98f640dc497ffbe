#pragma once
// How the gateway gives value transforms and node-graph scripts their engine
// and compiler.

#include <memory>

#include "core/config/RuntimeServices.h"

namespace arvane::scripting {
class ScriptEngine;
}
namespace arvane::transforms {
class IScriptRunner;
}

namespace arvane::app {

// Script and node steps of value transforms, run by the script engine.
std::unique_ptr<transforms::IScriptRunner> makeTransformScriptRunner(scripting::ScriptEngine& engine);
// Gateway scripts drawn as node graphs, compiled to script text; a graph that
// cannot be compiled is logged and yields nothing to run.
core::NodeGraphCompiler nodeGraphCompiler();

}  // namespace arvane::app
