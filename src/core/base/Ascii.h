#pragma once

#include <string_view>

namespace arvane::core {

// Equality that folds only ASCII letters, for names and keywords the system
// itself defines; other bytes must match exactly.
bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept;

}  // namespace arvane::core
