#include <pybind11/pybind11.h>

#include "scripting/StrictScript.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <optional>

#include "scripting/JsonLoads.h"
#include "scripting/PythonInterpreter.h"
#include "scripting/RunDeadline.h"
#include "scripting/ScriptSandbox.h"
#include "scripting/ScriptThreadState.h"
#include "scripting/ScriptValueText.h"
#include "scripting/ScriptWatchdog.h"

namespace py = pybind11;

namespace arvane::scripting {

namespace {

constexpr const char* kCapsuleName = "arvane.facade";

// Shared by the run that made it and every facade call in progress; a
// closure kept past the run finds it unavailable.
struct FacadeState {
    std::function<std::string(const std::string&, const std::string&)> handler;
    std::atomic<bool> available{true};
};

void releaseCapsule(PyObject* capsule) {
    delete static_cast<std::shared_ptr<FacadeState>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

PyObject* facadeCall(PyObject* capsule, PyObject* args) {
    PyObject* methodObject = nullptr;
    PyObject* argumentObject = nullptr;
    if (PyArg_UnpackTuple(args, "call", 2, 2, &methodObject, &argumentObject) == 0) return nullptr;
    if (PyUnicode_Check(methodObject) == 0 || PyUnicode_Check(argumentObject) == 0) {
        PyErr_SetString(PyExc_TypeError, "call() takes a method name and an argument text");
        return nullptr;
    }
    Py_ssize_t methodSize = 0;
    const char* method = PyUnicode_AsUTF8AndSize(methodObject, &methodSize);
    Py_ssize_t argumentSize = 0;
    const char* argument = method != nullptr ? PyUnicode_AsUTF8AndSize(argumentObject, &argumentSize) : nullptr;
    if (argument == nullptr) return nullptr;
    auto* held = static_cast<std::shared_ptr<FacadeState>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
    if (held == nullptr) return nullptr;
    const std::shared_ptr<FacadeState> state = *held;
    const std::string name(method, static_cast<std::size_t>(methodSize));
    const std::string text(argument, static_cast<std::size_t>(argumentSize));
    std::string reply;
    Py_BEGIN_ALLOW_THREADS if (!state->available.load()) {
        reply = facadeErrorReply("UNAVAILABLE", "the facade is no longer available");
    }
    else {
        try {
            reply = state->handler(name, text);
        } catch (...) {
            reply = facadeErrorReply("FAILED", "the facade call failed");
        }
    }
    Py_END_ALLOW_THREADS return PyUnicode_DecodeUTF8(reply.data(), static_cast<Py_ssize_t>(reply.size()), "replace");
}

PyMethodDef kFacadeCallDef = {"call", facadeCall, METH_VARARGS, nullptr};

// The native callable the runtime's facade proxy calls, bound to a capsule
// that keeps the state alive as long as the callable lives.
py::object makeFacadeCallable(const std::shared_ptr<FacadeState>& state) {
    auto* held = new std::shared_ptr<FacadeState>(state);
    PyObject* capsule = PyCapsule_New(held, kCapsuleName, releaseCapsule);
    if (capsule == nullptr) {
        delete held;
        throw py::error_already_set();
    }
    PyObject* function = PyCFunction_New(&kFacadeCallDef, capsule);
    Py_DECREF(capsule);
    if (function == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(function);
}

// The text of the error being handled: the time-out when the watchdog ended
// the run, else "Type: message", else "Script error".
std::string timedRunError(py::error_already_set& e, std::uint64_t limitMs) {
    e.restore();
    if (PyErr_ExceptionMatches(PyExc_SystemExit) != 0) {
        PyErr_Clear();
        return "Timeout: script exceeded " + std::to_string(limitMs) + " ms and was interrupted";
    }
    std::string text = formatPythonError();
    return text.empty() ? std::string("Script error") : text;
}

// The params as json.loads reads them: a text it refuses, or one that is not
// UTF-8, is no params.
py::object parsedParams(const ScriptSandbox::StrictParts& parts, const std::string& text) {
    if (text.empty()) return py::dict();
    py::object loaded = loadJsonText(text, parts.constants);
    return loaded ? std::move(loaded) : py::dict();
}

// The result as json.dumps writes it: scalars directly, anything else
// through a fresh encoder of the kind dumps makes (its circular-reference
// markers are the call's own).
std::string resultText(const ScriptSandbox::StrictParts& parts, const py::handle& value) {
    if (auto scalar = scalarValueText(value)) return std::move(*scalar);
    if (parts.makeEncoder.is_none()) return parts.json.attr("dumps")(value).cast<std::string>();
    const py::object encoder = parts.makeEncoder(py::dict(), *parts.encoderArguments);
    const py::object chunks = encoder(value, 0);
    PyObject* joined = PyUnicode_Join(py::str("").ptr(), chunks.ptr());
    if (joined == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(joined).cast<std::string>();
}

// Ends, while still at Strict, whatever code of the run is left. Every
// function, frame and generator of the run holds its builtins: once those
// are released no code of the run can run again, and what else the run left
// is the collector's to take in its own time. Code left in a cycle is still
// in the youngest generation unless a collection came during the run;
// otherwise it sits in an older one, or is held elsewhere, and everything is
// collected. A run that got no furniture ran no code.
void collectRunCycles(ScriptSandbox& sandbox, const std::optional<ScriptSandbox::StrictFurniture>& furniture) {
    if (!furniture || ScriptSandbox::released(*furniture)) return;
    sandbox.collectYoungest();
    if (ScriptSandbox::released(*furniture)) return;
    PyGC_Collect();
    if (PyErr_Occurred() != nullptr) PyErr_Clear();
}

std::int64_t watchdogLimit(std::uint64_t ms) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::int64_t>::max()));
}

// `limitMs` after `from`, or never when that lies past the clock's end.
RunClock::time_point deadlineAfter(RunClock::time_point from, std::int64_t limitMs) {
    const auto left = RunClock::time_point::max() - from;
    if (std::chrono::duration_cast<std::chrono::milliseconds>(left).count() <= limitMs)
        return RunClock::time_point::max();
    return from + std::chrono::milliseconds(limitMs);
}

// What the run bound to `name` in its globals, or nothing.
py::object globalNamed(const py::dict& globals, const py::object& name) {
    if (!name) return {};
    // As PyDict_GetItemString did: an error a key's comparison raises is no
    // find (without the saving and restoring of the error state around the
    // lookup that PyDict_GetItem does, as no error is pending here).
    PyObject* found = PyDict_GetItemWithError(globals.ptr(), name.ptr());
    if (found == nullptr) {
        PyErr_Clear();
        return {};
    }
    return py::reinterpret_borrow<py::object>(found);
}

// The handler's name as a key of the run's globals.
py::object handlerName(const ScriptSandbox::StrictParts& parts, const std::string& handler) {
    if (handler == "handle") return parts.handleName;
    PyObject* name = PyUnicode_FromStringAndSize(handler.data(), static_cast<Py_ssize_t>(handler.size()));
    if (name == nullptr) PyErr_Clear();  // a name no script can define
    return py::reinterpret_steal<py::object>(name);
}

// Everything the run created, released attached whatever way the run ends.
// The furniture it borrowed outlives it, to be looked at once what the run
// left is gone.
struct StrictRun {
    // None until the run's copy is made (an empty dict made here would only
    // be thrown away).
    py::dict globals = py::reinterpret_steal<py::dict>(py::handle());
    py::object facade;
    std::shared_ptr<FacadeState> state;

