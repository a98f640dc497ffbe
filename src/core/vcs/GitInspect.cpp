// Read-only operations: files at a commit, status, diffs, history, branch
// listing and the checkout and revert plans.
#include <git2.h>

#include <algorithm>

#include "core/vcs/GitRepository.h"

namespace arvane::core::vcs {

namespace {

// Untracked and ignored files count as Added because status() asks for both when it compares the
// index with the disk. Statuses not named here fall back to Modified.
GitChangeKind kindOf(git_delta_t status) {
    switch (status) {
        case GIT_DELTA_ADDED:
        case GIT_DELTA_COPIED:
        case GIT_DELTA_IGNORED:
        case GIT_DELTA_UNTRACKED: return GitChangeKind::Added;
        case GIT_DELTA_DELETED: return GitChangeKind::Deleted;
        case GIT_DELTA_RENAMED: return GitChangeKind::Renamed;
        case GIT_DELTA_TYPECHANGE: return GitChangeKind::TypeChange;
        default: return GitChangeKind::Modified;
    }
}

// A deleted file is named by its old side. For a rename this gives the new path, and callers take
// the old one from the delta themselves.
const char* deltaPath(const git_diff_delta* delta) {
    return delta->status == GIT_DELTA_DELETED ? delta->old_file.path : delta->new_file.path;
}

// True only when both trees hold the same object at `path`, or neither holds
// one; any other answer (including a failed lookup) means "look closer".
bool sameEntry(git_tree* before, git_tree* after, const std::string& path) {
    // A null tree answers like a tree without the entry, so a commit with no parent tree can be
    // compared in the same way as others.
    const auto lookup = [&path](git_tree* tree, git_oid& id, git_filemode_t& mode) -> int {
        if (tree == nullptr) return GIT_ENOTFOUND;
        git_tree_entry* entry = nullptr;
        const int rc = git_tree_entry_bypath(&entry, tree, path.c_str());
        if (rc == 0) {
            // The entry belongs to this lambda and is freed below, so its id is copied out for the
            // comparison that follows.
            git_oid_cpy(&id, git_tree_entry_id(entry));
            mode = git_tree_entry_filemode(entry);
            git_tree_entry_free(entry);
        }
        return rc;
    };
    git_oid a;
    git_oid b;
    git_filemode_t modeA = GIT_FILEMODE_UNREADABLE;
    git_filemode_t modeB = GIT_FILEMODE_UNREADABLE;
    const int ra = lookup(before, a, modeA);
    const int rb = lookup(after, b, modeB);
    if (ra == GIT_ENOTFOUND && rb == GIT_ENOTFOUND) return true;
    // The mode is part of the comparison: a file whose executable bit changed has the same object
    // id but is still a change. An entry found on one side only also ends up false here.
    return ra == 0 && rb == 0 && modeA == modeB && git_oid_equal(&a, &b) != 0;
}

struct PatchFree {
    void operator()(git_patch* p) const noexcept { git_patch_free(p); }
};

// The patch as the text git prints; false when libgit2 could not print it.
bool patchText(git_patch* patch, std::string& text) {
    // libgit2 allocates the buffer's memory, so it is disposed of on the failure path as well as
    // after the copy.
    git_buf buffer = GIT_BUF_INIT;
    if (git_patch_to_buf(&buffer, patch) != 0) {
        git_buf_dispose(&buffer);
        return false;
    }
    text.assign(buffer.ptr, buffer.size);
    git_buf_dispose(&buffer);
    return true;
}

}  // namespace

// Lists the deltas whose path is under version control. Paths are copied into strings, so the
// result does not depend on the diff, which the callers free.
std::vector<GitFileChange> GitRepository::collectChanges(git_diff* diff) const {
    std::vector<GitFileChange> changes;
    const std::size_t count = git_diff_num_deltas(diff);
    for (std::size_t i = 0; i < count; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff, i);
        const std::string path = deltaPath(delta);
        if (!isVersionControlledPath(path, configFileName_)) continue;
        GitFileChange change{path, kindOf(delta->status), {}};
        if (delta->status == GIT_DELTA_RENAMED) change.oldPath = delta->old_file.path;
        changes.push_back(std::move(change));
    }
    return changes;
}

