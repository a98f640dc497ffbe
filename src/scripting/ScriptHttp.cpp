/*
 * Turns a script's HTTP call into one outbound request, waits for it with the interpreter lock
 * released, and hands back a Python response or raises an HttpError. netRequest first copies the
 * Python arguments into plain C++ values, then finds the client, cuts the timeout to what is left
 * of the run, takes a wait place and only then blocks. Secrets pass through here as placeholder
 * text. The wait counter is shared by the whole process: mail sending takes its places from the
 * same pool.
 */
#include <pybind11/pybind11.h>

#include <nlohmann/json.hpp>

#include "scripting/ScriptHttp.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <thread>

#include "core/base/Ascii.h"
#include "outbound/OutboundHttp.h"
#include "outbound/SecretPlaceholder.h"
#include "scripting/ArvaneModule.h"
#include "scripting/RunDeadline.h"
#include "scripting/ScriptThreadState.h"

namespace py = pybind11;

namespace arvane::scripting {

namespace {

// Places held right now. Every successful tryAcquireScriptWait needs exactly one
// releaseScriptWait, or the count drifts and later calls are refused too early or let through too
// often.
std::atomic<std::int64_t> gWaiters{0};
std::atomic<std::int64_t> gWaitLimit{0};

// Null until defineNetFunctions fills it. A plain static object would drop its Python reference at
// process exit, possibly after the interpreter is gone.
py::object& httpErrorClass() {
    static py::object* cls = new py::object();  // lives with the interpreter, never finalised
    return *cls;
}

// Makes the exception from (code, message) and throws it as the pending Python error. Until the
// module's class is set, RuntimeError stands in with the same two arguments. The interpreter lock
// must be held.
[[noreturn]] void raiseHttpError(const std::string& code, const std::string& message) {
    py::object cls = *httpErrorClass() ? httpErrorClass() : py::reinterpret_borrow<py::object>(PyExc_RuntimeError);
    PyErr_SetObject(cls.ptr(), cls(code, message).ptr());
    throw py::error_already_set();
}


std::string typeName(const py::handle& value) { return py::str(py::type::handle_of(value).attr("__name__")); }

std::string paramValueText(const py::handle& value) {
    // Tested before int because Python's bool is a kind of int: str(True) would send "True"
    // instead of "true".
    if (py::isinstance<py::bool_>(value)) return value.cast<bool>() ? "true" : "false";
    if (py::isinstance<py::str>(value)) return value.cast<std::string>();
    if (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value)) return py::str(value);
    raiseHttpError("INVALID", "params= values must be text, numbers or booleans, not " + typeName(value));
}

void appendQueryParam(std::string& query, const std::string& key, const std::string& value) {
    if (!query.empty()) query += '&';
    query += outbound::percentEncode(key, true) + "=" + outbound::percentEncode(value, true);
}

// Adds the pairs in the dict's order. A list or tuple repeats its key, so {'id': [1, 2]} gives
// id=1&id=2, and an empty one adds nothing.
std::string withParams(std::string url, const py::handle& params) {
    if (!py::isinstance<py::dict>(params)) raiseHttpError("INVALID", "params= must be a dict");
    std::string query;
    for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(params)) {
        if (!py::isinstance<py::str>(key)) raiseHttpError("INVALID", "params= keys must be text");
        const std::string name = key.cast<std::string>();
        if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
            for (const auto& element : value) appendQueryParam(query, name, paramValueText(element));
        } else {
            appendQueryParam(query, name, paramValueText(value));
        }
    }
    // An empty dict, or one holding just empty lists, leaves the URL as it was, without a stray
    // '?'.
    if (query.empty()) return url;
    std::string fragment;
    // The query belongs before the fragment, so the fragment is cut off and put back last:
    // "/p?a=1#top" with b=2 becomes "/p?a=1&b=2#top". With it gone, a '?' inside the fragment
    // cannot pass for the start of a query.
    if (const auto hash = url.find('#'); hash != std::string::npos) {
        fragment = url.substr(hash);
        url.resize(hash);
    }
    url += url.find('?') != std::string::npos ? '&' : '?';
    return url + query + fragment;
}

