#pragma once
// How the gateway gives node-graph scripts their compiler.

#include "core/config/RuntimeServices.h"

namespace arvane::app {

// Gateway scripts drawn as node graphs, compiled to script text; a graph that
// cannot be compiled is logged and yields nothing to run.
core::NodeGraphCompiler nodeGraphCompiler();

}  // namespace arvane::app