// Replaces the raw patch that formatPatch has already put into the file entry when the view hides
// something. A withheld side drops the text altogether, a redacted side has the patch rebuilt from
// the viewed texts, and otherwise the raw patch stays. Withholding is tested first, so it wins
// when one side is withheld and the other redacted.
GitResult<void> GitRepository::viewPatch(git_diff* diff, std::size_t index, const FileView& view,
                                         GitFileDiff& file) const {
    const git_diff_delta& delta = *git_diff_get_delta(diff, index);
    // Gives one of three results: an error when the blob cannot be read, an empty optional when
    // the file does not exist on that side, or the text as the view shows it.
    const auto side = [&](const git_diff_file& f) -> GitResult<std::optional<ViewedFile>> {
        if ((f.flags & GIT_DIFF_FLAG_EXISTS) == 0) return std::optional<ViewedFile>();
        auto text = readBlobText(handle_, f.id);
        if (!text) return text.error();
        return std::optional<ViewedFile>(view(f.path, text.value()));
    };
    auto before = side(delta.old_file);
    if (!before) return before.error();
    auto after = side(delta.new_file);
    if (!after) return after.error();
    const auto& a = before.value();
    const auto& b = after.value();
    if ((a && a->withheld) || (b && b->withheld)) {
        file.withheld = true;
        // The entry still holds the raw patch at this point; without the clear, the withheld text
        // would go out beside the flag.
        file.patch.clear();
        return {};
    }
    if (!(a && a->redacted) && !(b && b->redacted)) return {};
    git_patch* raw = nullptr;
    // A missing side is passed as a null buffer of length 0, which libgit2 takes as no file, so
    // additions and deletions keep their form.
    if (git_patch_from_buffers(&raw, a ? a->text.data() : nullptr, a ? a->text.size() : 0, delta.old_file.path,
                               b ? b->text.data() : nullptr, b ? b->text.size() : 0, delta.new_file.path,
                               nullptr) != 0)
        return stageError("Building a patch");
    std::unique_ptr<git_patch, PatchFree> patch(raw);
    file.redacted = true;
    // Cleared before the new patch is checked or printed, so the raw text cannot remain when there
    // is no rebuilt patch to put in its place.
    file.patch.clear();
    if (!patch) return {};
    if (!patchText(patch.get(), file.patch)) return stageError("Printing a patch");
    return {};
}

// Makes one entry for each version-controlled delta. A failure on one file fails the whole call,
// so a caller does not get a list with files silently left out.
GitResult<std::vector<GitFileDiff>> GitRepository::formatPatch(git_diff* diff, const FileView& view) const {
    std::vector<GitFileDiff> files;
    const std::size_t count = git_diff_num_deltas(diff);
    for (std::size_t i = 0; i < count; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff, i);
        const std::string path = deltaPath(delta);
        if (!isVersionControlledPath(path, configFileName_)) continue;
        git_patch* raw = nullptr;
        if (git_patch_from_diff(&raw, diff, i) != 0) return stageError("Building a patch");
        std::unique_ptr<git_patch, PatchFree> patch(raw);
        GitFileDiff file{path, {}, kindOf(delta->status), false, {}};
        if (delta->status == GIT_DELTA_RENAMED) file.oldPath = delta->old_file.path;
        // The patch call decides binary-ness, so the flag is read after it.
        file.binary = !patch || (git_diff_get_delta(diff, i)->flags & GIT_DIFF_FLAG_BINARY) != 0;
        if (!file.binary) {
            if (!patchText(patch.get(), file.patch)) return stageError("Printing a patch");
            // Without a view the raw patch is kept. Binary entries skip this step because they
            // carry no patch text to hide.
            if (view)
                if (auto viewed = viewPatch(diff, i, view, file); !viewed) return viewed.error();
        }
        files.push_back(std::move(file));
    }
    return files;
}

