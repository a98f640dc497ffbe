#pragma once
// The unified diff of one file's current and proposed content. Every hunk
// header carries both counts, and every output line ends in "\n": a final
// line without a newline reads like any other line.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace arvane::ai::proposals {

struct LineView {
    std::string_view text;  // without its '\n'; a '\r' before it stays
};

std::vector<LineView> splitLines(std::string_view text);

// Middles larger than this many cells are written as all removed, then all
// added, so the table never outgrows 16 MB.
inline constexpr std::size_t kMaxLcsCells = 4000000;

// Empty when the texts are equal; otherwise the "--- a/" and "+++ b/" header
// and hunks with three lines of context (none when only a final newline
// differs).
std::string unifiedDiff(std::string_view oldText, std::string_view newText, std::string_view path);

}  // namespace arvane::ai::proposals
