/*
 * Replaces or edits a folder under a root through a write-ahead transaction kept on disk. New
 * files are staged and flushed first, then a marker file is renamed into place, and from then on
 * the change is carried through even across a crash. commit and commitChanges both go through
 * stageAndApply and differ in the record they leave beside the staged tree and in the apply step
 * that follows. recover reads the same folders after a restart, discards those without a marker
 * and runs the same apply step on the rest. No state is held in memory between calls, so the order
 * of the flushes and renames is what keeps the target whole.
 */
#include "core/project/StagingArea.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "core/base/AtomicFile.h"
#include "core/base/StorageFull.h"
#include "core/base/UniqueFd.h"
#include "core/project/ProjectFileTree.h"

namespace arvane::core {
namespace fs = std::filesystem;
namespace {

// These names are the on-disk format: recover looks for them in folders left by an earlier run, so
// a changed name would no longer match a transaction already on disk.
constexpr std::string_view kTree = "tree";
constexpr std::string_view kOld = "old";
constexpr std::string_view kTarget = "target";
constexpr std::string_view kMarker = "COMMITTED";
// Recovery looks for the final marker name alone, so a transaction that got no further than this
// file counts as uncommitted.
constexpr std::string_view kMarkerTmp = "COMMITTED.tmp";
// Identity (device and inode) of the staged tree, so that recovery can tell
// whether an exchange of the tree with the target already happened.
constexpr std::string_view kTreeId = "tree.id";
// Present only in a transaction that changes some files of the target rather
// than replacing it: the relative paths it deletes, one per line.
constexpr std::string_view kRemoved = "removed";
constexpr int kRenameAttempts = 10;

std::string inQuotes(std::string_view text) { return fmt::format("'{}'", text); }

// True when the caller's faults ask to stop here, as if the process had died.
bool stopsAt(const StagingFaults& faults, StagingStep step) { return faults.stopAt && faults.stopAt(step); }

std::string stoppedAt() { return "stopped by a test hook"; }

// Removes a transaction folder on scope exit unless dismissed.
class TransactionGuard final {
public:
    explicit TransactionGuard(fs::path folder) : folder_(std::move(folder)) {}
    // Copying is barred because two guards on one folder would let the first to go out of scope
    // delete it under the other.
    TransactionGuard(const TransactionGuard&) = delete;
    TransactionGuard& operator=(const TransactionGuard&) = delete;
    ~TransactionGuard() {
        // A failed removal is ignored here: the folder has no marker while the guard is armed, so
        // recover discards it later.
        if (armed_) {
            std::error_code ec;
            fs::remove_all(folder_, ec);
        }
    }
    void dismiss() noexcept { armed_ = false; }

private:
    fs::path folder_;
    bool armed_ = true;
};

// The time comes first so that recover can replay transactions in the order they were made; the
// random part separates two made in the same clock reading.
std::string transactionName() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    std::random_device device;
    const std::uint32_t random = device();
    return fmt::format("{}-{}", static_cast<std::int64_t>(ns), random);
}

// Sort key of a transaction folder name "<nanoseconds>-<random>"; names that
// do not parse come after every parsed one.
struct TransactionKey {
    bool parsed = false;
    std::int64_t time = 0;
    std::uint32_t random = 0;
    std::string name;
};

// Splits at the dash and accepts the name only if both numbers use up their whole part. "1700-42"
// gives time 1700 and random 42, while "1700x-42" and "1700-42b" stay unparsed.
TransactionKey transactionKey(const std::string& name) {
    TransactionKey key{false, 0, 0, name};
    // A leading minus belongs to the time, so the search then starts at index 1: "-5-7" splits
    // into -5 and 7 rather than into an empty time and "5-7".
    const auto dash = name.find('-', name.empty() || name[0] != '-' ? 0 : 1);
    if (dash == std::string::npos) return key;
    const char* begin = name.data();
    const char* mid = begin + dash;
    const char* end = begin + name.size();
    auto [p1, e1] = std::from_chars(begin, mid, key.time);
    if (e1 != std::errc{} || p1 != mid) return key;
    auto [p2, e2] = std::from_chars(mid + 1, end, key.random);
    // A number too large for its field also ends here. The key may then hold a time already read,
    // which does no harm because olderFirst ignores the numbers of an unparsed key.
    if (e2 != std::errc{} || p2 != end) return key;
    key.parsed = true;
    return key;
}

// The name breaks the last tie, so that keys with equal numbers, such as "5-7" and "5-07", still
// have a fixed order, as std::sort needs a consistent one.
bool olderFirst(const TransactionKey& a, const TransactionKey& b) {
    if (a.parsed != b.parsed) return a.parsed;
    if (a.parsed && a.time != b.time) return a.time < b.time;
    if (a.parsed && a.random != b.random) return a.random < b.random;
    return a.name < b.name;
}

// Call it straight after the failed system call, since a later library call may overwrite errno.
std::error_code lastError() { return {errno, std::generic_category()}; }

// Entry state that distinguishes absence from a status that cannot be read.
enum class Presence { Absent, Present, Unknown };

Presence presenceOf(const fs::path& path, std::error_code& ec) {
    // The link itself is examined, not what it points to, so a dangling symbolic link counts as
    // present.
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec) {
        // A missing entry, or a parent that is not a folder, is a plain answer and no failure, so
        // the error is cleared for the caller. Other errors stay in `ec` with Unknown, because
        // taking them for absence could make a caller delete or skip something that exists.
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
            ec.clear();
            return Presence::Absent;
        }
        return Presence::Unknown;
    }
    return fs::exists(st) ? Presence::Present : Presence::Absent;
}

