#include "core/config/ConfigIndexes.h"

#include <cctype>
#include <map>
#include <system_error>

#include "core/base/Ascii.h"
#include "core/config/ConfigStore.h"
#include "core/config/HistoryPolicy.h"

namespace arvane::core {

using nlohmann::json;
namespace fs = std::filesystem;

ConfigStamp takeConfigStamp(const fs::path& path) {
    ConfigStamp stamp;
    stamp.projectsIsDirectory = false;
    stamp.projectsModified = fs::file_time_type{};
    stamp.writeGeneration = configWriteGeneration();
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    stamp.fileSize = ec ? ~std::uint64_t{0} : static_cast<std::uint64_t>(size);
    const auto modified = fs::last_write_time(path, ec);
    stamp.fileModified = ec ? fs::file_time_type::min() : modified;
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    folder /= "projects";
    if (fs::is_directory(fs::status(folder, ec))) {
        stamp.projectsIsDirectory = true;
        const auto t = fs::last_write_time(folder, ec);
        stamp.projectsModified = ec ? fs::file_time_type::min() : t;
    }
    return stamp;
}

namespace {

fs::path registryKey(const fs::path& path) {
    std::error_code ec;
    auto key = fs::weakly_canonical(path, ec);
    if (!ec && !key.empty()) return key;
    key = fs::absolute(path, ec);
    if (!ec && !key.empty()) return key;
    return path;
}

template <class Index>
std::shared_ptr<Index> sharedInstance(const fs::path& path) {
    static std::mutex mutex;
    static std::map<fs::path, std::shared_ptr<Index>> registry;
    const fs::path key = registryKey(path);
    std::lock_guard lock(mutex);
    auto& slot = registry[key];
    if (!slot) slot = std::make_shared<Index>(path);
    return slot;
}

std::string stringOrEmpty(const json& obj, const char* key) {
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::shared_ptr<NamedQueryIndex> NamedQueryIndex::instanceFor(const fs::path& configPath) {
    return sharedInstance<NamedQueryIndex>(configPath);
}

void NamedQueryIndex::refreshIfStale() {
    const ConfigStamp fresh = takeConfigStamp(configPath_);
    if (stamp_ && *stamp_ == fresh) return;
    const json doc = loadConfigDocument(configPath_);
    std::vector<NamedQueryProject> projects;
    if (doc.is_object() && doc.contains("projects") && doc["projects"].is_array()) {
        for (const auto& p : doc["projects"]) {
            if (!p.is_object()) continue;
            NamedQueryProject entry;
            entry.name = p.value("name", std::string());
            entry.requireAuth = p.value("requireAuth", true);
            if (const auto q = p.find("namedQueries"); q != p.end() && q->is_array()) {
                for (const auto& query : *q) {
                    if (query.is_object()) entry.queries.push_back(query);
                }
            }
            projects.push_back(std::move(entry));
        }
    }
    projects_.swap(projects);
    stamp_ = fresh;
}

ProjectQueryMatch NamedQueryIndex::lookupInProject(std::string_view project, std::string_view query) {
    std::lock_guard lock(mutex_);
    refreshIfStale();
    ProjectQueryMatch match;
    for (const auto& p : projects_) {
        if (p.name != project) continue;
        match.projectFound = true;
        match.requireAuth = p.requireAuth;
        for (const auto& q : p.queries) {
            if (q.value("name", std::string()) == query) {
                match.query = q;
                break;
            }
        }
        break;
    }
    return match;
}

std::optional<json> NamedQueryIndex::lookup(std::string_view query) {
    std::lock_guard lock(mutex_);
    refreshIfStale();
    for (const auto& p : projects_) {
        for (const auto& q : p.queries) {
            if (q.value("name", std::string()) == query) return q;
        }
    }
    return std::nullopt;
}

std::shared_ptr<HistoryConnectionIndex> HistoryConnectionIndex::instanceFor(const fs::path& configPath) {
    return sharedInstance<HistoryConnectionIndex>(configPath);
}

void HistoryConnectionIndex::refreshIfStale() {
    const ConfigStamp fresh = takeConfigStamp(configPath_);
    if (stamp_ && *stamp_ == fresh) return;
    const json doc = loadConfigDocument(configPath_);
    std::vector<HistoryProviderEntry> providers;
    if (doc.is_object() && doc.contains("providers") && doc["providers"].is_array()) {
        for (const auto& p : doc["providers"]) {
            if (!p.is_object()) continue;
            HistoryProviderEntry entry;
            entry.name = stringOrEmpty(p, "name");
            entry.defaultHistoryConnection = stringOrEmpty(p, "defaultHistoryConnection");
            if (const auto tags = p.find("tags"); tags != p.end() && tags->is_array()) {
                entry.tags.reserve(tags->size());
                for (const auto& t : *tags) {
                    if (!t.is_object()) continue;
                    entry.tags.try_emplace(stringOrEmpty(t, "path"),
                                           TagHistorySetting{isHistoryEnabled(t), stringOrEmpty(t, "historyConnection")});
                }
            }
            providers.push_back(std::move(entry));
        }
    }
    auto configured = configuredHistoryConnections(doc);
    providers_.swap(providers);
    configuredConnections_ = std::move(configured);
    stamp_ = fresh;
}

TagHistoryLookup HistoryConnectionIndex::connectionFor(std::string_view provider, std::string_view tagPath) {
    std::lock_guard lock(mutex_);
    refreshIfStale();
    TagHistoryLookup answer;
    answer.configuredConnections = configuredConnections_;
    for (const auto& p : providers_) {
        if (!equalsIgnoreCase(p.name, provider)) continue;
        answer.providerFound = true;
        answer.defaultHistoryConnection = p.defaultHistoryConnection;
        if (const auto it = p.tags.find(std::string(tagPath)); it != p.tags.end()) {
            answer.tagFound = true;
            answer.historyEnabled = it->second.historyEnabled;
            answer.historyConnection = it->second.historyConnection;
        }
        break;
    }
    return answer;
}

}  // namespace arvane::core
