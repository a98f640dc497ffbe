#include <pybind11/embed.h>
#include <pybind11/eval.h>

#include "scripting/ScriptHost.h"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/Utf8.h"
#include "scripting/CompiledBodies.h"
#include "scripting/EmbeddedPython.h"
#include "scripting/ProjectScriptCalls.h"
#include "scripting/PythonInterpreter.h"
#include "scripting/ScriptHostConfinement.h"
#include "scripting/ScriptHostProtocol.h"
#include "scripting/ScriptHostPython.h"
#include "scripting/ScriptSandbox.h"
#include "scripting/ScriptThreadState.h"
#include "scripting/ScriptValueText.h"
#include "scripting/ScriptWatchdog.h"
#include "scripting/StrictScript.h"

namespace py = pybind11;
using nlohmann::json;

namespace arvane::scripting {

namespace {

// Loaded while the host may still read the whole library, so scripts that use
// them never need a first import behind the walls.
constexpr const char* kPreloadedModules[] = {"ast",
                                             "base64",
                                             "bisect",
                                             "calendar",
                                             "cmath",
                                             "collections",
                                             "collections.abc",
                                             "contextlib",
                                             "copy",
                                             "csv",
                                             "dataclasses",
                                             "datetime",
                                             "decimal",
                                             "difflib",
                                             "enum",
                                             "fractions",
                                             "functools",
                                             "hashlib",
                                             "heapq",
                                             "hmac",
                                             "html",
                                             "io",
                                             "itertools",
                                             "json",
                                             "math",
                                             "numbers",
                                             "operator",
                                             "pprint",
                                             "random",
                                             "re",
                                             "statistics",
                                             "string",
                                             "struct",
                                             "textwrap",
                                             "time",
                                             "typing",
                                             "unicodedata",
                                             "urllib.parse",
                                             "uuid",
                                             "zlib",
                                             "zoneinfo",
                                             "encodings.idna",
                                             "encodings.latin_1",
                                             "encodings.ascii",
                                             "encodings.utf_16",
                                             "encodings.cp1252"};

[[noreturn]] void channelLost() {
    // The gateway is gone or spoke out of turn: nothing left to answer.
    std::_Exit(3);
}

// Whether this host may look for the gateway's next frame before it
// sleeps: the gateway says with each run whether it has a core to spare,
// and the host spins only while its own spins keep their core too.
bool gGatewaySpin = false;
std::chrono::microseconds spinForGateway() {
    return gGatewaySpin && coreWaitsShort() ? kSpinForFrame : std::chrono::microseconds{0};
}

// One call to the gateway and its answer; the caller is detached.
std::string exchangeCall(const std::string& name, const std::string& arguments) {
    std::optional<std::string> call = flatCallFrame(name, arguments);
    if (!call) call = FrameText().string("type", "call").string("name", name).string("args", arguments).take();
    if (!writeHostFrame(kScriptHostChannelFd, *call)) channelLost();
    if (!readableSoon(kScriptHostChannelFd, spinForGateway())) awaitReadable(kScriptHostChannelFd);
    std::optional<std::string> reply = readHostFrame(kScriptHostChannelFd);
    if (!reply) channelLost();
    if (!reply->empty() && reply->front() == kFlatReplyMark) {
        if (!core::isValidUtf8(*reply)) channelLost();
        reply->erase(0, 1);
        return std::move(*reply);
    }
    const json message = json::parse(*reply, nullptr, false);
    if (!message.is_object() || message.value("type", "") != "reply" || !message.contains("body") ||
        !message["body"].is_string()) {
        channelLost();
    }
    return message["body"].get<std::string>();
}

// The run's clock keeps going while the gateway answers: the gateway stops
// the host at the run's deadline whatever it is waiting for.
std::string callGateway(const std::string& name, const std::string& arguments) {
    py::gil_scoped_release released;
    return exchangeCall(name, arguments);
}

// A call's argument as the forwarding module's JSON would say it, for the
// values that need none of its encoding: exactly None, a bool, an int of 64
// bits, a float or text. False, with nothing raised, for any other.
bool appendPlainArgument(std::string& out, PyObject* value) {
    if (value == Py_None) {
        out += "null";
    } else if (value == Py_True || value == Py_False) {
        out += value == Py_True ? "true" : "false";
    } else if (PyLong_CheckExact(value)) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow != 0 || (n == -1 && PyErr_Occurred() != nullptr)) {
            PyErr_Clear();
            return false;
        }
        out += std::to_string(n);
    } else if (PyFloat_CheckExact(value)) {
        const double d = PyFloat_AS_DOUBLE(value);
        if (std::isnan(d)) {
            out += "NaN";
        } else if (std::isinf(d)) {
            out += d > 0 ? "Infinity" : "-Infinity";
        } else {
            // repr(), as json.dumps writes a float.
            char* text = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
            if (text == nullptr) {
                PyErr_Clear();
                return false;
            }
            out += text;
            PyMem_Free(text);
        }
    } else if (PyUnicode_CheckExact(value)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(value, &size);
        if (text == nullptr) {  // a lone surrogate: the module escapes it
            PyErr_Clear();
            return false;
        }
        appendJsonString(out, std::string_view(text, static_cast<std::size_t>(size)));
    } else {
        return false;
    }
    return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The value of a reply `{"ok": V}` where V is null, a bool, a number or text
// without escapes, read as json.loads reads it; null for any other reply,
// which the forwarding module reads itself.
PyObject* plainReplyValue(std::string_view reply) {
    constexpr std::string_view head = R"({"ok": )";
    if (!reply.starts_with(head) || !reply.ends_with('}')) return nullptr;
    const std::string_view v = reply.substr(head.size(), reply.size() - head.size() - 1);
    if (v == "null") Py_RETURN_NONE;
    if (v == "true") Py_RETURN_TRUE;
    if (v == "false") Py_RETURN_FALSE;
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        const std::string_view text = v.substr(1, v.size() - 2);
        for (const char c : text) {
            if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return nullptr;
        }
        PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
        if (decoded == nullptr) PyErr_Clear();
        return decoded;
    }
    // A JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    std::size_t i = 0;
    if (i < v.size() && v[i] == '-') ++i;
    const std::size_t digits = i;
    if (i < v.size() && v[i] == '0') {
        ++i;
    } else {
        while (i < v.size() && isDigit(v[i])) ++i;
    }
    if (i == digits) return nullptr;
    const std::size_t integerEnd = i;
    if (i < v.size() && v[i] == '.') {
        const std::size_t fraction = ++i;
        while (i < v.size() && isDigit(v[i])) ++i;
        if (i == fraction) return nullptr;
    }
    if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
        ++i;
        if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
        const std::size_t exponent = i;
        while (i < v.size() && isDigit(v[i])) ++i;
        if (i == exponent) return nullptr;
    }
    if (i != v.size()) return nullptr;
    const std::string number(v);
    if (integerEnd == v.size()) {
        // An int Python could hold in any size; 18 digits fit a long long.
        if (integerEnd - digits > 18) return nullptr;
        return PyLong_FromLongLong(std::strtoll(number.c_str(), nullptr, 10));
    }
    const double d = PyOS_string_to_double(number.c_str(), nullptr, nullptr);
    if (d == -1.0 && PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    return PyFloat_FromDouble(d);
}