// Device and inode move with a folder when it is renamed or swapped within a file system, which is
// what lets moveIntoPlace recognise the staged tree under the target's name. An empty string means
// the entry could not be examined.
std::string identityOf(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    return fmt::format("{}:{}\n", static_cast<unsigned long long>(st.st_dev),
                       static_cast<unsigned long long>(st.st_ino));
}

// Flushes directories only, so that the names in them are durable; the contents were flushed file
// by file when writeBytes wrote them.
void fsyncTree(const fs::path& folder) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code inner;
        if (it->is_directory(inner) && !it->is_symlink(inner)) fsyncDirectory(it->path());
    }
    fsyncDirectory(folder);
}

// Swaps two existing entries atomically; false with `ec` set when the file
// system cannot (the caller then falls back to two renames).
bool exchange(const fs::path& a, const fs::path& b, const StagingFaults& faults, std::error_code& ec) {
    if (faults.withoutExchange) {
        ec = std::make_error_code(std::errc::operation_not_supported);
        return false;
    }
    // Both entries must exist and lie on one file system. The target's name refers to a complete
    // folder throughout, unlike with two renames, where it is briefly missing.
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
    ec = lastError();
    return false;
}

// Deletes a finished transaction: the marker first, so that a crash half-way
// leaves an uncommitted leftover that recovery simply discards.
std::error_code deleteTransaction(const fs::path& transaction, const StagingFaults& faults) {
    std::error_code ec;
    // remove returns false without an error when the marker is already gone, so only a real
    // failure ends the cleanup here.
    if (!fs::remove(transaction / kMarker, ec) && ec) return ec;
    // Without this flush the removal of the other files could reach the disk before that of the
    // marker, and recovery would find a committed transaction with parts missing.
    fsyncDirectory(transaction);
    // The interrupted code stands for a requested stop; both apply steps turn it back into the
    // stop message instead of a cleanup error.
    if (stopsAt(faults, StagingStep::MarkerRemoved)) return std::make_error_code(std::errc::interrupted);
    fs::remove_all(transaction, ec);
    if (!ec) fsyncDirectory(transaction.parent_path());
    return ec;
}

}  // namespace

TreeError StagingArea::writeFile(const fs::path& path, std::string_view bytes) { return writeBytes(path, bytes, true); }