// Converts recursively, with the outermost value at depth 0. A number inside 64 nested lists sits
// at depth 64 and passes; inside one more list it raises. The limit also ends the recursion for a
// list or dict that contains itself.
nlohmann::json toJsonBody(const py::handle& value, int depth) {
    if (depth >= 65) raiseHttpError("INVALID", "json= is nested more than 64 levels deep");
    if (value.is_none()) return nullptr;
    // Must come before the int test, which a bool passes too, or True would be sent as 1.
    if (Py_IS_TYPE(value.ptr(), &PyBool_Type)) return value.ptr() == Py_True;
    if (py::isinstance<py::int_>(value)) {
        int overflow = 0;
        // Reports a value out of range through overflow instead of a Python error. 2**63 - 1 still
        // fits; 2**63 is refused rather than wrapped or rounded.
        const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow != 0) raiseHttpError("INVALID", "an integer in json= does not fit in 64 bits");
        return static_cast<std::int64_t>(n);
    }
    if (py::isinstance<py::float_>(value)) {
        const double d = value.cast<double>();
        // JSON has no form for these, and the library would quietly write null in their place.
        if (!std::isfinite(d)) raiseHttpError("INVALID", "json= cannot hold NaN or infinity");
        return d;
    }
    if (py::isinstance<py::str>(value)) return value.cast<std::string>();
    if (py::isinstance<py::dict>(value)) {
        nlohmann::json object = nlohmann::json::object();
        for (const auto& [key, member] : py::reinterpret_borrow<py::dict>(value)) {
            if (!py::isinstance<py::str>(key)) raiseHttpError("INVALID", "json= dictionary keys must be text");
            // The library keeps object members sorted by key, so the body does not follow the
            // dict's own order.
            object[key.cast<std::string>()] = toJsonBody(member, depth + 1);
        }
        return object;
    }
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
        nlohmann::json array = nlohmann::json::array();
        for (const auto& element : value) array.push_back(toJsonBody(element, depth + 1));
        return array;
    }
    raiseHttpError("INVALID", "json= cannot hold a value of type " + typeName(value));
}

// A placeholder rides in clear over a connection whose certificate nobody
// checked; such calls are refused before the sender sees them.
bool carriesSecret(const outbound::OutboundRequest& request) {
    using outbound::containsPlaceholderPrefix;
    // Works on the assembled request, so it must run after netRequest has put params= into the URL
    // and json= into the body.
    if (containsPlaceholderPrefix(request.url) || containsPlaceholderPrefix(request.body)) return true;
    for (const auto& [name, value] : request.headers) {
        if (containsPlaceholderPrefix(name) || containsPlaceholderPrefix(value)) return true;
    }
    return request.auth && (containsPlaceholderPrefix(request.auth->first) || containsPlaceholderPrefix(request.auth->second));
}

// Builds Python objects, so it needs the interpreter lock. The body is passed on as bytes,
// undecoded, so binary content arrives unchanged.
py::object makeResponse(const outbound::OutboundResult& result) {
    std::map<std::string, std::string> joined;
    for (const auto& [name, value] : result.headers) {
        auto [it, fresh] = joined.emplace(name, value);
        // A dict holds one value per name, so repeated headers are joined in the order received:
        // "a" and then "b" become "a, b".
        if (!fresh) it->second += ", " + value;
    }
    py::dict headers;
    for (const auto& [name, value] : joined) headers[py::str(name)] = py::str(value);
    py::object cls = py::module_::import("arvane").attr("net").attr("HttpResponse");
    return cls(result.status, headers, py::bytes(result.body), result.redirects, result.elapsedMs);
}

