/*
 * Answers lookups of named queries and of tag history settings from extracts of the configuration
 * document. Each lookup takes the index's mutex, fetches the current snapshot and rebuilds the
 * extract only if that snapshot is not the one it was built from. Answers are returned by value,
 * so they stay usable after the lock is released.
 */
#include "core/config/ConfigIndexes.h"

#include "core/base/Ascii.h"
#include "core/config/ConfigService.h"
#include "core/config/HistoryPolicy.h"

namespace arvane::core {

using nlohmann::json;

namespace {

// Captures the service by reference, so it must outlive every index built from it.
ConfigDocumentSource snapshotsOf(const ConfigService& config) {
    return [&config] { return config.document(); };
}

std::string stringOrEmpty(const json& obj, const char* key) {
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

NamedQueryIndex::NamedQueryIndex(const ConfigService& config) : NamedQueryIndex(snapshotsOf(config)) {}

// Call with mutex_ held, since it replaces the shared members. Entries of the wrong shape are
// skipped rather than refused, and a document without a "projects" array gives an empty index.
void NamedQueryIndex::refreshIfStale() {
    auto snapshot = source_();
    if (snapshot == builtFrom_) return;
    const json& doc = *snapshot;
    std::vector<NamedQueryProject> projects;
    if (doc.is_object() && doc.contains("projects") && doc["projects"].is_array()) {
        for (const auto& p : doc["projects"]) {
            if (!p.is_object()) continue;
            NamedQueryProject entry;
            entry.name = p.value("name", std::string());
            entry.requireAuth = p.value("requireAuth", false);
            if (const auto q = p.find("namedQueries"); q != p.end() && q->is_array()) {
                for (const auto& query : *q) {
                    // Keeping only objects lets the lookups call value() on each query, which
                    // throws for other types.
                    if (query.is_object()) entry.queries.push_back(query);
                }
            }
            projects.push_back(std::move(entry));
        }
    }
    // The members change only after the whole build has succeeded. If reading a field throws, for
    // example on a "requireAuth" that is not a boolean, the old extract stays and the next lookup
    // tries again.
    projects_.swap(projects);
    builtFrom_ = std::move(snapshot);
}

// The first project with the name ends the search, even if it lacks the query. projectFound with
// no query set therefore means a known project without that query, and requireAuth is filled in
// for that case too.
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

// Searches across projects in document order, so when several define the same name the first one
// wins.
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

HistoryConnectionIndex::HistoryConnectionIndex(const ConfigService& config)
    : HistoryConnectionIndex(snapshotsOf(config)) {}

void HistoryConnectionIndex::refreshIfStale() {
    auto snapshot = source_();
    if (snapshot == builtFrom_) return;
    const json& doc = *snapshot;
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
                    // try_emplace keeps the first of two tags with the same path. A tag without a
                    // text path is stored under the empty string.
                    entry.tags.try_emplace(stringOrEmpty(t, "path"),
                                           TagHistorySetting{isHistoryEnabled(t), stringOrEmpty(t, "historyConnection")});
                }
            }
            providers.push_back(std::move(entry));
        }
    }
    // Computed before the swap, so an exception here leaves providers and connections both at
    // their previous state.
    auto configured = configuredHistoryConnections(doc);
    providers_.swap(providers);
    configuredConnections_ = std::move(configured);
    builtFrom_ = std::move(snapshot);
}

// Provider names ignore case, tag paths must match exactly. The configured connections are filled
// in even for an unknown provider, and a known provider's default is returned even when the tag is
// not found, so callers need to look at both flags.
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