TreeError StagingArea::writeBytes(const fs::path& path, std::string_view bytes, bool sync) {
    // O_TRUNC drops earlier content, and O_NOFOLLOW makes the open fail if the last path component
    // is a symbolic link, so that the bytes do not land in the file it points to.
    core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    // The save's caller tells a full disk apart through the note.
    if (!fd.valid()) {
        core::noteStoreWrite(core::isStorageFullErrno(errno));
        return fmt::format("cannot open {} for writing", inQuotes(path.generic_string()));
    }
    const char* p = bytes.data();
    // write may take fewer bytes than asked. With 100 bytes and a first write of 60, the pointer
    // moves on by 60 and 40 are left for the next round. Empty input skips the loop and leaves an
    // empty file.
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd.get(), p, left);
        if (n < 0) {
            // A signal arrived before anything was written, so the same range is tried again.
            if (errno == EINTR) continue;
            core::noteStoreWrite(core::isStorageFullErrno(errno));
            return fmt::format("write failed on {}", inQuotes(path.generic_string()));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (sync && ::fsync(fd.get()) != 0) {
        core::noteStoreWrite(core::isStorageFullErrno(errno));
        return fmt::format("write failed on {}", inQuotes(path.generic_string()));
    }
    return std::nullopt;
}

TreeResult<std::string> StagingArea::readFile(const fs::path& path) {
    using R = TreeResult<std::string>;
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) {
        // ELOOP is what O_NOFOLLOW gives for a link as the last component; it gets its own message
        // because the file may well exist.
        if (errno == ELOOP) return R::failure(fmt::format("{} is a symbolic link", inQuotes(path.generic_string())));
        return R::failure(fmt::format("cannot open {}", inQuotes(path.generic_string())));
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return R::failure(fmt::format("read failed on {}", inQuotes(path.generic_string())));
        }
        // The count is passed along, so zero bytes in the content are kept and a short read adds
        // only what it delivered.
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

std::error_code StagingArea::renameWithRetry(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
        if (::rename(from.c_str(), to.c_str()) == 0) return {};
        ec = lastError();
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
    }
    return ec;
}

// Both checks on the target name run before anything is created, so a refused name leaves no trace
// on disk.
TreeError StagingArea::commit(const fs::path& root, std::string_view targetName, const std::vector<TreeFile>& files,
                              const StagingFaults& faults) {
    if (auto resolved = ProjectFileTree::resolveUnderRoot(root, targetName); !resolved) return resolved.error();
    // Compares the first path component: "projects/demo" gives "projects", and a name without a
    // slash is compared whole. A target in the staging folder would collide with the transactions
    // themselves.
    if (targetName.substr(0, targetName.find('/')) == kStagingFolder)
        return fmt::format("target {} is inside the staging area", inQuotes(targetName));
    // Whole trees are written only when the target is new or replaced by a
    // migration; a save writes its changes alone (commitChanges).
    return stageAndApply(
        root, targetName, files, kTreeId, [](const fs::path& tree) { return identityOf(tree); }, faults,
        [&](const fs::path& transaction) { return moveIntoPlace(root, transaction, targetName, faults); });
}

