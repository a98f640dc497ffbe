/*
 * Holds the Python source text for the two ends of a script's call to `arvane`. In the host, a
 * mirror of the module takes the real one's place and turns a call of a built-in function into a
 * request through `_kordo_host`; the dispatcher text resolves the requested name, runs the real
 * function and answers with JSON holding either "ok" or "error". Both ends carry their own `_enc`
 * and `_dec`, so a tag one side writes must be known to the other, and the two change together.
 * Functions of project scripts take another path: they run in the host, from source fetched by a
 * forwarded call.
 */
#include "scripting/ScriptHostPython.h"

#include <string>

namespace arvane::scripting {

namespace {

// Values cross the pipe as JSON; what JSON cannot say directly (bytes, dicts
// with keys that are not text, the HTTP response) is tagged.
// The objects behind `arvane.custom`: an attribute names a project script,
// the next one a function of it, called through the module's _call_project.
constexpr std::string_view kProjectCallProxies = R"PY(
class _ScriptProxy:
    __slots__ = ("_script",)

    def __init__(self, script):
        object.__setattr__(self, "_script", script)

    def __getattr__(self, function):
        if function.startswith("__"):
            raise AttributeError(function)
        script = object.__getattribute__(self, "_script")

        def call(*args, **kwargs):
            return _call_project(script, function, args, kwargs)

        call.__name__ = function
        return call


class _CustomNamespace:
    __slots__ = ()

    def __getattr__(self, script):
        if script.startswith("__"):
            raise AttributeError(script)
        return _ScriptProxy(script)
)PY";

// `_mirror` passes a dotted prefix down, so a function f in `net` is forwarded as "net.f".
// `call_plain` wraps its result in a tuple to tell a returned None, (None,), from a bare None,
// which sends the call on as JSON. In `_enc`, `path` holds only the enclosing containers: a list
// appended to itself becomes [{"__cycle": 1}], while one list placed twice side by side is simply
// written twice. Dicts travel as pairs, {1: "a"} as {"__d": [[1, "a"]]}, because JSON keys are
// text. `_call_project` asks for the source on each call, so changed text or level replaces the
// module and drops its state.
constexpr std::string_view kForwardingModuleHead = R"PY(
import base64
import builtins
import json
import sys
import types

import _kordo_host
import arvane as _real


def _enc(v, path=()):
    if v is None or isinstance(v, (bool, int, float, str)):
        return v
    if isinstance(v, (bytes, bytearray, memoryview)):
        return {"__b": base64.b64encode(bytes(v)).decode("ascii")}
    if not isinstance(v, (list, tuple, dict, set, frozenset)):
        try:
            text = str(v)
        except Exception:
            text = object.__repr__(v)
        return {"__o": [type(v).__name__, text]}
    # A container inside itself: the gateway's side rebuilds a cycle, so
    # the function called sees the same refusal it would here.
    if id(v) in path:
        return {"__cycle": 1}
    path = path + (id(v),)
    if isinstance(v, list):
        return [_enc(x, path) for x in v]
    if isinstance(v, tuple):
        return {"__t": [_enc(x, path) for x in v]}
    if isinstance(v, (set, frozenset)):
        return {"__set": [_enc(x, path) for x in v], "frozen": isinstance(v, frozenset)}
    return {"__d": [[_enc(k, path), _enc(x, path)] for k, x in v.items()]}


def _dec(v):
    if isinstance(v, list):
        return [_dec(x) for x in v]
    if isinstance(v, dict):
        if "__b" in v:
            return base64.b64decode(v["__b"])
        if "__d" in v:
            return {_dec(k): _dec(x) for k, x in v["__d"]}
        if "__t" in v:
            return tuple(_dec(x) for x in v["__t"])
        if "__set" in v:
            items = [_dec(x) for x in v["__set"]]
            return frozenset(items) if v.get("frozen") else set(items)
        if "__o" in v:
            return v["__o"][1]
        if "__r" in v:
            status, headers, content, redirects, elapsed = v["__r"]
            return _real.net.HttpResponse(status, _dec(headers), _dec(content), redirects, elapsed)
    return v


_CODED = {"HttpError": _real.net.HttpError, "MailError": _real.mail.MailError, "AiError": _real.ai.AiError}
def _builtin_error(name):
    found = getattr(builtins, name, None) if isinstance(name, str) else None
    if isinstance(found, type) and issubclass(found, Exception):
        return found
    return None


def _raise(error):
    coded = _CODED.get(error.get("type"))
    if coded is not None:
        raise coded(error.get("code"), error.get("message"))
    # The nearest built-in kind of the gateway's error that a text alone
    # makes (UnicodeDecodeError takes five arguments, UnicodeError one), so
    # `except` clauses catch here what they would catch there.
    for name in [error.get("type")] + list(error.get("mro") or []):
        kind = _builtin_error(name)
        if kind is None:
            continue
        try:
            raised = kind(error.get("text"))
        except Exception:
            continue
        raise raised
    raise RuntimeError(error.get("text"))


def _forward(name, doc):
    call_gateway = _kordo_host.call
    call_plain = _kordo_host.call_plain