// A forwarded call whose arguments and answer are plain values, made
// without the forwarding module's JSON: (value,) for such an answer, the
// reply's text for any other (the module reads it), None when the
// arguments need the module's encoding (nothing is sent then).
py::object callGatewayPlain(const std::string& name, const py::tuple& args, const py::dict& kwargs) {
    if (!kwargs.empty()) return py::none();
    std::string arguments = "[[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) arguments += ", ";
        if (!appendPlainArgument(arguments, args[i].ptr())) return py::none();
    }
    arguments += R"(], {"__d": []}])";
    std::string reply;
    {
        py::gil_scoped_release released;
        reply = exchangeCall(name, arguments);
    }
    if (PyObject* value = plainReplyValue(reply)) return py::make_tuple(py::reinterpret_steal<py::object>(value));
    return py::str(reply);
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

// The run frame's members, read straight into place: building the document
// first (a tree of maps, then a lookup for each member) cost the host about
// as much as its run of a short body. What the document gave for a member
// absent (or for a caller, strict part or input of another kind) is given
// here too.
struct RunRequest {
    std::string type;
    std::string kind = "body";
    std::string code;
    std::string value = "null";
    std::string resultName;
    std::int64_t level = 2;
    std::int64_t limitMs = 5000;
    std::string label;
    bool spin = false;
    // caller
    std::int64_t callerKind = 1;
    bool anonymous = true;
    std::string user = "anonymous";
    std::string role = "anonymous";
    // named scripts, syntax checks, project calls
    std::string name;
    std::uint64_t instance = 0;
    std::optional<std::string> fileName;
    std::string script;
    std::string function;
    bool publicOnly = false;
    std::string mode = "module";
    // strict
    bool hasStrict = false;
    std::string params = "{}";
    bool exposeModule = false;
    bool facade = false;
    std::vector<std::string> facadeMethods;
    std::string handler;
    // (global name, JSON text; none for a member that is no text), in order:
    // a name given twice stands as given last.
    std::vector<std::pair<std::string, std::optional<std::string>>> inputs;
};

