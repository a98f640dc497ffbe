#pragma once
// The gateway root under git: the folder that holds the gateway configuration
// file and the projects/ tree beside it. Only three things are ever
// version-controlled there (the managed .gitignore, the configuration file and
// projects/); secrets, users, keys, databases and logs share the folder and
// never enter the index. The repository only records: it never fetches,
// pushes, merges or checks files out. Planning file contents and moving refs
// is all it does; writing the working copy is the caller's business.
//
// Every public operation takes the one mutex for its whole run, so calls from
// request handlers, the configuration-save path and start-up never
// interleave. Callers that also hold the configuration document lock take
// that lock first.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/vcs/GitTypes.h"

struct git_repository;
struct git_commit;
struct git_tree;
struct git_index;
struct git_diff;
struct git_oid;

namespace arvane::core::vcs {

// Owners of the library objects the readers hand out.
struct GitFree {
    void operator()(git_commit* p) const noexcept;
    void operator()(git_tree* p) const noexcept;
    void operator()(git_index* p) const noexcept;
    void operator()(git_diff* p) const noexcept;
};
using CommitPtr = std::unique_ptr<git_commit, GitFree>;
using TreePtr = std::unique_ptr<git_tree, GitFree>;
using IndexPtr = std::unique_ptr<git_index, GitFree>;
using DiffPtr = std::unique_ptr<git_diff, GitFree>;

// "stage: library message", or the stage alone when the library said nothing.
std::string stageMessage(std::string_view stage);
GitError stageError(std::string_view stage);
std::string oidToHex(const git_oid& id);

// Drops NUL, LF, CR, '<' and '>' and trims spaces at both ends.
std::string cleanSignatureField(std::string_view text);
// The address a commit carries for an author who gave none: the name folded
// to lower case with its other characters run together as '.', at localhost
// ("Arvane Kordo" is "arvane.kordo@localhost").
std::string addressFor(std::string_view name);

// Writes `text` to `path` unless the file already holds exactly it.
struct FileWriteOutcome {
    bool ok = false;
    bool written = false;
};
FileWriteOutcome writeFileIfChanged(const std::filesystem::path& path, std::string_view text);

class GitRepository final {
public:
    static constexpr std::string_view kTrunk = "main";
    static constexpr std::string_view kInitialMessage =
        "Initial import of the gateway configuration\n\nRecorded by Arvane Kordo when source control was first "
        "enabled on this gateway.\n";

    // Opens the repository at exactly `root` (never one further up), creating
    // it with branch main and an initial import commit when there is none. An
    // interrupted branch switch is repaired here. Returns the object or why
    // version control is unavailable.
    static std::variant<std::unique_ptr<GitRepository>, std::string> open(const std::filesystem::path& root,
                                                                         const std::string& configFileName,
                                                                         const CommitAuthor& author);
    ~GitRepository();
    GitRepository(const GitRepository&) = delete;
    GitRepository& operator=(const GitRepository&) = delete;

    const std::filesystem::path& root() const noexcept { return root_; }
    const std::string& configFileName() const noexcept { return configFileName_; }
    bool created() const noexcept { return created_; }

    // --- the version-controlled set (pure) ---
    static bool isVersionControlledPath(std::string_view path, std::string_view configFileName);
    static std::string ignoreFileText(std::string_view configFileName);
    static bool isValidBranchName(std::string_view name);

    // --- staging ---
    // Rewrites the managed ignore file when it differs, then stages the
    // configuration file, the ignore file and, with `includeProjects`, the
    // projects/ tree; drops every index entry outside the set. A
    // configuration file holding a clear-text credential is not staged (its
    // index entry stays as it was); the rest is, and the refusal naming the
    // member is returned.
    GitResult<void> stageGatewayFiles(bool includeProjects);

    // The gateway writes its files first and stages them after; a crash in
    // between would leave its own write looking like an edit made behind
    // its back. A write is announced before it starts (a record in the
    // repository folder, cleared by the next stageGatewayFiles), and the
    // next start stages what an announced write left (stageInterruptedWrite;
    // true when it found one).
    GitResult<void> noteWriteComing();
    GitResult<bool> stageInterruptedWrite();