// Turns a diff into the writes and deletions that lead from its old side to its new side, without
// touching the disk. Callers must therefore pass the current state as old and the wanted state as
// new. They must not run rename detection on the diff either: a moved file has to arrive as a
// deletion and an addition, since a rename delta would add the new path here and leave the old one
// in place.
GitResult<std::vector<GitFileUpdate>> GitRepository::collectFileUpdates(git_diff* diff) const {
    std::vector<GitFileUpdate> plan;
    const std::size_t count = git_diff_num_deltas(diff);
    for (std::size_t i = 0; i < count; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff, i);
        const std::string path = deltaPath(delta);
        // The ignore file stays out of the plans, in line with restoreFile, which refuses it.
        if (path == ".gitignore" || !isVersionControlledPath(path, configFileName_)) continue;
        if (delta->status == GIT_DELTA_DELETED) {
            // An update without content stands for a deletion.
            plan.push_back(GitFileUpdate{path, std::nullopt});
            continue;
        }
        auto content = readBlobText(handle_, delta->new_file.id);
        // One unreadable blob rejects the plan as a whole, so a caller cannot apply half of it.
        if (!content) return content.error();
        plan.push_back(GitFileUpdate{path, std::move(content).value()});
    }
    return plan;
}

// ---- files at a commit -----------------------------------------------------

GitResult<std::string> GitRepository::readFile(const std::string& ref, const std::string& path) {
    // The path is checked before the lock is taken, as the check needs nothing from the
    // repository.
    if (!isVersionControlledPath(path, configFileName_)) {
        return GitError{GitErrorKind::InvalidArgument, "Not a version-controlled path", {}};
    }
    std::lock_guard lock(mutex_);
    auto commit = resolveRef(handle_, ref);
    if (!commit) return commit.error();
    auto tree = readCommitTree(commit.value().get());
    if (!tree) return tree.error();
    git_tree_entry* entry = nullptr;
    const int rc = git_tree_entry_bypath(&entry, tree.value().get(), path.c_str());
    // A missing path gets its own error kind, apart from a lookup that failed for some other
    // reason.
    if (rc == GIT_ENOTFOUND) return GitError{GitErrorKind::NotFound, "'" + path + "' does not exist at that commit", {}};
    if (rc != 0) return stageError("Looking up '" + path + "'");
    // From here on the entry is freed on each return path; it must also outlive the blob lookup,
    // which reads the id stored in it.
    std::unique_ptr<git_tree_entry, decltype(&git_tree_entry_free)> owned(entry, &git_tree_entry_free);
    if (git_tree_entry_type(entry) != GIT_OBJECT_BLOB) {
        return GitError{GitErrorKind::InvalidArgument, "'" + path + "' is a directory", {}};
    }
    git_blob* blob = nullptr;
    if (git_blob_lookup(&blob, handle_, git_tree_entry_id(entry)) != 0) return stageError("Reading '" + path + "'");
    // Built from pointer and size rather than as a C string, so content with zero bytes is not cut
    // short. The copy has to be made before the blob is freed.
    std::string text(static_cast<const char*>(git_blob_rawcontent(blob)), static_cast<std::size_t>(git_blob_rawsize(blob)));
    git_blob_free(blob);
    return text;
}

// Returns the change that would bring the file back and writes nothing itself.
GitResult<GitFileUpdate> GitRepository::restoreFile(const std::string& ref, const std::string& path) {
    if (path == ".gitignore") {
        return GitError{GitErrorKind::InvalidArgument, "The ignore file is managed by Kordo and is not restored", {}};
    }
    if (!isVersionControlledPath(path, configFileName_)) {
        return GitError{GitErrorKind::InvalidArgument, "Not a version-controlled path", {}};
    }
    std::lock_guard lock(mutex_);
    auto commit = resolveRef(handle_, ref);
    if (!commit) return commit.error();
    auto tree = readCommitTree(commit.value().get());
    if (!tree) return tree.error();
    git_tree_entry* entry = nullptr;
    const int rc = git_tree_entry_bypath(&entry, tree.value().get(), path.c_str());
    // Where readFile reports an error, a path absent from the commit is a valid answer here: going
    // back to that commit means deleting the file.
    if (rc == GIT_ENOTFOUND) return GitFileUpdate{path, std::nullopt};
    if (rc != 0) return stageError("Looking up '" + path + "'");
    std::unique_ptr<git_tree_entry, decltype(&git_tree_entry_free)> owned(entry, &git_tree_entry_free);
    if (git_tree_entry_type(entry) != GIT_OBJECT_BLOB) {
        return GitError{GitErrorKind::InvalidArgument, "'" + path + "' is a directory", {}};
    }
    auto content = readBlobText(handle_, *git_tree_entry_id(entry));
    if (!content) return content.error();
    return GitFileUpdate{path, std::move(content).value()};
}