// Reads a run frame into a RunRequest; false for a text that is no JSON
// object, or a member of the wrong kind (where the document's lookups threw).
class RunFrameReader final : public nlohmann::json_sax<json> {
public:
    explicit RunFrameReader(RunRequest& out) : out_(out) {}

    bool null() override { return scalar(Value{}); }
    bool boolean(bool v) override {
        Value value{Value::Bool};
        value.b = v;
        return scalar(value);
    }
    bool number_integer(number_integer_t v) override {
        Value value{Value::Int};
        value.i = v;
        return scalar(value);
    }
    bool number_unsigned(number_unsigned_t v) override {
        Value value{Value::Unsigned};
        value.u = v;
        return scalar(value);
    }
    bool number_float(number_float_t v, const string_t&) override {
        Value value{Value::Float};
        value.f = v;
        return scalar(value);
    }
    bool string(string_t& v) override {
        Value value{Value::Text};
        value.text = &v;
        return scalar(value);
    }
    bool binary(binary_t&) override { return scalar(Value{Value::Other}); }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        key_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    bool complete() const { return topSeen_ && stack_.empty(); }

private:
    struct Value {
        enum Kind { Null, Bool, Int, Unsigned, Float, Text, Other } kind = Null;
        bool b = false;
        std::int64_t i = 0;
        std::uint64_t u = 0;
        double f = 0;
        std::string* text = nullptr;
    };
    enum class Container { Top, Caller, Strict, Inputs, FacadeMethods, Ignored };

    bool open(bool object) {
        if (!topSeen_) {
            if (!object) return false;
            topSeen_ = true;
            stack_.push_back(Container::Top);
            return true;
        }
        if (stack_.empty()) return false;
        Container next = Container::Ignored;
        switch (stack_.back()) {
            case Container::Top:
                if (isScalarTopMember(key_)) return false;
                // A caller, strict part or inputs that is no object counts as absent.
                if (key_ == "caller") {
                    clearCaller();
                    if (object) next = Container::Caller;
                } else if (key_ == "strict") {
                    clearStrict();
                    out_.hasStrict = object;
                    if (object) next = Container::Strict;
                } else if (key_ == "inputs") {
                    out_.inputs.clear();
                    if (object) next = Container::Inputs;
                }
                break;
            case Container::Strict:
                if (key_ == "params" || key_ == "exposeModule" || key_ == "facade" || key_ == "handler") return false;
                if (key_ == "facadeMethods") {
                    out_.facadeMethods.clear();
                    if (!object) next = Container::FacadeMethods;
                }
                break;
            case Container::Caller:
                if (key_ == "kind" || key_ == "anonymous" || key_ == "user" || key_ == "role") return false;
                break;
            case Container::Inputs:
                out_.inputs.emplace_back(key_, std::nullopt);
                break;
            case Container::FacadeMethods:
            case Container::Ignored:
                break;
        }
        stack_.push_back(next);
        return true;
    }