// The order here carries the crash guarantee: files, then record and target name, then the marker,
// then `apply`. A failure before the marker leaves the target untouched and the guard deletes the
// folder; a failure after it leaves the folder for recover to finish.
TreeError StagingArea::stageAndApply(const fs::path& root, std::string_view targetName,
                                     const std::vector<TreeFile>& files, std::string_view recordName,
                                     const std::function<std::string(const fs::path& tree)>& record,
                                     const StagingFaults& faults,
                                     const std::function<TreeError(const fs::path& transaction)>& apply) {
    const fs::path staging = root / kStagingFolder;
    const fs::path transaction = staging / transactionName();
    const fs::path tree = transaction / kTree;
    std::error_code ec;
    fs::create_directories(tree, ec);
    if (ec) return fmt::format("cannot create staging directory: {}", ec.message());
    // Created once the folder exists, it clears up after each early return below until it is
    // dismissed.
    TransactionGuard guard(transaction);

    for (const TreeFile& file : files) {
        auto staged = ProjectFileTree::resolveUnderRoot(tree, file.path);
        if (!staged) return staged.error();
        fs::create_directories(staged.value().parent_path(), ec);
        if (ec) return fmt::format("cannot create directory for {}: {}", inQuotes(file.path), ec.message());
        // Nothing but this loop fills the tree, so an existing entry comes from an earlier item.
        // That covers a repeated path and also a file named like a folder already made: "a/b"
        // followed by "a" ends here.
        if (fs::exists(fs::symlink_status(staged.value(), ec)))
            return fmt::format("file {} is listed twice", inQuotes(file.path));
        if (auto error = writeBytes(staged.value(), file.content, true)) return error;
    }
    // Every staged entry must be durable before the marker can publish it.
    fsyncTree(tree);
    // The guard is dismissed first, because a process that died here would have left the folder
    // behind.
    if (stopsAt(faults, StagingStep::TreeStaged)) return guard.dismiss(), stoppedAt();

    // The record is made after staging because commit's version reads the identity of the finished
    // tree.
    if (auto error = writeFile(transaction / recordName, record(tree))) return error;
    if (auto error = writeFile(transaction / kTarget, targetName)) return error;
    if (stopsAt(faults, StagingStep::TargetWritten)) return guard.dismiss(), stoppedAt();
    if (auto error = writeFile(transaction / kMarkerTmp, "1\n")) return error;
    // Makes the names of the record, the target file and the temporary marker durable before the
    // rename below, so that a marker found after a crash has its companions beside it. The next
    // flush does the same for the transaction folder's own name.
    fsyncDirectory(transaction);
    fsyncDirectory(staging);
    if (stopsAt(faults, StagingStep::MarkerWritten)) return guard.dismiss(), stoppedAt();

    // This rename is the commit point: until it happens recover throws the transaction away,
    // afterwards recover completes it.
    if (auto rc = renameWithRetry(transaction / kMarkerTmp, transaction / kMarker))
        return fmt::format("cannot commit: {}", rc.message());
    fsyncDirectory(transaction);
    // From here the folder must outlive an error, since it holds what recover needs to finish the
    // change.
    guard.dismiss();
    if (stopsAt(faults, StagingStep::Committed)) return stoppedAt();
    return apply(transaction);
}

