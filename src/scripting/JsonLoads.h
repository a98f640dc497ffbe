#pragma once
// JSON text to the value json.loads makes of it, in one pass over the text's
// UTF-8 bytes, without a str of the whole text or the scanner's argument
// tuple. Internal to the script engine's own sources: it exposes interpreter
// types. Needs the calling thread attached.

#include <pybind11/pybind11.h>

#include <string_view>

namespace arvane::scripting {

// The objects json.loads gives for NaN, Infinity and -Infinity: the same
// objects every time, as its decoder's parse_constant hands them out.
struct __attribute__((visibility("hidden"))) JsonConstants {
    pybind11::object nan;
    pybind11::object infinity;
    pybind11::object negativeInfinity;
};

// What json.loads(text.decode("utf-8")) returns: the same types, values,
// key order (the first place of a key, its last value), the same object for
// equal keys of one text, floats as float() reads them and integers of any
// size; its nesting counted against the interpreter's recursion limit as
// the scanner counts it. Nothing, with no error set, wherever json.loads or
// the decoding raises: text that is not UTF-8, not JSON, or more than one
// value.
pybind11::object loadJsonText(std::string_view text, const JsonConstants& constants);

}  // namespace arvane::scripting
