/*
 * Keeps what a thread is doing for scripts in thread-locals that scope objects set and later put
 * back. The caller, run context, wait and level scopes hold the previous value themselves, so they
 * must end in reverse order on the thread that opened them. Another thread starts from the
 * defaults and needs scopes of its own. Only the sandbox floor is shared by the whole process.
 */
#include "scripting/ScriptThreadState.h"

#include <atomic>
#include <chrono>

namespace arvane::scripting {

namespace {

// The innermost CallerScope's caller, none outside one.
thread_local const services::Caller* tCaller = nullptr;
thread_local ScriptRunContext tRunContext;
thread_local SandboxLevel tLevel = SandboxLevel::None;
thread_local bool tMayWait = false;

const services::Caller& defaultCaller() {
    static const services::Caller caller = anonymousScriptCaller();
    return caller;
}

}  // namespace

const services::Caller& currentCaller() { return tCaller ? *tCaller : defaultCaller(); }

// The thread-local points at this object's own copy, so the scope must stay at one address.
CallerScope::CallerScope(const services::Caller& caller) : caller_(caller), saved_(tCaller) { tCaller = &caller_; }
CallerScope::CallerScope(services::Caller&& caller) : caller_(std::move(caller)), saved_(tCaller) {
    tCaller = &caller_;
}
CallerScope::~CallerScope() { tCaller = saved_; }
BorrowedCallerScope::BorrowedCallerScope(const services::Caller& caller) : saved_(tCaller) { tCaller = &caller; }
BorrowedCallerScope::~BorrowedCallerScope() { tCaller = saved_; }

const ScriptRunContext& currentRunContext() { return tRunContext; }

// The context is replaced in place, so a reference taken earlier from currentRunContext shows the
// new one.
RunContextScope::RunContextScope(ScriptRunContext context) : saved_(std::move(tRunContext)) {
    tRunContext = std::move(context);
}
RunContextScope::~RunContextScope() { tRunContext = std::move(saved_); }

// The user comes from the calling thread, not from the context: label "timer" under caller "ann"
// gives "timer for 'ann'".
std::string scriptRunLabel(const ScriptRunContext& context) {
    if (!context.scriptName.empty()) return "script '" + context.scriptName + "'";
    std::string label = context.label.empty() ? "script" : context.label;
    const services::Caller& caller = currentCaller();
    if (!caller.gateway) label += " for '" + caller.identity.username + "'";
    return label;
}

namespace {
std::int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

WatchdogPauseScope::WatchdogPauseScope(std::shared_ptr<WatchdogPause> pause)
    : pause_(std::move(pause)), startedMs_(steadyMs()) {
    if (pause_) pause_->paused.store(true);
}

WatchdogPauseScope::~WatchdogPauseScope() {
    if (!pause_) return;
    // The time is booked before the flag drops, so whoever sees the run unpaused also sees the
    // wait counted.
    pause_->pausedMs.fetch_add(steadyMs() - startedMs_);
    pause_->paused.store(false);
}

namespace {
std::atomic<std::int32_t> gFloor{static_cast<std::int32_t>(SandboxLevel::None)};
}  // namespace

SandboxLevel currentSandboxLevel() noexcept {
    const auto floor = static_cast<SandboxLevel>(gFloor.load(std::memory_order_relaxed));
    // Relies on stricter levels having larger values: None under a Strict floor yields Strict.
    return tLevel < floor ? floor : tLevel;
}

void raiseSandboxFloor(SandboxLevel level) noexcept {
    const auto wanted = static_cast<std::int32_t>(level);
    auto seen = gFloor.load();
    // A failed exchange reloads the floor, so the loop also ends when another thread has raised it
    // far enough.
    while (seen < wanted && !gFloor.compare_exchange_weak(seen, wanted)) {
    }
}

bool threadMayWait() noexcept { return tMayWait; }

ThreadMayWaitScope::ThreadMayWaitScope(bool mayWait) noexcept : saved_(tMayWait) { tMayWait = mayWait; }
ThreadMayWaitScope::~ThreadMayWaitScope() { tMayWait = saved_; }

SandboxLevelScope::SandboxLevelScope(SandboxLevel level) noexcept : saved_(tLevel) { tLevel = level; }
SandboxLevelScope::~SandboxLevelScope() { tLevel = saved_; }

}  // namespace arvane::scripting
