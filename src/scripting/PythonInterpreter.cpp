/*
 * Starts the process's Python interpreter in an isolated configuration and turns pending Python
 * errors into text. Under one mutex, ensureInterpreter picks the home, starts Python, installs the
 * audit hook, runs the caller's set-up, redirects the output streams and then releases the
 * interpreter lock. The same mutex guards the home override, which is read for a start, so it has
 * to be set before that to take effect.
 */
#include <pybind11/embed.h>

#include "scripting/PythonInterpreter.h"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "scripting/EmbeddedPython.h"
#include "scripting/SandboxAuditHook.h"

namespace arvane::scripting {

namespace {

std::mutex gInterpreterMutex;
bool gInterpreterUp = false;
std::string gHomeOverride;

// Where the home came from, for the log; none when the gateway handed it to
// this process or the interpreter falls back on its own prefix.
struct PythonHome {
    std::string path;
    const char* source = nullptr;
};

// The override wins and is taken without a check; the environment variable must name a directory,
// and the bundled folder must contain lib. An empty path leaves the choice to Python. The caller
// holds gInterpreterMutex.
PythonHome findPythonHome() {
    if (!gHomeOverride.empty()) return {gHomeOverride};
    const char* home = std::getenv("ARVANE_PYTHON_HOME");
    std::error_code ec;
    if (home != nullptr && *home != '\0' && std::filesystem::is_directory(home, ec))
        return {home, "ARVANE_PYTHON_HOME environment variable"};
    const auto beside = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "python";
    // Had the link not been read, the path would be a bare "python" relative to the working
    // directory; the error test keeps that from being used.
    if (!ec && std::filesystem::is_directory(beside / "lib", ec))
        return {beside.string(), "bundled runtime beside the executable"};
    return {};
}

std::string pythonHome() { return findPythonHome().path; }

bool initialise(const std::function<void()>& beforeStreams) {
    PyConfig config;
    // Isolated: PYTHONPATH, PYTHONHOME and the user site never reach the
    // gateway's interpreter; signals stay with the gateway.
    PyConfig_InitIsolatedConfig(&config);
    config.install_signal_handlers = 0;
    // Without site, site-packages is not added to sys.path.
    config.site_import = 0;
    config.write_bytecode = 0;
    const PythonHome found = findPythonHome();
    if (found.source != nullptr) spdlog::info("[ScriptEngine] Python home '{}' ({}).", found.path, found.source);
    const std::string& home = found.path;
    PyStatus status = PyStatus_Ok();
    // Decoding the path can fail as well; the status then skips the start and reaches the same
    // error report.
    if (!home.empty()) status = PyConfig_SetBytesString(&config, &config.home, home.c_str());
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        spdlog::error("[ScriptEngine] Python could not be initialised: {}",
                      status.err_msg != nullptr ? status.err_msg : "unknown error");
        return false;
    }
    // Installed ahead of the set-up and the redirection, so both already run under the hook.
    installSandboxAuditHook();
    if (beforeStreams) {
        try {
            beforeStreams();
        } catch (const std::exception& e) {
            spdlog::error("[ScriptEngine] Interpreter set-up failed: {}", e.what());
            // Starting Python leaves this thread holding the interpreter lock; kept, it would
            // block every other thread that wants to attach.
            PyEval_SaveThread();
            return false;
        }
    }
    // The globals live only inside this block, so their references are dropped while the thread is
    // still attached. A failure here costs the redirection, not the start.
    try {
        pybind11::dict globals;
        globals["__builtins__"] = pybind11::module_::import("builtins");
        pybind11::exec(pybind11::str(std::string(streamRedirectSource())), globals);
    } catch (const std::exception& e) {
        spdlog::warn("[ScriptEngine] Script output stays on the console: {}", e.what());
    }
    PyEval_SaveThread();
    return true;
}

}  // namespace

// The mutex is held through the whole start, so a second caller waits for the outcome.
// beforeStreams must not call back into the functions here that lock it, and it is not run when
// the interpreter is already up.
bool ensureInterpreter(const std::function<void()>& beforeStreams) {
    std::lock_guard lock(gInterpreterMutex);
    if (gInterpreterUp) {
        spdlog::info("[ScriptEngine] Reusing the process's Python interpreter.");
        return true;
    }
    gInterpreterUp = initialise(beforeStreams);
    return gInterpreterUp;
}

// Searches afresh on each call, so it tells what a start would use now, which may differ from what
// the running interpreter was given.
std::string interpreterHome() {
    std::lock_guard lock(gInterpreterMutex);
    return pythonHome();
}

void setInterpreterHome(std::string home) {
    std::lock_guard lock(gInterpreterMutex);
    gHomeOverride = std::move(home);
}

std::string formatPythonError() {
    if (PyErr_Occurred() == nullptr) return {};
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    // The fetched value may still be a bare argument or null; normalizing makes it an exception
    // instance whose str() is the message.
    PyErr_NormalizeException(&type, &value, &trace);
    std::string name;
    if (type != nullptr) {
        if (PyObject* n = PyObject_GetAttrString(type, "__name__")) {
            if (const char* text = PyUnicode_AsUTF8(n)) name = text;
            Py_DECREF(n);
        }
    }
    std::string message;
    if (value != nullptr) {
        if (PyObject* s = PyObject_Str(value)) {
            if (const char* text = PyUnicode_AsUTF8(s)) message = text;
            Py_DECREF(s);
        }
    }
    // Reading the name or the message can itself raise; that part then stays empty and the new
    // error is dropped here.
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    return name.empty() ? message : name + ": " + message;
}

}  // namespace arvane::scripting
