#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/project/TreeFile.h"
#include "core/project/TreeResult.h"

namespace arvane::core {

struct StagingRecoveryReport {
    std::vector<std::string> finished;   // target names of completed transactions
    std::vector<std::string> discarded;  // folder names of deleted uncommitted transactions
    std::vector<std::string> errors;
};

// Replaces one folder under a root (in practice "projects") with a complete new
// set of files so that after a crash, once recover() has run, the folder holds
// the whole old set or the whole new set. All state lives on disk in
// root/".arvane-staging"; callers run commits for one root one at a time.
// Points of a commit at which a caller may stop it to model a crash.
enum class StagingStep {
    TreeStaged,       // every file written, no "target" yet
    TargetWritten,    // "target" written, no marker yet
    MarkerWritten,    // "COMMITTED.tmp" written, not renamed
    Committed,        // "COMMITTED" exists, target untouched
    MovedAside,       // old target in "old", new tree not yet in place (plain renames)
    Exchanged,        // target and "tree" swapped, "tree" still holds the old content
    InPlace,          // new tree in place, transaction folder not yet deleted
    MarkerRemoved,    // "COMMITTED" deleted during cleanup, rest still there
};

// Faults a commit can be run under, so that crash recovery and the fallback
// for older file systems can be exercised; the gateway runs with none.
struct StagingFaults {
    // Told each step; true makes the commit stop on the spot, as if the
    // process had died there (nothing is cleaned up).
    std::function<bool(StagingStep)> stopAt;
    // Swap with plain renames, as on a file system without RENAME_EXCHANGE.
    bool withoutExchange = false;
};

class StagingArea final {
public:
    StagingArea() = delete;

    static constexpr std::string_view kStagingFolder = ".arvane-staging";

    // `files` are relative to the target folder and form its entire new content.
    static TreeError commit(const std::filesystem::path& root, std::string_view targetName,
                            const std::vector<TreeFile>& files, const StagingFaults& faults = {});
    // Changes some files of an existing target folder in one transaction:
    // `changed` (relative to the target) are written, `removed` deleted, the
    // rest left as it is. After a crash, once recover() has run, the target
    // holds every change or none. Only the changed files and the folders they
    // sit in are flushed, never the whole file system.
    static TreeError commitChanges(const std::filesystem::path& root, std::string_view targetName,
                                   const std::vector<TreeFile>& changed, const std::vector<std::string>& removed,
                                   const StagingFaults& faults = {});
    // Finishes committed transactions (oldest first) and discards the others.
    static StagingRecoveryReport recover(const std::filesystem::path& root);
    // Re-runnable: each step first looks at what is already done.
    static TreeError moveIntoPlace(const std::filesystem::path& root,
                                   const std::filesystem::path& transaction,
                                   std::string_view targetName, const StagingFaults& faults = {});
    // The same for a transaction of commitChanges: moves each staged file to
    // its place and deletes the removed ones; re-runnable likewise.
    static TreeError applyChanges(const std::filesystem::path& root, const std::filesystem::path& transaction,
                                  std::string_view targetName, const StagingFaults& faults = {});
    static std::error_code renameWithRetry(const std::filesystem::path& from,
                                           const std::filesystem::path& to);
    // What commit and commitChanges share: the files staged and synced, the
    // transaction's record written (its name, and its text made from the
    // staged tree), the marker published, then `apply` run on it.
    static TreeError stageAndApply(const std::filesystem::path& root, std::string_view targetName,
                                   const std::vector<TreeFile>& files, std::string_view recordName,
                                   const std::function<std::string(const std::filesystem::path& tree)>& record,
                                   const StagingFaults& faults,
                                   const std::function<TreeError(const std::filesystem::path& transaction)>& apply);

    // Writes the bytes completely and fsyncs the file before returning.
    static TreeError writeFile(const std::filesystem::path& path, std::string_view bytes);
    // The same without the flush, for files a later flush makes durable.
    static TreeError writeBytes(const std::filesystem::path& path, std::string_view bytes, bool sync);
    // Refuses a symbolic link.
    static TreeResult<std::string> readFile(const std::filesystem::path& path);
};


}  // namespace arvane::core
