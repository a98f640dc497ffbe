#pragma once
// The moment by which caller-written SQL (the ad-hoc queries and statements
// of scripts) must have ended. Whoever runs such SQL for a caller with a
// deadline sets it for the calling thread; every backend ends its statement
// there (SQLite's progress handler, the servers' statement time-outs) and
// answers with StatementDeadlineExceeded.

#include <chrono>
#include <optional>
#include <stdexcept>

namespace arvane::historian {

using StatementClock = std::chrono::steady_clock;

class StatementDeadlineExceeded : public std::runtime_error {
public:
    StatementDeadlineExceeded() : std::runtime_error("the statement ran past its caller's deadline and was stopped") {}
};

std::optional<StatementClock::time_point> currentStatementDeadline() noexcept;

// Milliseconds left before the thread's deadline, at least 1; nullopt when
// the thread has none. Throws StatementDeadlineExceeded when it has passed.
std::optional<long long> statementMillisecondsLeft();

class StatementDeadlineScope final {
public:
    explicit StatementDeadlineScope(std::optional<StatementClock::time_point> deadline) noexcept;
    ~StatementDeadlineScope();
    StatementDeadlineScope(const StatementDeadlineScope&) = delete;
    StatementDeadlineScope& operator=(const StatementDeadlineScope&) = delete;

private:
    std::optional<StatementClock::time_point> saved_;
};

}  // namespace arvane::historian