    def call(*args, **kwargs):
        # Plain values both ways need none of the JSON here: (value,) back.
        reply = call_plain(name, args, kwargs)
        if type(reply) is tuple:
            return reply[0]
        if reply is None:
            reply = call_gateway(name, json.dumps([_enc(list(args)), _enc(dict(kwargs))]))
        reply = json.loads(reply)
        if "error" in reply:
            _raise(reply["error"])
        return _dec(reply.get("ok"))

    call.__name__ = name.rsplit(".", 1)[-1]
    call.__qualname__ = call.__name__
    call.__doc__ = doc
    return call


def _mirror(real, prefix, name):
    module = types.ModuleType(name, real.__doc__)
    for attr in dir(real):
        if attr.startswith("__"):
            continue
        value = getattr(real, attr)
        if isinstance(value, types.ModuleType):
            setattr(module, attr, _mirror(value, prefix + attr + ".", name + "." + attr))
        elif type(value).__name__ == "builtin_function_or_method":
            setattr(module, attr, _forward(prefix + attr, value.__doc__))
        else:
            setattr(module, attr, value)
    return module


_module = _mirror(_real, "", "arvane")
_project_source = _forward("_project_source", None)
_projects = {}


# A project function runs here, in the caller's own host, never in the
# gateway: the gateway hands over the script's text only. Its module is kept
# while the text and level stay, so module state lasts as long as the host.
def _call_project(script, function, args, kwargs, public_only=False):
    if public_only and (not function or function.startswith("_")):
        raise AttributeError("'%s' is not a public function of project script '%s'" % (function, script))
    source = _project_source(script)
    key = (source, _kordo_host.level())
    held = _projects.get(script)
    if held is None or held[0] != key:
        held = (key, _kordo_host.materialize(script, source))
        _projects[script] = held
    namespace = held[1]
    if function not in namespace:
        raise AttributeError("Function '%s' not found in project script '%s'" % (function, script))
    found = namespace[function]
    # Defined by the module itself: a function whose globals are the module's.
    if public_only and not (isinstance(found, types.FunctionType) and found.__globals__ is namespace):
        raise AttributeError("'%s' is not a public function of project script '%s'" % (function, script))
    if not callable(found):
        raise TypeError("'%s' in project script '%s' is not callable" % (function, script))
    return found(*args, **kwargs)


_module._call_project = _call_project


)PY";

// Has to come last: it needs `_module` from the head and `_CustomNamespace` from the proxies. Once
// `sys.modules` is replaced, a later `import arvane` yields the mirror, while `_real` in the head
// still refers to the module imported before the swap.
constexpr std::string_view kForwardingModuleTail = R"PY(


_module.custom = _CustomNamespace()
sys.modules["arvane"] = _module
)PY";

// `dispatch` takes the pair the host encodes: for f(1) the text is [[1], {"__d": []}]. `_target`
// accepts a plain name, a name under one of `_SUBMODULES`, or one listed in `_PRIVATE`; a new
// submodule must be added there or its functions are answered with AttributeError. Its type test
// is the one `_mirror` uses to choose what to forward, so the two must agree. Decoding happens
// inside the `try`, so malformed arguments also come back as an error reply. The "__r" list is
// unpacked by position in the host, so its order is fixed, and "mro" lets `_raise` fall back to a
// built-in base class.
constexpr std::string_view kCallDispatcher = R"PY(
import base64
import json

import arvane as _arvane

_SUBMODULES = ("alarm", "db", "queries", "ai", "net", "mail")
_PRIVATE = ("_emit_output",)


