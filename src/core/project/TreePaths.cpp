/*
 * Guards and reads the project file tree on disk. Names pass through resolveUnderRoot, which
 * checks a relative path twice, first as text and then with links resolved, before readFiles opens
 * the folder. isPathPrefix does the component-wise comparison behind both checks. Problems come
 * back as TreeResult failures, while pathIsWithin and projectTreeExists answer a plain false when
 * the file system reports an error.
 */
#include <system_error>

#include <fmt/format.h>

#include "core/project/ProjectFileTree.h"
#include "core/project/StagingArea.h"

namespace arvane::core {
namespace fs = std::filesystem;
namespace {

std::string inQuotes(std::string_view text) { return fmt::format("'{}'", text); }

// "/a/b/" and "/a/b" name the same folder.
fs::path withoutTrailingSeparator(const fs::path& p) {
    // has_relative_path keeps a bare "/" as it is, since there is no folder name to keep.
    if (!p.empty() && !p.has_filename() && p.has_relative_path()) return p.parent_path();
    return p;
}

}  // namespace

// Compares whole components, so "/a/b" is a prefix of "/a/b/c" but not of "/a/bc". Equal paths
// also count as prefixes, which is why resolveUnderRoot excludes the root itself separately.
bool isPathPrefix(const fs::path& base, const fs::path& path) {
    auto b = base.begin();
    auto p = path.begin();
    while (b != base.end() && p != path.end() && *b == *p) {
        ++b;
        ++p;
    }
    if (b == base.end()) return true;
    // A base ending in a separator has a last, empty component: "/a/b/" against "/a/b/c" stops
    // with only that component left and still matches.
    return std::next(b) == base.end() && b->empty();
}

TreeResult<fs::path> ProjectFileTree::resolveUnderRoot(const fs::path& root, std::string_view relative) {
    using R = TreeResult<fs::path>;
    if (relative.empty()) return R::failure("empty relative path");
    if (root.empty()) return R::failure("empty root");
    const fs::path rel{std::string(relative)};
    if (rel.has_root_directory() || rel.has_root_name())
        return R::failure(fmt::format("path {} is not relative", inQuotes(relative)));
    // Any ".." is refused, even one that would cancel out as in "a/../b", because normalising
    // below would hide it.
    for (const auto& part : rel)
        if (part == "..") return R::failure(fmt::format("path {} climbs out with '..'", inQuotes(relative)));

    // A relative root such as "." has no components to lead a joined path, so
    // containment is judged on its absolute form.
    std::error_code ec;
    fs::path base = root;
    if (base.is_relative()) {
        base = fs::absolute(root, ec);
        if (ec) return R::failure(fmt::format("cannot resolve root: {}", ec.message()));
    }
    const fs::path normalRoot = base.lexically_normal();
    const fs::path joined = (base / rel).lexically_normal();
    if (!isPathPrefix(normalRoot, joined) ||
        withoutTrailingSeparator(joined) == withoutTrailingSeparator(normalRoot))
        return R::failure(fmt::format("path {} escapes its root", inQuotes(relative)));

    // The text check cannot see links, so both sides are resolved again here. weakly_canonical
    // accepts a path whose tail does not exist yet, so a name can be resolved before its file is
    // created.
    const fs::path realRoot = fs::weakly_canonical(root, ec);
    if (ec) return R::failure(fmt::format("cannot resolve root: {}", ec.message()));
    const fs::path realJoined = fs::weakly_canonical(joined, ec);
    if (ec) return R::failure(fmt::format("cannot resolve path {}: {}", inQuotes(relative), ec.message()));
    if (isPathPrefix(realRoot, realJoined) &&
        withoutTrailingSeparator(realJoined) != withoutTrailingSeparator(realRoot))
        return joined;
    return R::failure(fmt::format("path {} resolves outside its root through a link", inQuotes(relative)));
}

bool pathIsWithin(const fs::path& root, const fs::path& candidate) noexcept {
    try {
        std::error_code ec;
        const fs::path r = fs::weakly_canonical(root, ec);
        if (ec) return false;
        const fs::path c = fs::weakly_canonical(candidate, ec);
        if (ec) return false;
        // With root "/r", "/r/a" gives "a", "/x" gives "../x" and "/r" gives "."; only the first
        // counts as within.
        const fs::path d = c.lexically_relative(r);
        if (d.empty() || d == ".") return false;
        return *d.begin() != "..";
    } catch (...) {
        return false;
    }
}

fs::path projectTreeRoot(const fs::path& configPath) {
    const fs::path parent = configPath.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

bool projectTreeExists(const fs::path& root) {
    std::error_code ec;
    return fs::is_directory(root / "projects", ec);
}

TreeResult<TreeFileMap> ProjectFileTree::readFiles(const fs::path& root, std::string_view name) {
    using R = TreeResult<TreeFileMap>;
    auto resolved = resolveUnderRoot(root, name);
    if (!resolved) return R::failure(resolved.error());
    // The result maps paths relative to this folder, with '/' separators, to file contents. One
    // bad entry fails the whole read, and empty directories leave no trace.
    const fs::path folder = resolved.value();

    std::error_code ec;
    // symlink_status looks at the entry itself, where status would report on a link's target.
    const fs::file_status st = fs::symlink_status(folder, ec);
    if (ec || !fs::exists(st)) return R::failure(fmt::format("no directory {}", inQuotes(name)));
    if (!fs::is_directory(st)) return R::failure(fmt::format("{} is not a directory", inQuotes(name)));

    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
    if (ec) return R::failure(fmt::format("cannot list {}: {}", inQuotes(name), ec.message()));

    TreeFileMap files;
    for (const fs::recursive_directory_iterator end; it != end;) {
        const fs::path path = it->path();
        const std::string rel = path.lexically_relative(folder).generic_string();
        const fs::file_status entry = fs::symlink_status(path, ec);
        if (ec) return R::failure(fmt::format("cannot stat {}: {}", inQuotes(rel), ec.message()));
        if (fs::is_symlink(entry)) return R::failure(fmt::format("{} is a symbolic link", inQuotes(rel)));
        if (fs::is_regular_file(entry)) {
            auto bytes = StagingArea::readFile(path);
            if (!bytes) return R::failure(bytes.error());
            files.emplace(rel, std::move(bytes).value());
        } else if (!fs::is_directory(entry)) {
            return R::failure(fmt::format("{} is not a regular file", inQuotes(rel)));
        }
        // On an error the iterator becomes the end iterator, so without the check on ec a partial
        // listing would pass for a complete one.
        it.increment(ec);
        if (ec) return R::failure(fmt::format("cannot list {}: {}", inQuotes(name), ec.message()));
    }
    return files;
}

}  // namespace arvane::core
