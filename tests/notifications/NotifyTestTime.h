#pragma once
// One second of the notification clock, the unit the notification tests write
// times in. Files name it with a using-declaration, which may repeat where
// files compile in one unity batch.

#include "notifications/Escalation.h"

namespace kordo::notifications_test {

inline constexpr arvane::notifications::NotifyTime kSecond = 1'000'000'000;

}  // namespace kordo::notifications_test
