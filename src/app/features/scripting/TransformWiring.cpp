/*
 * Supplies the compiler for node-graph scripts as a callable with no captured state, which can be
 * copied and kept freely.
 */
#include "app/features/scripting/TransformWiring.h"

#include <exception>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "transforms/ScriptGraphCompiler.h"

namespace arvane::app {

core::NodeGraphCompiler nodeGraphCompiler() {
    return [](const nlohmann::json& graph, core::ScriptTrigger trigger, const std::string& name) -> std::string {
        try {
            // The cast carries the number over unchanged, so both enums must keep matching values.
            return transforms::compileNodeGraphScript(graph, static_cast<transforms::GraphScriptEvent>(trigger), name);
        } catch (const std::exception& e) {
            spdlog::warn("[ScriptGraphCompiler] Graph '{}' could not be compiled: {}", name, e.what());
            return {};
        }
    };
}

}  // namespace arvane::app
