#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kordo::testsupport {

// Writes `text` to `path` as it is, making the folders on the way.
inline void writeText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The whole file as it is; empty when it cannot be read.
inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace kordo::testsupport
