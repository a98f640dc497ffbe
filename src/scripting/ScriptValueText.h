#pragma once
// JSON text to and from the values a function body takes and returns.
// Internal to the script engine's own sources: it exposes interpreter types.
// Both need the calling thread attached.

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

namespace arvane::scripting {

// The runner's `load` of `text`, with the plain scalars a binding passes most
// (null, true, false, a small integer) made directly.
pybind11::object loadValueText(const pybind11::dict& runner, const std::string& text);

// None, a boolean, a machine-sized integer or a finite float as the json
// module writes it; nothing for any other value.
std::optional<std::string> scalarValueText(const pybind11::handle& value);

// The runner's `dump` of `value`, with None, booleans, machine-sized
// integers and finite floats written directly, exactly as `dump` writes them.
// Throws pybind11::error_already_set as `dump` does.
std::string dumpValueText(const pybind11::dict& runner, const pybind11::handle& value);

}  // namespace arvane::scripting