    bool close() {
        if (stack_.empty()) return false;
        stack_.pop_back();
        return true;
    }

    void clearCaller() {
        out_.callerKind = 1;
        out_.anonymous = true;
        out_.user = "anonymous";
        out_.role = "anonymous";
    }
    void clearStrict() {
        out_.hasStrict = false;
        out_.params = "{}";
        out_.exposeModule = false;
        out_.facade = false;
        out_.facadeMethods.clear();
        out_.handler.clear();
    }

    static bool isScalarTopMember(const std::string& k) {
        static const char* const members[] = {"type",     "kind",  "code",     "value",    "resultName", "level",
                                              "limitMs",  "label", "spin",     "name",     "instance",   "fileName",
                                              "script",   "function", "publicOnly", "mode"};
        return std::any_of(std::begin(members), std::end(members), [&](const char* m) { return k == m; });
    }

    static bool text(const Value& v, std::string& into) {
        if (v.kind != Value::Text) return false;
        into = std::move(*v.text);
        return true;
    }
    static bool flag(const Value& v, bool& into) {
        if (v.kind != Value::Bool) return false;
        into = v.b;
        return true;
    }
    template <typename Number>
    static bool number(const Value& v, Number& into) {
        switch (v.kind) {
            case Value::Int: into = static_cast<Number>(v.i); return true;
            case Value::Unsigned: into = static_cast<Number>(v.u); return true;
            case Value::Float: into = static_cast<Number>(v.f); return true;
            default: return false;
        }
    }

    bool scalar(const Value& v) {
        if (stack_.empty()) return false;
        switch (stack_.back()) {
            case Container::Top: return topMember(v);
            case Container::Caller:
                if (key_ == "kind") return number(v, out_.callerKind);
                if (key_ == "anonymous") return flag(v, out_.anonymous);
                if (key_ == "user") return text(v, out_.user);
                if (key_ == "role") return text(v, out_.role);
                return true;
            case Container::Strict:
                if (key_ == "params") return text(v, out_.params);
                if (key_ == "exposeModule") return flag(v, out_.exposeModule);
                if (key_ == "facade") return flag(v, out_.facade);
                if (key_ == "handler") return text(v, out_.handler);
                if (key_ == "facadeMethods") out_.facadeMethods.clear();
                return true;
            case Container::Inputs: {
                std::optional<std::string> given;
                if (v.kind == Value::Text) given = std::move(*v.text);
                out_.inputs.emplace_back(key_, std::move(given));
                return true;
            }
            case Container::FacadeMethods:
                if (v.kind == Value::Text) out_.facadeMethods.push_back(std::move(*v.text));
                return true;
            case Container::Ignored: return true;
        }
        return true;
    }

    bool topMember(const Value& v) {
        if (key_ == "type") return text(v, out_.type);
        if (key_ == "kind") return text(v, out_.kind);
        if (key_ == "code") return text(v, out_.code);
        if (key_ == "value") return text(v, out_.value);
        if (key_ == "resultName") return text(v, out_.resultName);
        if (key_ == "level") return number(v, out_.level);
        if (key_ == "limitMs") return number(v, out_.limitMs);
        if (key_ == "label") return text(v, out_.label);
        if (key_ == "spin") return flag(v, out_.spin);
        if (key_ == "name") return text(v, out_.name);
        if (key_ == "instance") return number(v, out_.instance);
        if (key_ == "fileName") {
            std::string given;
            if (!text(v, given)) return false;
            out_.fileName = std::move(given);
            return true;
        }
        if (key_ == "script") return text(v, out_.script);
        if (key_ == "function") return text(v, out_.function);
        if (key_ == "publicOnly") return flag(v, out_.publicOnly);
        if (key_ == "mode") return text(v, out_.mode);
        if (key_ == "caller") clearCaller();
        if (key_ == "strict") clearStrict();
        if (key_ == "inputs") out_.inputs.clear();
        return true;
    }

