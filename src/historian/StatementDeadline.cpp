/*
 * Keeps a statement deadline and a row limit for each thread; scopes set them and the code that
 * runs SQL checks against them. A scope saves the value it replaces and puts it back when it ends,
 * so scopes nest and must end in reverse order on the thread that opened them.
 */
#include "historian/StatementDeadline.h"

namespace arvane::historian {

namespace {
thread_local std::optional<StatementClock::time_point> tDeadline;
thread_local std::optional<std::size_t> tRowLimit;
}  // namespace

std::optional<StatementClock::time_point> currentStatementDeadline() noexcept { return tDeadline; }

std::optional<long long> statementMillisecondsLeft() {
    if (!tDeadline) return std::nullopt;
    // Rounding up turns 0.2 ms into 1, so 0 or less means the deadline has been reached.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*tDeadline - StatementClock::now()).count();
    if (left <= 0) throw StatementDeadlineExceeded();
    return left;
}

StatementDeadlineScope::StatementDeadlineScope(std::optional<StatementClock::time_point> deadline) noexcept
    : saved_(tDeadline) {
    tDeadline = deadline;
}

StatementDeadlineScope::~StatementDeadlineScope() { tDeadline = saved_; }

StatementRowLimitExceeded::StatementRowLimitExceeded(std::size_t limit)
    : std::runtime_error("the query answered with more than " + std::to_string(limit) +
                         " rows; ask for fewer (LIMIT, a narrower WHERE)") {}

void checkStatementRows(std::size_t rows) {
    // Exactly the limit still passes; without a limit nothing is checked.
    if (tRowLimit && rows > *tRowLimit) throw StatementRowLimitExceeded(*tRowLimit);
}

StatementRowLimitScope::StatementRowLimitScope(std::optional<std::size_t> limit) noexcept : saved_(tRowLimit) {
    tRowLimit = limit;
}

StatementRowLimitScope::~StatementRowLimitScope() { tRowLimit = saved_; }

}  // namespace arvane::historian
