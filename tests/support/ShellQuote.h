#pragma once

#include <string>

namespace kordo::testsupport {

// Single-quotes a value for the shell.
inline std::string shellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

}  // namespace kordo::testsupport
