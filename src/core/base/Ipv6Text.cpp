/*
 * Builds the text in two passes: the first finds the zero run to shorten, the second writes the
 * groups around it. For the groups 1,0,0,2,0,0,3,4 both runs have length 2, the first wins, and
 * the result is "1::2:0:0:3:4".
 */
#include "core/base/Ipv6Text.h"

namespace arvane::core {

std::string formatIpv6Groups(const std::array<std::uint16_t, 8>& g) {
    int bestStart = -1;
    int bestLength = 0;
    for (int i = 0; i < 8;) {
        if (g[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && g[static_cast<std::size_t>(j)] == 0) ++j;
        // The strict comparison keeps the earlier of equal runs. Without a run of two, bestStart
        // stays -1 and no group is skipped.
        if (j - i >= 2 && j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    const auto hex = [](std::uint16_t v) {
        std::string s;
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int d = (v >> shift) & 0xF;
            // The last digit is written even when zero, so 0 gives "0".
            if (d != 0 || started || shift == 0) {
                s.push_back(kHex[d]);
                started = true;
            }
        }
        return s;
    };
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += "::";
            i += bestLength - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out.push_back(':');
        out += hex(g[static_cast<std::size_t>(i)]);
    }
    return out;
}

}  // namespace arvane::core
