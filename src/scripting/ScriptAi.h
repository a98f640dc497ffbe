#pragma once
// `arvane.ai`: scripts ask the AI layer one question or file a tag-write
// proposal; both refuse with AiError while no AI service is wired.

namespace pybind11 {
class module_;
}

namespace arvane::scripting {

class IScriptAi;

// Adds ask and propose_tag_write to the `ai` submodule, whose AiError attribute must already be set.
void defineAiFunctions(pybind11::module_& ai);

}  // namespace arvane::scripting
