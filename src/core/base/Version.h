#pragma once

namespace arvane::core {

// Printed by --version, written in the first log line and reported by the API.
inline constexpr const char* kKordoVersion = "2026.25";

}  // namespace arvane::core
