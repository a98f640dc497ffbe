#pragma once
// The code of function bodies kept per body text, so a binding evaluated on
// every value change is parsed, checked and compiled once. Internal to the
// script engine's own sources: it exposes interpreter types.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace arvane::scripting {

class CompiledBodies final {
public:
    // Bounds: least recently used bodies go first; longer texts are never
    // kept (their code is built for the one call).
    static constexpr std::size_t kLimit = 512;
    static constexpr std::size_t kTextLimit = 8192;

    CompiledBodies() = default;
    CompiledBodies(const CompiledBodies&) = delete;
    CompiledBodies& operator=(const CompiledBodies&) = delete;

    // Needs the calling thread attached. The code `build` makes for `text`
    // under `checker`; a body kept under another checker is built again.
    // `build` may throw pybind11::error_already_set, which is passed on and
    // keeps nothing.
    pybind11::object codeFor(const std::string& text, const pybind11::handle& checker,
                             const std::function<pybind11::object()>& build);

    // Moves every kept object into `graveyard`, to be released attached.
    void drainInto(std::vector<pybind11::object>& graveyard);

private:
    struct Entry {
        std::string text;
        pybind11::object checker;
        pybind11::object code;
    };
    std::mutex mutex_;
    std::list<Entry> recent_;  // most recently used first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> byText_;
};

}  // namespace arvane::scripting
