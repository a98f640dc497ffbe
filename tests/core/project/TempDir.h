/*
 * Gives tests a temp folder tagged "project" and helpers that write and read whole files in binary
 * mode.
 */
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "support/TempDir.h"

namespace arvane::core::testing {

// Each test folder keeps its own temp-folder tag.
class TempDir : public kordo::testsupport::TempDir {
public:
    TempDir() : kordo::testsupport::TempDir("project") {}
};

// Creates missing parent folders first, because ofstream creates only the file; old content is
// truncated.
inline void writeText(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Gives an empty string if the file cannot be opened.
inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace arvane::core::testing
