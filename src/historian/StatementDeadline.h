#pragma once
// The moment by which caller-written SQL (the ad-hoc queries and statements
// of scripts) must have ended. Whoever runs such SQL for a caller with a
// deadline sets it for the calling thread; every backend ends its statement
// there (SQLite's progress handler, the servers' statement time-outs) and
// answers with StatementDeadlineExceeded.

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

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

// The most rows caller-written SQL may answer with on the calling thread; a
// backend stops reading past it and throws StatementRowLimitExceeded.
class StatementRowLimitExceeded : public std::runtime_error {
public:
    explicit StatementRowLimitExceeded(std::size_t limit);
};

// Throws StatementRowLimitExceeded when `rows` is over the thread's limit.
void checkStatementRows(std::size_t rows);

class StatementRowLimitScope final {
public:
    explicit StatementRowLimitScope(std::optional<std::size_t> limit) noexcept;
    ~StatementRowLimitScope();
    StatementRowLimitScope(const StatementRowLimitScope&) = delete;
    StatementRowLimitScope& operator=(const StatementRowLimitScope&) = delete;

private:
    std::optional<std::size_t> saved_;
};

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
