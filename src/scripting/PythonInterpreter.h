#pragma once
// The one embedded interpreter of the process: brought up on first use and
// kept until the process ends, so engines can stop and start again.

#include <string>

namespace arvane::scripting {

// Initialises the interpreter once (audit hook and stream redirection
// included); true when it is up. Leaves the calling thread detached.
bool ensureInterpreter();

// The pending Python error as "Type: message", consuming it; empty when none
// is pending. The caller holds the interpreter lock.
std::string formatPythonError();

}  // namespace arvane::scripting
