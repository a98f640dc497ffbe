#include "scripting/ScriptSandbox.h"

#include <pybind11/eval.h>
#include <pybind11/stl.h>
#include <spdlog/spdlog.h>

#include <vector>

#include "scripting/EmbeddedPython.h"
#include "scripting/PythonInterpreter.h"
#include "scripting/SandboxAllowList.h"
#include "scripting/SandboxAuditHook.h"
#include "scripting/ScriptThreadState.h"

namespace py = pybind11;

namespace arvane::scripting {

namespace {

[[noreturn]] void raiseUnavailable() {
    PyErr_SetString(PyExc_RuntimeError, "script sandbox unavailable");
    throw py::error_already_set();
}

std::vector<std::string> texts(const py::handle& iterable) {
    std::vector<std::string> out;
    for (const auto item : iterable) {
        if (py::isinstance<py::str>(item)) out.push_back(item.cast<std::string>());
    }
    return out;
}

}  // namespace

ScriptSandbox::~ScriptSandbox() {
    // The objects were released attached (release()); never decref here.
    namespace_.release();
    standard_.release();
    legacyBuiltins_.release();
    standardChecker_.release();
    strictChecker_.release();
}

void ScriptSandbox::release() {
    namespace_ = py::object();
    standard_ = py::object();
    legacyBuiltins_ = py::object();
    standardChecker_ = py::object();
    strictChecker_ = py::object();
}

bool ScriptSandbox::setLegacyImports(bool legacy) noexcept {
    if (legacy_.exchange(legacy) == legacy) return false;
    generation_.fetch_add(1);
    return true;
}

SandboxLevel ScriptSandbox::effectiveLevel(SandboxLevel requested) const noexcept {
    if (requested == SandboxLevel::Strict) return SandboxLevel::Strict;
    if (!enabled_.load()) return SandboxLevel::None;
    if (requested == SandboxLevel::Standard && legacy_.load()) return SandboxLevel::Legacy;
    return requested;
}

py::dict ScriptSandbox::runtime() {
    if (namespace_) return py::reinterpret_borrow<py::dict>(namespace_);
    py::dict ns;
    ns["__builtins__"] = py::module_::import("builtins").attr("__dict__");
    ns["__name__"] = "arvane_sandbox";
    try {
        py::exec(py::str(std::string(sandboxRuntimeSource())), ns);
        py::exec(py::str(std::string(sandboxAllowListSource())), ns);
    } catch (py::error_already_set& e) {
        e.restore();
        spdlog::error("[ScriptEngine] Failed to build the script sandbox runtime: {}", formatPythonError());
        return {};
    }
    try {
        publishSandboxPolicy(texts(ns["lib_roots"]()), texts(ns["import_allow_list"]()), texts(ns["compile_callers"]()));
    } catch (py::error_already_set& e) {
        e.restore();
        spdlog::error("[ScriptEngine] Failed to build the script sandbox runtime: {}", formatPythonError());
        return {};
    }
    try {
        // Loaded once with full rights, so a sandboxed script never triggers
        // the first import of an allowed module, or of what that imports,
        // under the audit hook.
        ns["preload_strict"]();
        ns["preload_standard"]();
    } catch (py::error_already_set& e) {
        e.restore();
        spdlog::error("[ScriptEngine] Sandboxed script modules could not be loaded: {}", formatPythonError());
    }
    // Another thread may have built it while this one ran Python code.
    if (!namespace_) namespace_ = ns;
    return py::reinterpret_borrow<py::dict>(namespace_);
}

py::object ScriptSandbox::compileForLevel(const std::string& source, const std::string& fileName,
                                          SandboxLevel level) {
    if (level == SandboxLevel::None || level == SandboxLevel::Legacy) {
        PyObject* code = Py_CompileStringExFlags(source.c_str(), fileName.c_str(), Py_file_input, nullptr, -1);
        if (code == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(code);
    }
    py::dict ns = runtime();
    if (!ns || !ns.contains("compile_source")) raiseUnavailable();
    return ns["compile_source"](source, fileName, level == SandboxLevel::Strict ? "strict" : "standard");
}

py::dict ScriptSandbox::builtinsFor(const char* mode, py::object& cache) {
    if (cache) return py::reinterpret_borrow<py::dict>(cache);
    py::dict ns = runtime();
    if (!ns || !ns.contains("build_builtins")) return {};
    try {
        py::object built = ns["build_builtins"](mode);
        if (!cache) cache = built;
    } catch (py::error_already_set& e) {
        e.restore();
        spdlog::error("[ScriptEngine] Failed to build script sandbox builtins: {}", formatPythonError());
        return {};
    }
    return py::reinterpret_borrow<py::dict>(cache);
}

void ScriptSandbox::installBuiltins(py::dict& globals, SandboxLevel requested) {
    const SandboxLevel level = effectiveLevel(requested);
    if (level == SandboxLevel::None) {
        globals["__builtins__"] = py::module_::import("builtins").attr("__dict__");
        return;
    }
    if (level == SandboxLevel::Strict) {
        // Strict builtins carry their own module proxies and random
        // generator, so no two runs ever share them.
        py::dict ns = runtime();
        if (!ns || !ns.contains("build_builtins")) raiseUnavailable();
        globals["__builtins__"] = ns["build_builtins"]("strict");
        return;
    }
    py::dict shared = level == SandboxLevel::Legacy ? builtinsFor("legacy", legacyBuiltins_)
                                                    : builtinsFor("standard", standard_);
    if (!shared) {
        spdlog::error("[ScriptEngine] Sandbox builtins unavailable: the code is refused.");
        raiseUnavailable();
    }
    // A copy per execution: a script that replaces a builtin changes only its own.
    globals["__builtins__"] = shared.attr("copy")();
}

py::object ScriptSandbox::runCode(const std::string& source, const std::string& fileName, py::dict& globals,
                                  SandboxLevel requested) {
    const SandboxLevel level = effectiveLevel(requested);
    py::object code = compileForLevel(source, fileName, level);
    const SandboxLevelScope scope(level);
    PyObject* result = PyEval_EvalCode(code.ptr(), globals.ptr(), globals.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object ScriptSandbox::checker(SandboxLevel effective) {
    if (effective != SandboxLevel::Standard && effective != SandboxLevel::Strict) return py::none();
    py::object& cache = effective == SandboxLevel::Strict ? strictChecker_ : standardChecker_;
    if (cache) return cache;
    py::dict ns = runtime();
    if (!ns || !ns.contains("make_checker")) raiseUnavailable();
    py::object made = ns["make_checker"](effective == SandboxLevel::Strict ? "strict" : "standard");
    if (made.is_none()) raiseUnavailable();
    // Another thread may have made one while this one ran Python code.
    if (!cache) cache = made;
    return cache;
}

}  // namespace arvane::scripting