// ---- status and diffs ------------------------------------------------------

GitResult<GitStatus> GitRepository::status() {
    // Two comparisons make up the status: HEAD against the index gives the uncommitted changes,
    // and the index against the disk gives the out-of-band ones. A file changed in both steps
    // appears in both lists.
    std::lock_guard lock(mutex_);
    GitStatus out;
    // With a detached HEAD the branch stays empty. HEAD is read as a symbolic reference and not
    // resolved to a commit, so the branch name is known even before its first commit.
    if (git_repository_head_detached(handle_) != 1) {
        git_reference* head = nullptr;
        if (git_reference_lookup(&head, handle_, "HEAD") == 0) {
            if (git_reference_type(head) == GIT_REFERENCE_SYMBOLIC) {
                std::string name = git_reference_symbolic_target(head);
                // The prefix "refs/heads/" is 11 characters long, so "refs/heads/main" becomes
                // "main".
                if (name.size() > 10 && name.rfind("refs/heads/", 0) == 0) name.erase(0, 11);
                out.branch = std::move(name);
            }
            git_reference_free(head);
        }
    }
    auto commit = readHeadCommit(handle_);
    if (!commit) return commit.error();
    // A null commit is not an error but a repository without commits, and leaves head empty.
    if (commit.value()) out.head = oidToHex(*git_commit_id(commit.value().get()));
    auto tree = readHeadTree(handle_);
    if (!tree) return tree.error();
    auto index = openIndex(handle_);
    if (!index) return index.error();

    git_diff_options options;
    git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION);
    git_diff* staged = nullptr;
    if (git_diff_tree_to_index(&staged, handle_, tree.value().get(), index.value().get(), &options) != 0) {
        return stageError("Comparing HEAD with the index");
    }
    DiffPtr ownedStaged(staged);
    out.uncommitted = collectChanges(staged);

    git_diff_options disk;
    git_diff_options_init(&disk, GIT_DIFF_OPTIONS_VERSION);
    // Ignored files are included so that an ignore rule cannot hide a file that counts as
    // version-controlled. The two recurse flags list the files inside such folders instead of the
    // folder as one entry. Turning off pattern matching makes the pathspecs literal, so a
    // configuration name with a "*" in it would match just itself.
    disk.flags = GIT_DIFF_INCLUDE_IGNORED | GIT_DIFF_RECURSE_IGNORED_DIRS | GIT_DIFF_INCLUDE_UNTRACKED |
                 GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_DISABLE_PATHSPEC_MATCH;
    // The pathspec array takes non-const char pointers, hence these local copies. They have to
    // stay alive until the diff call returns.
    std::string config = configFileName_;
    char ignore[] = ".gitignore";
    char projects[] = "projects";
    char* pathspecs[] = {config.data(), ignore, projects};
    disk.pathspec = {pathspecs, 3};
    git_diff* workdir = nullptr;
    if (git_diff_index_to_workdir(&workdir, handle_, index.value().get(), &disk) != 0) {
        return stageError("Comparing the index with the working tree");
    }
    DiffPtr ownedWorkdir(workdir);
    out.outOfBand = collectChanges(workdir);
    return out;
}

// The parent is the old side and the commit the new one, so lines marked as added are those the
// commit brought in.
GitResult<std::vector<GitFileDiff>> GitRepository::diffCommit(const std::string& ref, const FileView& view) {
    std::lock_guard lock(mutex_);
    auto commit = resolveRef(handle_, ref);
    if (!commit) return commit.error();
    auto parent = readParentTree(commit.value().get());
    if (!parent) return parent.error();
    auto tree = readCommitTree(commit.value().get());
    if (!tree) return tree.error();
    git_diff* diff = nullptr;
    if (git_diff_tree_to_tree(&diff, handle_, parent.value().get(), tree.value().get(), nullptr) != 0) {
        return stageError("Diffing the commit");
    }
    // The diff has to live through formatPatch, which reads deltas and builds patches from it.
    DiffPtr owned(diff);
    return formatPatch(diff, view);
}

