/*
 * Turns JSON text into Python values and back, making common scalars in C++ and leaving everything
 * else to the runner's `load` and `dump`. The shortcuts are optional: whatever they decline, such
 * as a list or a huge integer, takes the runner's path.
 */
#include "scripting/ScriptValueText.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

namespace py = pybind11;

namespace arvane::scripting {

namespace {

// A JSON integer that fits 64 bits for certain: -?(0|[1-9][0-9]{0,17}).
std::optional<long long> smallJsonInteger(const std::string& text) {
    const std::size_t digitsAt = !text.empty() && text[0] == '-' ? 1 : 0;
    const std::size_t digits = text.size() - digitsAt;
    // Eighteen digits reach at most 999999999999999999, under the 64-bit limit of about 9.22e18; a
    // lone "-" has zero digits.
    if (digits == 0 || digits > 18) return std::nullopt;
    if (text[digitsAt] == '0' && digits > 1) return std::nullopt;
    long long value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value);
    // Parsing stops at the first non-digit, so "1.5" ends at the dot and is left to `load`.
    if (ec != std::errc() || stop != end) return std::nullopt;
    return value;
}

}  // namespace

py::object loadValueText(const py::dict& runner, const std::string& text) {
    if (text == "null") return py::none();
    if (text == "true") return py::bool_(true);
    if (text == "false") return py::bool_(false);
    if (const auto integer = smallJsonInteger(text)) {
        PyObject* made = PyLong_FromLongLong(*integer);
        if (made == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(made);
    }
    return runner["load"](text);
}

std::optional<std::string> scalarValueText(const py::handle& value) {
    PyObject* object = value.ptr();
    if (object == Py_None) return "null";
    if (object == Py_True) return "true";
    if (object == Py_False) return "false";
    // Exact type only: a subclass, such as an IntEnum member, goes to `dump`.
    if (PyLong_CheckExact(object)) {
        int overflow = 0;
        const long long integer = PyLong_AsLongLongAndOverflow(object, &overflow);
        // -1 is both a real value and the error mark, so a pending error decides. 2**63 sets
        // overflow and falls through to `dump`.
        if (overflow == 0 && !(integer == -1 && PyErr_Occurred() != nullptr)) return std::to_string(integer);
        PyErr_Clear();
    } else if (PyFloat_CheckExact(object) && std::isfinite(PyFloat_AS_DOUBLE(object))) {
        // The float's own repr, as the json module writes it.
        char* text = PyOS_double_to_string(PyFloat_AS_DOUBLE(object), 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (text == nullptr) throw py::error_already_set();
        std::string out(text);
        // The text came from Python's allocator, so it is copied first and freed here.
        PyMem_Free(text);
        return out;
    }
    return std::nullopt;
}

std::string dumpValueText(const py::dict& runner, const py::handle& value) {
    if (auto scalar = scalarValueText(value)) return std::move(*scalar);
    return runner["dump"](value).cast<std::string>();
}

}  // namespace arvane::scripting
