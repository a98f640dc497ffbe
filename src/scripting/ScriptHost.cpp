#include <pybind11/embed.h>
#include <pybind11/eval.h>

#include "scripting/ScriptHost.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "scripting/EmbeddedPython.h"
#include "scripting/ProjectScriptCalls.h"
#include "scripting/PythonInterpreter.h"
#include "scripting/ScriptHostConfinement.h"
#include "scripting/ScriptHostProtocol.h"
#include "scripting/ScriptHostPython.h"
#include "scripting/ScriptSandbox.h"
#include "scripting/ScriptThreadState.h"
#include "scripting/ScriptWatchdog.h"

namespace py = pybind11;
using nlohmann::json;

namespace arvane::scripting {

namespace {

// Loaded while the host may still read the whole library, so scripts that use
// them never need a first import behind the walls.
constexpr const char* kPreloadedModules[] = {
    "ast",       "base64",     "bisect",      "calendar",  "cmath",      "collections", "collections.abc",
    "contextlib", "copy",      "csv",         "dataclasses", "datetime", "decimal",     "difflib",
    "enum",      "fractions",  "functools",   "hashlib",   "heapq",      "hmac",        "html",
    "io",        "itertools",  "json",        "math",      "numbers",    "operator",    "pprint",
    "random",    "re",         "statistics",  "string",    "struct",     "textwrap",    "time",
    "typing",    "unicodedata", "urllib.parse", "uuid",    "zlib",       "zoneinfo",    "encodings.idna",
    "encodings.latin_1", "encodings.ascii", "encodings.utf_16", "encodings.cp1252"};

[[noreturn]] void channelLost() {
    // The gateway is gone or spoke out of turn: nothing left to answer.
    std::_Exit(3);
}

std::string callGateway(const std::string& name, const std::string& arguments) {
    std::optional<std::string> reply;
    {
        py::gil_scoped_release released;
        const WatchdogPauseScope paused(currentRunContext().watchdogPause);
        const json call = {{"type", "call"}, {"name", name}, {"args", arguments}};
        if (!writeHostFrame(kScriptHostChannelFd, call.dump())) channelLost();
        reply = readHostFrame(kScriptHostChannelFd);
    }
    if (!reply) channelLost();
    const json message = json::parse(*reply, nullptr, false);
    if (!message.is_object() || message.value("type", "") != "reply" || !message.contains("body") ||
        !message["body"].is_string()) {
        channelLost();
    }
    return message["body"].get<std::string>();
}

std::string timeoutText(std::int64_t limitMs) {
    return "Timeout: script exceeded " + std::to_string(limitMs) + " ms and was interrupted";
}

std::string errorText(py::error_already_set& e, std::int64_t limitMs) {
    e.restore();
    if (PyErr_ExceptionMatches(PyExc_SystemExit) != 0) {
        PyErr_Clear();
        return timeoutText(limitMs);
    }
    return formatPythonError();
}

py::object parsedOrEmpty(const py::module_& json, const std::string& text) {
    if (text.empty()) return py::dict();
    try {
        return json.attr("loads")(text);
    } catch (py::error_already_set&) {
        PyErr_Clear();
        return py::dict();
    }
}

struct Outcome {
    bool ok = false;
    std::string result = "null";
    std::string error;
};

class Host final {
public:
    bool prepare() {
        py::gil_scoped_acquire gil;
        try {
            // Every level's checks and builtins are built now, with full rights.
            for (const SandboxLevel level : {SandboxLevel::Standard, SandboxLevel::Legacy}) {
                py::dict globals;
                sandbox_.installBuiltins(globals, level);
            }
            sandbox_.checker(SandboxLevel::Standard);
            py::dict ns;
            ns["__builtins__"] = py::module_::import("builtins").attr("__dict__");
            py::exec(py::str(std::string(functionBodyRunnerSource())), ns);
            runner_ = ns;
            for (const char* name : kPreloadedModules) {
                try {
                    py::module_::import(name);
                } catch (py::error_already_set&) {
                    PyErr_Clear();
                }
            }
            py::dict scratch;
            scratch["__builtins__"] = ns["__builtins__"];
            py::exec(R"PY(
import os as _os, sys as _sys
_roots = sorted({p for p in _sys.path if p and _os.path.isdir(p)})
)PY",
                     scratch);
            for (const auto item : scratch["_roots"]) readableRoots_.push_back(item.cast<std::string>());
            scratch.clear();
        } catch (py::error_already_set& e) {
            e.restore();
            fatal_ = formatPythonError();
            return false;
        }
        return true;
    }

    py::dict runner() const { return py::reinterpret_borrow<py::dict>(runner_); }
    const std::vector<std::string>& readableRoots() const { return readableRoots_; }
    const std::string& fatal() const { return fatal_; }
    ScriptWatchdog& watchdog() { return watchdog_; }