// Works out from what exists on disk how far an earlier run got, then does the remaining steps. As
// long as "tree" is there the swap is unfinished; once it is gone, only the cleanup is left.
TreeError StagingArea::moveIntoPlace(const fs::path& root, const fs::path& transaction, std::string_view targetName,
                                     const StagingFaults& faults) {
    // Resolved again because recover passes a name read back from disk, which has not been through
    // the checks in commit.
    auto resolved = ProjectFileTree::resolveUnderRoot(root, targetName);
    if (!resolved) return resolved.error();
    const fs::path target = resolved.value();
    const fs::path targetParent = target.parent_path();
    const fs::path tree = transaction / kTree;
    const fs::path old = transaction / kOld;

    std::error_code ec;
    // An unreadable status must not pass for a missing tree: that would lead straight to the
    // cleanup and delete the staged copy before it was put in place.
    const Presence treePresence = presenceOf(tree, ec);
    if (treePresence == Presence::Unknown)
        return fmt::format("cannot examine the staged copy of {}: {}", inQuotes(targetName), ec.message());

    if (treePresence == Presence::Present) {
        const bool targetExists = presenceOf(target, ec) == Presence::Present;
        const bool oldExists = presenceOf(old, ec) == Presence::Present;
        std::string recordedId;
        if (auto id = readFile(transaction / kTreeId)) recordedId = std::move(id).value();
        // Suppose the tree was recorded as 8:50 and the target is 8:20. After the swap the target
        // is 8:50, so a rerun sees the match and does not swap the old content back. The recorded
        // text must not be empty, because identityOf also returns an empty string on failure and
        // two of those would compare equal.
        const bool alreadyExchanged = targetExists && !recordedId.empty() && identityOf(target) == recordedId;

        if (alreadyExchanged || targetExists) {
            // With "old" and "tree" present but no target, the plain renames were cut short
            // between their two steps, and the last branch below finishes them. With a target as
            // well, no step here accounts for the state, so nothing is moved.
            if (oldExists)
                return fmt::format(
                    "both the target and a moved-aside copy exist for {}; refusing to guess which is current",
                    inQuotes(targetName));
        }
        if (alreadyExchanged) {
            // "tree" holds the previous content since the swap: it is the old copy.
            if (auto rc = renameWithRetry(tree, old))
                return fmt::format("cannot move {} aside: {}", inQuotes(targetName), rc.message());
            fsyncDirectory(transaction);
        } else if (targetExists && exchange(tree, target, faults, ec)) {
            // The swap changed an entry in two folders, so both are flushed before "tree" is
            // renamed.
            fsyncDirectory(targetParent);
            fsyncDirectory(transaction);
            if (stopsAt(faults, StagingStep::Exchanged)) return stoppedAt();
            // Moving the previous content to "old" makes the missing "tree" the sign that the swap
            // is done, which a rerun checks first.
            if (auto rc = renameWithRetry(tree, old))
                return fmt::format("cannot move {} aside: {}", inQuotes(targetName), rc.message());
            fsyncDirectory(transaction);
        } else {
            // Reached when there is no target yet or the swap failed. Between the two renames the
            // target does not exist, and both copies lie in the transaction until the second one
            // succeeds.
            if (targetExists) {
                if (auto rc = renameWithRetry(target, old))
                    return fmt::format("cannot move {} aside: {}", inQuotes(targetName), rc.message());
                fsyncDirectory(transaction);
                fsyncDirectory(targetParent);
                if (stopsAt(faults, StagingStep::MovedAside)) return stoppedAt();
            }
            // The error is not examined here because the rename below fails in turn if the parent
            // folder is missing.
            fs::create_directories(targetParent, ec);
            if (auto rc = renameWithRetry(tree, target))
                return fmt::format("cannot move the new {} into place: {}", inQuotes(targetName), rc.message());
            fsyncDirectory(targetParent);
            fsyncDirectory(transaction);
        }
        if (stopsAt(faults, StagingStep::InPlace)) return stoppedAt();
    }

    // The new tree is durable in place; only now may the old copy go.
    if (auto rc = deleteTransaction(transaction, faults)) {
        if (rc == std::errc::interrupted) return stoppedAt();
        return fmt::format("new {} is in place, but cleanup failed: {}", inQuotes(targetName), rc.message());
    }
    return std::nullopt;
}

// Checks every path to be removed before staging starts, so that one bad entry refuses the whole
// change.
TreeError StagingArea::commitChanges(const fs::path& root, std::string_view targetName,
                                     const std::vector<TreeFile>& changed, const std::vector<std::string>& removed,
                                     const StagingFaults& faults) {
    if (auto resolved = ProjectFileTree::resolveUnderRoot(root, targetName); !resolved) return resolved.error();
    if (targetName.substr(0, targetName.find('/')) == kStagingFolder)
        return fmt::format("target {} is inside the staging area", inQuotes(targetName));
    std::string removedList;
    for (const auto& path : removed) {
        // The list is stored with a newline after each path, so a path containing one would be
        // read back as two. {"a.txt", "b/c.txt"} is stored as "a.txt\nb/c.txt\n".
        if (path.empty() || path.find('\n') != std::string::npos)
            return fmt::format("cannot remove {}: not a file name", inQuotes(path));
        if (auto resolved = ProjectFileTree::resolveUnderRoot(root / std::string(targetName), path); !resolved)
            return resolved.error();
        removedList += path;
        removedList += '\n';
    }

    // The record file is written even when nothing is removed and the list is empty, since its
    // presence is what makes recover choose applyChanges over moveIntoPlace.
    return stageAndApply(
        root, targetName, changed, kRemoved, [&](const fs::path&) { return removedList; }, faults,
        [&](const fs::path& transaction) { return applyChanges(root, transaction, targetName, faults); });
}

