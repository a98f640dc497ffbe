/*
 * Runs a script body's `transform` function on one value in fresh globals, keeping the compiled
 * code so that a repeated body is not built again. A run fills the globals, gets code from the
 * cache, evaluates it to define the function, calls it, then hands the builtins back to the
 * sandbox. The cache is a list in order of use plus an index by text, both changed under one
 * mutex, which is not held while a body is built.
 */
#include "scripting/CompiledBodies.h"

#include "scripting/ScriptSandbox.h"
#include "scripting/ScriptThreadState.h"

namespace py = pybind11;

namespace arvane::scripting {

namespace {

// Fills the slot on first use and answers from it afterwards. The handle is borrowed from `kept`,
// so it is good only while that slot holds the string.
py::handle interned(py::object& kept, const char* text) {
    if (!kept) {
        PyObject* made = PyUnicode_InternFromString(text);
        if (made == nullptr) throw py::error_already_set();
        kept = py::reinterpret_steal<py::object>(made);
    }
    return kept;
}

// Clears a run's globals however the run ends, so that nothing the script
// defined outlives it through them.
struct ClearedAtEnd {
    py::dict& globals;
    ~ClearedAtEnd() { globals.clear(); }
};

}  // namespace

// Looks in the interpreter's module table first, so the import machinery runs only for a module
// not yet loaded.
py::object loadedModule(const char* name) {
    if (PyObject* loaded = PyDict_GetItemString(PyImport_GetModuleDict(), name))
        return py::reinterpret_borrow<py::object>(loaded);
    return py::module_::import(name);
}

void installScriptGlobals(py::dict& globals, ScriptSandbox& sandbox, SandboxLevel level) {
    sandbox.installBuiltins(globals, level);
    try {
        // A failed import is dropped: the run goes on, and only a script that uses the name
        // `arvane` meets a NameError.
        globals["arvane"] = loadedModule("arvane");
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
}

py::handle CompiledBodies::transformName() { return interned(names_.transform, "transform"); }
py::handle CompiledBodies::builtinsName() { return interned(names_.builtins, "__builtins__"); }

py::object CompiledBodies::run(ScriptSandbox& sandbox, const py::dict& runner, const std::string& code,
                               const py::handle& value, SandboxLevel level) {
    py::dict globals;
    py::object result;
    py::object builtins;
    {
        const ClearedAtEnd cleared{globals};
        installScriptGlobals(globals, sandbox, level);
        const py::object checker = sandbox.checker(level);
        const SandboxLevelScope scope(level);
        // The runner's `run`, done here: the body's kept code defines the
        // function in the fresh globals, and the function is called.
        const py::object compiled = codeFor(code, checker, runner);
        PyObject* ran = PyEval_EvalCode(compiled.ptr(), globals.ptr(), globals.ptr());
        if (ran == nullptr) throw py::error_already_set();
        Py_DECREF(ran);
        // The lookup gives a borrowed reference and can fail without setting an error when the key
        // is absent, hence the NameError made here.
        PyObject* found = PyDict_GetItemWithError(globals.ptr(), transformName().ptr());
        if (found == nullptr) {
            if (PyErr_Occurred() == nullptr) PyErr_SetString(PyExc_NameError, "name 'transform' is not defined");
            throw py::error_already_set();
        }
        const py::object transform = py::reinterpret_borrow<py::object>(found);
        PyObject* returned = PyObject_CallOneArg(transform.ptr(), value.ptr());
        if (returned == nullptr) throw py::error_already_set();
        result = py::reinterpret_steal<py::object>(returned);
        // Read before the block ends, because the clear would remove the entry. It is empty if the
        // script deleted the name.
        PyObject* installed = PyDict_GetItemWithError(globals.ptr(), builtinsName().ptr());
        if (installed == nullptr) PyErr_Clear();
        builtins = py::reinterpret_borrow<py::object>(installed);
    }
    sandbox.recycleBuiltins(std::move(builtins));
    return result;
}

py::object CompiledBodies::codeFor(const std::string& text, const py::handle& checker, const py::dict& runner) {
    {
        std::lock_guard lock(mutex_);
        // The entry holds a reference to its checker, so an equal address means the same object. A
        // body kept for checker A and asked for with B misses, and B's code then replaces A's.
        if (const auto it = byText_.find(text); it != byText_.end() && it->second->checker.ptr() == checker.ptr()) {
            // Splicing moves the node without copying it, so the iterator held in the index stays
            // valid.
            recent_.splice(recent_.begin(), recent_, it->second);
            return it->second->code;
        }
    }
    // Built unlocked: compiling runs Python code, during which another
    // thread may take the interpreter and ask for the same body.
    py::object code = runner["_build"](text, checker);
    if (text.size() > kTextLimit) return code;
    std::vector<py::object> dropped;  // released after the lock, still attached
    {
        std::lock_guard lock(mutex_);
        // Looked up again because another thread may have stored this text during the build; an
        // entry for another checker is also replaced here.
        if (const auto it = byText_.find(text); it != byText_.end()) {
            const auto entry = it->second;
            byText_.erase(it);
            dropped.push_back(std::move(entry->checker));
            dropped.push_back(std::move(entry->code));
            recent_.erase(entry);
        }
        // Makes room before the insert: at exactly kLimit entries one is dropped, and the new one
        // brings the count back to kLimit.
        while (recent_.size() >= kLimit) {
            Entry& last = recent_.back();
            byText_.erase(last.text);
            dropped.push_back(std::move(last.checker));
            dropped.push_back(std::move(last.code));
            recent_.pop_back();
        }
        recent_.push_front(Entry{text, py::reinterpret_borrow<py::object>(checker), code});
        byText_.emplace(recent_.front().text, recent_.begin());
    }
    return code;
}

// Moves the references out instead of releasing them, so the caller decides when the objects die.
void CompiledBodies::drainInto(std::vector<py::object>& graveyard) {
    graveyard.push_back(std::move(names_.transform));
    graveyard.push_back(std::move(names_.builtins));
    std::lock_guard lock(mutex_);
    for (Entry& entry : recent_) {
        graveyard.push_back(std::move(entry.checker));
        graveyard.push_back(std::move(entry.code));
    }
    byText_.clear();
    recent_.clear();
}

}  // namespace arvane::scripting
