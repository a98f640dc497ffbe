/*
 * Decides which project-relative paths a proposal may touch, and reads files below a root. Paths
 * are handled as '/'-separated text, cut into segments by one splitter that the other checks build
 * on. A new file passes the cheap text rules first, then the folder and name rules, and only then
 * is the disk consulted. In the check functions an empty optional means the path is accepted,
 * while in the file readers it means failure.
 */
#include "ai/proposals/ProposalPaths.h"

#include <array>
#include <fstream>
#include <iterator>
#include <sstream>

#include "core/project/ProjectFileTree.h"

namespace arvane::ai::proposals {

namespace fs = std::filesystem;

namespace {

struct NewFileFolder {
    std::string_view folder;
    std::string_view extension;
};
// Each row ties a folder to the one extension allowed in it, dot included. The refusal texts in
// checkNewFilePath spell these folders out by hand, so a new row needs them updated too.
constexpr std::array<NewFileFolder, 3> kNewFileFolders{{
    {"screens", ".json"},
    {"projectScripts", ".py"},
    {"namedQueries", ".json"},
}};

bool endsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

// Keeps empty segments, so "a//b" gives "a", "", "b" and a trailing slash gives a last empty one.
// The result always holds at least one entry, even for an empty path.
std::vector<std::string> splitPath(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            parts.emplace_back(path.substr(start));
            return parts;
        }
        parts.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
}

std::optional<std::string> checkProposedPath(std::string_view path) {
    if (path.empty() || path.size() > 512) return "The path must be 1-512 characters.";
    if (path.size() <= 8 || path.substr(0, 9) != "projects/") return "Only files under projects/ can be proposed.";
    // The explicit length 3 keeps the NUL in the search set; without it the literal would end
    // before that character.
    if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
        return "The path must use '/' separators and no drive letters.";
    for (const auto& segment : splitPath(path)) {
        if (segment.empty() || segment == "." || segment == "..") return "The path has an empty, '.' or '..' segment.";
    }
    return std::nullopt;
}

std::optional<PathRefusal> checkNewFilePath(std::string_view path, const fs::path& projectRoot) {
    if (auto refusal = checkProposedPath(path)) return PathRefusal{"BAD_ARGUMENT", std::move(*refusal)};
    const auto parts = splitPath(path);
    // Four segments is the minimum, as in projects/p/screens/a.json; later code indexes parts[1]
    // to parts[3] relying on this.
    if (parts.size() < 4) {
        return PathRefusal{"BAD_ARGUMENT",
                           "A new file's path looks like projects/<project>/screens/<name>.json, "
                           "projects/<project>/projectScripts/<name>.py or projects/<project>/namedQueries/<name>.json."};
    }
    const NewFileFolder* folder = nullptr;
    for (const auto& candidate : kNewFileFolders) {
        if (parts[2] == candidate.folder) folder = &candidate;
    }
    if (folder == nullptr) {
        return PathRefusal{"BAD_ARGUMENT",
                           "New files can only be created in a project's screens/, projectScripts/ or namedQueries/ "
                           "directory."};
    }
    if (!endsWith(path, folder->extension)) {
        return PathRefusal{"BAD_ARGUMENT", "A new file in " + std::string(folder->folder) + "/ must end in " +
                                               std::string(folder->extension) + "."};
    }
    // Rejoins everything below the folder, so projects/p/screens/a/b.json yields "a/b.json".
    std::string fileName = parts[3];
    for (std::size_t i = 4; i < parts.size(); ++i) fileName += "/" + parts[i];
    const auto decoded = core::ProjectFileTree::checkCanonicalPath(fileName, true, folder->extension);
    if (!decoded) {
        return PathRefusal{"BAD_ARGUMENT",
                           "'" + fileName + "' is not a valid resource file name: " + decoded.error()};
    }
    // Tests the value returned by the canonical check, not the raw fileName.
    if (!decoded.value().empty() && decoded.value().front() == '.')
        return PathRefusal{"BAD_ARGUMENT", "A new file's name must not start with '.'."};
    if (fileName.size() > 200) return PathRefusal{"BAD_ARGUMENT", "The file name is too long."};

    std::error_code ec;
    const fs::path projectFolder = projectRoot / "projects" / parts[1];
    // symlink_status looks at the entry itself, so a linked project folder is refused even if it
    // leads to a real directory.
    const bool projectOk = !fs::is_symlink(fs::symlink_status(projectFolder, ec)) && !ec &&
                           fs::is_directory(projectFolder, ec) && !ec &&
                           fs::is_regular_file(projectFolder / "project.json", ec) && !ec;
    if (!projectOk) return PathRefusal{"NOT_FOUND", "There is no project '" + parts[1] + "' on this gateway."};

    const fs::path target = projectRoot / fs::path(std::string(path));
    const auto targetStatus = fs::symlink_status(target, ec);
    // A missing target can show up as an error code or as a not_found status, and both count as
    // free. Any other error refuses the path, because absence was not established. A dangling
    // symlink counts as existing.
    if (ec ? ec != std::errc::no_such_file_or_directory : targetStatus.type() != fs::file_type::not_found) {
        return PathRefusal{"ALREADY_EXISTS", "'" + std::string(path) +
                                                 "' already exists. A new-file proposal never replaces a file; propose "
                                                 "a change to the existing one instead."};
    }

    // The proposed name goes in with the existing files, whose paths are made relative to the same
    // folder with '/' separators so that they compare in the same form.
    std::vector<std::string> names{fileName};
    const fs::path collectionFolder = projectFolder / parts[2];
    if (fs::is_directory(collectionFolder, ec) && !ec) {
        fs::recursive_directory_iterator it(collectionFolder, fs::directory_options::none, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code typeError;
            if (fs::is_regular_file(it->path(), typeError) && !typeError)
                names.push_back(it->path().lexically_relative(collectionFolder).generic_string());
        }
    }
    if (!core::ProjectFileTree::checkCollisions(names).empty()) {
        return PathRefusal{"ALREADY_EXISTS", "A file whose name differs from '" + fileName +
                                                 "' only by letter case already exists."};
    }
    return std::nullopt;
}

// Works on text alone: projects/p/screens/a.json gives projects/p/project.json, and a path with
// fewer than two segments gives an empty string.
std::string projectFileOf(std::string_view path) {
    const auto parts = splitPath(path);
    if (parts.size() < 2) return {};
    return "projects/" + parts[1] + "/project.json";
}

fs::path parentDirectory(std::string_view path) {
    fs::path parent = fs::path(std::string(path)).parent_path();
    // A bare file name has no parent, so "." stands in for it.
    return parent.empty() ? fs::path(".") : parent;
}

std::optional<std::string> readFileText(const fs::path& path) {
    // Binary mode keeps line endings and bytes unchanged. An empty file gives an empty string,
    // distinct from the nullopt of a failed open.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Checks every step below root before going deeper, since testing only the final path would miss a
// symlinked directory in the middle. The root itself is not tested.
std::optional<fs::path> regularFileUnderRoot(const fs::path& root, std::string_view relative) {
    fs::path at = root;
    std::error_code ec;
    for (const auto& segment : splitPath(relative)) {
        at /= segment;
        if (fs::is_symlink(fs::symlink_status(at, ec)) || ec) return std::nullopt;
    }
    if (!fs::is_regular_file(fs::symlink_status(at, ec)) || ec) return std::nullopt;
    return at;
}

}  // namespace arvane::ai::proposals
