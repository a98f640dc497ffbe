#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace arvane::core {

// The rename that publishes a new file, with rename(2)'s contract. Owners of
// state files take one so that a test can fail the write after its content is
// on disk; empty means rename(2).
using RenameFn = std::function<int(const char* from, const char* to)>;

// Replaces `target` with exactly `content`, so a reader or a crash sees the old
// file or the new one, never a mix. The content goes to a unique temporary file
// in the target's folder (created 0600 from the start when `ownerOnly`), is
// fsync'ed, renamed over the target with `rename` (retried up to 10 times), and
// the folder is fsync'ed. Throws std::runtime_error on failure; the target is
// then untouched.
void atomicWriteFile(const std::filesystem::path& target, std::string_view content,
                     bool ownerOnly = false, const RenameFn& rename = {});

// Sets an existing file to mode 0600. Returns false (after a warn line) on failure.
bool restrictOwnerOnly(const std::filesystem::path& path);
inline bool restrictToOwner(const std::filesystem::path& path) { return restrictOwnerOnly(path); }

// The whole of a regular file in one read of its size (a project file can be
// tens of megabytes; stream copies of it cost more than the read); nothing
// when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::filesystem::path& path);

// Flushes a folder's entries (after a rename or create inside it). Best effort.
void fsyncDirectory(const std::filesystem::path& dir) noexcept;

}  // namespace arvane::core
