// The one path every tool call takes: look-up, access, arguments, a bounded
// number of calls per caller, the pool under a deadline, the response cap and
// one audit record. A denied call looks exactly like an unknown one.

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <future>

#include "ai/Redaction.h"
#include "ai/ToolRegistry.h"

namespace arvane::ai {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// There is no default case, so a compiler that checks enum switches can flag an outcome without a
// name; the return after the switch covers a value outside the enum.
std::string toolOutcomeName(ToolOutcome code) {
    switch (code) {
        case ToolOutcome::OK: return "OK";
        case ToolOutcome::TOOL_ERROR: return "TOOL_ERROR";
        case ToolOutcome::UNKNOWN_TOOL: return "UNKNOWN_TOOL";
        case ToolOutcome::BAD_ARGUMENTS: return "BAD_ARGUMENTS";
        case ToolOutcome::BUSY: return "BUSY";
        case ToolOutcome::TIMEOUT: return "TIMEOUT";
        case ToolOutcome::RESPONSE_TOO_LARGE: return "RESPONSE_TOO_LARGE";
        case ToolOutcome::FAILED: return "FAILED";
    }
    return "FAILED";
}

namespace {

// Leaves `ms` and `bytes` alone. Code that knows the time or the size sets them afterwards, before
// the audit row is built.
ToolCallOutcome failure(ToolOutcome code, std::string errorCode, std::string message) {
    ToolCallOutcome outcome;
    outcome.code = code;
    outcome.errorCode = std::move(errorCode);
    outcome.message = std::move(message);
    return outcome;
}

std::string callerKey(const Principal& caller) {
    // The prefix keeps the two kinds of caller apart in the in-flight map: a key with id "ops"
    // counts under "key:ops" and a user named "ops" under "user:ops", so neither uses up the
    // other's slots.
    return caller.kind == PrincipalKind::Key ? "key:" + caller.keyId : "user:" + caller.name;
}

std::int64_t msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Frees the caller's slot when the answer is about to go, or when the last
// holder of the call lets go. A caller that sends its next call as soon as
// it has the answer finds its slot free.
struct SlotGuard {
    std::shared_ptr<ToolRegistry::InFlight> inFlight;
    std::string key;
    // Lets an early release and the destructor both run while the count drops once. Without it,
    // one call could give back two slots and the caller could exceed the cap.
    std::atomic<bool> released{false};
    SlotGuard(std::shared_ptr<ToolRegistry::InFlight> counts, std::string callerKey)
        : inFlight(std::move(counts)), key(std::move(callerKey)) {}
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;
    ~SlotGuard() { release(); }
    void release() {
        if (released.exchange(true)) return;
        const std::lock_guard lock(inFlight->mutex);
        const auto it = inFlight->counts.find(key);
        // Erasing an entry that reaches zero keeps the map down to callers with calls in flight
        // instead of growing with each caller ever seen.
        if (it != inFlight->counts.end() && --it->second == 0) inFlight->counts.erase(it);
    }
};

// Answers at once through whichever form the caller gave.
void answerNow(const std::function<ToolRegistry::PreparedAnswer(ToolCallOutcome)>& prepare,
               const std::function<void(ToolCallOutcome)>& callback, ToolCallOutcome outcome) {
    // `prepare` wins when it is set. It builds the answer and returns the function that sends it,
    // and here that function runs straight away.
    if (prepare) return prepare(std::move(outcome))();
    callback(std::move(outcome));
}

// Holds copies of what the call needs after startCall has returned, because the references passed
// in may be gone by the time a pool thread runs the handler or the deadline passes.
struct CallState {
    Principal caller;
    std::string name;
    json arguments;
    std::function<void(ToolCallOutcome)> callback;
    std::function<ToolRegistry::PreparedAnswer(ToolCallOutcome)> prepare;
    Clock::time_point start;

