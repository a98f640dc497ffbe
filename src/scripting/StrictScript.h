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

// How a strict run ends once its globals are released. Cycles it made are
// collected at once, still at Strict, unless the process never drops below
// Strict anyway (a script host that serves strict scripts only).
enum class StrictEnd { CollectCycles, LeaveToFloor };

// Runs one strict script on the calling (worker) thread, detached on entry
// and on return. Logs nothing: its error text is user code's, and the caller
// logs it redacted.
StrictOutcome runStrictScript(ScriptSandbox& sandbox, ScriptWatchdog& watchdog, const std::string& code,
                              const std::string& paramsJson, const StrictOptions& options,
                              StrictEnd end = StrictEnd::CollectCycles);

// Compiles under the strict checks without running anything: the error text,
// empty when the code is acceptable. Detached on entry and on return.
std::string checkStrictScript(ScriptSandbox& sandbox, const std::string& code);

// The reply a facade call gets when the host cannot answer.
std::string facadeErrorReply(const std::string& code, const std::string& message);

}  // namespace arvane::scripting