    // The facade closes first: code a finalizer runs as the globals go no
    // longer acts for the run.
    ~StrictRun() {
        if (state) state->available.store(false);
        if (globals) globals.clear();
    }
};

void executeStrict(StrictRun& run, std::optional<ScriptSandbox::StrictFurniture>& furniture, ScriptSandbox& sandbox,
                   const std::string& code, const std::string& paramsJson, const StrictOptions& options,
                   StrictOutcome& outcome) {
    py::object compiled;
    try {
        compiled = sandbox.strictCode(code);
    } catch (py::error_already_set& e) {
        outcome.error = timedRunError(e, options.timeoutMs);
        return;
    }
    const ScriptSandbox::StrictParts& parts = sandbox.strictParts();
    if (!parts.json || !parts.wrapModule || !parts.makeFacade || !parts.paramsName) {
        outcome.error = "RuntimeError: script sandbox unavailable";
        return;
    }
    try {
        furniture.emplace(sandbox.lendStrictFurniture(code));
        PyObject* fresh = PyDict_Copy(furniture->globals.ptr());
        if (fresh == nullptr) throw py::error_already_set();
        run.globals = py::reinterpret_steal<py::dict>(fresh);
    } catch (py::error_already_set&) {
        PyErr_Clear();
        outcome.error = "RuntimeError: script sandbox unavailable";
        return;
    }
    py::dict& globals = run.globals;
    if (PyDict_SetItem(globals.ptr(), parts.paramsName.ptr(), parsedParams(parts, paramsJson).ptr()) != 0) {
        PyErr_Clear();
        outcome.error = "RuntimeError: script sandbox unavailable";
        return;
    }
    if (options.exposeModule) {
        try {
            globals["arvane"] = parts.wrapModule(py::module_::import("arvane"), "arvane");
        } catch (py::error_already_set&) {
            PyErr_Clear();
        }
    }
    if (options.facade) {
        try {
            run.state = std::make_shared<FacadeState>();
            run.state->handler = options.facade;
            py::list methods;
            for (const auto& name : options.facadeMethods) methods.append(py::str(name));
            run.facade = parts.makeFacade(makeFacadeCallable(run.state), methods);
            if (options.handler.empty()) globals["arvane"] = run.facade;
        } catch (py::error_already_set&) {
            PyErr_Clear();
            outcome.error = "RuntimeError: facade unavailable";
            return;
        }
    }
    try {
        PyObject* ran = PyEval_EvalCode(compiled.ptr(), globals.ptr(), globals.ptr());
        if (ran == nullptr) throw py::error_already_set();
        Py_DECREF(ran);
    } catch (py::error_already_set& e) {
        outcome.error = timedRunError(e, options.timeoutMs);
        return;
    }
    if (!options.handler.empty()) {
        const py::object handler = globalNamed(globals, handlerName(parts, options.handler));
        if (!handler || PyCallable_Check(handler.ptr()) == 0) {
            outcome.error = "RuntimeError: the handler must define " + options.handler + "(args, arvane)";
            return;
        }
        try {
            const SandboxLevelScope level(SandboxLevel::Strict);
            const py::object params = globalNamed(globals, parts.paramsName);
            PyObject* arguments[] = {params ? params.ptr() : Py_None, run.facade ? run.facade.ptr() : Py_None};
            const py::object returned =
                py::reinterpret_steal<py::object>(PyObject_Vectorcall(handler.ptr(), arguments, 2, nullptr));
            if (!returned || PyDict_SetItem(globals.ptr(), parts.resultName.ptr(), returned.ptr()) != 0)
                throw py::error_already_set();
        } catch (py::error_already_set& e) {
            outcome.error = timedRunError(e, options.timeoutMs);
            return;
        }
    }
    const py::object result = globalNamed(globals, parts.resultName);
    if (!result) {
        outcome.error = "script did not set module-level 'result'";
        return;
    }
    try {
        const SandboxLevelScope level(SandboxLevel::Strict);
        outcome.result = resultText(parts, result);
        outcome.ok = true;
    } catch (py::error_already_set& e) {
        outcome.result = "null";
        outcome.error = timedRunError(e, options.timeoutMs);
    }
}

}  // namespace

std::string facadeErrorReply(const std::string& code, const std::string& message) {
    return R"({"ok":false,"code":")" + code + R"(","message":")" + message + "\"}";
}

