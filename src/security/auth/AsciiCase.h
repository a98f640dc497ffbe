#pragma once

#include <string>
#include <string_view>

namespace arvane::api {

// Lower-cases ASCII letters only, byte by byte, whatever the locale.
inline std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace arvane::api
