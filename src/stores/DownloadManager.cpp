/*
 * Works out which installer a kind and operating system gets, with its version, name, size and
 * SHA-256. Both snapshot and resolve go through probe, which reads version.txt, picks a file whose
 * name carries that version and asks cachedSha256 for the digest. Callers and the warm-up thread
 * share the digest cache under cacheMutex_, while the folder itself is read afresh on each probe.
 */
#include "stores/DownloadManager.h"

#include "core/base/Ascii.h"

#include "security/CryptoUtils.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

#include <spdlog/spdlog.h>

namespace arvane::stores {

namespace fs = std::filesystem;

namespace {

// These entries double as folder names below root_, and resolve accepts nothing else. The kinds
// are spelled out again in snapshot, so a new one has to be added there too.
constexpr std::string_view kKinds[] = {"brisal", "zorv"};
constexpr std::string_view kOperatingSystems[] = {"windows", "linux", "mac"};

void logProbe(const fs::path& folder, const InstallerProbe& p, std::string_view reason) {
  spdlog::debug(
      "[DownloadManager] Probe '{}' -> available={} version='{}' filename='{}' size_bytes={} ({})",
      folder.string(), p.available, p.version, p.filename, p.sizeBytes, reason);
}

std::string readVersion(const fs::path& folder) {
  std::ifstream in(folder / "version.txt", std::ios::binary);
  if (!in) return {};
  std::string line;
  // A Windows line ending leaves "1.2.0\r" here, which is cut back to "1.2.0". A missing file or
  // an empty first line gives an empty string, which probe takes as no usable version.
  std::getline(in, line, '\n');
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

bool isDigitOrDot(char c) { return (c >= '0' && c <= '9') || c == '.'; }

}  // namespace

// An occurrence counts only when no digit or dot touches it. Version "1.2.0" is found in
// "app-1.2.0-setup.exe" but not in "app-11.2.0-setup.exe", and "1.2" is not found in
// "app-1.2.3-setup.exe". A refused occurrence does not end the search: "11.2.0_1.2.0_x" still
// matches at its second one.
bool fileNameCarriesVersion(std::string_view name, std::string_view version) {
  if (version.empty()) return false;
  for (auto pos = name.find(version); pos != std::string_view::npos;
       pos = name.find(version, pos + 1)) {
    const bool beforeOk = pos == 0 || !isDigitOrDot(name[pos - 1]);
    const auto after = pos + version.size();
    const bool afterOk = after >= name.size() || !isDigitOrDot(name[after]);
    if (beforeOk && afterOk) return true;
  }
  return false;
}

std::optional<FileIdentity> fileIdentity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The change time is folded into nanoseconds, so 2 s and 5 ns become 2000000005. Unlike the
  // modification time, it cannot be set back by a copy tool that preserves timestamps, so it
  // exposes a replaced file of equal size and date.
  return FileIdentity{st.st_dev, st.st_ino,
                      static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 +
                          st.st_ctim.tv_nsec};
}

std::string detectOs(std::string_view userAgent) {
  const std::string ua = core::lowerAscii(userAgent);
  if (ua.find("windows") != std::string::npos) return "windows";
  if (ua.find("mac os x") != std::string::npos || ua.find("macintosh") != std::string::npos)
    return "mac";
  if (ua.find("linux") != std::string::npos) return "linux";
  // This value is not in kOperatingSystems, so resolve answers it with nothing.
  return "unknown";
}

DownloadManager::DownloadManager(fs::path root) : root_(std::move(root)) {}

DownloadManager::~DownloadManager() {
  // The flag has to be set before the join, because the hashing call is handed a pointer to it.
  // The join must finish before the members go, since the thread uses them through this.
  stopping_.store(true);
  if (warmThread_.joinable()) warmThread_.join();
}

void DownloadManager::warmHashesInBackground() {
  // A finished thread stays joinable until it is joined, so the warm-up runs at most once per
  // object.
  if (warmThread_.joinable()) return;
  warmThread_ = std::thread([this] {
    try {
      (void)snapshot();
    } catch (const std::exception&) {
      // A failing listing ends the warm-up; requests will probe again.
    }
  });
}

InstallerProbe DownloadManager::probe(const fs::path& folder) {
  InstallerProbe p;
  std::error_code ec;
  if (!fs::is_directory(folder, ec) || ec) {
    logProbe(folder, p, "missing directory");
    return p;
  }
  p.version = readVersion(folder);

  std::vector<fs::path> candidates;
  fs::directory_iterator it(folder, ec);
  if (!ec) {
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      std::error_code typeEc;
      const bool regular = fs::is_regular_file(it->path(), typeEc);
      // An entry whose type cannot be read (a dangling link) ends the listing.
      if (typeEc) break;
      if (regular && it->path().filename() != "version.txt") candidates.push_back(it->path());
    }
    // An error while advancing turns the iterator into the end iterator, so the loop stops quietly
    // and the error is only seen here. Throwing keeps a half-read listing from deciding which file
    // is served.
    if (ec) throw fs::filesystem_error("cannot list installer folder", folder, ec);
  }

