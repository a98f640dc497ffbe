#pragma once
// Turns node graphs into Python program text for the scripting engine: a
// gateway event script, or the program of a binding's node step. A data node
// used more than once by a statement is written once, as a small function
// the statement calls, so the text grows linearly with the graph; a program
// above kMaxGraphProgramBytes is refused.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>

#include "transforms/NodeGraph.h"

namespace arvane::transforms {

enum class GraphScriptEvent { Startup = 0, Shutdown = 1, TagChange = 2, Scheduled = 3 };

inline constexpr std::size_t kMaxGraphProgramBytes = 256 * 1024;

// Empty text when the graph has no start node. Throws the JSON library's
// type errors from parsing, and std::length_error for a graph beyond the caps.
std::string compileNodeGraphScript(const nlohmann::json& document, GraphScriptEvent event, const std::string& name);
std::string compileGatewayScript(const NodeGraph& graph, GraphScriptEvent event, const std::string& name);
std::string compileBindingGraph(const NodeGraph& graph, const std::string& name);

std::string constantLiteral(const std::string& valueText);
std::string escapeScriptString(const std::string& text);
std::string scriptHeader(const std::string& name, const std::string& label);

}  // namespace arvane::transforms
