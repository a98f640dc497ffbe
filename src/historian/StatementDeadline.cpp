#include "historian/StatementDeadline.h"

namespace arvane::historian {

namespace {
thread_local std::optional<StatementClock::time_point> tDeadline;
}  // namespace

std::optional<StatementClock::time_point> currentStatementDeadline() noexcept { return tDeadline; }

std::optional<long long> statementMillisecondsLeft() {
    if (!tDeadline) return std::nullopt;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*tDeadline - StatementClock::now()).count();
    if (left <= 0) throw StatementDeadlineExceeded();
    return left;
}

StatementDeadlineScope::StatementDeadlineScope(std::optional<StatementClock::time_point> deadline) noexcept
    : saved_(tDeadline) {
    tDeadline = deadline;
}

StatementDeadlineScope::~StatementDeadlineScope() { tDeadline = saved_; }

}  // namespace arvane::historian
