/*
 * Keeps map packs as plain files in one folder and swaps a new one in only once it is complete. An
 * upload passes through a `.part` file: `writePart` moves or copies it there and flushes it,
 * `storeMapPack` inspects it and then renames it over the target. The folder itself is synced
 * after a rename or a removal, so that the changed entry lasts through a power loss. Failures come
 * back as an outcome or false.
 */
#include "maps/PackStore.h"

#include "core/base/AtomicFile.h"
#include "core/base/UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace arvane::maps {
namespace fs = std::filesystem;
namespace {

bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        // A write may take only part of the data, hence the loop; one that takes nothing counts as
        // a failure, so the loop cannot spin.
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool copyInto(int out, const fs::path& from)
{
    core::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return false;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!writeAll(out, buffer.data(), static_cast<std::size_t>(n))) return false;
    }
}

// The upload's bytes in `part`, on disk. A spooled body on the same file
// system is renamed there; otherwise it is copied.
bool writePart(const fs::path& part, const fs::path& bodyFile, std::string_view body)
{
    std::error_code ec;
    if (!bodyFile.empty()) {
        fs::rename(bodyFile, part, ec);
        if (!ec) {
            // The rename moved the data without flushing it. A read-only descriptor is enough for
            // fsync.
            core::UniqueFd fd(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
            return fd.get() >= 0 && ::fsync(fd.get()) == 0;
        }
    }
    core::UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) return false;
    const bool written = bodyFile.empty() ? writeAll(fd.get(), body.data(), body.size()) : copyInto(fd.get(), bodyFile);
    // The close is checked too, since some file systems report a write error only then. After an
    // earlier failure it is skipped and the descriptor's owner closes it.
    return written && ::fsync(fd.get()) == 0 && fd.close();
}

} // namespace

std::vector<MapPackInfo> listMapPacks(const fs::path& folder)
{
    std::vector<MapPackInfo> packs;
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) return packs;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        // Kept apart from `ec`, which ends the loop: a dangling link or an unreadable entry is
        // skipped and the listing goes on.
        std::error_code typeEc;
        if (!isValidPackName(name) || !fs::is_regular_file(it->path(), typeEc)) continue;
        packs.push_back(inspectMapPack(it->path().string(), ""));
    }
    return packs;
}

StoredPack storeMapPack(const fs::path& folder, const std::string& name, const fs::path& bodyFile, std::string_view body)
{
    StoredPack result;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder, ec)) {
        result.outcome = StoredPack::Outcome::cannotCreateFolder;
        return result;
    }
    const fs::path target = folder / name;
    // In the same folder as the target, so the final rename stays within one file system. Uploads
    // of one name share this path and must not overlap. `name` is joined as it stands, so it has
    // to be a bare file name.
    const fs::path part = folder / (name + ".part");
    if (!writePart(part, bodyFile, body)) {
        fs::remove(part, ec);
        result.outcome = StoredPack::Outcome::cannotWrite;
        return result;
    }
    result.info = inspectMapPack(part.string(), name);
    if (!result.info.valid) {
        fs::remove(part, ec);
        result.outcome = StoredPack::Outcome::invalid;
        return result;
    }
    // rename() replaces the old pack in one step: a reader has the old file or the new one.
    fs::rename(part, target, ec);
    if (ec) {
        fs::remove(part, ec);
        result.outcome = StoredPack::Outcome::inUse;
        return result;
    }
    core::fsyncDirectory(folder);
    result.outcome = StoredPack::Outcome::stored;
    // Inspected again because the first result was taken from the `.part` path, which no longer
    // exists.
    result.info = inspectMapPack(target.string(), "");
    return result;
}

bool deleteMapPack(const fs::path& folder, const std::string& name)
{
    std::error_code ec;
    const bool removed = fs::remove(folder / name, ec);
    if (removed && !ec) core::fsyncDirectory(folder);
    // Removing a name that is not there sets no error but returns false, so both are tested.
    return removed && !ec;
}

} // namespace arvane::maps
