/*
 * Replaces files by way of a temporary file and a rename, and reads whole files back. A write
 * draws a unique name, creates the file exclusively, fills and syncs it, closes it, renames it
 * over the target and then syncs the folder. That order matters, because the new name must not
 * appear before its content is on disk. Errors end in an exception, with a full disk reported as
 * its own type where creating, writing, syncing or closing fails.
 */
#include "core/base/AtomicFile.h"

#include "core/base/StorageFull.h"
#include "core/base/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace arvane::core {
namespace {

// The pause after failed attempt n is 20 * n ms, so ten attempts block the calling thread for up
// to 20 * (1 + ... + 9) = 900 ms in sleeps.
constexpr int kRenameAttempts = 10;
constexpr int kCreateAttempts = 8;

// The process id separates processes, the counter separates calls within one process, and 24
// random bits make a clash with a leftover from an earlier process of the same id unlikely. A
// suffix looks like ".4711.0.3fa2c1.tmp".
std::string uniqueSuffix() {
    static std::atomic<unsigned long long> counter{0};
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format(".{}.{}.{:x}.tmp", ::getpid(), counter.fetch_add(1), rng() & 0xffffffULL);
}

// One write may accept only part of the data: if 4 of 10 bytes go out, the next call starts at
// byte 4 with 6 left. On failure errno is left as write set it, for failWith to classify.
bool writeAll(int fd, std::string_view content) {
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// A full disk is told apart, so that every caller can say so.
[[noreturn]] void failWith(int error, const std::string& what) {
    if (isStorageFullErrno(error)) throw StorageFullError(what);
    throw std::runtime_error(what);
}

}  // namespace

bool restrictOwnerOnly(const std::filesystem::path& path) {
    if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) {
        spdlog::warn("[Utils] could not set owner-only perms on '{}' — restrict access manually.",
                     path.string());
        return false;
    }
    return true;
}

void fsyncDirectory(const std::filesystem::path& dir) noexcept {
    // A bare file name such as "state.json" has an empty parent path, which open would reject, so
    // the current folder stands in for it.
    const auto folder = dir.empty() ? std::filesystem::path(".") : dir;
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) ::fsync(fd.get());
}

void atomicWriteFile(const std::filesystem::path& target, std::string_view content, bool ownerOnly,
                     const RenameFn& rename) {
    const mode_t mode = ownerOnly ? (S_IRUSR | S_IWUSR) : 0666;
    std::filesystem::path tmp;
    int rawFd = -1;
    // A leftover of a crashed process may hold a name; a fresh one is drawn then.
    for (int attempt = 0; attempt < kCreateAttempts && rawFd < 0; ++attempt) {
        // The suffix is appended to the full target path, which keeps both names in one folder;
        // rename cannot move a file across file systems.
        tmp = target.string() + uniqueSuffix();
        rawFd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        // Only a name already in use is worth another draw; any other error, such as a missing
        // folder, would just repeat.
        if (rawFd < 0 && errno != EEXIST) break;
    }
    const std::string tmpText = tmp.string();
    // Stays false until this call has created the file itself, so the cleanup below never deletes
    // a file that belongs to someone else after every drawn name was taken.
    bool created = false;
    try {
        UniqueFd fd(rawFd);
        if (fd.get() < 0) failWith(errno, "cannot open temp file '" + tmpText + "'");
        created = true;
        // The umask may have dropped bits but can never widen 0600; a chmod
        // still guards against an unusual file system.
        if (ownerOnly && ::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) {
            throw std::runtime_error("cannot restrict temp file '" + tmpText +
                                     "' to its owner; refusing to write a secret into it");
        }
        if (!writeAll(fd.get(), content) || ::fsync(fd.get()) != 0)
            failWith(errno, "write failed on temp file '" + tmpText + "'");
        // Some file systems report a full disk only when the file is closed.
        if (!fd.close()) failWith(errno, "write failed on temp file '" + tmpText + "'");

        for (int attempt = 1;; ++attempt) {
            if ((rename ? rename(tmp.c_str(), target.c_str()) : ::rename(tmp.c_str(), target.c_str())) == 0) break;
            // Copied at once, because the logging and formatting below may change errno.
            const std::string reason = std::strerror(errno);
            if (attempt == kRenameAttempts) {
                throw std::runtime_error(fmt::format("rename '{}' -> '{}' failed after {} attempts: {}",
                                                     tmpText, target.string(), kRenameAttempts, reason));
            }
            spdlog::warn("[Utils] Atomic rename to '{}' blocked ({}); retrying (attempt {}/{})",
                         target.string(), reason, attempt, kRenameAttempts);
            std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
        }
        fsyncDirectory(target.parent_path());
    } catch (...) {
        if (created) {
            std::error_code ignored;
            std::filesystem::remove(tmp, ignored);
        }
        throw;
    }
}

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    std::string text;
    // A file that grows while it is read is read to its end; one that is not
    // regular (a pipe) reports no size and is read the same way.
    text.resize(S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0);
    std::size_t filled = 0;
    for (;;) {
        // The buffer grows whenever it is full, so read is never asked for zero bytes, whose
        // result of 0 would look like the end of the file. A 100-byte file is filled by the first
        // read, then grown by 64 KiB so that a second read can return 0 and confirm the end.
        if (filled == text.size()) text.resize(text.size() + 64 * 1024);
        const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    // Cuts off the unused part of the buffer; an empty file therefore gives an empty string, not
    // nullopt.
    text.resize(filled);
    return text;
}

}  // namespace arvane::core