// Refusals and failed sends come out as HttpError; an answer with an error status is returned like
// any other. Argument checks come before the client, the deadline and the wait limit, so a
// malformed call never takes up a place.
py::object netRequest(const std::string& method, const std::string& url, const py::object& headers,
                      const py::object& params, const py::object& body, const py::object& json,
                      const py::object& timeout, bool verify, const py::object& auth) {
    const ScriptRunContext& context = currentRunContext();
    if (!context.inRun) {
        raiseHttpError("CONTEXT", "arvane.net was called outside a script run (a strict-sandbox run, or a thread the "
                                  "script started itself), where it cannot wait.");
    }
    outbound::OutboundRequest request;
    request.method = method;
    request.verifyTls = verify;
    request.caller = scriptRunLabel(context);
    const services::Caller& caller = currentCaller();
    // A call made by the gateway itself has no user behind it, so it is audited as "script" with
    // the role "Gateway"; otherwise the caller's own name and role are used.
    request.auditUser = !caller.gateway ? caller.identity.username : "script";
    request.auditRole = !caller.gateway ? caller.identity.role : "Gateway";

    request.url = params.is_none() ? url : withParams(url, params);

    // Set once the script names a Content-Type in any letter case, which keeps the default from
    // being added as a second one.
    bool ownContentType = false;
    if (!headers.is_none()) {
        if (!py::isinstance<py::dict>(headers)) raiseHttpError("INVALID", "headers= must be a dict of text to text");
        for (const auto& [name, value] : py::reinterpret_borrow<py::dict>(headers)) {
            if (!py::isinstance<py::str>(name) || !py::isinstance<py::str>(value)) {
                raiseHttpError("INVALID", "headers= must be a dict of text to text");
            }
            request.headers.emplace_back(name.cast<std::string>(), value.cast<std::string>());
            ownContentType = ownContentType || core::equalsIgnoreCase(request.headers.back().first, "content-type");
        }
    }

    std::string defaultType;
    // None counts as not given, so json=None sends no body at all, while a None inside a dict or
    // list becomes null.
    if (!json.is_none() && !body.is_none()) raiseHttpError("INVALID", "pass body= or json=, not both");
    if (!json.is_none()) {
        // Compact output with non-ASCII text left as UTF-8. The replace handler turns invalid
        // bytes into the replacement character where the default would throw.
        request.body = toJsonBody(json, 0).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        request.bodyType = outbound::OutboundBodyType::Json;
        defaultType = "application/json";
    } else if (!body.is_none()) {
        if (py::isinstance<py::str>(body)) {
            request.body = body.cast<std::string>();
            defaultType = "text/plain; charset=utf-8";
        } else if (py::isinstance<py::bytes>(body) || py::isinstance<py::bytearray>(body)) {
            request.body = py::isinstance<py::bytes>(body) ? std::string(body.cast<py::bytes>())
                                                           : body.cast<py::bytearray>().cast<std::string>();
            defaultType = "application/octet-stream";
        } else {
            raiseHttpError("INVALID", "body= must be str or bytes (use json= for a dict or list)");
        }
    }
    // defaultType is set whenever a body was given, even an empty one, so body="" still gets a
    // Content-Type and a call without a body gets none.
    if (!defaultType.empty() && !ownContentType) request.headers.emplace_back("Content-Type", defaultType);

    if (!auth.is_none()) {
        // The type is tested before the length, since asking a number for its length would raise a
        // TypeError instead of the INVALID error.
        const bool pairShaped = (py::isinstance<py::tuple>(auth) || py::isinstance<py::list>(auth)) && py::len(auth) == 2;
        if (!pairShaped || !py::isinstance<py::str>(auth[py::int_(0)]) || !py::isinstance<py::str>(auth[py::int_(1)])) {
            raiseHttpError("INVALID", "auth= must be a (user, password) pair of text");
        }
        request.auth.emplace(auth[py::int_(0)].cast<std::string>(), auth[py::int_(1)].cast<std::string>());
    }

    if (!timeout.is_none()) {
        // A bool would pass as an int, and timeout=True would mean one second.
        if (py::isinstance<py::bool_>(timeout) || !(py::isinstance<py::int_>(timeout) || py::isinstance<py::float_>(timeout))) {
            raiseHttpError("INVALID", "timeout= must be a number of seconds");
        }
        const double seconds = timeout.cast<double>();
        // Written as !(seconds > 0) so that NaN, for which every comparison is false, is refused
        // too.
        if (!(seconds > 0) || seconds > 60) raiseHttpError("INVALID", "timeout= must be more than 0 and at most 60 seconds");
        // 2.5 seconds become 2500 ms. 0.0004 would round to 0, which the code below reads as no
        // timeout chosen, so the least is 1 ms.
        request.timeoutMs = std::max<std::int32_t>(1, static_cast<std::int32_t>(std::llround(seconds * 1000)));
    }

    if (!verify && carriesSecret(request)) {
        raiseHttpError("SECRET", "a call with verify=False may not carry secrets");
    }

    const ServedCall call(ScriptServices::Slot::Outbound);
    outbound::OutboundHttp* client = call.outboundHttp();
    if (client == nullptr) raiseHttpError("DISABLED", "outbound HTTP is not running on this gateway");
    // The call ends when the script's run does, not when its own limit says.
    if (const auto left = timeLeftInRun()) {
        if (left->count() <= 0) raiseHttpError("TIMEOUT", "the script's run has no time left for the call");
        // The script's own timeout wins over the policy's, and the smaller of that and the time
        // left is used: 30000 chosen with 12000 left gives 12000. If neither sets one, the time
        // left applies, up to 60000.
        const std::int64_t chosen = request.timeoutMs > 0 ? request.timeoutMs : client->currentPolicy().timeoutMs;
        request.timeoutMs = static_cast<std::int32_t>(chosen > 0 ? std::min<std::int64_t>(chosen, left->count())
                                                                 : std::min<std::int64_t>(left->count(), 60000));
    }
    // Taken after the other checks and given back by its destructor, whether the function returns
    // or throws.
    ScriptWaitPlace place;
    if (!place.held()) raiseHttpError("BUSY", scriptsWaitingText());

    outbound::OutboundResult result;
    {
        // The order matters: destructors run in reverse, so the lock is taken back before the
        // pause ends, and waiting for the lock is not charged to the script either. Nothing
        // between here and the closing brace may touch a Python object.
        const WatchdogPauseScope paused(context.watchdogPause);
        py::gil_scoped_release release;
        result = client->send(request);
    }
    // Raised outside the block above because creating the exception needs the lock.
    if (!result.ok) raiseHttpError(result.code, result.message);
    return makeResponse(result);
}

