/*
 * Turns the configuration document into the gateway's running services. `load` writes a default
 * file if there is none, takes the document as one shared snapshot, then builds the tag manager
 * with its event bus, the expression engine, the providers with their tags and the UDT manager,
 * each of which may be handed the ones before it, and reads the scripts. Changes to the project
 * are saved in one go at the very end, so a load that throws earlier saves none of them. What was
 * built is returned in a RuntimeBundle, whose destructor releases the users of the tag manager
 * before the tag manager itself.
 */
#include "core/config/ConfigLoader.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "core/base/AtomicFile.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "core/config/HistoryPolicy.h"
#include "core/tags/DeviceTagRegistry.h"
#include "core/tags/EventBus.h"
#include "core/tags/InternalProvider.h"
#include "core/tags/TagManager.h"
#include "core/tags/TagPath.h"

namespace arvane::core {

using nlohmann::json;
namespace fs = std::filesystem;

RuntimeBundle::RuntimeBundle() = default;
RuntimeBundle::RuntimeBundle(RuntimeBundle&&) noexcept = default;
RuntimeBundle& RuntimeBundle::operator=(RuntimeBundle&&) noexcept = default;
RuntimeBundle::~RuntimeBundle() {
    // Everything that points at the tag manager goes first.
    deviceTagRegistry.reset();
    // The UDT manager was made with the tag manager and the expression engine, so it goes before
    // both.
    udtManager.reset();
    expressionEngine.reset();
    // `ownConfig` is not reset here: as the first declared member it is destroyed last, after this
    // body has ended, so the services above can still use it while they shut down.
    tagManager.reset();
}

// The result keeps a reference to `entry`, not a copy, so it may be used only while the document
// it came from is alive. An entry with no name counts as DEFAULT, so two nameless entries collide
// in `loadProviders`.
ConfiguredProvider readConfiguredProvider(const json& entry) {
    std::string name = entry.value("name", std::string("DEFAULT"));
    std::string normalized = upperAscii(name);
    std::string history = entry.value("defaultHistoryConnection", std::string());
    return ConfiguredProvider{entry, std::move(name), std::move(normalized), std::move(history)};
}

// The store lies beside the configuration file and is named from the upper-cased provider name:
// "Line1" with /data/arvane.json gives /data/arvane_memory_LINE1.db, and any spelling of DEFAULT
// gives /data/arvane_memory.db.
std::string memoryStorePath(const std::string& configPath, const std::string& providerName) {
    const std::string upper = upperAscii(providerName);
    std::string file;
    if (upper == "DEFAULT") {
        file = "arvane_memory.db";
    } else {
        // The name becomes part of a file name, so a character such as '/' has to be refused
        // before the path is put together.
        if (!isValidProviderName(upper)) {
            throw std::runtime_error("ConfigLoader: provider '" + providerName +
                                     "' has an invalid name for memory-tag persistence \xE2\x80\x94 only A-Z, "
                                     "0-9, '_' and '-' are allowed.");
        }
        file = "arvane_memory_" + upper + ".db";
    }
    return (fs::path(configPath).parent_path() / file).string();
}

namespace {

std::shared_ptr<InternalProvider> makeInternalProvider(const std::string& name, const std::string& storePath,
                                                       TagManager& tagManager) {
    auto provider = std::make_shared<InternalProvider>(name, storePath);
    EventBus* bus = tagManager.eventBus();
    // The listener holds a bare pointer to the bus, so the bus must outlive every change this
    // provider reports.
    provider->setChangeListener([bus](const TagChangeEvent& event) { bus->publish(event); });
    return provider;
}

// Calls `fn` for each object entry of the top-level `providers` and of every
// project's `providers`, in that order.
template <class Fn>
void forEachProviderArray(const json& doc, Fn&& fn) {
    // `fn` gets the whole `providers` value, whatever its type, so the callee has to check for an
    // array, as `forEachConfiguredProvider` does.
    if (const auto it = doc.find("providers"); it != doc.end()) fn(*it);
    if (const auto projects = doc.find("projects"); projects != doc.end() && projects->is_array()) {
        for (const auto& project : *projects) {
            if (!project.is_object()) continue;
            if (const auto it = project.find("providers"); it != project.end()) fn(*it);
        }
    }
}

}  // namespace

// A document or an entry that is no object is passed over without an error, whereas a `name` that
// is not a string throws from `readConfiguredProvider` and ends the walk.
void forEachConfiguredProvider(const json& document, const std::function<void(const ConfiguredProvider&)>& visit) {
    if (!document.is_object()) return;
    forEachProviderArray(document, [&](const json& providers) {
        if (!providers.is_array()) return;
        for (const auto& e : providers)
            if (e.is_object()) visit(readConfiguredProvider(e));
    });
}

ConfigLoader::ConfigLoader(const std::string& configPath, RuntimeFactories factories)
    : configPath_(configPath), factories_(std::move(factories)) {}

// Changes are applied in the order they were added, all to the same document, so a later one sees
// what the earlier ones did.
ConfigLoader& ConfigLoader::withStartChange(StartChange change) {
    startChanges_.push_back(std::move(change));
    return *this;
}

// Stamped with schema version 5, the highest target in `configMigrationTable`, so no migration
// step applies to a fresh file. The origin check starts at "enforce", whereas the version 5 step
// is there to give older projects "warn".
json ConfigLoader::defaultDocument() {
    return json{
        {"schemaVersion", 5},
        {"kordo", {{"port", 8080}, {"httpsPort", 8443}, {"originCheck", "enforce"}}},
        {"deviceConnections", json::array()},
        {"providers",
         json::array({json{
             {"name", "Default"}, {"type", "internal"}, {"defaultHistoryConnection", ""}, {"tags", json::array()}}})},
        {"historian",
         {{"bufferPath", "arvane_history_buffer.db"},
          {"flushIntervalMs", 1000},
          {"retentionDays", 90},
          {"connections",
           json::array({json{{"name", "default"}, {"backend", "sqlite"}, {"dbPath", "arvane_history.db"}}})}}},
        {"scripts", json::array()},
        {"tagGroups", starterTagGroups()},
        // The default project says outright that anonymous callers reach only
        // the tags marked public, instead of leaving that to a default a
        // reader may not know.
        {"defaultTagAccess", "restricted"},
    };
}

// Works in two passes: first every entry is checked and its provider registered, then the tags are
// loaded. No tag is loaded before all internal providers of the document exist, whatever order it
// lists them in.
void ConfigLoader::loadProviders(const json& doc, TagManager& tagManager, IExpressionEngine* expressionEngine,
                                 DeviceTagRegistry& registry) const {
    if (!doc.is_object()) return;
    std::vector<ConfiguredProvider> entries;
    forEachConfiguredProvider(doc, [&](const ConfiguredProvider& p) { entries.push_back(p); });
    if (entries.empty()) return;

    std::set<std::string> deviceNames;
    if (const auto devices = doc.find("deviceConnections"); devices != doc.end() && devices->is_array()) {
        for (const auto& d : *devices) {
            std::string name = d.value("name", std::string());
            if (!name.empty()) deviceNames.insert(std::move(name));
        }
    }

    // Maps each normalized name to the spelling that claimed it, so the error can show both. With
    // "Line1" at the top level and "LINE1" in a project, the second finds LINE1 taken and the load
    // fails.
    std::unordered_map<std::string, std::string> seen;
    for (const auto& p : entries) {
        const std::string type = p.entry.value("type", std::string("internal"));
        if (const auto it = seen.find(p.normalizedName); it != seen.end()) {
            throw std::runtime_error("ConfigLoader: provider '" + p.name + "' collides with '" + it->second +
                                     "' (both normalize to '[" + p.normalizedName + "]', ADR-002 case-insensitive).");
        }
        seen.emplace(p.normalizedName, p.name);
        // The name is recorded before this test, so an entry skipped here still counts as taken.
        // DEFAULT needs no registration because `load` creates it together with the tag manager.
        if (p.normalizedName == "DEFAULT" || type != "internal") continue;
        const std::string storePath = memoryStorePath(configPath_, p.name);
        tagManager.registerProvider(p.name, makeInternalProvider(p.name, storePath, tagManager));
        spdlog::info("[ConfigLoader] Registered internal provider '{}' memory store: {}", p.name, storePath);
    }

    const std::vector<std::string> historyConnections = configuredHistoryConnections(doc);
    // The context only refers to the locals above, so it must not be kept beyond this call.
    const TagLoadContext context{tagManager, expressionEngine, registry, deviceNames, historyConnections};
    forEachProviderArray(doc, [&](const json& providers) { loadProviderTags(providers, context); });
}

void ConfigLoader::registerProviderLive(const std::string& name, const std::string& configPath,
                                        TagManager& tagManager) {
    const std::string upper = upperAscii(name);
    if (upper == "DEFAULT" || isSystemProvider(upper)) {
        throw std::runtime_error("ConfigLoader: provider '" + name + "' is reserved and cannot be added.");
    }
    if (tagManager.provider(upper)) {
        throw std::runtime_error("ConfigLoader: provider '" + name + "' is already running.");
    }
    const std::string storePath = memoryStorePath(configPath, name);
    auto provider = makeInternalProvider(name, storePath, tagManager);
    tagManager.registerProvider(name, provider);
    // At start-up `load` restores the stored values through the tag manager. A provider added
    // later has missed that step and must restore its own.
    provider->loadPersisted();
    spdlog::info("[ConfigLoader] Registered internal provider '{}' memory store: {} (live, no restart)", name,
                 storePath);
}

RuntimeBundle ConfigLoader::load(ConfigStore& store) {
    // The service sits on the heap so that its address stays the same when ownership moves into
    // the bundle: the UDT manager may already hold a reference to it.
    auto service = std::make_unique<ConfigService>(store, configPath_);
    RuntimeBundle bundle = load(*service);
    bundle.ownConfig = std::move(service);
    return bundle;
}

// What the first start adds to a project (the starter tag groups, the start
// changes) goes to disk in one save, and only when something is missing: a
// large project is copied, written and staged in source control once, and a
// project that has it all is not written at all.
void ConfigLoader::completeProject(ConfigService& service, const json& loaded, bool seedTagGroups) const {
    // Chosen from the loaded snapshot, so `update` is not called at all when there is nothing to
    // do. A change without `apply` is dropped, and one without `wanted` is always tried.
    std::vector<const StartChange*> wanted;
    for (const auto& change : startChanges_)
        if (change.apply && (!change.wanted || change.wanted(loaded))) wanted.push_back(&change);
    if (!seedTagGroups && wanted.empty()) return;
    bool seeded = false;
    std::vector<const StartChange*> applied;
    try {
        service.update([&](json& current) {
            if (!current.is_object()) return false;
            // Both results are reset so that, should the callback run more than once, they
            // describe only its last run.
            seeded = false;
            applied.clear();
            // The document being saved may differ from the one loaded, so the need is tested
            // again: groups that are there by now are kept as they are.
            if (seedTagGroups && !current.contains("tagGroups")) {
                current["tagGroups"] = starterTagGroups();
                seeded = true;
            }
            for (const StartChange* change : wanted)
                if ((!change->wanted || change->wanted(current)) && change->apply(current)) applied.push_back(change);
            return seeded || !applied.empty();
        });
    } catch (const std::exception& e) {
        // The starter groups are needed to start; the other changes are not.
        if (seedTagGroups) throw;
        spdlog::warn("[ConfigLoader] Could not save the start's changes to the project: {}", e.what());
        // Leaving here keeps the `saved` callbacks from running for changes that were not saved.
        return;
    }
    if (seeded) {
        spdlog::info(
            "[ConfigLoader] Seeded starter tag groups ('default-fast' 250 ms, 'default-slow' 5000 ms, "
            "'default-historical' 10000 ms) into a config with no tagGroups key.");
    }
    for (const StartChange* change : applied)
        if (change->saved) change->saved();
}

RuntimeBundle ConfigLoader::load(ConfigService& service) {
    std::error_code ec;
    // A symbolic link whose target does not exist still counts as a file here, so no default is
    // written in its place and the read below reports the problem.
    if (!fs::exists(fs::symlink_status(configPath_, ec)) && !fs::exists(configPath_, ec)) {
        spdlog::warn("[ConfigLoader] Config file not found at '{}'. Creating default config.", configPath_);
        // In the form a save writes, so the first start need not save it again.
        const std::string text = gatewayFileText(defaultDocument());
        atomicWriteFile(configPath_, text, true);
        // This write went round the service, so the store is told of it before the document is
        // asked for below.
        service.store().noteWrite();
        spdlog::info("[ConfigLoader] Default config successfully written to '{}'.", configPath_);
    }

    // Read where the service keeps it: a copy of a large project costs more
    // than its parse.
    std::shared_ptr<const json> document;
    // Both handlers turn the failure into a runtime_error with the loader's prefix. The parse
    // error is caught first because it is itself a std::exception.
    try {
        document = service.document();
    } catch (const json::parse_error& e) {
        throw std::runtime_error(std::string("ConfigLoader: JSON parse error: ") + e.what());
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("ConfigLoader: ") + e.what());
    }
    const json& doc = *document;
    // The starter groups are saved only once everything below has loaded: a
    // project that fails to start is left as it was. Nothing below reads the
    // groups; their manager reads them from the saved document.
    const bool seedTagGroups = doc.is_object() && !doc.contains("tagGroups");

