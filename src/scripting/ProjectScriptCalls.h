#pragma once
// The bridge from `arvane.custom` to the engine's project scripts. Internal
// to the script engine's own sources: it exposes interpreter types.

#include <pybind11/pybind11.h>

#include <string>

namespace arvane::scripting {

class ScriptEngine;

// Calls a function of a loaded project script at the caller's own sandbox
// level; attached. Throws the Python error the call raised. With
// `publicOnly`, a name beginning with "_" or naming anything but a function
// the script's own module defines raises AttributeError instead.
pybind11::object callProjectFunction(ScriptEngine& engine, const std::string& script, const std::string& function,
                                     const pybind11::tuple& args, const pybind11::dict& kwargs,
                                     bool publicOnly = false);

// The engine this interpreter serves: `arvane.custom` calls into it and the
// module reaches its services; null while none is running.
void setModuleScriptEngine(ScriptEngine* engine);

}  // namespace arvane::scripting