// Covers the same comparison as the uncommitted list in status(). Edits on disk that are not in
// the index do not appear here.
GitResult<std::vector<GitFileDiff>> GitRepository::diffUncommitted(const FileView& view) {
    std::lock_guard lock(mutex_);
    auto tree = readHeadTree(handle_);
    if (!tree) return tree.error();
    auto index = openIndex(handle_);
    if (!index) return index.error();
    git_diff* diff = nullptr;
    if (git_diff_tree_to_index(&diff, handle_, tree.value().get(), index.value().get(), nullptr) != 0) {
        return stageError("Comparing HEAD with the index");
    }
    DiffPtr owned(diff);
    return formatPatch(diff, view);
}

// ---- history ---------------------------------------------------------------

GitResult<std::vector<GitCommitInfo>> GitRepository::history(std::uint64_t limit, std::uint64_t skip,
                                                             const std::string& path) {
    // Walks back from HEAD and collects the commits that match the path. Both skip and limit count
    // matching commits, not commits walked, so pages stay even when a filter passes over many of
    // them.
    std::vector<GitCommitInfo> result;
    if (limit == 0) return result;
    std::lock_guard lock(mutex_);
    auto head = readHeadCommit(handle_);
    if (!head) return head.error();
    // A repository without commits has an empty history, which is not an error.
    if (!head.value()) return result;
    git_revwalk* raw = nullptr;
    if (git_revwalk_new(&raw, handle_) != 0) return stageError("Walking history");
    std::unique_ptr<git_revwalk, decltype(&git_revwalk_free)> walk(raw, &git_revwalk_free);
    // Topological order keeps children ahead of their parents even when commit clocks disagree;
    // time then orders commits that are not related.
    if (git_revwalk_sorting(raw, GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME) != 0 ||
        git_revwalk_push(raw, git_commit_id(head.value().get())) != 0) {
        return stageError("Walking history");
    }
    // Trailing slashes are dropped because the folder test below looks for the slash itself:
    // "a/b/" becomes "a/b". A path of "/" alone becomes empty and so means no filter.
    std::string filter = path;
    while (!filter.empty() && filter.back() == '/') filter.pop_back();

    // Limits how many commits one call examines, since a filter that rarely matches could
    // otherwise walk a very long history. When it runs out, the call returns what it has found so
    // far, without an error.
    std::uint64_t budget = 20000;
    std::uint64_t matched = 0;
    git_oid id;
    while (git_revwalk_next(&id, raw) == 0) {
        git_commit* rawCommit = nullptr;
        if (git_commit_lookup(&rawCommit, handle_, &id) != 0) return stageError("Reading a commit");
        CommitPtr commit(rawCommit);
        auto parentTree = readParentTree(rawCommit);
        if (!parentTree) return parentTree.error();
        auto tree = readCommitTree(rawCommit);
        if (!tree) return tree.error();
        // With a filter, the entry at the filtered path is compared first: a
        // commit that left it (file or folder) as it was changed nothing the
        // filter can match and needs no diff at all.
        if (!filter.empty() && sameEntry(parentTree.value().get(), tree.value().get(), filter)) {
            // Commits passed over here use up the budget as well, or a path that no commit touched
            // would be searched without limit.
            if (--budget == 0) break;
            continue;
        }
        git_diff* rawDiff = nullptr;
        if (git_diff_tree_to_tree(&rawDiff, handle_, parentTree.value().get(), tree.value().get(), nullptr) != 0) {
            return stageError("Diffing a commit");
        }
        DiffPtr diff(rawDiff);
        std::vector<GitFileChange> files = collectChanges(rawDiff);

        // Matches the path itself or something below it. For the filter "projects/a",
        // "projects/a/x" matches, while "projects/ab" fails because the character after the prefix
        // is "b" and not a slash.
        const auto under = [&filter](const std::string& p) {
            return p == filter || (p.size() > filter.size() && p.compare(0, filter.size(), filter) == 0 &&
                                   p[filter.size()] == '/');
        };
        // The old path is tested too, so a file renamed out of the filtered folder still counts as
        // a change to it. Without a filter a commit matches even if its list of files is empty.
        const bool matches = filter.empty() || std::any_of(files.begin(), files.end(), [&](const GitFileChange& f) {
                                 return under(f.path) || (!f.oldPath.empty() && under(f.oldPath));
                             });
        if (matches) {
            // With skip 20 and limit 10, matches 0 to 19 are just counted and matches 20 to 29 are
            // returned.
            if (matched >= skip) {
                GitCommitInfo info;
                info.id = oidToHex(id);
                const unsigned parents = git_commit_parentcount(rawCommit);
                for (unsigned i = 0; i < parents; ++i) info.parents.push_back(oidToHex(*git_commit_parent_id(rawCommit, i)));
                if (const git_signature* author = git_commit_author(rawCommit)) {
                    info.authorName = author->name != nullptr ? author->name : "";
                    info.authorEmail = author->email != nullptr ? author->email : "";
                    // Git keeps seconds since the epoch and the result holds milliseconds:
                    // 1700000000 becomes 1700000000000. The widening comes before the
                    // multiplication.
                    info.time = static_cast<std::int64_t>(author->when.time) * 1000;
                }
                if (const char* summary = git_commit_summary(rawCommit)) info.summary = summary;
                if (const char* message = git_commit_message(rawCommit)) info.message = message;
                info.files = std::move(files);
                result.push_back(std::move(info));
            }
            ++matched;
        }
        if (result.size() >= limit) break;
        if (--budget == 0) break;
    }
    return result;
}