    RunRequest& out_;
    std::vector<Container> stack_;
    std::string key_;
    bool topSeen_ = false;
};

std::optional<RunRequest> readRunFrame(const std::string& frame) {
    RunRequest request;
    RunFrameReader reader(request);
    if (!json::sax_parse(frame, &reader) || !reader.complete()) return std::nullopt;
    return request;
}

// The inputs by name, as the document held them: each name once, with the
// value it was given last.
std::map<std::string, std::optional<std::string>> inputsByName(const RunRequest& request) {
    std::map<std::string, std::optional<std::string>> byName;
    for (const auto& [name, text] : request.inputs) byName[name] = text;
    return byName;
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
            for (const SandboxLevel level : {SandboxLevel::Standard, SandboxLevel::Legacy, SandboxLevel::Strict}) {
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
import zoneinfo as _zoneinfo
# The library, and the time zone files zoneinfo reads at run time.
_roots = sorted({p for p in list(_sys.path) + list(_zoneinfo.TZPATH) if p and _os.path.isdir(p)})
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

    // A project script's module for the current run, at the run's level. A
    // text that does not compile is no module: callers find no such script.
    py::dict materializeProject(const std::string& name, const std::string& source) {
        const SandboxLevel level = runLevel_;
        py::object code;
        try {
            code = sandbox_.compileForLevel(source, name, level);
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_SystemExit)) throw;
            PyErr_Format(PyExc_AttributeError, "Project script '%s' not found", name.c_str());
            throw py::error_already_set();
        }
        py::dict globals;
        sandbox_.installBuiltins(globals, level);
        globals["arvane"] = py::module_::import("arvane");
        globals["__name__"] = name;
        const SandboxLevelScope scope(level);
        PyObject* result = PyEval_EvalCode(code.ptr(), globals.ptr(), globals.ptr());
        if (result == nullptr) throw py::error_already_set();
        Py_DECREF(result);
        return globals;
    }
    SandboxLevel runLevel() const { return runLevel_; }

    Outcome run(const RunRequest& request) {
        const std::string& kind = request.kind;
        const std::string& code = request.code;
        const auto level = static_cast<SandboxLevel>(request.level);
        runLevel_ = kind == "strict" ? SandboxLevel::Strict : level;
        const std::int64_t limitMs = request.limitMs;
        services::Caller caller = anonymousScriptCaller();
        if (request.callerKind == 0)
            caller = gatewayScriptCaller();
        else if (!request.anonymous)
            caller = sessionScriptCaller(request.user, request.role);
        const CallerScope callerScope(caller);
        if (kind == "strict") return runStrict(request, code, limitMs);
        if (strictOnly_) {
            // The gateway never sends such a host other work; were it to,
            // what the strict scripts left here must not meet it.
            Outcome refused;
            refused.error = "the script could not run: this script host serves strict scripts only";
            return refused;
        }
        if (kind == "syntax") {
            const std::string& mode = request.mode;
            if (mode == "checked") return checkUnderSandbox(code, request.fileName.value_or(""), level, limitMs);
            return checkSyntax(code, mode == "body", limitMs);
        }
        auto pause = std::make_shared<WatchdogPause>();
        auto finished = watchdog_.registerDeadline("script-host", limitMs, pause);
        const RunContextScope context(ScriptRunContext{true, "", request.label, pause});
        Outcome outcome;
        py::gil_scoped_acquire gil;
        const FinishedMark mark(finished);
        if (kind == "script") {
            try {
                runNamedScript(request, code, level);
                outcome.ok = true;
            } catch (py::error_already_set& e) {
                outcome.error = errorText(e, limitMs);
                if (outcome.error.empty()) outcome.error = "Script error";
            }
            return outcome;
        }
        if (kind == "call") {
            try {
                // The forwarding module's own project call, which keeps the
                // script's module in this host.
                py::object call = py::module_::import("arvane").attr("_call_project");
                py::object result;
                {
                    const SandboxLevelScope scope(level);
                    result = call(request.script, request.function, py::tuple(), py::dict(), request.publicOnly);
                }
                const SandboxLevelScope scope(level);
                outcome.result = runner()["dump"](result).cast<std::string>();
                outcome.ok = true;
            } catch (py::error_already_set& e) {
                outcome.error = errorText(e, limitMs);
                if (outcome.error.empty()) outcome.error = "Script error";
            }
            return outcome;
        }
        if (kind == "body") {
            try {
                const py::object value = loadValueText(runner(), request.value);
                const py::object result = bodies_.run(sandbox_, runner(), code, value, level);
                const SandboxLevelScope scope(level);
                outcome.result = dumpValueText(runner(), result);
                outcome.ok = true;
            } catch (py::error_already_set& e) {
                outcome.ok = false;
                outcome.error = errorText(e, limitMs);
                if (outcome.error.empty()) outcome.error = "Script error";
            }
            return outcome;
        }
        py::dict globals;
        try {
            installScriptGlobals(globals, sandbox_, level);
            const py::module_ jsonModule = py::module_::import("json");
            for (const auto& [name, text] : inputsByName(request)) {
                globals[py::str(name)] = parsedOrEmpty(jsonModule, text.value_or(""));
            }
            sandbox_.runCode(code, "<string>", globals, level);
            const std::string& resultName = request.resultName;
            if (resultName.empty()) {
                outcome.ok = true;
            } else if (!globals.contains(resultName)) {
                outcome.error = "script did not set module-level '" + resultName + "'";
            } else {
                const SandboxLevelScope scope(level);
                outcome.result = jsonModule.attr("dumps")(globals[py::str(resultName)]).cast<std::string>();
                outcome.ok = true;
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
    struct NamedScript {
        std::uint64_t instance = 0;
        std::string source;
        SandboxLevel level = SandboxLevel::Standard;
        py::object code;
        py::object globals;
    };

    // A gateway script: compiled once, its module globals kept between runs
    // until its definition or level changes.
    void runNamedScript(const RunRequest& request, const std::string& code, SandboxLevel level) {
        const std::string& name = request.name;
        const std::uint64_t instance = request.instance;
        NamedScript& held = scripts_[name];
        if (held.instance != instance || held.level != level) {
            held.code = py::object();
            held.globals = py::object();
            held.instance = instance;
            held.level = level;
        }
        // An edited file is compiled again; its module state stays.
        if (!held.code || held.source != code) {
            held.code = py::object();
            held.source = code;
            held.code = sandbox_.compileForLevel(code, request.fileName.value_or(name), level);
        }
        if (!held.globals) {
            py::dict globals;
            sandbox_.installBuiltins(globals, level);
            globals["arvane"] = py::module_::import("arvane");
            globals["__name__"] = "__main__";
            held.globals = globals;
        }
        py::dict globals = py::reinterpret_borrow<py::dict>(held.globals);
        const py::module_ jsonModule = py::module_::import("json");
        for (const auto& [input, text] : inputsByName(request)) {
            globals[py::str(input)] = jsonModule.attr("loads")(text.value_or("null"));
        }
        const SandboxLevelScope scope(level);
        PyObject* result = PyEval_EvalCode(held.code.ptr(), globals.ptr(), globals.ptr());
        if (result == nullptr) throw py::error_already_set();
        Py_DECREF(result);
    }

    std::unordered_map<std::string, NamedScript> scripts_;

    // Compiles (or, for a function body, only parses) without running: the
    // result is [line, column] of the error, the error its text.
    Outcome checkSyntax(const std::string& code, bool parseOnly, std::int64_t limitMs) {
        auto finished = watchdog_.registerDeadline("syntax-check", limitMs, nullptr);
        Outcome outcome;
        py::gil_scoped_acquire gil;
        const FinishedMark mark(finished);
        PyCompilerFlags flags = _PyCompilerFlags_INIT;
        if (parseOnly) flags.cf_flags = PyCF_ONLY_AST;
        PyObject* compiled = Py_CompileStringExFlags(code.c_str(), "<script>", Py_file_input, &flags, -1);
        if (compiled != nullptr) {
            Py_DECREF(compiled);
            outcome.ok = true;
            return outcome;
        }
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* trace = nullptr;
        PyErr_Fetch(&type, &value, &trace);
        PyErr_NormalizeException(&type, &value, &trace);
        std::int32_t line = 0;
        std::int32_t column = 0;
        if (value != nullptr) {
            const auto number = [value](const char* name) {
                py::object item = py::reinterpret_borrow<py::object>(value).attr(name);
                return py::isinstance<py::int_>(item) ? item.cast<std::int32_t>() : 0;
            };
            try {
                line = number("lineno");
                column = number("offset");
            } catch (py::error_already_set&) {
                PyErr_Clear();
            }
        }
        PyErr_Restore(type, value, trace);
        outcome.error = formatPythonError();
        outcome.result = json::array({line, column}).dump();
        return outcome;
    }

    // Compiles module text with the sandbox's checks at `level`, running none
    // of it: ok, or the error the gateway would have met compiling it.
    Outcome checkUnderSandbox(const std::string& code, const std::string& fileName, SandboxLevel level,
                              std::int64_t limitMs) {
        auto finished = watchdog_.registerDeadline("sandbox-check", limitMs, nullptr);
        Outcome outcome;
        py::gil_scoped_acquire gil;
        const FinishedMark mark(finished);
        try {
            sandbox_.compileForLevel(code, fileName.empty() ? std::string("<script>") : fileName, level);
            outcome.ok = true;
        } catch (py::error_already_set& e) {
            outcome.error = errorText(e, limitMs);
            if (outcome.error.empty()) outcome.error = "Script error";
        }
        return outcome;
    }

    // A strict script, as the gateway would run it, with its facade calls
    // answered by the gateway (which alone knows the facade).
    Outcome runStrict(const RunRequest& request, const std::string& code, std::int64_t limitMs) {
        StrictOptions options;
        options.timeoutMs = static_cast<std::uint64_t>(std::max<std::int64_t>(limitMs, 1));
        std::string params = "{}";
        if (request.hasStrict) {
            options.exposeModule = request.exposeModule;
            options.handler = request.handler;
            params = request.params;
            options.facadeMethods = request.facadeMethods;
            if (request.facade) {
                options.facade = [](const std::string& method, const std::string& arguments) {
                    return exchangeCall(std::string(kHostFacadeCallPrefix) + method, arguments);
                };
            }
        }
        // From the first strict run on, nothing in this host runs below Strict.
        strictOnly_ = true;
        raiseSandboxFloor(SandboxLevel::Strict);
        StrictOutcome strict = runStrictScript(sandbox_, watchdog_, code, params, options, StrictEnd::LeaveToFloor);
        return Outcome{strict.ok, std::move(strict.result), std::move(strict.error)};
    }

    ScriptSandbox sandbox_;
    ScriptWatchdog watchdog_;
    SandboxLevel runLevel_ = SandboxLevel::Standard;
    bool strictOnly_ = false;
    py::object runner_;      // the function-body runner's namespace, set attached
    CompiledBodies bodies_;  // the function bodies run here, per body text
    std::vector<std::string> readableRoots_;
    std::string fatal_;
};

// The one Host of this process, for the module functions above.
Host* theHost = nullptr;

struct Arguments {
    std::string pythonHome;
    std::uint64_t memoryMb = 1024;
    std::string workdir;
    std::string role;  // "template": fork hosts on request instead of being one
};

Arguments parseArguments(int argc, char** argv) {
    Arguments out;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--python-home")
            out.pythonHome = value;
        else if (name == "--memory-mb")
            out.memoryMb = std::strtoull(value.c_str(), nullptr, 10);
        else if (name == "--workdir")
            out.workdir = value;
        else if (name == "--role")
            out.role = value;
    }
    return out;
}

// The template: a host prepared up to its confinement (the interpreter up,
// every module sandboxed code may import loaded), which forks a new host
// for each channel the gateway passes it, far quicker than starting one.
// It never runs script code. True in a forked host, whose channel is then
// descriptor 3; false in the template once the gateway has let it go.
bool serveAsTemplate() {
    // Not named as a host, which it never is.
    ::prctl(PR_SET_NAME, "kordo-host-tmpl", 0, 0, 0);
    if (!writeHostFrame(kScriptHostChannelFd, json{{"type", "ready"}, {"pid", ::getpid()}}.dump())) return false;
    while (true) {
        const int channel = receiveDescriptor(kScriptHostChannelFd);
        if (channel < 0) return false;
        const PyGILState_STATE gil = PyGILState_Ensure();
        PyOS_BeforeFork();
        // Forked as the gateway's own child, so that it is the gateway that
        // collects it, with one copy of the template's pages and no process
        // between to end. The C library's fork takes no such flag. What it
        // does besides the call is left out: resetting locks other threads
        // might hold (this process has one thread) and the fork handlers of
        // libraries (the crypto libraries' note to reseed their generators,
        // which a host never uses: its randomness comes from the kernel and
        // from the interpreter's own generators, reseeded below).
        const long host = ::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, 0L);
        if (host == 0) {
            PyOS_AfterFork_Child();
            PyGILState_Release(gil);
            ::prctl(PR_SET_NAME, "kordo-script-host", 0, 0, 0);
            if (::dup2(channel, kScriptHostChannelFd) < 0) ::_exit(2);
            if (!confinement::closeInheritedDescriptors(kScriptHostChannelFd, kScriptHostChannelFd)) ::_exit(2);
            return true;
        }
        PyOS_AfterFork_Parent();
        PyGILState_Release(gil);
        ::close(channel);
    }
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
    m.def("call_plain", &arvane::scripting::callGatewayPlain, pybind11::arg("name"), pybind11::arg("args"),
          pybind11::arg("kwargs"));
    m.def("materialize", [](const std::string& name, const std::string& source) {
        return arvane::scripting::theHost->materializeProject(name, source);
    });
    m.def("level", [] { return static_cast<int>(arvane::scripting::theHost->runLevel()); });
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
    theHost = host;
    if (!host->prepare()) return refuse("the script runtime could not be prepared: " + host->fatal());

    if (!args.workdir.empty() && ::chdir(args.workdir.c_str()) != 0) return refuse("cannot enter the work folder");
    // A template serves, unconfined, until the gateway lets it go; what
    // goes on from here is a host it forked, with a channel of its own.
    if (args.role == "template") {
        if (!serveAsTemplate()) std::_Exit(0);
        // A forked host: its command line (as ps shows it) no longer says template.
        for (int i = 1; i + 1 < argc; ++i) {
            if (std::string_view(argv[i]) != "--role") continue;
            std::memset(argv[i], 0, std::strlen(argv[i]));
            std::memset(argv[i + 1], 0, std::strlen(argv[i + 1]));
        }
    }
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
        if (!readableSoon(kScriptHostChannelFd, spinForGateway())) awaitReadable(kScriptHostChannelFd);
        const auto frame = readHostFrame(kScriptHostChannelFd);
        if (!frame) break;
        const std::optional<RunRequest> request = readRunFrame(*frame);
        if (!request || request->type != "run") break;
        gGatewaySpin = request->spin;
        const Outcome outcome = host->run(*request);
        std::optional<std::string> done = flatDoneFrame(outcome.ok, outcome.result, outcome.error);
        if (!done) {
            done = FrameText()
                       .string("type", "done")
                       .boolean("ok", outcome.ok)
                       .string("result", outcome.result)
                       .string("error", outcome.error)
                       .take();
        }
        if (!writeHostFrame(kScriptHostChannelFd, *done)) break;
    }
    // Nothing is torn down: the process ends and takes the interpreter with it.
    std::_Exit(0);
}

}  // namespace arvane::scripting
