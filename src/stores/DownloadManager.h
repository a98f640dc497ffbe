#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace arvane::stores {

// What one installer folder (downloads/<kind>/<os>) offers.
struct InstallerProbe {
  bool available = false;
  std::string version;
  std::string filename;
  std::uint64_t sizeBytes = 0;
  std::string sha256;
  std::filesystem::path path;  // filled by `resolve` only
};

struct DownloadsSnapshot {
  std::map<std::string, InstallerProbe> brisal;
  std::map<std::string, InstallerProbe> zorv;
};

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t changeTimeNs = 0;
};

// Decides which installer each desktop client and operating system is offered
// by looking at the folder on every question; only digests are remembered,
// and only while the file's metadata still match.
class DownloadManager final {
 public:
  explicit DownloadManager(std::filesystem::path root);
  ~DownloadManager();
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  void warmHashesInBackground();
  DownloadsSnapshot snapshot();
  std::optional<InstallerProbe> resolve(std::string_view kind, std::string_view os);
  InstallerProbe probe(const std::filesystem::path& folder);
  std::string cachedSha256(const std::filesystem::path& file);

 private:
  struct HashCacheEntry {
    std::filesystem::file_time_type lastWriteTime;
    std::uint64_t sizeBytes = 0;
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t changeTimeNs = 0;
    std::string sha256;
  };

  std::filesystem::path root_;
  std::mutex cacheMutex_;
  std::map<std::string, HashCacheEntry> hashCache_;
  std::thread warmThread_;
  std::atomic<bool> stopping_{false};
};

// "windows", "mac", "linux" or "unknown" from a User-Agent text.
std::string detectOs(std::string_view userAgent);

// Whether a file name carries the version (not glued to digits or dots).
bool fileNameCarriesVersion(std::string_view fileName, std::string_view version);

std::optional<FileIdentity> fileIdentity(const std::filesystem::path& path);

}  // namespace arvane::stores
