#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace arvane::notifications {

// Copies `text`, handing each placeholder "<open>NAME}" (open such as
// "{alarm.") to expand(name, whole, out), which appends what stands for it.
// An opening without a closing brace, and all text around placeholders, is
// copied as it is.
template <typename Expand>
std::string expandPlaceholders(std::string_view text, std::string_view open, Expand&& expand) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        const std::size_t start = text.find(open, pos);
        const std::size_t close = start == std::string_view::npos ? start : text.find('}', start + open.size());
        if (start == std::string_view::npos || close == std::string_view::npos) {
            out.append(text.substr(pos));
            return out;
        }
        out.append(text.substr(pos, start - pos));
        const std::string_view name = text.substr(start + open.size(), close - start - open.size());
        expand(name, text.substr(start, close - start + 1), out);
        pos = close + 1;
    }
}

}  // namespace arvane::notifications
