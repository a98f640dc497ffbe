#pragma once

#include <string_view>

namespace arvane::core::expression {

// `pattern` with '*' for any run of characters and '?' for one character;
// ASCII letters compared without regard to case when `ignoreCase`.
bool wildcardMatch(std::string_view text, std::string_view pattern, bool ignoreCase);

}  // namespace arvane::core::expression