// Moves files one by one, so the target is mixed while this runs; the marker still on disk is what
// lets recover carry on. Files already moved are gone from "tree", so a rerun moves just the rest.
TreeError StagingArea::applyChanges(const fs::path& root, const fs::path& transaction, std::string_view targetName,
                                    const StagingFaults& faults) {
    auto resolved = ProjectFileTree::resolveUnderRoot(root, targetName);
    if (!resolved) return resolved.error();
    const fs::path target = resolved.value();
    const fs::path tree = transaction / kTree;
    auto removedList = readFile(transaction / kRemoved);
    if (!removedList) return removedList.error();

    // Folders whose entries changed are gathered here and flushed once each at the end, however
    // many files in them changed.
    std::vector<fs::path> touched;
    const auto touch = [&](const fs::path& folder) {
        if (std::find(touched.begin(), touched.end(), folder) == touched.end()) touched.push_back(folder);
    };
    // Removals first: on a file system that ignores case, a file renamed
    // only in case is one entry, and the new one must be what is left.
    const std::string& list = removedList.value();
    for (std::size_t start = 0; start < list.size();) {
        // If no newline follows, find returns npos and min cuts it to the end of the text. For
        // "a\nb\n" the starts are 0 and 2, and the loop ends at 4.
        const std::size_t end = std::min(list.find('\n', start), list.size());
        const std::string relative = list.substr(start, end - start);
        start = end + 1;
        if (relative.empty()) continue;
        auto path = ProjectFileTree::resolveUnderRoot(target, relative);
        if (!path) return path.error();
        std::error_code ec;
        // An entry that is already gone is accepted, as an earlier run may have deleted it.
        if (!fs::remove(path.value(), ec) && ec && ec != std::errc::no_such_file_or_directory)
            return fmt::format("cannot remove {}: {}", inQuotes(relative), ec.message());
        // Folders the removals emptied go too, up to the target itself.
        for (fs::path folder = path.value().parent_path(); folder != target && isPathPrefix(target, folder);
             folder = folder.parent_path()) {
            // The climb stops at the first folder that is not empty or cannot be examined or
            // removed. If "a/b" held nothing but the removed file while "a" holds others, "a/b" is
            // deleted and "a" is noted for flushing because it lost an entry.
            std::error_code inner;
            if (!fs::is_empty(folder, inner) || inner || !fs::remove(folder, inner)) {
                touch(folder);
                break;
            }
        }
        touch(path.value().parent_path());
    }

    std::error_code ec;
    if (presenceOf(tree, ec) == Presence::Present) {
        // The paths are collected before the first move, because renaming files out of a folder
        // while iterating over it leaves open what the iterator will still report.
        std::vector<fs::path> staged;
        for (fs::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code inner;
            if (it->is_regular_file(inner) && !it->is_symlink(inner)) staged.push_back(it->path());
        }
        // A partial listing must not be applied: the cleanup would then delete the staged files it
        // missed.
        if (ec) return fmt::format("cannot list the staged changes of {}: {}", inQuotes(targetName), ec.message());
        for (const auto& from : staged) {
            // For "tree/a/b.txt" the relative path is "a/b.txt", which becomes "a/b.txt" under the
            // target. An existing file there is replaced by the rename in one step.
            const fs::path relative = from.lexically_relative(tree);
            const fs::path to = target / relative;
            fs::create_directories(to.parent_path(), ec);
            if (auto rc = renameWithRetry(from, to))
                return fmt::format("cannot move {} into place: {}", inQuotes(relative.generic_string()), rc.message());
            // A folder made here must be named durably in its own parent too.
            for (fs::path folder = to.parent_path(); isPathPrefix(target, folder); folder = folder.parent_path()) {
                touch(folder);
                if (folder == target) break;
            }
        }
    }
    touch(target);
    for (const auto& folder : touched) {
        std::error_code inner;
        // A folder noted earlier may have been removed since, when it became empty, so only those
        // still there are flushed.
        if (fs::is_directory(folder, inner)) fsyncDirectory(folder);
    }
    if (stopsAt(faults, StagingStep::InPlace)) return stoppedAt();
    // Must come after the flushes above: once the marker is deleted the change can no longer be
    // replayed, so its results have to be durable by then.
    if (auto rc = deleteTransaction(transaction, faults)) {
        if (rc == std::errc::interrupted) return stoppedAt();
        return fmt::format("new {} is in place, but cleanup failed: {}", inQuotes(targetName), rc.message());
    }
    return std::nullopt;
}

