#include "scripting/ScriptThreadState.h"

namespace arvane::scripting {

namespace {

thread_local std::optional<ScriptCaller> tCaller;
thread_local ScriptRunContext tRunContext;
thread_local SandboxLevel tLevel = SandboxLevel::None;

const ScriptCaller& defaultCaller() {
    static const ScriptCaller caller;
    return caller;
}

}  // namespace

const ScriptCaller& currentCaller() { return tCaller ? *tCaller : defaultCaller(); }

CallerScope::CallerScope(ScriptCaller caller) : saved_(std::move(tCaller)) { tCaller = std::move(caller); }
CallerScope::~CallerScope() { tCaller = std::move(saved_); }

const ScriptRunContext& currentRunContext() { return tRunContext; }

RunContextScope::RunContextScope(ScriptRunContext context) : saved_(std::move(tRunContext)) {
    tRunContext = std::move(context);
}
RunContextScope::~RunContextScope() { tRunContext = std::move(saved_); }

SandboxLevel currentSandboxLevel() noexcept { return tLevel; }

SandboxLevelScope::SandboxLevelScope(SandboxLevel level) noexcept : saved_(tLevel) { tLevel = level; }
SandboxLevelScope::~SandboxLevelScope() { tLevel = saved_; }

}  // namespace arvane::scripting
