#pragma once
// The one embedded interpreter of the process: brought up on first use and
// kept until the process ends, so engines can stop and start again.

#include <functional>
#include <string>

namespace arvane::scripting {

// Initialises the interpreter once (audit hook and stream redirection
// included); true when it is up. Leaves the calling thread detached.
// `beforeStreams` runs attached, after the audit hook and before the
// standard streams are redirected through the `arvane` module.
bool ensureInterpreter(const std::function<void()>& beforeStreams = {});

// The folder of the Python standard library, when not the one the gateway
// finds itself (ARVANE_PYTHON_HOME, or `python` beside the executable).
std::string interpreterHome();
void setInterpreterHome(std::string home);

// The pending Python error as "Type: message", consuming it; empty when none
// is pending. The caller holds the interpreter lock.
std::string formatPythonError();

}  // namespace arvane::scripting
