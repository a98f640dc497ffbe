#pragma once
// Strict scripts: short operator code run at the Strict level with JSON in,
// JSON out and, optionally, a facade through which it asks the host to act.
// Internal to the script engine, which queues the work and reports back.

#include <string>

#include "scripting/ScriptTypes.h"

namespace arvane::scripting {

class ScriptSandbox;
class ScriptWatchdog;

struct StrictOutcome {
    std::string result = "null";
    bool ok = false;
    std::string error;
};

// Runs one strict script on the calling (worker) thread, detached on entry
// and on return.
StrictOutcome runStrictScript(ScriptSandbox& sandbox, ScriptWatchdog& watchdog, const std::string& code,
                              const std::string& paramsJson, const StrictOptions& options);

// Compiles under the strict checks without running anything: the error text,
// empty when the code is acceptable. Detached on entry and on return.
std::string checkStrictScript(ScriptSandbox& sandbox, const std::string& code);

// The reply a facade call gets when the host cannot answer.
std::string facadeErrorReply(const std::string& code, const std::string& message);

}  // namespace arvane::scripting