// ---- branches and plans ----------------------------------------------------

GitResult<std::vector<GitBranchInfo>> GitRepository::listBranches() {
    std::lock_guard lock(mutex_);
    // Holds a value only when hasTrunk is true. Without a main branch no branch is reported as
    // merged through this test.
    git_oid trunk;
    const bool hasTrunk = git_reference_name_to_id(&trunk, handle_, "refs/heads/main") == 0;
    git_branch_iterator* rawIterator = nullptr;
    if (git_branch_iterator_new(&rawIterator, handle_, GIT_BRANCH_LOCAL) != 0) return stageError("Listing branches");
    std::unique_ptr<git_branch_iterator, decltype(&git_branch_iterator_free)> iterator(rawIterator,
                                                                                       &git_branch_iterator_free);
    std::vector<GitBranchInfo> branches;
    git_reference* ref = nullptr;
    git_branch_t type;
    while (git_branch_next(&ref, &type, rawIterator) == 0) {
        // The iterator hands over a new reference on each round, so it is owned at once and also
        // freed when the loop skips the branch.
        std::unique_ptr<git_reference, decltype(&git_reference_free)> owned(ref, &git_reference_free);
        const char* name = nullptr;
        if (git_branch_name(&name, ref) != 0 || name == nullptr) continue;
        GitBranchInfo info;
        info.name = name;
        info.current = git_branch_is_head(ref) == 1;
        // A symbolic reference has no object id of its own, so such a branch is listed without a
        // head.
        if (git_reference_type(ref) == GIT_REFERENCE_DIRECT) {
            const git_oid* target = git_reference_target(ref);
            info.head = oidToHex(*target);
            // A branch is merged when main can reach its head. libgit2 does not count a commit as
            // its own descendant, so equal ids are tested first, which makes main itself merged.
            // Comparing with 1 treats a failed graph query, which is negative, as not merged.
            info.merged = hasTrunk && (git_oid_equal(target, &trunk) != 0 ||
                                       git_graph_descendant_of(handle_, &trunk, target) == 1);
        }
        branches.push_back(std::move(info));
    }
    std::sort(branches.begin(), branches.end(),
              [](const GitBranchInfo& a, const GitBranchInfo& b) { return a.name < b.name; });
    return branches;
}

