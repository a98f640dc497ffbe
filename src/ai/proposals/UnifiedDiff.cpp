/*
 * Compares two texts line by line and writes the difference as unified diff hunks. The texts are
 * split into views, editScript turns them into one ordered list of kept, removed and added lines,
 * and unifiedDiff groups that list into hunks with context. The views borrow from the input texts,
 * which must stay alive until the output is built.
 */
#include "ai/proposals/UnifiedDiff.h"

#include <algorithm>
#include <cstdint>

namespace arvane::ai::proposals {

namespace {

// One line of the edit script; kind is ' ', '-' or '+'. Both indices are zero-based and always
// set: for a line found on one side only, the other index is the position reached there, which the
// hunk header needs.
struct DiffOp {
    char kind;
    std::int64_t oldIndex;
    std::int64_t newIndex;
};

bool sameLine(const LineView& a, const LineView& b) {
    return a.text.size() == b.text.size() && a.text == b.text;
}

// Strips the common start and end, then finds a longest common subsequence of the middle. Small
// edits in a long file therefore need only a small table.
std::vector<DiffOp> editScript(const std::vector<LineView>& a, const std::vector<LineView>& b) {
    const std::size_t N = a.size();
    const std::size_t M = b.size();
    std::size_t P = 0;
    while (P < N && P < M && sameLine(a[P], b[P])) ++P;
    // Bounded by what the prefix left over, so no line counts twice: for "x x" against "x", P is 1
    // and S must stay 0.
    std::size_t S = 0;
    while (S < N - P && S < M - P && sameLine(a[N - 1 - S], b[M - 1 - S])) ++S;
    const std::size_t n = N - P - S;
    const std::size_t m = M - P - S;
    const auto I = [](std::size_t v) { return static_cast<std::int64_t>(v); };

    std::vector<DiffOp> ops;
    ops.reserve(N + M);
    for (std::size_t i = 0; i < P; ++i) ops.push_back({' ', I(i), I(i)});
    if (n == 0) {
        for (std::size_t j = 0; j < m; ++j) ops.push_back({'+', I(P), I(P + j)});
    } else if (m == 0) {
        for (std::size_t i = 0; i < n; ++i) ops.push_back({'-', I(P + i), I(P)});
    } else if (n * m <= kMaxLcsCells) {
        // cell[i][j] holds the length of the longest common subsequence of the middles from i and
        // j onward. It is filled from the end, and the extra row and column of zeros stand for an
        // exhausted side.
        const std::size_t width = m + 1;
        std::vector<std::uint32_t> cell((n + 1) * width, 0);
        for (std::size_t i = n; i-- > 0;) {
            for (std::size_t j = m; j-- > 0;) {
                cell[i * width + j] = sameLine(a[P + i], b[P + j])
                                          ? cell[(i + 1) * width + j + 1] + 1
                                          : std::max(cell[(i + 1) * width + j], cell[i * width + j + 1]);
            }
        }
        std::size_t i = 0;
        std::size_t j = 0;
        while (i < n && j < m) {
            if (sameLine(a[P + i], b[P + j])) {
                ops.push_back({' ', I(P + i), I(P + j)});
                ++i;
                // On a tie the removal goes first, so a replaced line reads as '-' followed by
                // '+'.
                ++j;
            } else if (cell[(i + 1) * width + j] < cell[i * width + j + 1]) {
                ops.push_back({'+', I(P + i), I(P + j)});
                ++j;
            } else {
                ops.push_back({'-', I(P + i), I(P + j)});
                ++i;
            }
        }
        for (; i < n; ++i) ops.push_back({'-', I(P + i), I(P + m)});
        for (; j < m; ++j) ops.push_back({'+', I(P + n), I(P + j)});
    } else {
        for (std::size_t i = 0; i < n; ++i) ops.push_back({'-', I(P + i), I(P)});
        for (std::size_t j = 0; j < m; ++j) ops.push_back({'+', I(P + n), I(P + j)});
    }
    // M is added before N is subtracted, so the unsigned value does not wrap when the new text is
    // shorter.
    for (std::size_t k = N - S; k < N; ++k) ops.push_back({' ', I(k), I(k + M - N)});
    return ops;
}

// Line numbers are one-based, but an empty range names the line before it: for an empty old text
// this writes "0,0".
void appendRange(std::string& out, std::int64_t start, std::int64_t count) {
    out += std::to_string(count != 0 ? start + 1 : start);
    out += ',';
    out += std::to_string(count);
}

}  // namespace

std::vector<LineView> splitLines(std::string_view text) {
    std::vector<LineView> lines;
    std::size_t start = 0;
    // A final newline adds no empty last line, so "a" and "a\n" both give one line.
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back({text.substr(start)});
            break;
        }
        lines.push_back({text.substr(start, end - start)});
        start = end + 1;
    }
    return lines;
}

std::string unifiedDiff(std::string_view oldText, std::string_view newText, std::string_view path) {
    if (oldText == newText) return {};
    const std::vector<LineView> a = splitLines(oldText);
    const std::vector<LineView> b = splitLines(newText);
    const std::vector<DiffOp> ops = editScript(a, b);

    std::string out;
    out.reserve(128 + path.size() * 2);
    out += "--- a/";
    out += path;
    out += "\n+++ b/";
    out += path;
    out += '\n';

    const std::size_t total = ops.size();
    std::size_t pos = 0;
    while (true) {
        while (pos < total && ops[pos].kind == ' ') ++pos;
        if (pos >= total) break;
        const std::size_t first = pos;
        // Steps back three lines for context; taking the maximum first avoids wrapping below zero
        // near the start.
        const std::size_t begin = std::max<std::size_t>(first, 3) - 3;
        std::size_t last = first;
        // Extends the hunk across gaps of up to six unchanged lines, where the context of both
        // changes would touch. A gap of seven ends it, and the next hunk then starts after this
        // one's context.
        for (std::size_t k = first; k < total; ++k) {
            if (ops[k].kind != ' ') last = k;
            else if (k - last > 6) break;
        }
        const std::size_t end = std::min(last + 4, total);
        std::string body;
        std::int64_t oldCount = 0;
        std::int64_t newCount = 0;
        for (std::size_t k = begin; k < end; ++k) {
            const DiffOp& op = ops[k];
            const LineView& line = op.kind == '+' ? b[static_cast<std::size_t>(op.newIndex)]
                                                  : a[static_cast<std::size_t>(op.oldIndex)];
            if (op.kind != '+') ++oldCount;
            if (op.kind != '-') ++newCount;
            body += op.kind;
            body += line.text;
            body += '\n';
        }
        // Written after the body because the counts are known only then. For "a\nb\n" against
        // "a\nc\n" the header is "@@ -1,2 +1,2 @@", followed by " a", "-b" and "+c".
        out += "@@ -";
        appendRange(out, ops[begin].oldIndex, oldCount);
        out += " +";
        appendRange(out, ops[begin].newIndex, newCount);
        out += " @@\n";
        out += body;
        pos = end;
    }
    return out;
}

}  // namespace arvane::ai::proposals