// Checks the name at once, so a misspelt secret fails where the script asks for it and not later
// at the send.
std::string netSecret(const std::string& name) {
    if (!outbound::isValidSecretName(name)) {
        raiseHttpError("INVALID", "a secret name is 1 to 64 letters, digits, '_', '-' or '.'");
    }
    const ServedCall call(ScriptServices::Slot::Outbound);
    // Without a client there is no list to check against, and the placeholder is returned
    // unchecked.
    if (outbound::OutboundHttp* client = call.outboundHttp()) {
        const auto policy = client->currentPolicy();
        const bool known = std::any_of(policy.secrets.begin(), policy.secrets.end(),
                                       [&](const auto& secret) { return secret.name == name; });
        if (!known) raiseHttpError("SECRET", "secret '" + name + "' is not defined in the Outbound HTTP settings");
    }
    return outbound::makeSecretPlaceholder(name);
}

constexpr const char* kRequestDoc =
    "Make one HTTP request through the gateway's outbound sender and return a arvane.net.HttpResponse (any HTTP "
    "status; call .raise_for_status() to raise on 4xx/5xx). method: GET POST PUT PATCH DELETE HEAD. headers: dict; "
    "params: dict added to the query; body: str or bytes, or json: a dict/list sent as JSON; timeout: seconds "
    "(default from the gateway setting, at most 60); verify=False skips TLS certificate checks; auth=(user, "
    "password) sends HTTP Basic credentials (either part may be a arvane.net.secret). Raises arvane.net.HttpError "
    "with .code BLOCKED, TIMEOUT, TOO_LARGE, SECRET, TLS, NETWORK, INVALID, TOO_MANY_REDIRECTS, BUSY, STOPPING or "
    "DISABLED. Works in every kind of script; the wait does not count against the script's time limit.";

}  // namespace

