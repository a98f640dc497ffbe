#pragma once
// The value records of version control: what the repository's operations
// return and the source-control routes turn into JSON.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace arvane::core::vcs {

enum class GitChangeKind : std::int32_t { Added = 0, Modified = 1, Deleted = 2, Renamed = 3, TypeChange = 4 };

// "added", "modified", "deleted", "renamed", "typechange"; any other value "modified".
std::string_view changeKindName(GitChangeKind kind) noexcept;

struct GitFileChange {
    std::string path;
    GitChangeKind kind = GitChangeKind::Modified;
    std::string oldPath;  // renames only
};

struct GitBranchInfo {
    std::string name;
    std::string head;  // 40 hex characters; empty for a symbolic branch reference
    bool current = false;
    bool merged = false;
};

// One step of a plan: write `content`, or remove the file when it is absent.
struct GitFileUpdate {
    std::string path;
    std::optional<std::string> content;
};

struct GitStatus {
    std::string branch;
    std::string head;
    std::vector<GitFileChange> uncommitted;  // HEAD against the index
    std::vector<GitFileChange> outOfBand;    // the index against the disk
};

struct GitFileDiff {
    std::string path;
    std::string oldPath;
    GitChangeKind kind = GitChangeKind::Modified;
    bool binary = false;
    std::string patch;
    // Set by a reader's view: the file is not shown at all (no patch), or
    // the patch is of the texts the reader may see, so hunks of what is
    // withheld from them are left out.
    bool withheld = false;
    bool redacted = false;
};

// How one reader sees a file's text: withheld whole, or the text to show
// (`redacted` when it is not the stored text).
struct ViewedFile {
    bool withheld = false;
    bool redacted = false;
    std::string text;
};
using FileView = std::function<ViewedFile(std::string_view path, std::string_view text)>;

struct GitCommitInfo {
    std::string id;
    std::vector<std::string> parents;
    std::string authorName;
    std::string authorEmail;
    std::int64_t time = 0;  // milliseconds since the epoch
    std::string summary;
    std::string message;
    std::vector<GitFileChange> files;
};

enum class GitErrorKind : std::int32_t { NothingToCommit = 0, NotFound = 1, InvalidArgument = 2, Conflict = 3, Internal = 4 };

struct GitError {
    GitErrorKind kind = GitErrorKind::Internal;
    std::string message;
    std::vector<std::string> paths;  // conflicts only
};

// Identity written as author and committer; an empty e-mail takes the name.
struct CommitAuthor {
    std::string name;
    std::string email;
};

// The value of an operation or its error, never both.
template <class T>
class GitResult {
public:
    GitResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: results read like values
    GitResult(GitError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const GitError& error() const { return std::get<1>(state_); }

private:
    std::variant<T, GitError> state_;
};

template <>
class GitResult<void> {
public:
    GitResult() = default;
    GitResult(GitError error) : error_(std::move(error)) {}  // NOLINT

    bool ok() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    const GitError& error() const { return *error_; }

private:
    std::optional<GitError> error_;
};

}  // namespace arvane::core::vcs
