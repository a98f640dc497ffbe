#pragma once

#include <map>
#include <string>
#include <vector>

namespace arvane::core {

// One file of the project tree: a "/"-separated path relative to the tree root
// (or to a project folder) and the file's bytes.
struct TreeFile {
    std::string path;
    std::string content;

    bool operator==(const TreeFile&) const = default;
};

// Files keyed by relative path; std::string orders its keys byte by byte
// (unsigned), which is the order every tree operation relies on.
using TreeFileMap = std::map<std::string, std::string>;

}  // namespace arvane::core
