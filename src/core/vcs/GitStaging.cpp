// The version-controlled set, the managed ignore file and the staging that
// keeps the index in step with the set.
#include <git2.h>

#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "core/base/AtomicFile.h"
#include "core/config/SecretReference.h"
#include "core/vcs/GitRepository.h"

namespace arvane::core::vcs {

namespace fs = std::filesystem;

namespace {

// The trailing slash keeps a sibling such as "projects2/a" out of the set.
constexpr std::string_view kTreePrefix = "projects/";

// Puts a backslash before each character of `text` that occurs in `special`, so that a file name
// is matched literally where Git would read a pattern. With "*?[\\" as the special set, the name
// "a*b" becomes "a\*b".
std::string escaped(std::string_view text, std::string_view special) {
    std::string out;
    for (const char c : text) {
        if (special.find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// Travels through libgit2 as a void pointer. It only points at the name, so that string has to
// outlive the calls that use the filter.
struct FilterPayload {
    const std::string* configFileName;
    bool skipConfigFile;
};

// libgit2 asks this for each path a pathspec matched: 0 lets the path through, a positive value
// passes over it and goes on with the next. Adding and updating share it, so both passes obey the
// same set.
int stageFilter(const char* path, const char*, void* payload) {
    const auto* p = static_cast<const FilterPayload*>(payload);
    if (p->skipConfigFile && *p->configFileName == path) return 1;
    return GitRepository::isVersionControlledPath(path, *p->configFileName) ? 0 : 1;
}

}  // namespace

// Decides by text alone, without touching the disk, for a path relative to the repository root
// with forward slashes. Two single files are accepted by exact name; anything else has to lie
// under the tree prefix and pass the check of its parts.
bool GitRepository::isVersionControlledPath(std::string_view path, std::string_view configFileName) {
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) return false;
    if (path == ".gitignore") return true;
    if (!configFileName.empty() && path == configFileName) return true;
    // A path no longer than the prefix names no file below it, so "projects/" itself is refused.
    if (path.size() <= kTreePrefix.size() || path.substr(0, kTreePrefix.size()) != kTreePrefix) return false;
    if (path.size() >= 4 && path.substr(path.size() - 4) == ".tmp") return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        const std::string_view part =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // An empty part comes from a doubled or trailing slash. "projects/a/" is cut at 8 and 10,
        // the next search starts at 11, the end of the text, and the empty rest refuses the path.
        // The "." and ".." parts are refused because they would let a path name something outside
        // the prefix.
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::string GitRepository::ignoreFileText(std::string_view configFileName) {
    std::string text =
        "# Managed by Arvane Kordo.\n"
        "# Only the paths re-included below are version-controlled; everything else in this folder\n"
        "# (secrets, users, keys, databases, logs) is ignored.\n"
        "# Kordo rewrites this file when it is changed and enforces the same list itself whatever it says.\n"
        "/*\n"
        "!/.gitignore\n";
    text += "!/" + escaped(configFileName, " !#*?[\\]") + "\n";
    text += "!/projects/\n*.tmp\n";
    return text;
}

// An unchanged file is neither rewritten nor staged. With created_ set, a fresh file is written
// but left for the caller's own staging pass.
GitResult<void> GitRepository::writeIgnoreFile() {
    const fs::path path = root_ / ".gitignore";
    const auto outcome = writeFileIfChanged(path, ignoreFileText(configFileName_));
    if (!outcome.ok) return GitError{GitErrorKind::Internal, "Could not write '" + path.string() + "'", {}};
    if (outcome.written && !created_) {
        auto index = openIndex(handle_);
        if (!index) return index.error();
        // Adding changes the index in memory only; without the write the entry would not reach the
        // index file.
        if (git_index_add_bypath(index.value().get(), ".gitignore") != 0 || git_index_write(index.value().get()) != 0) {
            return stageError("Staging the ignore file");
        }
    }
    return {};
}

// A credential kept in clear must never reach a commit that any clone carries
// away, so such a configuration file is not staged at all.
GitResult<void> GitRepository::checkNoCleartextCredential() const {
    const auto text = core::readWholeFile(root_ / configFileName_);
    if (!text) return {};
    if (const auto member = core::firstCleartextCredentialInText(*text)) {
        return GitError{GitErrorKind::InvalidArgument,
                        "'" + configFileName_ + "' holds a clear-text credential at '" + *member +
                            "', so it was not staged; store it as a secret reference first",
                        {}};
    }
    return {};
}

// A refusal is returned as an error only after the rest has been staged and written, so a failure
// here does not mean that the index is untouched. Takes no lock itself.
GitResult<void> GitRepository::stageAll(bool includeProjects) {
    std::optional<GitError> refusal;
    if (auto staged = stageAllBut(includeProjects, refusal); !staged) return staged;
    if (refusal) return *refusal;
    return {};
}

// Stages the set; a configuration file holding a clear-text credential keeps
// its index entry as it was and the reason comes back in `refusal`.
GitResult<void> GitRepository::stageAllBut(bool includeProjects, std::optional<GitError>& refusal) {
    // Has to come first: the refusal shapes both the pathspec list and the filter below.
    if (auto clean = checkNoCleartextCredential(); !clean) refusal = clean.error();
    auto index = openIndex(handle_);
    if (!index) return index.error();
    git_index* idx = index.value().get();
    std::vector<std::string> pathspecs;
    // Left out on a refusal, so that its index entry is not refreshed. The filter skips the name
    // as well, which covers a configuration file that another pathspec would match.
    if (!refusal) pathspecs.push_back(escaped(configFileName_, "*?[\\"));
    pathspecs.emplace_back(".gitignore");
    if (includeProjects) pathspecs.emplace_back("projects");
    std::vector<char*> pointers;
    // These pointers lead into the strings of `pathspecs`, which must not grow or change from here
    // until the last libgit2 call that uses them.
    for (auto& pathspec : pathspecs) pointers.push_back(pathspec.data());
    git_strarray pathspec{pointers.data(), pointers.size()};
    FilterPayload payload{&configFileName_, refusal.has_value()};
    // The force flag adds files even where an ignore rule matches them, so the filter and not the
    // ignore files on disk decides what is staged.
    if (git_index_add_all(idx, &pathspec, GIT_INDEX_ADD_FORCE, &stageFilter, &payload) != 0) {
        return stageError("Staging the gateway's files");
    }
    // Works on the paths already in the index and drops those whose file is gone from the disk.
    if (git_index_update_all(idx, &pathspec, &stageFilter, &payload) != 0) return stageError("Staging removed files");
    std::vector<std::string> strays;
    const std::size_t count = git_index_entrycount(idx);
    // Names are copied out first and removed afterwards, since each removal shifts the positions
    // this loop counts through.
    for (std::size_t i = 0; i < count; ++i) {
        const git_index_entry* entry = git_index_get_byindex(idx, i);
        if (entry != nullptr && !isVersionControlledPath(entry->path, configFileName_))
            strays.emplace_back(entry->path);
    }
    for (const auto& stray : strays) {
        if (git_index_remove_bypath(idx, stray.c_str()) != 0)
            return stageError("Removing '" + stray + "' from the index");
    }
    // The steps above changed the index in memory; an error return before this point leaves the
    // index file unwritten.
    if (git_index_write(idx) != 0) return stageError("Writing the index");
    return {};
}

GitResult<void> GitRepository::stageGatewayFiles(bool includeProjects) {
    std::lock_guard lock(mutex_);
    // The ignore file goes first so that the staging below picks up its current text.
    if (auto written = writeIgnoreFile(); !written) return written;
    std::optional<GitError> refusal;
    auto staged = stageAllBut(includeProjects, refusal);
    // A hard failure leaves before the pending write is cleared, so that write stays noted.
    if (!staged) return staged;
    // Everything of the write that may be staged is in the index now (a
    // refused configuration file never is): a write announced with
    // noteWriteComing has been recorded.
    clearPendingWrite();
    if (refusal) return *refusal;
    return {};
}

// ---- repair of an interrupted branch switch --------------------------------

// How many version-controlled files under projects/ differ between the
// branch's tree and the disk; a branch that cannot be read counts as
// differing everywhere.
std::size_t GitRepository::differencesFromBranch(const std::string& branch) {
    // The largest value of the type, so a branch that cannot be read never looks closer to the
    // disk than one that can.
    constexpr std::size_t kUnreadable = static_cast<std::size_t>(-1);
    if (branch.empty()) return kUnreadable;
    auto commit = resolveRef(handle_, "refs/heads/" + branch);
    if (!commit) return kUnreadable;
    auto tree = readCommitTree(commit.value().get());
    if (!tree) return kUnreadable;
    git_diff_options options;
    git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION);
    // Ignored and untracked files are included with their directories opened up, so that files on
    // disk which the branch lacks count one by one. The pathspec is taken as a literal path, not
    // as a pattern.
    options.flags = GIT_DIFF_INCLUDE_IGNORED | GIT_DIFF_RECURSE_IGNORED_DIRS | GIT_DIFF_INCLUDE_UNTRACKED |
                    GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_DISABLE_PATHSPEC_MATCH;
    char projects[] = "projects";
    char* pathspecs[] = {projects};
    options.pathspec = {pathspecs, 1};
    git_diff* diff = nullptr;
    if (git_diff_tree_to_workdir(&diff, handle_, tree.value().get(), &options) != 0) return kUnreadable;
    DiffPtr owned(diff);
    return collectChanges(diff).size();
}

// The record holds the previous branch on its first line and the target on its second. If HEAD is
// already on the target while the disk is closer to the previous branch, HEAD moved but the files
// did not, and HEAD is put back. With 5 differences from the target and 0 from the previous
// branch, 0 < 5 returns it.
void GitRepository::repairInterruptedSwitch() {
    std::ifstream in(switchRecordPath(), std::ios::binary);
    if (!in) return;
    std::string previous;
    std::string target;
    std::getline(in, previous);
    std::getline(in, target);
    in.close();

    std::string current;
    git_reference* head = nullptr;
    if (git_reference_lookup(&head, handle_, "HEAD") == 0) {
        // A detached HEAD leaves `current` empty, which skips the repair but still removes the
        // record.
        if (git_reference_type(head) == GIT_REFERENCE_SYMBOLIC) {
            const std::string name = git_reference_symbolic_target(head);
            if (name.rfind("refs/heads/", 0) == 0) current = name.substr(11);
        }
        git_reference_free(head);
    }
    if (!current.empty() && current == target && target != previous) {
        // A tie, including two unreadable branches, keeps HEAD on the target because the
        // comparison below is strict.
        const std::size_t onTarget = differencesFromBranch(target);
        const std::size_t onPrevious = differencesFromBranch(previous);
        if (onPrevious < onTarget && isValidBranchName(previous) &&
            git_repository_set_head(handle_, ("refs/heads/" + previous).c_str()) == 0) {
            spdlog::warn(
                "[Kordo] Source control: a switch to branch '{}' was interrupted before its files were "
                "written; HEAD is back on '{}'.",
                target, previous);
        } else {
            spdlog::warn(
                "[Kordo] Source control: a switch to branch '{}' was interrupted after its files were "
                "written; HEAD stays on '{}'.",
                target, target);
        }
        // Brings the index in line with the disk for whichever branch HEAD ended on.
        if (auto staged = stageAll(true); !staged) {
            spdlog::warn("[Kordo] Source control could not restage after an interrupted branch switch: {}",
                         staged.error().message);
        }
    }
    std::error_code ec;
    // Removed whatever the outcome, so the same record is not acted on at the next start. The
    // error code form keeps a failed removal from throwing.
    fs::remove(switchRecordPath(), ec);
}

}  // namespace arvane::core::vcs
