#pragma once

namespace arvane::app {

// Parses the command line, sets up paths and logging, and runs the gateway.
// Returns the process exit status.
int runKordo(int argc, char** argv);

}  // namespace arvane::app
