#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/config/RuntimeServices.h"
#include "core/tags/TagSample.h"

namespace arvane::core {

class TagManager;
class DeviceTagRegistry;
class ConfigService;
class ConfigStore;

// A configured tag's starting value, quality and time.
using QualifiedValue = TagSample;

// One object entry of a `providers` array as every walk reads it.
struct ConfiguredProvider {
    const nlohmann::json& entry;
    std::string name;
    std::string normalizedName;
    std::string defaultHistoryConnection;
};
// Throws the JSON library's type error for a non-string member.
ConfiguredProvider readConfiguredProvider(const nlohmann::json& entry);
// Every object entry of the top-level `providers` and of every project's
// `providers`, in that order: wherever the loader finds tag definitions.
void forEachConfiguredProvider(const nlohmann::json& document,
                               const std::function<void(const ConfiguredProvider&)>& visit);

enum class TagGroupMode : std::int32_t { Direct = 0, Leased = 1, Driven = 2 };

struct TagGroup {
    std::string name;
    TagGroupMode mode = TagGroupMode::Direct;
    bool enabled = true;
    std::int64_t rateMs = 1000;
    std::int64_t slowRateMs = 60000;
    std::string drivingExpression;
    std::int32_t staleMultiplier = 3;
    bool optimisticWrites = true;
    bool readAfterWrite = false;

    // The scan period in ms for a tag with this many leases and this driven
    // state; 0 means the tag is not scanned.
    std::int64_t rateFor(std::int32_t leaseCount, bool drivenFast) const noexcept {
        if (!enabled) return 0;
        switch (mode) {
            case TagGroupMode::Leased: return leaseCount > 0 ? rateMs : slowRateMs;
            case TagGroupMode::Driven: return drivenFast ? rateMs : slowRateMs;
            case TagGroupMode::Direct: break;
        }
        return rateMs;
    }
};

// One `tagGroups` entry; empty (after a "[TagGroup]" log line) when unusable.
std::optional<TagGroup> parseTagGroup(const nlohmann::json& entry);
nlohmann::json starterTagGroups();
// Every tag's group by canonical path: the provider tag entries' `tagGroup`,
// then the UDT instance members' groups kept with their instance.
std::map<std::string, std::string> collectTagGroupAssignments(const nlohmann::json& document);

// A UDT instance member's group lives in its instance entry of `udtInstances`
// (member path relative to the instance -> group, under this key), never in a
// tag entry: an entry would make the member a memory tag at the next start.
inline constexpr const char* kUdtMemberTagGroupsKey = "memberTagGroups";
// Records `group` for the member at `fullPath`; "default" clears the record.
// False when no instance of the document holds the path.
bool setUdtMemberTagGroup(nlohmann::json& document, const std::string& fullPath, const std::string& group);
// Calls `visit` with each recorded member's canonical full path and its
// group value (which it may change); a member whose value `visit` turns into
// null is dropped from its instance's record.
void forEachUdtMemberTagGroup(nlohmann::json& document,
                              const std::function<void(const std::string& fullPath, nlohmann::json& group)>& visit);

struct TagLoadContext {
    TagManager& tagManager;
    IExpressionEngine* expressionEngine;  // null: expression tags are skipped
    DeviceTagRegistry& deviceTagRegistry;
    const std::set<std::string>& deviceNames;
    const std::vector<std::string>& historyConnections;
};

struct ScriptParseContext {
    NodeGraphCompiler compileNodeGraph;  // empty: node scripts are skipped
    std::filesystem::path projectRoot;   // where every scriptPath must stay; empty: "."
};

// The gateway's event scripts and the project scripts of a document, read
// where the load reads everything else.
struct LoadedScripts {
    std::vector<ScriptDefinition> gateway;
    std::vector<ProjectScript> project;
};

// What the bootstrap owns after start-up; released in reverse order.
struct RuntimeBundle {
    // The configuration service of a bundle loaded without one; declared
    // first so that the services below that use it go before it.
    std::unique_ptr<ConfigService> ownConfig;
    std::unique_ptr<TagManager> tagManager;
    ExpressionEnginePtr expressionEngine;
    std::unique_ptr<IUdtManager> udtManager;
    std::unique_ptr<DeviceTagRegistry> deviceTagRegistry;
    // The scripts as loaded, until the script engine (which the scripting
    // feature makes and owns) takes them when it starts.
    LoadedScripts scripts;

    RuntimeBundle();
    RuntimeBundle(RuntimeBundle&&) noexcept;
    RuntimeBundle& operator=(RuntimeBundle&&) noexcept;
    ~RuntimeBundle();
};

// A change the start makes to the project once everything has loaded, saved
// in one write with the starter tag groups: `wanted` tells from the document
// whether it has anything to do (so a project that needs nothing is neither
// copied nor written), `apply` makes it and returns whether it changed
// anything.
struct StartChange {
    std::function<bool(const nlohmann::json&)> wanted;
    std::function<bool(nlohmann::json&)> apply;
    // Called once the change is saved.
    std::function<void()> saved;
};

// Builds the runtime of the gateway from its configuration file.
class ConfigLoader final {
public:
    explicit ConfigLoader(const std::string& configPath, RuntimeFactories factories = {});

    // Adds a change to the one save at the end of `load`.
    ConfigLoader& withStartChange(StartChange change);

    // Over a configuration service of its own on `store`, kept in the bundle;
    // `store` must outlive the bundle.
    RuntimeBundle load(ConfigStore& store);
    // The same, reading the document from `service` and saving through it;
    // `service` must outlive the bundle.
    RuntimeBundle load(ConfigService& service);

    void loadProviders(const nlohmann::json& document, TagManager& tagManager, IExpressionEngine* expressionEngine,
                       DeviceTagRegistry& registry) const;
    // Adds one internal provider while the gateway runs. Refuses DEFAULT, SYSTEM
    // and a name that is already registered.
    static void registerProviderLive(const std::string& name, const std::string& configPath, TagManager& tagManager);

    static std::optional<std::map<std::string, TagGroup>> loadTagGroups(const nlohmann::json& document);

    static void loadProviderTags(const nlohmann::json& providers, const TagLoadContext& context);
    static void loadTag(const nlohmann::json& entry, const std::string& providerName, TagManager& tagManager,
                        IExpressionEngine* expressionEngine, DeviceTagRegistry& registry,
                        const std::set<std::string>& deviceNames, const std::string& defaultHistoryConnection,
                        const std::vector<std::string>& historyConnections, const nlohmann::json* previous);
    static QualifiedValue parseTagValueSpec(const nlohmann::json& entry);
    static void applyTagProperties(const nlohmann::json& entry, const std::string& fullPath, TagManager& tagManager);

    static std::vector<ScriptDefinition> loadGatewayScripts(const nlohmann::json& document,
                                                            const ScriptParseContext& context = {});
    static std::optional<ScriptDefinition> parseScriptEntry(const nlohmann::json& entry, const std::string& name,
                                                            const ScriptParseContext& context = {});
    static std::vector<ProjectScript> loadProjectScripts(const nlohmann::json& document);

    // The default document written when no configuration file exists.
    static nlohmann::json defaultDocument();

private:
    void completeProject(ConfigService& service, const nlohmann::json& loaded, bool seedTagGroups) const;

    std::string configPath_;
    RuntimeFactories factories_;
    std::vector<StartChange> startChanges_;
};

std::string memoryStorePath(const std::string& configPath, const std::string& providerName);
QualifiedValue defaultValueForDataType(const std::string& dataType);

}  // namespace arvane::core