StrictOutcome runStrictScript(ScriptSandbox& sandbox, ScriptWatchdog& watchdog, const std::string& code,
                              const std::string& paramsJson, const StrictOptions& options, StrictEnd end) {
    StrictOutcome outcome;
    const std::int64_t limitMs = watchdogLimit(options.timeoutMs);
    if (!sandbox.built()) {
        // The sandbox's own code, built once, is not the run's: under a short
        // limit on a busy machine the watchdog would cut the build short.
        py::gil_scoped_acquire gil;
        sandbox.strictParts();
    }
    // One reading of the clock for both deadlines.
    const RunClock::time_point now = RunClock::now();
    ScriptWatchdog::ArmedRun armed = watchdog.arm("strict-script", deadlineAfter(now, limitMs));
    const RunDeadlineScope deadline(now + std::chrono::milliseconds(std::min<std::int64_t>(limitMs, 86400000)));
    {
        py::gil_scoped_acquire gil;
        const ArmedMark mark(armed);
        // The sandbox's own runtime is built (once) with full rights, never
        // under the level it enforces.
        sandbox.strictParts();
        // The run ends where it ran: what its globals held is released, and
        // any finalizer or generator it left runs, before the level drops.
        const SandboxLevelScope level(SandboxLevel::Strict);
        std::optional<ScriptSandbox::StrictFurniture> furniture;
        {
            StrictRun run;
            executeStrict(run, furniture, sandbox, code, paramsJson, options, outcome);
        }
        if (end == StrictEnd::CollectCycles) {
            collectRunCycles(sandbox, furniture);
        } else if (furniture && !ScriptSandbox::released(*furniture)) {
            // A host that leaves cycles to the interpreter's own pace still
            // collects the youngest generation when the run's leftovers
            // would otherwise keep its furniture from the next run.
            sandbox.collectYoungest();
        }
        if (furniture) sandbox.giveBackStrictFurniture(code, std::move(*furniture));
    }
    if (!outcome.ok) outcome.result = "null";
    return outcome;
}

std::string checkStrictScript(ScriptSandbox& sandbox, const std::string& code) {
    py::gil_scoped_acquire gil;
    try {
        sandbox.compileForLevel(code, "<strict>", SandboxLevel::Strict);
        return {};
    } catch (py::error_already_set& e) {
        e.restore();
        std::string text = formatPythonError();
        return text.empty() ? std::string("Script error") : text;
    }
}

}  // namespace arvane::scripting
