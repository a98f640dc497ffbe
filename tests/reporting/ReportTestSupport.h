/*
 * Captures the output and exit status of shell commands, moves whole files in binary, and turns
 * literal JSON into report data. toolAvailable goes through runCommand, while pdfInfoValue works
 * on text already captured.
 */
#pragma once
// Shared helpers of the report tests: running the outside readers (qpdf,
// poppler, zbar, Python's openpyxl) on what the engine wrote.

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "reporting/ReportLoader.h"

namespace kordo_reporting_test {

struct CommandResult {
    int status = -1;
    std::string output;
};

inline CommandResult runCommand(const std::string& command) {
    CommandResult r;
    // The redirection is appended to the command text, so error messages land in output too; in a
    // pipeline or list it covers the last command only.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>&1").c_str(), "r"), ::pclose);
    if (!pipe) return r;
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe.get())) > 0) r.output.append(buf.data(), n);
    // Closing by hand yields the wait status; release() comes first so that the deleter does not
    // close the stream a second time.
    const int raw = ::pclose(pipe.release());
    // An exit code of 3 gives 3; a child ended by a signal gives -1, the same as a pipe that never
    // opened.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
}

inline bool toolAvailable(const std::string& tool) { return runCommand("command -v " + tool).status == 0; }

// The value pdfinfo prints for `key` ("Pages"), blanks removed.
inline std::string pdfInfoValue(const std::string& info, const std::string& key) {
    const auto at = info.find(key + ":");
    if (at == std::string::npos) return {};
    // For "Pages:   3\nTitle: x" and key "Pages", begin lands on the 3 and end on the newline,
    // giving "3".
    auto begin = info.find_first_not_of(' ', at + key.size() + 1);
    const auto end = info.find('\n', begin);
    return info.substr(begin, end - begin);
}

inline void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline arvane::reporting::ReportData report(const char* json) {
    return arvane::reporting::ReportLoader::parseReport(nlohmann::json::parse(json));
}

}  // namespace kordo_reporting_test
