#pragma once
// `arvane.net`: scripts' outbound HTTP through the gateway's guarded client,
// and the module-wide limit on scripts waiting outside the interpreter.

#include <cstdint>
#include <string>

namespace pybind11 {
class module_;
}
namespace arvane::outbound {
class OutboundHttp;
}

namespace arvane::scripting {

// Adds request, the verb shortcuts and secret to the `net` submodule, whose
// HttpError and HttpResponse attributes must already be set.
void defineNetFunctions(pybind11::module_& net);

// 0: no limit; negative values count as 0.
void setScriptWaitLimit(std::int64_t limit);
std::int64_t scriptWaitLimit();
bool tryAcquireScriptWait();
void releaseScriptWait();
std::string scriptsWaitingText();

// Holds one place under the wait limit while it lives, when one was free.
class ScriptWaitPlace final {
public:
    ScriptWaitPlace() : held_(tryAcquireScriptWait()) {}
    ~ScriptWaitPlace() {
        if (held_) releaseScriptWait();
    }
    ScriptWaitPlace(const ScriptWaitPlace&) = delete;
    ScriptWaitPlace& operator=(const ScriptWaitPlace&) = delete;
    bool held() const { return held_; }

private:
    bool held_;
};

}  // namespace arvane::scripting