  if (candidates.empty()) {
    logProbe(folder, p, "no installer file");
    return p;
  }
  if (p.version.empty()) {
    spdlog::warn(
        "[DownloadManager] '{}' holds {} file(s) but has no usable version.txt; offering nothing. "
        "publish-downloads.ps1 writes version.txt next to the installer.",
        folder.string(), candidates.size());
    logProbe(folder, p, "no version.txt");
    return p;
  }
  std::vector<fs::path> kept;
  for (const auto& c : candidates) {
    if (fileNameCarriesVersion(c.filename().string(), p.version)) kept.push_back(c);
  }
  if (kept.empty()) {
    spdlog::warn(
        "[DownloadManager] '{}' declares version '{}' but none of its {} file(s) carries that "
        "version; offering nothing. Remove superseded installers or fix version.txt.",
        folder.string(), p.version, candidates.size());
    logProbe(folder, p, "no file matches version.txt");
    return p;
  }
  // Directory order is unspecified. Sorting makes the choice repeatable when several names carry
  // the version: the first in path order wins.
  std::sort(kept.begin(), kept.end());
  const fs::path& chosen = kept.front();
  const std::string chosenName = chosen.filename().string();
  if (kept.size() == 1 && candidates.size() > 1) {
    spdlog::warn(
        "[DownloadManager] '{}' holds {} installers; serving '{}' per version.txt ('{}'). "
        "Superseded files are still on disk and should be removed.",
        folder.string(), candidates.size(), chosenName, p.version);
  } else if (kept.size() > 1) {
    spdlog::warn("[DownloadManager] '{}' holds {} files matching version '{}'; serving '{}'.",
                 folder.string(), kept.size(), p.version, chosenName);
  }

  // Availability is set only once a digest exists, so an installer is never offered without its
  // checksum.
  const std::string digest = cachedSha256(chosen);
  if (digest.empty()) {
    logProbe(folder, p, "installer unreadable");
    return p;
  }
  p.available = true;
  p.filename = chosenName;
  p.sha256 = digest;
  std::error_code sizeEc;
  const auto size = fs::file_size(chosen, sizeEc);
  p.sizeBytes = sizeEc ? 0 : size;
  logProbe(folder, p, "installer found");
  return p;
}

std::string DownloadManager::cachedSha256(const fs::path& file) {
  std::error_code ec;
  const auto mtime = fs::last_write_time(file, ec);
  if (ec) return {};
  const auto size = fs::file_size(file, ec);
  if (ec) return {};
  // The metadata is taken before hashing. If the file changes meanwhile, the entry is stored with
  // the old values, fails the comparison on the next call and is hashed again.
  const auto identity = fileIdentity(file);
  if (!identity) return {};
  const std::string key = file.string();
  {
    std::lock_guard lock(cacheMutex_);
    const auto it = hashCache_.find(key);
    if (it != hashCache_.end() && it->second.lastWriteTime == mtime && it->second.sizeBytes == size &&
        it->second.device == identity->device && it->second.inode == identity->inode &&
        it->second.changeTimeNs == identity->changeTimeNs) {
      return it->second.sha256;
    }
  }
  // Hashing runs without the lock so that lookups of other files do not wait. Two callers may hash
  // the same file at once, and the later one simply replaces the entry. Failures are not cached,
  // so the next call tries again.
  std::string digest = security::CryptoUtils::sha256FileHex(file, &stopping_);
  if (!digest.empty()) {
    std::lock_guard lock(cacheMutex_);
    hashCache_[key] = HashCacheEntry{mtime,           size, identity->device, identity->inode,
                                     identity->changeTimeNs, digest};
    return digest;
  }
  if (!stopping_.load())
    spdlog::warn("[DownloadManager] Could not hash '{}'; it will not be offered.", key);
  return {};
}

DownloadsSnapshot DownloadManager::snapshot() {
  DownloadsSnapshot snap;
  for (const auto os : kOperatingSystems) {
    snap.brisal[std::string(os)] = probe(root_ / "brisal" / std::string(os));
    snap.zorv[std::string(os)] = probe(root_ / "zorv" / std::string(os));
  }
  return snap;
}

std::optional<InstallerProbe> DownloadManager::resolve(std::string_view kind, std::string_view os) {
  // Both words are checked against the fixed lists before they become part of a path, so other
  // request text never reaches the file system.
  if (std::find(std::begin(kKinds), std::end(kKinds), kind) == std::end(kKinds)) return std::nullopt;
  if (std::find(std::begin(kOperatingSystems), std::end(kOperatingSystems), os) ==
      std::end(kOperatingSystems))
    return std::nullopt;
  const fs::path folder = root_ / std::string(kind) / std::string(os);
  InstallerProbe p = probe(folder);
  if (!p.available || p.filename.empty()) return std::nullopt;
  const fs::path full = folder / p.filename;
  std::error_code ec;
  // The file may have been removed since probe looked at it, so it is checked again before its
  // path is handed out.
  if (!fs::is_regular_file(full, ec) || ec) return std::nullopt;
  p.path = full;
  return p;
}

}  // namespace arvane::stores
