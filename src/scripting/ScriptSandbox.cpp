#include "scripting/ScriptSandbox.h"

#include <pybind11/eval.h>
#include <pybind11/stl.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "scripting/EmbeddedPython.h"
#include "scripting/PythonInterpreter.h"
#include "scripting/SandboxAllowList.h"
#include "scripting/SandboxAuditHook.h"
#include "scripting/ScriptThreadState.h"

namespace py = pybind11;

namespace arvane::scripting {

namespace {

// A dict's version tag changes with every insertion, removal or
// replacement of an entry; the interpreter keeps it for its own caches.
#if PY_VERSION_HEX < 0x030C0000
constexpr bool kVersionedDicts = true;
std::uint64_t dictVersion(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }
#else
// Later interpreters deprecate the tag; every run gets a fresh copy there.
constexpr bool kVersionedDicts = false;
std::uint64_t dictVersion(PyObject*) { return 0; }
#endif

// The builtins this thread's current run was given, and their versions then.
struct Lent {
    PyObject* copy = nullptr;
    std::uint64_t copyVersion = 0;
    PyObject* source = nullptr;
    std::uint64_t sourceVersion = 0;
};
thread_local Lent tLent;

[[noreturn]] void raiseUnavailable() {
    PyErr_SetString(PyExc_RuntimeError, "script sandbox unavailable");
    throw py::error_already_set();
}

// A strict run's `import x` of a module it imported before, the common case,
// answered from its proxies as the runtime's strict import answers it first
// thing; any other import goes to that import. Bound to (proxies, import).
PyObject* quickImport(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* names) {
    PyObject* proxies = PyTuple_GET_ITEM(self, 0);
    PyObject* strictImport = PyTuple_GET_ITEM(self, 1);
    if (names == nullptr && nargs == 5 && PyUnicode_CheckExact(args[0]) && args[3] == Py_None &&
        PyLong_CheckExact(args[4])) {
        int overflow = 0;
        const long level = PyLong_AsLongAndOverflow(args[4], &overflow);
        if (level == 0 && overflow == 0 &&
            PyUnicode_FindChar(args[0], '.', 0, PyUnicode_GET_LENGTH(args[0]), 1) == -1) {
            PyObject* made = PyDict_GetItemWithError(proxies, args[0]);
            if (made != nullptr) {
                Py_INCREF(made);
                return made;
            }
        }
        if (PyErr_Occurred() != nullptr) return nullptr;
    }
    return PyObject_Vectorcall(strictImport, args, static_cast<std::size_t>(nargs), names);
}

PyMethodDef kQuickImportDef = {"__import__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(quickImport)),
                               METH_FASTCALL | METH_KEYWORDS, nullptr};

py::object makeQuickImport(const py::dict& proxies, const py::object& strictImport) {
    const py::tuple bound = py::make_tuple(proxies, strictImport);
    PyObject* made = PyCFunction_New(&kQuickImportDef, bound.ptr());
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

Py_ssize_t dictBytes(const py::handle& dict) { return py::cast<Py_ssize_t>(dict.attr("__sizeof__")()); }

// `globals` again, in a table with room for the names a run usually adds
// (params, result, an import or two, a handler) without growing it while
// the run goes: a copy of a dict keeps its table's size, and growing one
// mid-run cost about a tenth of a short run. The interpreter sizes a grown
// table by three times its live entries, so it grows here with three live
// (to 16 slots, 10 usable); the placeholders taken out again leave two slots
// spent, six free. A presized dict would not do: it is of the general kind,
// whose names the interpreter's global-name caches do not serve. An
// interpreter whose copy does not keep the room gets `globals` as it is.
py::dict roomyGlobals(py::dict globals) {
    py::dict roomy;
    for (const auto item : globals) {
        if (PyDict_SetItem(roomy.ptr(), item.first.ptr(), item.second.ptr()) != 0) throw py::error_already_set();
    }
    if (PyDict_GET_SIZE(roomy.ptr()) != 2) return globals;
    const char* const placeholders[] = {"\x01room0", "\x01room1", "\x01room2", "\x01room3"};
    const auto put = [&roomy](const char* name) {
        if (PyDict_SetItemString(roomy.ptr(), name, Py_None) != 0) throw py::error_already_set();
    };
    const auto drop = [&roomy](const char* name) {
        if (PyDict_DelItemString(roomy.ptr(), name) != 0) throw py::error_already_set();
    };
    put(placeholders[0]);
    put(placeholders[1]);
    put(placeholders[2]);  // five entries: the first table is full
    drop(placeholders[0]);
    drop(placeholders[1]);
    put(placeholders[3]);  // grows with three live
    drop(placeholders[2]);
    drop(placeholders[3]);
    PyObject* copied = PyDict_Copy(roomy.ptr());
    if (copied == nullptr) throw py::error_already_set();
    const bool kept =
        dictBytes(py::reinterpret_steal<py::dict>(copied)) == dictBytes(roomy) && dictBytes(roomy) > dictBytes(globals);
    // Only the one kept holds what the entries hold.
    if (!kept) return globals;
    globals.clear();
    return roomy;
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
    for (SpareBuiltins& spare : spares_) spare.copy.release();
    for (KeptCode& kept : keptCode_) {
        kept.code.release();
        for (StrictFurniture& spare : kept.spares) {
            spare.builtins.release();
            spare.begin.release();
            spare.touched.release();
            spare.globals.release();
        }
    }
    namespace_.release();
    standard_.release();
    legacyBuiltins_.release();
    standardChecker_.release();
    strictChecker_.release();
    for (py::object* part :
         {&strictParts_.json, &strictParts_.wrapModule, &strictParts_.makeFacade, &strictParts_.constants.nan,
          &strictParts_.constants.infinity, &strictParts_.constants.negativeInfinity, &strictParts_.makeEncoder,
          &strictParts_.encoderArguments, &strictParts_.collect, &strictParts_.paramsName, &strictParts_.resultName,
          &strictParts_.handleName})
        part->release();
}

void ScriptSandbox::release() {
    {
        std::lock_guard lock(sparesMutex_);
        spares_.clear();
    }
    std::vector<KeptCode> kept = std::move(keptCode_);
    keptCode_.clear();
    kept.clear();
    strictParts_ = StrictParts{};
    built_.store(false, std::memory_order_release);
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
    // The sandbox's own code is the gateway's, built at the first run that
    // needs it: its time is not that run's. On a busy machine the build can
    // outlast a short time limit, and the watchdog's interruption would land
    // in it and fail the run as "script sandbox unavailable".
    std::optional<WatchdogPauseScope> paused;
    if (const auto& pause = currentRunContext().watchdogPause; pause && !pause->paused.load()) paused.emplace(pause);
    py::dict ns;
    ns["__builtins__"] = py::module_::import("builtins").attr("__dict__");
    ns["__name__"] = "arvane_sandbox";
    ns["_quick_import"] = py::cpp_function(&makeQuickImport);
    try {
        py::exec(py::str(std::string(sandboxRuntimeSource())), ns);
        py::exec(py::str(std::string(sandboxAllowListSource())), ns);
    } catch (py::error_already_set& e) {
        e.restore();
        spdlog::error("[ScriptEngine] Failed to build the script sandbox runtime: {}", formatPythonError());
        return {};
    }
    try {
        publishSandboxPolicy(texts(ns["lib_roots"]()), texts(ns["import_allow_list"]()),
                             texts(ns["compile_callers"]()));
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
    if (namespace_) return py::reinterpret_borrow<py::dict>(namespace_);
    try {
        StrictParts parts;
        parts.json = ns["json"];
        parts.wrapModule = ns["wrap_module"];
        parts.makeFacade = ns["make_facade"];
        const py::tuple strictJson = ns["STRICT_JSON"];
        const py::object constant = strictJson[0].attr("parse_constant");
        parts.constants.nan = constant("NaN");
        parts.constants.infinity = constant("Infinity");
        parts.constants.negativeInfinity = constant("-Infinity");
        parts.makeEncoder = strictJson[1];
        parts.encoderArguments = strictJson[2];
        parts.collect = py::module_::import("gc").attr("collect");
        for (auto [part, name] : {std::pair{&parts.paramsName, "params"}, std::pair{&parts.resultName, "result"},
                                  std::pair{&parts.handleName, "handle"}}) {
            PyObject* interned = PyUnicode_InternFromString(name);
            if (interned == nullptr) throw py::error_already_set();
            *part = py::reinterpret_steal<py::object>(interned);
        }
        strictParts_ = std::move(parts);
    } catch (py::error_already_set& e) {
        e.restore();
        spdlog::error("[ScriptEngine] The script sandbox runtime is incomplete: {}", formatPythonError());
    }
    namespace_ = ns;
    built_.store(true, std::memory_order_release);
    return py::reinterpret_borrow<py::dict>(namespace_);
}

void ScriptSandbox::collectYoungest() {
    const py::object& collect = strictParts().collect;
    if (!collect) return;
    PyObject* collected = PyObject_CallOneArg(collect.ptr(), py::int_(0).ptr());
    if (collected == nullptr) {
        PyErr_Clear();
        return;
    }
    Py_DECREF(collected);
}

const ScriptSandbox::StrictParts& ScriptSandbox::strictParts() {
    if (!namespace_) runtime();
    return strictParts_;
}

py::object ScriptSandbox::compileForLevel(const std::string& source, const std::string& fileName, SandboxLevel level) {
    if (level == SandboxLevel::None || level == SandboxLevel::Legacy) {
        PyObject* code = Py_CompileStringExFlags(source.c_str(), fileName.c_str(), Py_file_input, nullptr, -1);
        if (code == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(code);
    }
    py::dict ns = runtime();
    if (!ns || !ns.contains("compile_source")) raiseUnavailable();
    return ns["compile_source"](source, fileName, level == SandboxLevel::Strict ? "strict" : "standard");
}

py::object ScriptSandbox::strictCode(const std::string& source) {
    for (auto it = keptCode_.begin(); it != keptCode_.end(); ++it) {
        if (it->source != source) continue;
        py::object code = it->code;
        std::rotate(it, it + 1, keptCode_.end());
        return code;
    }
    py::object code = compileForLevel(source, "<strict>", SandboxLevel::Strict);
    // Another thread may have kept the same text while this one compiled.
    for (const KeptCode& kept : keptCode_) {
        if (kept.source == source) return kept.code;
    }
    py::object dropped;
    std::vector<StrictFurniture> droppedSpares;
    if (keptCode_.size() >= kKeptCodeLimit) {
        // Let go only once out of the list: freeing code can run Python.
        dropped = std::move(keptCode_.front().code);
        droppedSpares = std::move(keptCode_.front().spares);
        keptCode_.erase(keptCode_.begin());
    }
    keptCode_.push_back(KeptCode{source, code, {}});
    return code;
}

ScriptSandbox::StrictFurniture ScriptSandbox::lendStrictFurniture(const std::string& source) {
    for (KeptCode& kept : keptCode_) {
        if (kept.source != source || kept.spares.empty()) continue;
        StrictFurniture furniture = std::move(kept.spares.back());
        kept.spares.pop_back();
        // Its last run's classes and generator go now, before this run's;
        // a run that made neither left nothing to call for.
        if (PyList_GET_ITEM(furniture.touched.ptr(), 0) != Py_False) {
            PyObject* begun = PyObject_CallNoArgs(furniture.begin.ptr());
            if (begun == nullptr) throw py::error_already_set();
            Py_DECREF(begun);
        }
        return furniture;
    }
    py::dict ns = runtime();
    if (!ns || !ns.contains("strict_furniture")) raiseUnavailable();
    StrictFurniture furniture;
    {
        const py::tuple made = ns["strict_furniture"]();
        furniture.builtins = made[0];
        furniture.begin = made[1];
        furniture.touched = made[2];
        if (!PyList_CheckExact(furniture.touched.ptr()) || PyList_GET_SIZE(furniture.touched.ptr()) != 1)
            raiseUnavailable();
    }
    // Under the interpreter's own interned names, which every lookup of them
    // (each function made, each frame begun) then finds at once.
    py::dict globals;
    const auto store = [&globals](const char* name, const py::object& value) {
        const py::object key = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(name));
        if (!key || PyDict_SetItem(globals.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
    };
    store("__builtins__", furniture.builtins);
    store("__name__", py::str("__zq_strict__"));
    furniture.globals = roomyGlobals(std::move(globals));
    furniture.restingRefs = Py_REFCNT(furniture.builtins.ptr());
    furniture.version = dictVersion(furniture.builtins.ptr());
    return furniture;
}

bool ScriptSandbox::released(const StrictFurniture& furniture) {
    return furniture.builtins && Py_REFCNT(furniture.builtins.ptr()) == furniture.restingRefs;
}

bool ScriptSandbox::atRest(const StrictFurniture& furniture) {
    return kVersionedDicts && released(furniture) && dictVersion(furniture.builtins.ptr()) == furniture.version;
}

void ScriptSandbox::giveBackStrictFurniture(const std::string& source, StrictFurniture furniture) {
    if (!atRest(furniture)) return;
    for (KeptCode& kept : keptCode_) {
        if (kept.source != source) continue;
        if (kept.spares.size() < kSpareFurnitureLimit) kept.spares.push_back(std::move(furniture));
        return;
    }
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
    tLent = Lent{};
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
    py::dict shared =
        level == SandboxLevel::Legacy ? builtinsFor("legacy", legacyBuiltins_) : builtinsFor("standard", standard_);
    if (!shared) {
        spdlog::error("[ScriptEngine] Sandbox builtins unavailable: the code is refused.");
        raiseUnavailable();
    }
    // A copy per execution: a script that replaces a builtin changes only its
    // own. An unchanged copy a run gave back serves as well and costs nothing.
    py::object copy = takeSpare(shared);
    if (!copy) {
        PyObject* made = PyDict_Copy(shared.ptr());
        if (made == nullptr) throw py::error_already_set();
        copy = py::reinterpret_steal<py::object>(made);
    }
    tLent = Lent{copy.ptr(), dictVersion(copy.ptr()), shared.ptr(), dictVersion(shared.ptr())};
    globals["__builtins__"] = std::move(copy);
}

void ScriptSandbox::recycleBuiltins(py::object builtins) {
    const Lent lent = std::exchange(tLent, Lent{});
    if (!kVersionedDicts || !builtins || builtins.ptr() != lent.copy) return;
    // One reference, this one: no frame, function or object a script kept
    // can reach it. The same version: no entry was added, removed or replaced.
    if (Py_REFCNT(builtins.ptr()) != 1 || dictVersion(builtins.ptr()) != lent.copyVersion) return;
    std::lock_guard lock(sparesMutex_);
    if (spares_.size() >= kSpareLimit) return;
    spares_.push_back(SpareBuiltins{std::move(builtins), lent.source, lent.sourceVersion});
}

py::object ScriptSandbox::takeSpare(const py::dict& shared) {
    if (!kVersionedDicts) return {};
    std::lock_guard lock(sparesMutex_);
    while (!spares_.empty()) {
        SpareBuiltins spare = std::move(spares_.back());
        spares_.pop_back();
        // A copy of builtins that have since changed, or of another level's,
        // is let go.
        if (spare.source == shared.ptr() && spare.sourceVersion == dictVersion(shared.ptr()))
            return std::move(spare.copy);
    }
    return {};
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