    // The first commit of a repository created before the configuration
    // file existed, once it does: stages the gateway's files and commits
    // them with the initial message. False when HEAD already has a commit
    // or nothing is there to record.
    GitResult<bool> recordInitialImport(const CommitAuthor& author);

    // --- commits and refs ---
    GitResult<std::string> commit(const std::string& message, const CommitAuthor& author);
    GitResult<std::string> commitPaths(const std::vector<std::string>& paths, const std::string& message,
                                       const CommitAuthor& author);
    GitResult<GitBranchInfo> createBranch(const std::string& name, const std::string& at);
    GitResult<void> setHead(const std::string& name);

    // --- reading ---
    GitResult<std::string> readFile(const std::string& ref, const std::string& path);
    GitResult<GitFileUpdate> restoreFile(const std::string& ref, const std::string& path);
    GitResult<GitStatus> status();
    // With a view, each file's patch is made of the texts the view shows.
    GitResult<std::vector<GitFileDiff>> diffCommit(const std::string& ref, const FileView& view = {});
    GitResult<std::vector<GitFileDiff>> diffUncommitted(const FileView& view = {});
    GitResult<std::vector<GitCommitInfo>> history(std::uint64_t limit, std::uint64_t skip, const std::string& path);
    GitResult<std::vector<GitBranchInfo>> listBranches();
    GitResult<std::vector<GitFileUpdate>> checkoutBranch(const std::string& name);
    GitResult<std::vector<GitFileUpdate>> revert(const std::string& ref);

    // --- branch switches ---
    // A switch moves HEAD before the files are written, so a crash in between
    // would leave HEAD on a branch the files do not match. The switch records
    // both branches first; the record is cleared when the switch ends either
    // way, and an open that finds one puts HEAD on whichever branch the files
    // match and restages.
    GitResult<void> beginSwitch(const std::string& previous, const std::string& target);
    void endSwitch() noexcept;

private:
    GitRepository(std::filesystem::path root, std::string configFileName);

    std::filesystem::path switchRecordPath() const;
    std::filesystem::path pendingWritePath() const;
    void clearPendingWrite() noexcept;
    void repairInterruptedSwitch();
    // Empty on success, else what failed.
    std::string writeLooseObjectsQuickly();
    std::size_t differencesFromBranch(const std::string& branch);

    // Shared readers: the caller holds mutex_.
    static GitResult<CommitPtr> readHeadCommit(git_repository* repo);
    static GitResult<TreePtr> readHeadTree(git_repository* repo);
    static GitResult<TreePtr> readCommitTree(git_commit* commit);
    static GitResult<TreePtr> readParentTree(git_commit* commit);
    static GitResult<std::string> readBlobText(git_repository* repo, const git_oid& id);
    static GitResult<IndexPtr> openIndex(git_repository* repo);
    static GitResult<CommitPtr> resolveRef(git_repository* repo, const std::string& ref);

    GitResult<void> writeIgnoreFile();
    GitResult<void> stageAll(bool includeProjects);
    GitResult<void> stageAllBut(bool includeProjects, std::optional<GitError>& refusal);
    GitResult<void> checkNoCleartextCredential() const;
    GitResult<std::string> createCommit(const git_oid& tree, git_commit* parent, const std::string& message,
                                        const CommitAuthor& author);
    GitResult<std::string> commitStaged(const std::string& message, const CommitAuthor& author);
    std::vector<GitFileChange> collectChanges(git_diff* diff) const;
    GitResult<std::vector<GitFileDiff>> formatPatch(git_diff* diff, const FileView& view) const;
    // The patch of one file between the texts `view` shows of its two sides.
    GitResult<void> viewPatch(git_diff* diff, std::size_t index, const FileView& view, GitFileDiff& file) const;
    GitResult<std::vector<GitFileUpdate>> collectFileUpdates(git_diff* diff) const;

    const std::filesystem::path root_;
    const std::string configFileName_;
    git_repository* handle_ = nullptr;
    bool created_ = false;
    std::mutex mutex_;
};

}  // namespace arvane::core::vcs