void defineNetFunctions(py::module_& net) {
    httpErrorClass() = net.attr("HttpError");
    // Builds the argument list shared by request and the shortcuts. The order must match
    // netRequest's parameters, because pybind11 pairs them by position. Everything after kw_only
    // must be passed by name, and noconvert makes verify accept just a real bool, so verify=None
    // is a TypeError and does not switch certificate checks off.
    const auto keywords = [](auto&&... front) {
        return std::make_tuple(front..., py::kw_only(), py::arg("headers") = py::none(), py::arg("params") = py::none(),
                               py::arg("body") = py::none(), py::arg("json") = py::none(),
                               py::arg("timeout") = py::none(), py::arg("verify").noconvert() = true,
                               py::arg("auth") = py::none());
    };
    std::apply([&](auto&&... extra) { net.def("request", &netRequest, extra..., kRequestDoc); },
               keywords(py::arg("method"), py::arg("url")));
    for (const char* verb : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
        const std::string name = core::lowerAscii(verb);
        const std::string doc = "arvane.net.request('" + std::string(verb) + "', url, ...).";
        std::apply(
            [&](auto&&... extra) {
                // The lambda keeps a pointer to a string literal, which outlives the loop; name
                // and doc do not, but pybind11 copies both while registering.
                net.def(
                    name.c_str(),
                    [verb](const std::string& url, const py::object& headers, const py::object& params,
                           const py::object& body, const py::object& json, const py::object& timeout, bool verify,
                           const py::object& auth) {
                        return netRequest(verb, url, headers, params, body, json, timeout, verify, auth);
                    },
                    extra..., doc.c_str());
            },
            keywords(py::arg("url")));
    }
    net.def("secret", &netSecret, py::arg("name"),
            "A placeholder for the Outbound HTTP secret `name` (set in Wendloria > Outbound HTTP). Put it in a header, "
            "the body, json= or params=, alone or inside text ('Bearer ' + arvane.net.secret('erp_token')). The "
            "gateway puts the value in when it sends, only to the hosts the secret allows; the value never reaches "
            "the script.");
}

// Applies to later attempts and evicts nobody: with 8 waiting and a new limit of 5, calls are
// refused until fewer than 5 remain.
void setScriptWaitLimit(std::int64_t limit) { gWaitLimit.store(std::max<std::int64_t>(0, limit)); }

std::int64_t scriptWaitLimit() { return gWaitLimit.load(); }

// Never blocks. Check and increment form one atomic step; done separately, two threads could both
// see 4 of 5 and both enter.
bool tryAcquireScriptWait() {
    std::int64_t count = gWaiters.load();
    do {
        const std::int64_t limit = gWaitLimit.load();
        // A failed exchange reloads count, so each retry is checked afresh. With no limit the
        // place is still counted, so a limit set later takes it into account.
        if (limit > 0 && count >= limit) return false;
    } while (!gWaiters.compare_exchange_weak(count, count + 1));
    return true;
}

// Call only after a successful acquire; ScriptWaitPlace keeps the two paired.
void releaseScriptWait() { gWaiters.fetch_sub(1); }

std::string scriptsWaitingText() {
    return std::to_string(gWaitLimit.load()) +
           " scripts are already waiting on the network, a mail server or a model; try again in a moment";
}

}  // namespace arvane::scripting
