/*
 * Runs the script host and exits with the code it returns.
 */
#include "scripting/ScriptHost.h"

int main(int argc, char** argv) { return arvane::scripting::runScriptHost(argc, argv); }
