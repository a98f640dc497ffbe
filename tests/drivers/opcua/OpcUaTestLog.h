/*
 * Counts the captured log lines that contain a text; a line holding it twice still counts once.
 */
#pragma once

#include <algorithm>
#include <string>

#include "drivers/LogCapture.h"

namespace kordo::test {

inline std::size_t countOf(const LogCapture& log, const std::string& text) {
    const auto lines = log.lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const LogLine& l) {
        return l.text.find(text) != std::string::npos;
    }));
}

}  // namespace kordo::test