def _enc(v):
    if v is None or isinstance(v, (bool, int, float, str)):
        return v
    if isinstance(v, (bytes, bytearray, memoryview)):
        return {"__b": base64.b64encode(bytes(v)).decode("ascii")}
    if isinstance(v, list):
        return [_enc(x) for x in v]
    if isinstance(v, tuple):
        return {"__t": [_enc(x) for x in v]}
    if isinstance(v, (set, frozenset)):
        return {"__set": [_enc(x) for x in v], "frozen": isinstance(v, frozenset)}
    if isinstance(v, dict):
        return {"__d": [[_enc(k), _enc(x)] for k, x in v.items()]}
    if type(v).__name__ == "HttpResponse":
        return {"__r": [v.status, _enc(v.headers), _enc(v.content), v.redirects, v.elapsed_ms]}
    return {"__o": [type(v).__name__, str(v)]}


def _stand_in(name, text):
    # An object of a type only the host has: same type name and text, so a
    # function that refuses it says the same as it would in the host.
    kind = type(str(name), (), {"__str__": lambda self: text, "__repr__": lambda self: text})
    return kind()


def _cycle():
    looped = []
    looped.append(looped)
    return looped


def _dec(v):
    if isinstance(v, list):
        return [_dec(x) for x in v]
    if isinstance(v, dict):
        if "__b" in v:
            return base64.b64decode(v["__b"])
        if "__d" in v:
            return {_dec(k): _dec(x) for k, x in v["__d"]}
        if "__t" in v:
            return tuple(_dec(x) for x in v["__t"])
        if "__set" in v:
            items = [_dec(x) for x in v["__set"]]
            return frozenset(items) if v.get("frozen") else set(items)
        if "__o" in v:
            return _stand_in(*v["__o"])
        if "__cycle" in v:
            return _cycle()
    return v


def _target(name):
    parts = name.split(".")
    if len(parts) == 1 and parts[0] in _PRIVATE:
        return getattr(_arvane, parts[0])
    if len(parts) == 1:
        owner, attr = _arvane, parts[0]
    elif len(parts) == 2 and parts[0] in _SUBMODULES:
        owner, attr = getattr(_arvane, parts[0]), parts[1]
    else:
        return None
    if attr.startswith("_"):
        return None
    found = getattr(owner, attr, None)
    return found if type(found).__name__ == "builtin_function_or_method" else None


def _text(value):
    return value if isinstance(value, str) else None


def dispatch(name, text):
    target = _target(name)
    if target is None:
        return json.dumps({"error": {"type": "AttributeError", "text": "arvane has no function '" + name + "'"}})
    try:
        args, kwargs = json.loads(text)
        kwargs = _dec(kwargs)
        if not isinstance(kwargs, dict) or not all(isinstance(k, str) for k in kwargs):
            raise TypeError("keyword arguments must be named")
        result = target(*_dec(args), **kwargs)
        return json.dumps({"ok": _enc(result)})
    except Exception as e:
        return json.dumps({"error": {"type": type(e).__name__, "code": _text(getattr(e, "code", None)),
                                     "message": _text(getattr(e, "message", None)), "text": str(e),
                                     "mro": [c.__name__ for c in type(e).__mro__]}})
)PY";

}  // namespace

// Whoever runs this text must have `_call_project(script, function, args, kwargs)` among the same
// globals, since the proxies look it up when called. `arvane.custom.report.run(1)` makes a proxy
// for "report", then calls `_call_project("report", "run", (1,), {})`. Neither attribute step
// checks that the script or function exists, so a wrong name fails only at the call. Names
// starting with two underscores raise AttributeError, which keeps Python's own probes for special
// methods from looking like project functions.
std::string_view projectCallProxiesSource() { return kProjectCallProxies; }

// The text imports `_kordo_host` and `arvane`, so both must be importable in the interpreter that
// runs it, and scripts see the mirror only if they import `arvane` afterwards.
std::string_view hostForwardingModuleSource() {
    // Joined once, on the first call; C++ makes this initialisation safe when several threads
    // arrive together. The three pieces form a single module text so that the proxies and
    // `_call_project` share one set of globals.
    static const std::string text =
        std::string(kForwardingModuleHead) + std::string(kProjectCallProxies) + std::string(kForwardingModuleTail);
    // The view points into the static string, which outlives the call; with a local string it
    // would dangle on return.
    return text;
}
// Views a string literal, so nothing is copied and the text stays valid for the whole run of the
// program. Running it defines `dispatch(name, text)`, the entry point, which returns its reply as
// JSON text.
std::string_view hostCallDispatcherSource() { return kCallDispatcher; }

}  // namespace arvane::scripting
