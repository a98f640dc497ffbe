#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace arvane::core {

class ConfigService;

// The project document an index is built from: a shared snapshot that is
// replaced, never changed, when the document is saved. Throws when the
// document cannot be read.
using ConfigDocumentSource = std::function<std::shared_ptr<const nlohmann::json>()>;

struct NamedQueryProject {
    std::string name;
    // As every other reader of a project: no "requireAuth" means anyone.
    bool requireAuth = false;
    std::vector<nlohmann::json> queries;
};

struct ProjectQueryMatch {
    bool projectFound = false;
    bool requireAuth = false;
    std::optional<nlohmann::json> query;
};

// Which named queries each project defines, rebuilt when the configuration
// service holds a newer document.
class NamedQueryIndex final {
public:
    explicit NamedQueryIndex(const ConfigService& config);
    explicit NamedQueryIndex(ConfigDocumentSource source) : source_(std::move(source)) {}

    ProjectQueryMatch lookupInProject(std::string_view project, std::string_view query);
    std::optional<nlohmann::json> lookup(std::string_view query);

private:
    void refreshIfStale();

    const ConfigDocumentSource source_;
    std::mutex mutex_;
    std::shared_ptr<const nlohmann::json> builtFrom_;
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

// What the configuration says about the history of one tag, rebuilt when
// the configuration service holds a newer document.
class HistoryConnectionIndex final {
public:
    explicit HistoryConnectionIndex(const ConfigService& config);
    explicit HistoryConnectionIndex(ConfigDocumentSource source) : source_(std::move(source)) {}

    TagHistoryLookup connectionFor(std::string_view provider, std::string_view tagPath);

private:
    void refreshIfStale();

    const ConfigDocumentSource source_;
    std::mutex mutex_;
    std::shared_ptr<const nlohmann::json> builtFrom_;
    std::vector<HistoryProviderEntry> providers_;
    std::vector<std::string> configuredConnections_;
};

}  // namespace arvane::core
