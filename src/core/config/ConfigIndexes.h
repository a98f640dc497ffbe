#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace arvane::core {

// The state of the configuration at one moment; indexes rebuild when it moves.
struct ConfigStamp {
    std::uint64_t writeGeneration = 0;
    std::uint64_t fileSize = 0;
    std::filesystem::file_time_type fileModified{};
    std::filesystem::file_time_type projectsModified{};
    bool projectsIsDirectory = false;

    bool operator==(const ConfigStamp&) const = default;
};

ConfigStamp takeConfigStamp(const std::filesystem::path& path);

struct NamedQueryProject {
    std::string name;
    // A project that does not say otherwise serves its queries to signed-in
    // callers only.
    bool requireAuth = true;
    std::vector<nlohmann::json> queries;
};

struct ProjectQueryMatch {
    bool projectFound = false;
    bool requireAuth = false;
    std::optional<nlohmann::json> query;
};

// Which named queries each project defines; one shared instance per file.
class NamedQueryIndex final {
public:
    static std::shared_ptr<NamedQueryIndex> instanceFor(const std::filesystem::path& configPath);

    explicit NamedQueryIndex(std::filesystem::path configPath) : configPath_(std::move(configPath)) {}

    ProjectQueryMatch lookupInProject(std::string_view project, std::string_view query);
    std::optional<nlohmann::json> lookup(std::string_view query);

private:
    void refreshIfStale();

    const std::filesystem::path configPath_;
    std::mutex mutex_;
    std::optional<ConfigStamp> stamp_;
    std::vector<NamedQueryProject> projects_;
};

struct TagHistorySetting {
    std::optional<bool> historyEnabled;
    std::string historyConnection;
};

struct HistoryProviderEntry {
    std::string name;
    std::string defaultHistoryConnection;
    std::unordered_map<std::string, TagHistorySetting> tags;
};

struct TagHistoryLookup {
    bool providerFound = false;
    bool tagFound = false;
    std::string defaultHistoryConnection;
    std::optional<bool> historyEnabled;
    std::string historyConnection;
    std::vector<std::string> configuredConnections;
};

// What the configuration says about the history of one tag; one shared
// instance per file.
class HistoryConnectionIndex final {
public:
    static std::shared_ptr<HistoryConnectionIndex> instanceFor(const std::filesystem::path& configPath);

    explicit HistoryConnectionIndex(std::filesystem::path configPath) : configPath_(std::move(configPath)) {}

    TagHistoryLookup connectionFor(std::string_view provider, std::string_view tagPath);

private:
    void refreshIfStale();

    const std::filesystem::path configPath_;
    std::mutex mutex_;
    std::optional<ConfigStamp> stamp_;
    std::vector<HistoryProviderEntry> providers_;
    std::vector<std::string> configuredConnections_;
};

}  // namespace arvane::core
