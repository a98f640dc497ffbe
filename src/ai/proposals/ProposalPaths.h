#pragma once
// Where a resource-change proposal may point: only files under projects/,
// and new files only in a project's screens/, projectScripts/ or
// namedQueries/ folder. Every refusal is a returned text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace arvane::ai::proposals {

struct PathRefusal {
    std::string code;
    std::string message;
};

std::optional<std::string> checkProposedPath(std::string_view path);
std::optional<PathRefusal> checkNewFilePath(std::string_view path, const std::filesystem::path& projectRoot);
std::vector<std::string> splitPath(std::string_view path);
std::string projectFileOf(std::string_view path);
std::filesystem::path parentDirectory(std::string_view path);
std::optional<std::string> readFileText(const std::filesystem::path& path);

// The regular file at root/relative when no component below the root is a
// link; empty otherwise. The root itself may be reached through a link.
std::optional<std::filesystem::path> regularFileUnderRoot(const std::filesystem::path& root, std::string_view relative);

}  // namespace arvane::ai::proposals
