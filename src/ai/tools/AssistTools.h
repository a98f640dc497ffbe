#pragma once
// The authoring tools: what a model needs to draft a script, a screen, a UDT
// or a named query that uses only what exists here, and a check of a draft
// before it is proposed. None of them changes anything.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/ToolRegistry.h"

namespace arvane::core {
class UdtManager;
}
namespace arvane::ai::validation {
class Validator;
}

namespace arvane::ai::tools {

// Where the authoring tools take their data from; each may be empty, and a
// tool whose source is missing answers UNAVAILABLE.
struct AssistSources {
    // The scripting engine's description of the `arvane` module.
    std::function<std::optional<nlohmann::json>()> scriptApi;
    // Tables and columns of a database, by name ("" and "default": the historian's).
    std::function<std::optional<nlohmann::json>(const std::string& database)> schemaProbe;
    // The screen-component catalog; empty means the one built into the program.
    std::function<nlohmann::json()> componentCatalog;
    core::UdtManager* udts = nullptr;
    // The checker validate_draft runs; without it every draft is refused
    // as unchecked rather than answered as valid.
    const validation::Validator* validator = nullptr;
};

void registerAssistTools(ToolRegistry& registry, AssistSources sources);
nlohmann::json assistPagingProperties();

// The catalog built into the program from src/ai/tools/data/component_catalog.json.
std::string_view componentCatalogText();
nlohmann::json builtInComponentCatalog();

}  // namespace arvane::ai::tools