// Lists and sorts all transactions before touching one. A failure in a single transaction is
// reported and the loop goes on with the next, while a failure to list the folder ends the run
// with nothing applied.
StagingRecoveryReport StagingArea::recover(const fs::path& root) {
    StagingRecoveryReport report;
    const fs::path staging = root / kStagingFolder;
    std::error_code ec;
    const Presence stagingPresence = presenceOf(staging, ec);
    if (stagingPresence == Presence::Absent) return report;
    if (stagingPresence == Presence::Unknown) {
        report.errors.push_back(fmt::format("cannot list the staging area: {}", ec.message()));
        return report;
    }

    std::vector<TransactionKey> transactions;
    fs::directory_iterator it(staging, ec);
    if (ec) {
        report.errors.push_back(fmt::format("cannot list the staging area: {}", ec.message()));
        return report;
    }
    for (const fs::directory_iterator end; it != end;) {
        const std::string name = it->path().filename().string();
        std::error_code inner;
        const fs::file_status st = fs::status(it->path(), inner);
        // An entry that vanished meanwhile is skipped silently, and so is one that is not a
        // folder.
        if (inner && inner != std::errc::no_such_file_or_directory)
            report.errors.push_back(fmt::format("cannot examine staging entry {}: {}", inQuotes(name), inner.message()));
        else if (!inner && fs::is_directory(st))
            transactions.push_back(transactionKey(name));
        it.increment(ec);
        // Applying an incomplete list could put a newer transaction ahead of an older one that was
        // not seen, so none is run.
        if (ec) {
            report.errors.push_back(fmt::format("cannot list the staging area: {}", ec.message()));
            return report;
        }
    }
    // If two transactions name the same target, the newer one has to be applied last for its
    // content to remain.
    std::sort(transactions.begin(), transactions.end(), olderFirst);

    for (const TransactionKey& key : transactions) {
        const fs::path transaction = staging / key.name;
        const Presence marker = presenceOf(transaction / kMarker, ec);
        // Whether it was committed is unknown, so it is neither discarded nor applied and stays on
        // disk for a later run.
        if (marker == Presence::Unknown) {
            report.errors.push_back(
                fmt::format("transaction {}: cannot examine {}: {}", inQuotes(key.name), inQuotes(kMarker), ec.message()));
            continue;
        }
        // Without a marker either the target was not touched yet or the change was already
        // complete and its cleanup was cut short. In both cases the folder holds nothing still
        // needed.
        if (marker == Presence::Absent) {
            fs::remove_all(transaction, ec);
            if (ec)
                report.errors.push_back(
                    fmt::format("cannot discard transaction {}: {}", inQuotes(key.name), ec.message()));
            else
                report.discarded.push_back(key.name);
            continue;
        }
        auto target = readFile(transaction / kTarget);
        if (!target) {
            report.errors.push_back(fmt::format("transaction {}: {}", inQuotes(key.name), target.error()));
            continue;
        }
        const bool changesOnly = presenceOf(transaction / kRemoved, ec) == Presence::Present;
        // On an error the apply step returns with the folder still there, unless its own cleanup
        // had already begun, so a later recover can try again.
        if (auto error = changesOnly ? applyChanges(root, transaction, target.value())
                                     : moveIntoPlace(root, transaction, target.value()))
            report.errors.push_back(fmt::format("transaction {}: {}", inQuotes(key.name), *error));
        else
            report.finished.push_back(target.value());
    }

    // The staging folder goes only when empty: a transaction that failed above, or a stray file,
    // keeps it in place.
    if (fs::is_empty(staging, ec) && !ec && fs::remove(staging, ec)) fsyncDirectory(root);
    return report;
}

}  // namespace arvane::core
