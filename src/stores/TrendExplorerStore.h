#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace arvane::stores {

enum class TrendStoreErrorKind { Ok = 0, InvalidProject, InvalidArgument, NotFound, Forbidden, LimitReached, StorageError };

struct TrendStoreResult {
    TrendStoreErrorKind kind = TrendStoreErrorKind::Ok;
    std::string message;
    bool ok() const { return kind == TrendStoreErrorKind::Ok; }
};

struct TrendNote {
    std::string id;
    std::int64_t ts = 0;
    std::string text;
    std::string author;
    std::int64_t created = 0;
    std::vector<std::string> tagPaths;
};

struct TrendChart {
    std::string name;
    nlohmann::json config = nlohmann::json::object();
    std::string owner;
    std::string author;
    std::int64_t updated = 0;
};

// The trend view's notes and saved charts, one JSON file per project in the
// folder "trend-explorer" below the base folder. Every change reads the file,
// checks its limits and ownership rules, and rewrites it whole. Projects are
// locked apart, so one busy project never holds up another. A file that
// cannot be understood is listed as empty and moved aside, never overwritten,
// before the next change.
class TrendExplorerStore final {
public:
    static constexpr std::size_t kMaxNotes = 2000;
    static constexpr std::size_t kMaxCharts = 200;
    static constexpr std::size_t kMaxConfigBytes = 65536;

    explicit TrendExplorerStore(const std::filesystem::path& base);

    TrendStoreResult listNotes(const std::string& project, std::optional<std::int64_t> from,
                               std::optional<std::int64_t> to, std::vector<TrendNote>& notes);
    TrendStoreResult listCharts(const std::string& project, std::vector<TrendChart>& charts);
    TrendStoreResult addNote(const std::string& project, const std::string& text,
                             const std::vector<std::string>& tagPaths, const std::string& author, double ts,
                             std::int64_t created, TrendNote& note);
    TrendStoreResult deleteNote(const std::string& project, const std::string& id, const std::string& user,
                                bool isDeveloper);
    TrendStoreResult saveChart(const std::string& project, const std::string& name, const nlohmann::json& config,
                               const std::string& user, bool isDeveloper, std::int64_t updated, TrendChart& chart);
    TrendStoreResult deleteChart(const std::string& project, const std::string& name, const std::string& user,
                                 bool isDeveloper);

    const std::filesystem::path& directory() const { return directory_; }
    std::filesystem::path projectFilePath(const std::string& project) const;

    static bool isSafeProjectName(const std::string& name);
    static bool isValidChartName(const std::string& name);

private:
    std::mutex& lockFor(const std::string& project);
    TrendStoreResult loadForRead(const std::filesystem::path& path, nlohmann::json& document) const;
    TrendStoreResult loadForChange(const std::filesystem::path& path, nlohmann::json& document) const;
    bool writeDocument(const std::filesystem::path& path, const nlohmann::json& document) const;
    std::string generateNoteId(const nlohmann::json& notes);

    std::filesystem::path directory_;
    // Fixed stripes: projects rarely share one, and the table never grows
    // with the names callers send.
    std::array<std::mutex, 32> stripes_;
    std::mutex idMutex_;
    std::mt19937_64 ids_;
    std::atomic<std::uint32_t> fallbackIds_{0};
};

}  // namespace arvane::stores
