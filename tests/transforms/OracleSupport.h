#pragma once
// Runs an independent interpreter on this machine over a file of inputs and
// returns its output lines, one per input line.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/ShellQuote.h"
#include "support/TempDir.h"

namespace kordo::testsupport {

// `command` gets the script path and the input path appended.
inline std::vector<std::string> runOracle(const std::string& command, const std::string& scriptText,
                                          const std::vector<std::string>& inputs) {
    TempDir dir("oracle");
    const std::string script = dir.file("oracle.script");
    const std::string input = dir.file("input.txt");
    std::ofstream(script) << scriptText;
    {
        std::ofstream out(input);
        for (const auto& line : inputs) out << line << '\n';
    }
    const std::string full = command + " " + shellQuote(script) + " " + shellQuote(input);
    std::vector<std::string> lines;
    FILE* pipe = ::popen(full.c_str(), "r");
    if (pipe == nullptr) return lines;
    std::string current;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        current += buffer;
        if (!current.empty() && current.back() == '\n') {
            current.pop_back();
            lines.push_back(std::move(current));
            current.clear();
        }
    }
    ::pclose(pipe);
    return lines;
}

}  // namespace kordo::testsupport
