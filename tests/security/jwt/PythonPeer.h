/*
 * Writes the script to a temporary file, runs it through the shell with quoted arguments, and
 * returns its exit code with everything it printed, errors included.
 */
#pragma once

// Runs a small script under Debian's python3 (which sees python3-jwt) and
// returns what it printed. Arguments reach the script as sys.argv[1:].

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/ShellQuote.h"

namespace kordo::test {

struct PythonResult {
    // Stays -1 when the shell could not be started or did not exit normally, for example after a
    // signal.
    int status = -1;
    std::string out;
};

using kordo::testsupport::shellQuote;

inline PythonResult runPython(const std::string& script, const std::vector<std::string>& args = {}) {
    namespace fs = std::filesystem;
    // The process id and the address of the argument keep parallel test processes and overlapping
    // calls apart.
    const fs::path file = fs::temp_directory_path() / ("kordo-py-" + std::to_string(::getpid()) + "-" +
                                                       std::to_string(reinterpret_cast<uintptr_t>(&script)) + ".py");
    {
        // The block closes the stream, so the text is on disk before Python opens the file.
        std::ofstream out(file);
        out << script;
    }
    std::string cmd = "/usr/bin/python3 " + shellQuote(file.string());
    for (const auto& a : args) cmd += " " + shellQuote(a);
    // A traceback then lands in out, where the failed assertion prints it.
    cmd += " 2>&1";
    PythonResult r;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        std::array<char, 4096> buf{};
        size_t n;
        while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
        const int st = ::pclose(p);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    // With an error code, a failed removal does not throw.
    std::error_code ec;
    fs::remove(file, ec);
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
    return r;
}

}  // namespace kordo::test
