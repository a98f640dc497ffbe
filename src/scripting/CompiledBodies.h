#pragma once
// Function bodies run as `transform(value)`, their code kept per body text so
// a binding evaluated on every value change is parsed, checked and compiled
// once. Shared by the gateway's engine and the script hosts. Internal to the
// script engine's own sources: it exposes interpreter types.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "scripting/ScriptTypes.h"

namespace arvane::scripting {

class ScriptSandbox;

class CompiledBodies final {
public:
    // Bounds: least recently used bodies go first; longer texts are never
    // kept (their code is built for the one call).
    static constexpr std::size_t kLimit = 512;
    static constexpr std::size_t kTextLimit = 8192;

    CompiledBodies() = default;
    CompiledBodies(const CompiledBodies&) = delete;
    CompiledBodies& operator=(const CompiledBodies&) = delete;

    // Needs the calling thread attached. Runs `code` with `value` at `level`
    // (an effective level) in fresh globals holding the sandbox's builtins
    // and the `arvane` module, and answers what it returned; `runner` is the
    // function-body runner's namespace, whose `_build` makes the code. The
    // globals are cleared either way. Throws pybind11::error_already_set
    // with the script's error.
    pybind11::object run(ScriptSandbox& sandbox, const pybind11::dict& runner, const std::string& code,
                         const pybind11::handle& value, SandboxLevel level);

    // Moves every kept object into `graveyard`, to be released attached.
    void drainInto(std::vector<pybind11::object>& graveyard);

private:
    // The runner's `_build` of `text` under `checker`, kept; a body kept
    // under another checker is built again. A failed build keeps nothing.
    pybind11::object codeFor(const std::string& text, const pybind11::handle& checker,
                             const pybind11::dict& runner);

    struct Names {
        pybind11::object transform, builtins;
    };
    pybind11::handle transformName();
    pybind11::handle builtinsName();

    struct Entry {
        std::string text;
        pybind11::object checker;
        pybind11::object code;
    };
    std::mutex mutex_;
    std::list<Entry> recent_;  // most recently used first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> byText_;
    Names names_;  // made on first use, under the interpreter lock
};

// Needs the calling thread attached. The module `name` as `import` would
// give it, read straight from sys.modules once loaded: for a module that is
// always there the import machinery cost as much as the rest of a call.
pybind11::object loadedModule(const char* name);

// Needs the calling thread attached. Puts the sandbox's builtins for `level`
// and the `arvane` module (left out only if the interpreter cannot make it)
// into a run's fresh `globals`.
void installScriptGlobals(pybind11::dict& globals, ScriptSandbox& sandbox, SandboxLevel level);

}  // namespace arvane::scripting
