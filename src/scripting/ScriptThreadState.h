#pragma once
// What the current thread is doing for the script engine: whose work it runs,
// which script run is in progress and at which sandbox level.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "scripting/ScriptTypes.h"

namespace arvane::scripting {

// Shared between a run and the watchdog: time spent waiting outside the
// interpreter does not count against the run's limit.
struct WatchdogPause {
    std::atomic<bool> paused{false};
    std::atomic<std::int64_t> pausedMs{0};
};

struct ScriptRunContext {
    bool inRun = false;
    std::string scriptName;
    std::string label;
    std::shared_ptr<WatchdogPause> watchdogPause;
};

// The thread's caller; a thread that runs nobody's work counts as the
// default (anonymous person) caller.
const services::Caller& currentCaller();

// The thread's caller while the scope lasts; the one before it after.
class CallerScope final {
public:
    explicit CallerScope(const services::Caller& caller);
    // Takes the caller over with one move (a caller is a few strings).
    explicit CallerScope(services::Caller&& caller);
    ~CallerScope();
    CallerScope(const CallerScope&) = delete;
    CallerScope& operator=(const CallerScope&) = delete;

private:
    services::Caller caller_;
    const services::Caller* saved_;
};

// The same for a caller that outlives the scope (the asking call's own, for
// a run on the asking thread): named where it is, neither copied nor moved.
class BorrowedCallerScope final {
public:
    explicit BorrowedCallerScope(const services::Caller& caller);
    ~BorrowedCallerScope();
    BorrowedCallerScope(const BorrowedCallerScope&) = delete;
    BorrowedCallerScope& operator=(const BorrowedCallerScope&) = delete;

private:
    const services::Caller* saved_;
};

const ScriptRunContext& currentRunContext();

class RunContextScope final {
public:
    explicit RunContextScope(ScriptRunContext context);
    ~RunContextScope();
    RunContextScope(const RunContextScope&) = delete;
    RunContextScope& operator=(const RunContextScope&) = delete;

private:
    ScriptRunContext saved_;
};

// Names the running script code in logs and audit rows: "script 'Name'", or
// the run's label (else "script") with " for 'user'" for a person's session.
std::string scriptRunLabel(const ScriptRunContext& context);

// Marks the run paused while a script waits outside the interpreter, and
// books the time waited so the watchdog does not count it.
class WatchdogPauseScope final {
public:
    explicit WatchdogPauseScope(std::shared_ptr<WatchdogPause> pause);
    ~WatchdogPauseScope();
    WatchdogPauseScope(const WatchdogPauseScope&) = delete;
    WatchdogPauseScope& operator=(const WatchdogPauseScope&) = delete;

private:
    std::shared_ptr<WatchdogPause> pause_;
    std::int64_t startedMs_;
};

// Whether this thread may wait for script work it asks for, and so may run
// that work itself instead of handing it to an engine worker and sleeping
// until the answer comes back. Threads made for slow work say so (the AI
// work pools, whose tool calls wait for their answers anyway); a thread that
// says nothing hands its work over, as the web server's loops must: they
// never wait on a device or a slow server.
bool threadMayWait() noexcept;

class ThreadMayWaitScope final {
public:
    explicit ThreadMayWaitScope(bool mayWait = true) noexcept;
    ~ThreadMayWaitScope();
    ThreadMayWaitScope(const ThreadMayWaitScope&) = delete;
    ThreadMayWaitScope& operator=(const ThreadMayWaitScope&) = delete;

private:
    bool saved_;
};

// The thread's level, never below the process's floor.
SandboxLevel currentSandboxLevel() noexcept;

// Raises the level below which no thread of this process ever runs again:
// a script host that has run a strict script stays at Strict, so whatever
// that script left behind (a finalizer, a suspended generator) runs under
// Strict whenever it runs. Never lowered.
void raiseSandboxFloor(SandboxLevel level) noexcept;

class SandboxLevelScope final {
public:
    explicit SandboxLevelScope(SandboxLevel level) noexcept;
    ~SandboxLevelScope();
    SandboxLevelScope(const SandboxLevelScope&) = delete;
    SandboxLevelScope& operator=(const SandboxLevelScope&) = delete;

private:
    SandboxLevel saved_;
};

}  // namespace arvane::scripting