    void answer(ToolCallOutcome outcome) const { answerNow(prepare, callback, std::move(outcome)); }
};

const char* const kFailedText = "The tool failed. The gateway log has the detail.";

}  // namespace

AuditRow ToolRegistry::auditRow(const Principal& caller, const std::string& name, const json& arguments,
                                const ToolCallOutcome& outcome, ToolDeny deny) const {
    // The row carries the detail that the caller is not given. A denied call reads "UNKNOWN_TOOL/"
    // plus the deny reason, and a tool's own error reads, for example,
    // "TOOL_ERROR/VALIDATION_FAILED".
    std::string outcomeText = toolOutcomeName(outcome.code);
    if (deny != ToolDeny::NONE) {
        outcomeText += "/" + denyReasonCode(deny);
    } else if (outcome.code == ToolOutcome::TOOL_ERROR && !outcome.errorCode.empty()) {
        outcomeText += "/" + outcome.errorCode;
    }
    // Invalid UTF-8 is replaced because a strict dump would throw and no row would be made.
    // Redaction runs on the whole text, before the cut below, so a secret that crosses byte 300 is
    // still seen in one piece.
    std::string args = redactSecrets(arguments.dump(-1, ' ', false, json::error_handler_t::replace));
    if (args.size() > 300) args = args.substr(0, 300) + "\xE2\x80\xA6";
    AuditRow row;
    row.username = principalLabel(caller);
    row.role = caller.role;
    row.action = "AI_TOOL_CALL";
    row.target = "tool=" + name + " surface=" + caller.surface + " outcome=" + outcomeText +
                 " ms=" + std::to_string(outcome.ms) + " bytes=" + std::to_string(outcome.bytes) + " args=" + args;
    // Only a refusal of access or an unknown name counts as "denied". Bad arguments, BUSY, TIMEOUT
    // and an oversized response are all recorded as "failure".
    row.result = outcome.code == ToolOutcome::OK                                         ? "success"
                 : (deny != ToolDeny::NONE || outcome.code == ToolOutcome::UNKNOWN_TOOL) ? "denied"
                                                                                         : "failure";
    row.ip = caller.clientAddress;
    return row;
}

void ToolRegistry::audit(const Principal& caller, const std::string& name, const json& arguments,
                         const ToolCallOutcome& outcome, ToolDeny deny) const {
    if (!auditSink_) return;
    const AuditRow row = auditRow(caller, name, arguments, outcome, deny);
    // An exception from the sink is logged and dropped here, so the code after the audit still
    // runs and the caller still gets its answer.
    try {
        auditSink_(row);
    } catch (...) {
        spdlog::error("[AiService] audit sink threw for tool '{}'", name);
    }
}

void ToolRegistry::callAsync(const Principal& caller, const std::string& name, const json& arguments,
                             std::function<void(ToolCallOutcome)> callback) {
    // One of the two members of `Answer` is filled and the other left empty; answerNow and
    // `deliver` tell the two forms apart by testing `prepare`.
    startCall(caller, name, arguments, Answer{std::move(callback), {}});
}

void ToolRegistry::callAsyncPrepared(const Principal& caller, const std::string& name, const json& arguments,
                                     std::function<PreparedAnswer(ToolCallOutcome)> prepare) {
    // With this form the answer is built before the audit row is committed, and just the sending
    // waits for the commit.
    startCall(caller, name, arguments, Answer{{}, std::move(prepare)});
}

// Refusals, including BUSY, are answered on the calling thread before this returns, while an
// accepted call is answered later from elsewhere. A caller must therefore not hold a lock that its
// own callback takes.
void ToolRegistry::startCall(const Principal& caller, const std::string& name, const json& arguments, Answer answer) {
    const auto start = Clock::now();
    // Holds `answer` by reference, so it may be used only until the callbacks are moved into
    // `state` below.
    const auto refuse = [&answer](ToolCallOutcome outcome) {
        answerNow(answer.prepare, answer.callback, std::move(outcome));
    };
    auto entry = find(name);
    const ToolDeny deny = entry ? checkAccess(*entry, caller) : ToolDeny::UNKNOWN_TOOL;
    if (deny != ToolDeny::NONE) {
        // The text is the same whether the tool is missing or the caller may not use it. The real
        // reason goes to the audit row through `deny`.
        auto outcome = failure(ToolOutcome::UNKNOWN_TOOL, "UNKNOWN_TOOL", "Unknown tool: " + name);
        audit(caller, name, arguments, outcome, deny);
        return refuse(std::move(outcome));
    }
    // A call sent without arguments is checked as an empty object, so a tool whose schema requires
    // nothing can be called that way.
    json args = arguments.is_null() ? json::object() : arguments;
    if (auto problem = checkArguments(entry->inputSchema, args)) {
        auto outcome = failure(ToolOutcome::BAD_ARGUMENTS, "BAD_ARGUMENTS", *problem);
        audit(caller, name, args, outcome, ToolDeny::NONE);
        return refuse(std::move(outcome));
    }
    auto state = std::make_shared<CallState>(
        CallState{caller, name, std::move(args), std::move(answer.callback), std::move(answer.prepare), start});
    // Refusals are answered before callAsync returns, so their rows are written first.
    auto deliverNow = [this](const std::shared_ptr<CallState>& s, ToolCallOutcome outcome) {
        outcome.ms = msSince(s->start);
        audit(s->caller, s->name, s->arguments, outcome, ToolDeny::NONE);
        s->answer(std::move(outcome));
    };
    // `hold` keeps the caller's slot taken until the answer has gone.
    auto deliver = [this, deliverNow](const std::shared_ptr<CallState>& s, ToolCallOutcome outcome,
                                      std::shared_ptr<SlotGuard> hold) {
        if (!auditThenSink_) {
            // The slot goes back before the answer does. In the other order, a client that reacts
            // at once could be told BUSY because of the call that has just finished.
            if (hold) hold->release();
            return deliverNow(s, std::move(outcome));
        }
        outcome.ms = msSince(s->start);
        // The answer still follows the audit commit, but no pool thread waits
        // for the disk meanwhile.
        const AuditRow row = auditRow(s->caller, s->name, s->arguments, outcome, ToolDeny::NONE);
        if (s->prepare) {
            // Made here, sent where the commit ends.
            auto send = std::make_shared<PreparedAnswer>(s->prepare(std::move(outcome)));
            // `send` is shared between the sink's function and the catch block, so the prepared
            // answer is still at hand when the sink throws.
            try {
                auditThenSink_(row, [send, hold = std::move(hold)]() mutable {
                    if (hold) hold->release();
                    (*send)();
                });
            } catch (...) {
                spdlog::error("[AiService] audit sink threw for tool '{}'", s->name);
                (*send)();
            }
            return;
        }
        // The answer goes back on the pool after the commit (or runs where
        // the commit ends when the pool takes no more work).
        auto done = std::make_shared<ToolCallOutcome>(std::move(outcome));
        // The sink's function captures the pool itself and not `this`, so the pool stays alive
        // until the commit ends, whatever happens to the registry.
        std::shared_ptr<AiWorkPool> pool = pool_;
        try {
            auditThenSink_(row, [s, done, pool, hold = std::move(hold)]() mutable {
                // Outcome and slot are held by shared pointers, which makes this lambda cheap to
                // copy: trySubmit gets a copy, and the original can still run here when the pool
                // refuses it.
                const auto answer = [s, done, hold = std::move(hold)] {
                    if (hold) hold->release();
                    s->callback(std::move(*done));
                };
                if (pool->trySubmit(answer) != AiWorkPool::SubmitResult::Queued) answer();
            });
        } catch (...) {
            spdlog::error("[AiService] audit sink threw for tool '{}'", s->name);
            s->callback(std::move(*done));
        }
    };

    const std::string key = callerKey(caller);
    {
        // The check and the increment happen under one lock. With a cap of 4 and 3 calls in
        // flight, two threads arriving together cannot both take the last slot.
        std::unique_lock lock(inFlight_->mutex);
        auto& count = inFlight_->counts[key];
        if (count >= inFlight_->perCallerCap) {
            // Copied because `count` refers into the map, which other threads may change once the
            // lock is gone.
            const auto held = count;
            // Must come before the answer: a callback that starts another call would lock this
            // same mutex again and hang.
            lock.unlock();
            deliverNow(state, failure(ToolOutcome::BUSY, "BUSY",
                                      "This caller already has " + std::to_string(held) +
                                          " Vyra calls in flight. Wait for one to finish."));
            return;
        }
        ++count;
    }
    // From here the guard owns the increment made above, and the count drops when it is released
    // or its last holder goes.
    auto slot = std::make_shared<SlotGuard>(inFlight_, key);
    const std::size_t cap = std::min(entry->maxResponseBytes, kMaxToolResponseBytes);

    // The work holds the slot for as long as it exists. A handler that runs past its deadline goes
    // on counting against its caller, so repeated timeouts cannot pile up more running handlers
    // than the cap allows.
    auto work = [this, state, entry, cap, slot, deliver](AiWorkPool::Deadline& deadline) {
        ToolContext context{state->caller, cap, &deadline, this};
        ToolCallOutcome outcome;
        try {
            ToolResult result = entry->handler(state->arguments, context);
            if (!result.ok) {
                outcome = failure(ToolOutcome::TOOL_ERROR, result.errorCode.empty() ? "TOOL_ERROR" : result.errorCode,
                                  result.message);
            } else {
                outcome.bytes = result.value.dump().size();  // strict: invalid UTF-8 throws here
                if (outcome.bytes > cap) {
                    // Saved because failure() makes a fresh outcome. With a cap of 1000, a
                    // response of 1500 bytes is audited with bytes=1500 although its content is
                    // dropped.
                    const auto bytes = outcome.bytes;
                    outcome = failure(ToolOutcome::RESPONSE_TOO_LARGE, "RESPONSE_TOO_LARGE",
                                      "The response exceeded this tool's " + std::to_string(cap) +
                                          "-byte cap. Narrow the request or lower 'limit'.");
                    outcome.bytes = bytes;
                } else {
                    outcome.result = std::move(result.value);
                }
            }
        } catch (const std::exception& e) {
            // The exception text goes to the log alone; the caller gets the fixed `kFailedText`,
            // since the text could reveal internals.
            spdlog::warn("[AiService] tool '{}' threw: {}", entry->name, e.what());
            outcome = failure(ToolOutcome::FAILED, "TOOL_FAILED", kFailedText);
        }
        // `claimed` decides between the handler and the deadline. If it was already set, this late
        // result is dropped, so it yields neither a second answer nor a second audit row.
        if (!deadline.claimed.exchange(true)) deliver(state, std::move(outcome), slot);
    };
    // Passes no slot, because the handler may still be running and its work keeps the slot until
    // it ends.
    auto onTimeout = [state, entry, deliver] {
        deliver(state,
                failure(ToolOutcome::TIMEOUT, "TIMEOUT",
                        "The tool did not finish within " + std::to_string(entry->timeoutMs) + " ms."),
                nullptr);
    };
    const auto submitted = pool_->runWithDeadline(std::move(work), std::move(onTimeout), entry->timeoutMs);
    // Drops this function's own hold on the slot, so its life follows the work. Otherwise a call
    // that the pool refused would keep its slot while the BUSY answer below is sent.
    slot.reset();
    if (submitted == AiWorkPool::SubmitResult::Queued) return;
    deliverNow(state, failure(ToolOutcome::BUSY, "BUSY",
                              submitted == AiWorkPool::SubmitResult::Stopping ? "Vyra is shutting down."
                                                                              : "Vyra is busy. Retry shortly."));
}

// Blocks the calling thread until the answer arrives, audit included. The promise is shared
// because a std::function must be copyable and a promise is not.
ToolCallOutcome ToolRegistry::call(const Principal& caller, const std::string& name, const json& arguments) {
    auto promise = std::make_shared<std::promise<ToolCallOutcome>>();
    auto future = promise->get_future();
    callAsync(caller, name, arguments, [promise](ToolCallOutcome outcome) { promise->set_value(std::move(outcome)); });
    // Leaves the callback as the sole owner of the promise. If the callback is destroyed without
    // being run, `get` throws a broken promise error instead of waiting forever.
    promise.reset();
    return future.get();
}

// Runs the handler on the current thread, with no slot, no pool and no deadline of its own. A
// running tool can thus use another one without waiting for a second pool thread, which might not
// come free.
ToolResult ToolRegistry::callInline(const Principal& caller, const std::string& name, const json& arguments,
                                    const std::string& parentLabel) {
    const auto start = Clock::now();
    // Shows the nesting in the audit trail: "read_b" called from "tool_a" is recorded as
    // "tool_a>read_b".
    const std::string auditName = parentLabel + ">" + name;
    const auto record = [&](ToolOutcome code, std::string errorCode, std::size_t bytes, ToolDeny deny) {
        ToolCallOutcome outcome = failure(code, std::move(errorCode), {});
        outcome.bytes = bytes;
        outcome.ms = msSince(start);
        audit(caller, auditName, arguments, outcome, deny);
    };
    const auto denied = toolErrorResult("DENIED", "this caller may not use '" + name + "'");
    auto entry = find(name);
    // User tools are refused here exactly like unknown names, so a nested call cannot reach one.
    if (!entry || entry->isUserTool) {
        record(ToolOutcome::UNKNOWN_TOOL, "UNKNOWN_TOOL", 0, ToolDeny::UNKNOWN_TOOL);
        return denied;
    }
    if (const auto deny = checkAccess(*entry, caller); deny != ToolDeny::NONE) {
        record(ToolOutcome::UNKNOWN_TOOL, "UNKNOWN_TOOL", 0, deny);
        return denied;
    }
    const json args = arguments.is_null() ? json::object() : arguments;
    if (auto problem = checkArguments(entry->inputSchema, args)) {
        record(ToolOutcome::BAD_ARGUMENTS, "BAD_ARGUMENTS", 0, ToolDeny::NONE);
        return toolErrorResult("BAD_ARGUMENTS", *problem);
    }
    // Access was checked, and the audit is written, with the caller as given; only the handler
    // sees the changed surface. For a class other than read, "chat" called from "tool_a" becomes
    // "chat:tool:tool_a".
    Principal nested = caller;
    if (entry->toolClass != ToolClass::read) nested.surface = caller.surface + ":tool:" + parentLabel;
    const std::size_t cap = std::min(entry->maxResponseBytes, kMaxToolResponseBytes);
    // The null deadline means that a handler must test the pointer before using it if it can also
    // be called inline.
    ToolContext context{nested, cap, nullptr, this};
    ToolResult result;
    try {
        result = entry->handler(args, context);
    } catch (const std::exception& e) {
        spdlog::warn("[AiService] nested tool '{}' threw: {}", name, e.what());
        record(ToolOutcome::FAILED, "TOOL_FAILED", 0, ToolDeny::NONE);
        return toolErrorResult("TOOL_FAILED", "the tool failed");
    }
    if (!result.ok) {
        // An empty error code is passed on as it is, and the row then says plain "TOOL_ERROR". The
        // parent receives the tool's result unchanged, message included.
        record(ToolOutcome::TOOL_ERROR, result.errorCode, 0, ToolDeny::NONE);
        return result;
    }
    // Unlike the pool path, invalid UTF-8 does not fail the call here: the dump serves just to
    // measure the size, and the parent gets the value itself.
    const auto bytes = result.value.dump(-1, ' ', false, json::error_handler_t::replace).size();
    if (bytes > cap) {
        record(ToolOutcome::RESPONSE_TOO_LARGE, "RESPONSE_TOO_LARGE", bytes, ToolDeny::NONE);
        return toolErrorResult("RESPONSE_TOO_LARGE", "the response exceeded this tool's cap; narrow the request");
    }
    record(ToolOutcome::OK, "", bytes, ToolDeny::NONE);
    return result;
}

}  // namespace arvane::ai