    Outcome run(const json& request) {
        const std::string kind = request.value("kind", "body");
        const std::string code = request.value("code", "");
        const auto level = static_cast<SandboxLevel>(request.value("level", 2));
        const std::int64_t limitMs = request.value("limitMs", std::int64_t{5000});
        ScriptCaller caller;
        if (const auto c = request.find("caller"); c != request.end() && c->is_object()) {
            caller.kind = c->value("kind", 1);
            caller.anonymous = c->value("anonymous", true);
            caller.user = c->value("user", "anonymous");
            caller.role = c->value("role", "anonymous");
        }
        const CallerScope callerScope(caller);
        auto pause = std::make_shared<WatchdogPause>();
        auto finished = watchdog_.registerDeadline("script-host", limitMs, pause);
        const RunContextScope context(ScriptRunContext{true, "", request.value("label", ""), pause});
        Outcome outcome;
        py::gil_scoped_acquire gil;
        const FinishedMark mark(finished);
        py::dict globals;
        try {
            sandbox_.installBuiltins(globals, level);
            globals["arvane"] = py::module_::import("arvane");
            const py::module_ jsonModule = py::module_::import("json");
            if (kind == "body") {
                py::object value = runner()["load"](request.value("value", "null"));
                py::object result;
                {
                    const SandboxLevelScope scope(level);
                    result = runner()["run"](code, value, globals, sandbox_.checker(level));
                }
                const SandboxLevelScope scope(level);
                outcome.result = runner()["dump"](result).cast<std::string>();
                outcome.ok = true;
            } else {
                if (const auto inputs = request.find("inputs"); inputs != request.end() && inputs->is_object()) {
                    for (const auto& [name, text] : inputs->items()) {
                        globals[py::str(name)] = parsedOrEmpty(jsonModule, text.is_string() ? text.get<std::string>() : "");
                    }
                }
                sandbox_.runCode(code, "<string>", globals, level);
                const std::string resultName = request.value("resultName", "");
                if (resultName.empty()) {
                    outcome.ok = true;
                } else if (!globals.contains(resultName)) {
                    outcome.error = "script did not set module-level '" + resultName + "'";
                } else {
                    const SandboxLevelScope scope(level);
                    outcome.result = jsonModule.attr("dumps")(globals[py::str(resultName)]).cast<std::string>();
                    outcome.ok = true;
                }
            }
        } catch (py::error_already_set& e) {
            outcome.ok = false;
            outcome.error = errorText(e, limitMs);
            if (outcome.error.empty()) outcome.error = "Script error";
        }
        try {
            globals.clear();
        } catch (py::error_already_set&) {
            PyErr_Clear();
        }
        return outcome;
    }

private:
    ScriptSandbox sandbox_;
    ScriptWatchdog watchdog_;
    py::object runner_;  // the function-body runner's namespace, set attached
    std::vector<std::string> readableRoots_;
    std::string fatal_;
};

struct Arguments {
    std::string pythonHome;
    std::uint64_t memoryMb = 1024;
    std::string workdir;
};

Arguments parseArguments(int argc, char** argv) {
    Arguments out;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--python-home") out.pythonHome = value;
        else if (name == "--memory-mb") out.memoryMb = std::strtoull(value.c_str(), nullptr, 10);
        else if (name == "--workdir") out.workdir = value;
    }
    return out;
}

void installForwardingModule() {
    py::dict ns;
    ns["__builtins__"] = py::module_::import("builtins").attr("__dict__");
    ns["__name__"] = "arvane_host";
    py::exec(py::str(std::string(hostForwardingModuleSource())), ns);
}

}  // namespace

}  // namespace arvane::scripting

PYBIND11_EMBEDDED_MODULE(_kordo_host, m) {
    m.def("call", &arvane::scripting::callGateway, pybind11::arg("name"), pybind11::arg("arguments"));
}

namespace arvane::scripting {

int runScriptHost(int argc, char** argv) {
    if (!confinement::closeInheritedDescriptors(kScriptHostChannelFd, kScriptHostChannelFd)) return 2;
    confinement::clearEnvironment();
    const Arguments args = parseArguments(argc, argv);
    // The real module is linked in only for its shape and classes.
    setModuleScriptEngine(nullptr);
    if (!args.pythonHome.empty()) setInterpreterHome(args.pythonHome);
    std::string fatal;
    const auto refuse = [](const std::string& why) {
        writeHostFrame(kScriptHostChannelFd, json{{"type", "failed"}, {"error", why}}.dump());
        return 2;
    };
    if (!ensureInterpreter([] { installForwardingModule(); })) return refuse("the interpreter could not start");
    // Never destroyed: the process ends with the interpreter still up.
    auto* host = new Host();
    if (!host->prepare()) return refuse("the script runtime could not be prepared: " + host->fatal());

    if (!args.workdir.empty() && ::chdir(args.workdir.c_str()) != 0) return refuse("cannot enter the work folder");
    std::string fileAccess = "restricted";
    std::string error;
    if (!confinement::restrictFileAccess(host->readableRoots(), error)) fileAccess = error;
    if (!confinement::installSyscallFilter(static_cast<int>(::getpid()), error)) return refuse(error);
    host->watchdog().start();
    confinement::Limits limits;
    limits.memoryBytes = args.memoryMb * 1024u * 1024u;
    if (!confinement::applyLimits(limits, error)) return refuse(error);

    if (!writeHostFrame(kScriptHostChannelFd,
                        json{{"type", "ready"}, {"pid", ::getpid()}, {"fileAccess", fileAccess}}.dump())) {
        return 3;
    }
    while (true) {
        const auto frame = readHostFrame(kScriptHostChannelFd);
        if (!frame) break;
        const json request = json::parse(*frame, nullptr, false);
        if (!request.is_object() || request.value("type", "") != "run") break;
        const Outcome outcome = host->run(request);
        const json done = {{"type", "done"}, {"ok", outcome.ok}, {"result", outcome.result}, {"error", outcome.error}};
        if (!writeHostFrame(kScriptHostChannelFd, done.dump(-1, ' ', false, json::error_handler_t::replace))) break;
    }
    // Nothing is torn down: the process ends and takes the interpreter with it.
    std::_Exit(0);
}

}  // namespace arvane::scripting
