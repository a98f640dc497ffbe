#pragma once
// The unit the historian tests write their times in: one second of the
// historian's nanosecond timestamps. Files name it with a using-declaration,
// which may repeat where files compile in one unity batch.

#include <cstdint>

#include "historian/HistoryTypes.h"

namespace kordo::historian_test {

inline constexpr std::int64_t S = arvane::historian::kNanosPerSecond;

}  // namespace kordo::historian_test
