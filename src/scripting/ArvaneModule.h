#pragma once
// The `arvane` Python module reaches the gateway's services through the script
// engine the interpreter serves. The module itself is defined in
// ArvaneModule.cpp and is reachable only from Python.

#include "scripting/ScriptServices.h"

namespace arvane::scripting {

// The services of the engine this interpreter serves; null while none is running.
ScriptServices* runningScriptServices();

}  // namespace arvane::scripting
