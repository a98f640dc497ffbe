/*
 * Backs the two script calls that ask a model a question or file a tag-write proposal. Both
 * require a script run on the current thread, check their input, take a ServedCall for the AI slot
 * and call the service with the interpreter lock released. Refusals and service failures reach the
 * script as one exception class carrying a code and a message. Only ask takes a wait place, pauses
 * the run's watchdog and cuts its time limit to what the run has left.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "scripting/ScriptAi.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "scripting/ArvaneModule.h"
#include "scripting/IScriptAi.h"
#include "scripting/PythonInterpreter.h"
#include "scripting/RunDeadline.h"
#include "scripting/ScriptHttp.h"
#include "scripting/ScriptThreadState.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace arvane::scripting {

namespace {

// Both limits count UTF-8 bytes, not characters: 16384 bytes pass, but 8193 two-byte letters make
// 16386 and are refused.
constexpr std::size_t kMaxPromptBytes = 16384;
constexpr std::size_t kMaxSystemBytes = 4096;

// Empty until defineAiFunctions fills it. A plain static object would drop its reference at
// process exit, when the interpreter may be gone.
py::object& aiErrorClass() {
    static py::object* cls = new py::object();  // lives with the interpreter, never finalised
    return *cls;
}

// Needs the interpreter lock, as it builds a Python object. The thrown error_already_set carries
// the exception back through pybind11 to the script. Before the class is set, a RuntimeError with
// the same two arguments stands in.
[[noreturn]] void raiseAiError(const std::string& code, const std::string& message) {
    py::object cls = *aiErrorClass() ? aiErrorClass() : py::reinterpret_borrow<py::object>(PyExc_RuntimeError);
    PyErr_SetObject(cls.ptr(), cls(code, message).ptr());
    throw py::error_already_set();
}

// Called first by both functions, so a call outside a run reports CONTEXT even when its arguments
// are wrong as well.
const ScriptRunContext& requireRun(const char* name) {
    const ScriptRunContext& context = currentRunContext();
    if (!context.inRun) {
        raiseAiError("CONTEXT", std::string(name) +
                                    " was called outside a script run (a strict-sandbox run, or a thread the script "
                                    "started itself), where it cannot wait.");
    }
    return context;
}


// The callers keep their ServedCall on the stack until the service has answered; the pointer
// should not be used beyond it.
IScriptAi* requireAi(const ServedCall& call) {
    IScriptAi* ai = call.scriptAi();
    if (ai == nullptr) raiseAiError("DISABLED", "Vyra is not running on this gateway.");
    return ai;
}

// The AI layer answers refusals in its result; an exception from it is a
// provider fault, never a crash of the script's thread.
template <typename Call>
ScriptAiResult callOutside(Call&& call) {
    // Lets other Python threads run during the call, so the callable must not touch Python
    // objects; both callers pass it plain C++ values. The lock is back when this function returns,
    // which is why failures come back as results and are raised by the caller.
    py::gil_scoped_release release;
    try {
        return call();
    } catch (const std::exception& e) {
        return ScriptAiResult{false, {}, 0, "PROVIDER", e.what()};
    } catch (...) {
        return ScriptAiResult{false, {}, 0, "PROVIDER", "the AI service failed"};
    }
}

// None means no data at all, which stays distinct from an empty text. A str goes through as it
// stands, without JSON quotes; anything else becomes JSON.
std::optional<std::string> dataText(const py::object& data) {
    if (data.is_none()) return std::nullopt;
    if (py::isinstance<py::str>(data)) return data.cast<std::string>();
    // Taken from the loaded modules, not imported: inside a sandboxed run an
    // import goes through the script's guarded __import__.
    const py::object json = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str("json").ptr()));
    if (!json) raiseAiError("INVALID", "data could not be serialized to JSON: the json module is not loaded");
    const py::object str = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    try {
        // Values json does not know, such as a datetime, are written as their str(). A cycle or a
        // tuple used as a dict key still fails and becomes INVALID.
        return json.attr("dumps")(data, "ensure_ascii"_a = false, "default"_a = str).cast<std::string>();
    } catch (py::error_already_set& e) {
        e.restore();
        raiseAiError("INVALID", "data could not be serialized to JSON: " + formatPythonError());
    }
}

std::string ask(const std::string& prompt, const py::object& data, const std::optional<std::string>& system,
                std::int32_t maxTokens, std::int32_t timeout) {
    const ScriptRunContext& context = requireRun("arvane.ai.ask");
    if (prompt.empty() || prompt.size() > kMaxPromptBytes) raiseAiError("INVALID", "prompt must be 1 to 16 KB of text.");
    if (system && system->size() > kMaxSystemBytes) raiseAiError("INVALID", "system is over 4 KB.");
    if (maxTokens < 1 || maxTokens > 4096) raiseAiError("INVALID", "max_tokens must be 1 to 4096.");
    if (timeout < 1 || timeout > 60) raiseAiError("INVALID", "timeout must be 1 to 60 seconds.");

    ScriptAiAskRequest request;
    request.source = context.scriptName.empty() ? scriptRunLabel(context) : context.scriptName;
    request.prompt = prompt;
    request.data = dataText(data);
    request.system = system.value_or("");
    request.maxTokens = maxTokens;
    request.timeoutSeconds = timeout;
    // The call ends when the script's run does, not when its own limit says.
    if (const auto left = timeLeftInRun()) {
        // Rounds down to whole seconds: with 4500 ms left and a timeout of 20 the call gets 4, and
        // with 900 ms left it gets 0 and is refused. The minimum is taken in 64 bits, before the
        // cast, so a long run cannot overflow it.
        const auto seconds = static_cast<std::int32_t>(std::min<std::int64_t>(left->count() / 1000, timeout));
        if (seconds < 1) raiseAiError("TIMEOUT", "the script's run has less than a second left for the call.");
        request.timeoutSeconds = seconds;
    }

    const ServedCall call(ScriptServices::Slot::Ai);
    IScriptAi* ai = requireAi(call);
    // Held until the function returns, so the place covers the whole wait. When none is free the
    // script gets RATE at once.
    const ScriptWaitPlace place;
    if (!place.held()) raiseAiError("RATE", scriptsWaitingText() + ".");
    ScriptAiResult result;
    {
        // The pause covers only the service call; the watchdog's clock runs again before the
        // result is turned into a reply or an exception.
        const WatchdogPauseScope paused(context.watchdogPause);
        result = callOutside([&] { return ai->ask(request); });
    }
    if (!result.ok) raiseAiError(result.code, result.message);
    return result.text;
}

// The script name wins over the caller. Otherwise a user's run gives "user/", the username and the
// label, and an unnamed gateway run without a label gives "gateway-run/script".
std::string proposalAuthor(const ScriptRunContext& context) {
    if (!context.scriptName.empty()) return "gateway/" + context.scriptName;
    const std::string label = context.label.empty() ? "script" : context.label;
    const services::Caller& caller = currentCaller();
    if (!caller.gateway) return "user/" + caller.identity.username + "/" + label;
    return "gateway-run/" + label;
}

std::string proposedValueJson(const py::object& value) {
    constexpr const char* kRefused = "value must be a bool, int, float or str.";
    // Tested before int, because Python's bool is a subclass of int and True would otherwise be
    // proposed as 1. The JSON form keeps types apart: 3 becomes 3, while the text "3" keeps its
    // quotes.
    if (py::isinstance<py::bool_>(value)) return value.cast<bool>() ? "true" : "false";
    if (py::isinstance<py::int_>(value)) return nlohmann::json(value.cast<std::int64_t>()).dump();
    if (py::isinstance<py::float_>(value)) {
        const double d = value.cast<double>();
        // JSON has no NaN or infinity; the proposal would carry null instead.
        if (!std::isfinite(d)) raiseAiError("INVALID", "value must be a finite number.");
        return nlohmann::json(d).dump();
    }
    if (py::isinstance<py::str>(value)) return nlohmann::json(value.cast<std::string>()).dump();
    raiseAiError("INVALID", kRefused);
}

// The value is checked before the service is looked up, so a bad one gives INVALID even when the
// AI is off. The watchdog is not paused here: filing counts against the script's own time.
std::int64_t proposeTagWrite(const std::string& path, const py::object& value, const std::string& rationale) {
    const ScriptRunContext& context = requireRun("arvane.ai.propose_tag_write");
    const std::string valueJson = proposedValueJson(value);
    const ServedCall call(ScriptServices::Slot::Ai);
    IScriptAi* ai = requireAi(call);
    const std::string author = proposalAuthor(context);
    const ScriptAiResult result =
        callOutside([&] { return ai->fileTagProposal(author, path, valueJson, rationale); });
    if (!result.ok) raiseAiError(result.code, result.message);
    return result.number;
}

}  // namespace

void defineAiFunctions(py::module_& ai) {
    // Must be set before either function runs. If the attribute is missing, this throws and
    // neither function is added.
    aiErrorClass() = ai.attr("AiError");
    // Everything after prompt must be passed by name. The defaults, 512 tokens and 20 seconds, lie
    // inside the ranges ask checks.
    ai.def("ask", &ask, py::arg("prompt"), py::kw_only(), py::arg("data") = py::none(),
           py::arg("system") = py::none(), py::arg("max_tokens") = 512, py::arg("timeout") = 20,
           "One model call, no tools, and it never writes anything. data (dict, list or str) is sent as untrusted "
           "data, redacted and capped at 32 KB. Returns the reply text; raises arvane.ai.AiError with .code DISABLED, "
           "BUDGET, RATE, TIMEOUT, PROVIDER, INVALID or UNAVAILABLE. Needs Vyra AI turned on for scripts in "
           "Wendloria. Works in every kind of script, all sharing one AI budget; the wait does not count against the "
           "script's time limit.");
    ai.def("propose_tag_write", &proposeTagWrite, py::arg("path"), py::arg("value"), py::arg("rationale"),
           "File a proposal to write a tag. NOTHING IS WRITTEN: a person approves it in Wendloria first. Refused "
           "unless 'AI may propose tag writes' is on. Returns the proposal id; raises arvane.ai.AiError otherwise.");
}

}  // namespace arvane::scripting