    RuntimeBundle bundle;
    {
        // `busPtr` is taken before the bus moves into the tag manager; the move passes on
        // ownership but leaves the object where it is, so the listener's pointer stays good.
        // `makeInternalProvider` cannot serve here, as it asks a tag manager for the bus and none
        // exists yet.
        auto bus = std::make_unique<EventBus>();
        EventBus* busPtr = bus.get();
        auto defaultProvider = std::make_unique<InternalProvider>("DEFAULT", memoryStorePath(configPath_, "DEFAULT"));
        defaultProvider->setChangeListener([busPtr](const TagChangeEvent& event) { busPtr->publish(event); });
        bundle.tagManager = std::make_unique<TagManager>(std::move(defaultProvider), std::move(bus));
    }
    TagManager& tags = *bundle.tagManager;
    if (factories_.makeExpressionEngine) {
        bundle.expressionEngine = factories_.makeExpressionEngine(tags, *tags.eventBus());
    }
    bundle.deviceTagRegistry = std::make_unique<DeviceTagRegistry>();

    loadProviders(doc, tags, bundle.expressionEngine.get(), *bundle.deviceTagRegistry);
    // The order matters: stored rows are migrated before they are read, and expressions are
    // evaluated once the stored values are back, so they compute from those and not from the
    // configured starting values.
    tags.migrateMemoryRows();
    tags.loadPersistedValues();
    if (bundle.expressionEngine) bundle.expressionEngine->evaluateAll();

    if (factories_.makeUdtManager) {
        bundle.udtManager = factories_.makeUdtManager(tags, bundle.expressionEngine.get(), service);
        bundle.udtManager->loadFromConfig();
    } else if (doc.is_object() && (doc.contains("udtDefinitions") || doc.contains("udtInstances"))) {
        spdlog::warn("[ConfigLoader] No UDT manager is available; UDT definitions and instances are not loaded.");
    }

    // Read here, so a project whose scripts cannot be read fails its load
    // before anything is saved.
    const ScriptParseContext scripts{factories_.compileNodeGraph, fs::path(configPath_).parent_path()};
    bundle.scripts.gateway = loadGatewayScripts(doc, scripts);
    bundle.scripts.project = loadProjectScripts(doc);

    // The last step that can stop the start: if the starter groups cannot be saved, the exception
    // leaves `load` and the bundle is destroyed with it.
    completeProject(service, doc, seedTagGroups);

    spdlog::info("[ConfigLoader] Kordo configuration loaded successfully.");
    return bundle;
}

}  // namespace arvane::core