// Works out which files would change, but neither moves HEAD nor writes files. The name is
// validated before it becomes part of a reference path.
GitResult<std::vector<GitFileUpdate>> GitRepository::checkoutBranch(const std::string& name) {
    if (!isValidBranchName(name)) return GitError{GitErrorKind::InvalidArgument, "Not a valid branch name", {}};
    std::lock_guard lock(mutex_);
    auto branch = resolveRef(handle_, "refs/heads/" + name);
    // Each failure to resolve the branch is reported as NotFound, with the original error dropped.
    if (!branch) return GitError{GitErrorKind::NotFound, "No branch named '" + name + "'", {}};
    auto branchTree = readCommitTree(branch.value().get());
    if (!branchTree) return branchTree.error();
    auto headTree = readHeadTree(handle_);
    if (!headTree) return headTree.error();
    git_diff* raw = nullptr;
    // HEAD is the old side, so a file present in HEAD but not on the branch becomes a deletion in
    // the plan.
    if (git_diff_tree_to_tree(&raw, handle_, headTree.value().get(), branchTree.value().get(), nullptr) != 0) {
        return stageError("Comparing the branch with HEAD");
    }
    DiffPtr diff(raw);
    return collectFileUpdates(raw);
}

// Computes the undo of one commit on top of HEAD as an index in memory, then returns the
// difference from HEAD as a plan. Later commits that do not overlap with it are kept.
GitResult<std::vector<GitFileUpdate>> GitRepository::revert(const std::string& ref) {
    std::lock_guard lock(mutex_);
    auto commit = resolveRef(handle_, ref);
    if (!commit) return commit.error();
    const unsigned parents = git_commit_parentcount(commit.value().get());
    if (parents == 0) {
        return GitError{GitErrorKind::InvalidArgument, "The first commit has nothing before it to go back to", {}};
    }
    auto head = readHeadCommit(handle_);
    if (!head) return head.error();
    if (!head.value()) return GitError{GitErrorKind::NotFound, "There are no commits yet", {}};
    git_merge_options merge;
    git_merge_options_init(&merge, GIT_MERGE_OPTIONS_VERSION);
    git_index* rawIndex = nullptr;
    // A merge commit needs to know which parent to go back to: 1 picks the first. For an ordinary
    // commit the value must be 0, as libgit2 rejects a parent number there.
    if (git_revert_commit(&rawIndex, handle_, commit.value().get(), head.value().get(), parents > 1 ? 1 : 0, &merge) !=
        0) {
        return stageError("Computing the revert");
    }
    IndexPtr index(rawIndex);
    // Conflicts do not make the call above fail; they are recorded in the index, so they have to
    // be checked before a plan is made from it.
    if (git_index_has_conflicts(rawIndex)) {
        GitError conflict{GitErrorKind::Conflict,
                          "Later commits changed the same content, so this commit cannot be undone automatically",
                          {}};
        git_index_conflict_iterator* rawIterator = nullptr;
        // The paths are an extra: if the iterator cannot be created, the conflict is still
        // returned, with an empty list.
        if (git_index_conflict_iterator_new(&rawIterator, rawIndex) == 0) {
            const git_index_entry* ancestor = nullptr;
            const git_index_entry* ours = nullptr;
            const git_index_entry* theirs = nullptr;
            while (git_index_conflict_next(&ancestor, &ours, &theirs, rawIterator) == 0) {
                // A side is null where the file does not exist, for instance when HEAD has since
                // deleted it. The path is taken from the first side present: ours, then theirs,
                // then the ancestor.
                const git_index_entry* side = ours != nullptr ? ours : theirs != nullptr ? theirs : ancestor;
                if (side != nullptr) conflict.paths.emplace_back(side->path);
            }
            git_index_conflict_iterator_free(rawIterator);
        }
        return conflict;
    }
    auto headTree = readCommitTree(head.value().get());
    if (!headTree) return headTree.error();
    git_diff* raw = nullptr;
    // The index is passed explicitly, because a null one would make libgit2 compare with the
    // repository's own index instead of the computed revert.
    if (git_diff_tree_to_index(&raw, handle_, headTree.value().get(), rawIndex, nullptr) != 0) {
        return stageError("Comparing the revert with HEAD");
    }
    DiffPtr diff(raw);
    return collectFileUpdates(raw);
}

}  // namespace arvane::core::vcs
