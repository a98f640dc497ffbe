/*
 * Carries changes of the project document into the running gateway. The follower's subscription
 * callback stores a before/after pair under a mutex, and its worker thread takes the pair and
 * applies it: devices first, then tag definitions, then the reload callback. The diff functions
 * only compare two JSON documents, and the apply functions turn their results into calls on the
 * live services. A tag or device that is refused is logged and passed over, so the rest of the
 * edit still goes in.
 */
#include "app/bootstrap/OutsideEditWiring.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "core/config/ConfigLoader.h"
#include "core/config/ConfigService.h"
#include "core/config/HistoryPolicy.h"
#include "core/groups/TagDefinitionCodec.h"
#include "core/tags/DeviceTagRegistry.h"
#include "core/tags/TagManager.h"
#include "core/tags/TagPath.h"
#include "drivers/DeviceConnectionManager.h"
#include "expressions/ExpressionEngine.h"
#include "expressions/ExpressionWiring.h"
#include "expressions/TagReferences.h"
#include "services/TagAccessPolicy.h"
#include "services/TagTreeEdits.h"

namespace arvane::app {

using nlohmann::json;

namespace {

// The named entries of the document's device list, in document order.
std::vector<std::pair<std::string, const json*>> namedDevices(const json& document) {
    // The pointers refer into `document`, so it must outlive the returned list. A document without
    // a usable list gives an empty result.
    std::vector<std::pair<std::string, const json*>> out;
    if (!document.is_object()) return out;
    const auto list = document.find("deviceConnections");
    if (list == document.end() || !list->is_array()) return out;
    for (const auto& entry : *list) {
        if (!entry.is_object()) continue;
        const auto name = entry.find("name");
        // Devices are paired by name between two documents, so an entry without one cannot be
        // followed. Repeated names are kept here; deviceEditsBetween settles which of them counts.
        if (name != entry.end() && name->is_string() && !name->get<std::string>().empty())
            out.emplace_back(name->get<std::string>(), &entry);
    }
    return out;
}

// The three lists share no name, because a device is either gone, new or present in both
// documents. A call that returns false is logged and the loop goes on with the next device.
void applyDeviceEdits(drivers::DeviceConnectionManager& devices, const json& before, const json& after) {
    const DeviceEdits edits = deviceEditsBetween(before, after);
    for (const auto& name : edits.removed) {
        if (!devices.removeDevice(name))
            spdlog::warn("[DeviceConnectionManager] Device '{}' could not be removed.", name);
    }
    for (const auto& entry : edits.added) {
        if (!devices.addDevice(entry))
            spdlog::warn("[DeviceConnectionManager] Device '{}' could not be added.",
                         entry.value("name", std::string()));
    }
    for (const auto& entry : edits.changed) {
        const std::string name = entry.value("name", std::string());
        if (!devices.replaceDevice(name, entry))
            spdlog::warn("[DeviceConnectionManager] Device '{}' could not be changed.", name);
    }
}

// Every tag definition of the document by canonical path, as the loader
// walks them; a later entry of one path stands in place of an earlier one.
std::map<std::string, TagDefinition> definitionsIn(const json& document) {
    std::map<std::string, TagDefinition> out;
    core::forEachConfiguredProvider(document, [&](const core::ConfiguredProvider& provider) {
        const auto tags = provider.entry.find("tags");
        // Leaves the callback for this provider only; the walk goes on with the next one.
        if (tags == provider.entry.end() || !tags->is_array()) return;
        for (const auto& entry : *tags) {
            if (!entry.is_object()) continue;
            const auto path = entry.find("path");
            if (path == entry.end() || !path->is_string()) continue;
            // Both documents are keyed by the normalised path, so a path that differs only in ways
            // normalising removes is still the same tag.
            std::string full = core::normaliseTagPath(core::composeTagPath(provider.name, path->get<std::string>()));
            out.insert_or_assign(full, TagDefinition{full, provider.name, provider.defaultHistoryConnection, entry});
        }
    });
    return out;
}

// Collects the names that tag definitions may refer to. A missing section gives an empty set, so a
// lookup in it finds nothing.
std::set<std::string> namesOf(const json& document, const char* section) {
    std::set<std::string> out;
    const auto list = document.find(section);
    if (list == document.end() || !list->is_array()) return out;
    for (const auto& entry : *list) {
        if (!entry.is_object()) continue;
        const auto name = entry.find("name");
        if (name != entry.end() && name->is_string()) out.insert(name->get<std::string>());
    }
    return out;
}

// Internal providers that the edit names and the gateway does not run yet.
void registerNewProviders(const json& after, services::TagTreeEdits& tree, const std::string& configPath) {
    core::forEachConfiguredProvider(after, [&](const core::ConfiguredProvider& provider) {
        // The check uses the normalised name, so another spelling of a running provider does not
        // register it twice.
        if (provider.normalizedName == "DEFAULT" || tree.hasProvider(provider.normalizedName)) return;
        const auto type = provider.entry.find("type");
        // A provider without a type counts as internal; one with another type is not started here.
        if (type != provider.entry.end() && *type != "internal") return;
        // Caught for each provider, so one that cannot start does not keep the later ones from
        // being registered.
        try {
            tree.registerProvider(provider.name, configPath);
        } catch (const std::exception& e) {
            spdlog::warn("[ConfigService] Provider '{}' of the outside edit is not started: {}", provider.name,
                         e.what());
        }
    });
}

// What the tag routes answer for an expression they would not save: a text
// the engine cannot read, or one that closes a cycle.
std::string expressionRefusal(const TagDefinition& definition, core::IExpressionEngine* expressions) {
    // An empty result means there is no objection. That is also the answer when there is no engine
    // to ask or the tag is not an expression.
    expressions::ExpressionEngine* engine = expressions::asExpressionEngine(expressions);
    if (engine == nullptr || definition.entry.value("type", std::string()) != "expression") return {};
    const std::string text = definition.entry.value("expression", std::string());
    // The text is validated before the cycle check, so a syntax error is reported as such and only
    // a valid text is searched for cycles.
    if (const auto checked = engine->validateExpression(text); !checked.valid)
        return "Invalid expression: " + checked.message;
    // No cycle comes back as an empty optional, which becomes the empty string that applyOne takes
    // as accepted.
    return engine->cycleThrough(definition.fullPath, text).value_or(std::string());
}

// The text has to be a string, because refreshDerivedTags reads it with value(), which throws when
// the stored type does not convert.
bool isExpression(const TagDefinition& definition) {
    const auto type = definition.entry.find("type");
    const auto text = definition.entry.find("expression");
    return type != definition.entry.end() && *type == "expression" && text != definition.entry.end() &&
           text->is_string();
}

// The map is sorted, so the first key not less than the prefix decides the answer. For "[A]x" the
// prefix is "[A]x/": "[A]x/b" counts as below, while "[A]x" itself and "[A]x1" do not.
bool holdsDefinitionBelow(const std::map<std::string, TagDefinition>& definitions, const std::string& path) {
    const std::string prefix = path + "/";
    const auto it = definitions.lower_bound(prefix);
    return it != definitions.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

// As at start, derived tags are computed once every definition is in place,
// and so are those that read a tag the edit made or changed; one that reads a
// tag the edit took starts anew (`restart`), as it would at the next start,
// instead of keeping a value computed from what is gone. A tag coming or going
// is no change of value that would reach its readers on its own.
void refreshDerivedTags(const std::map<std::string, TagDefinition>& defined, const std::set<std::string>& made,
                        const std::set<std::string>& taken, const std::set<std::string>& declined,
                        core::IExpressionEngine& expressions,
                        const std::function<void(const TagDefinition&)>& restart) {
    // The made paths come from the same document as `defined`, so at() finds each of them.
    for (const auto& path : made)
        if (isExpression(defined.at(path))) expressions.evaluateInitial(path);
    for (const auto& [path, definition] : defined) {
        // Tags just made were computed in the loop above. For a declined tag the entry in
        // `defined` is not what runs, so restarting from it would load a definition that was
        // refused.
        if (!isExpression(definition) || made.count(path) || declined.count(path)) continue;
        bool readsMade = false;
        bool readsTaken = false;
        for (const auto& input :
             expressions::extractTagReferences(definition.entry.value("expression", std::string()))) {
            // References are brought to the form of the map keys; without this a different
            // spelling of a path would not match the sets.
            const std::string key = core::normaliseTagPath(input);
            readsMade |= made.count(key) > 0;
            readsTaken |= taken.count(key) > 0;
        }
        // A removed input outweighs a new one. An expression that reads removed tag A and added
        // tag B is restarted, not merely evaluated again.
        if (readsTaken)
            restart(definition);
        else if (readsMade)
            expressions.evaluateInitial(path);
    }
}

}  // namespace

// Both maps are sorted by path, so each of the three lists comes out in path order and not in
// document order.
TagEdits tagEditsBetween(const json& before, const json& after) {
    TagEdits edits;
    const auto old = definitionsIn(before);
    const auto fresh = definitionsIn(after);
    for (const auto& [path, definition] : fresh) {
        const auto it = old.find(path);
        if (it == old.end())
            edits.added.push_back(definition);
        else if (it->second.entry != definition.entry ||
                 it->second.defaultHistoryConnection != definition.defaultHistoryConnection)
            edits.changed.emplace_back(definition, it->second.entry);
    }
    // A renamed or moved tag has a new path, so it shows up as one removal and one addition.
    for (const auto& [path, definition] : old)
        if (!fresh.count(path)) edits.removed.push_back(path);
    return edits;
}

// The order matters: new providers are registered before definitions are loaded into them, removed
// tags go before new ones come, and derived tags are refreshed once the definitions stand. UDT
// instances and tag access follow. Without a runtime, tag manager or device tag registry nothing
// is done, tag access included.
void applyTagEdits(const json& before, const json& after, const OutsideEditTargets& targets,
                   const std::string& configPath) {
    core::RuntimeBundle* runtime = targets.runtime;
    if (runtime == nullptr || !runtime->tagManager || !runtime->deviceTagRegistry) return;
    services::TagTreeEdits tree(runtime->tagManager.get());
    core::IExpressionEngine* expressions = runtime->expressionEngine.get();
    core::DeviceTagRegistry& registry = *runtime->deviceTagRegistry;
    registerNewProviders(after, tree, configPath);

    const TagEdits edits = tagEditsBetween(before, after);
    const auto defined = definitionsIn(after);
    for (const auto& path : edits.removed) {
        try {
            // The second argument tells whether the new document still defines tags below this
            // path. If "[A]x" is removed while "[A]x/b" stays, it is true.
            tree.removeDefinition(path, holdsDefinitionBelow(defined, path), expressions, &registry);
        } catch (const std::exception& e) {
            spdlog::warn("[ConfigService] Tag '{}' removed by the outside edit could not be taken out: {}", path,
                         e.what());
        }
    }

    // Each entry is checked as the tag routes check a saved one: one they
    // would refuse keeps what runs now, the rest of the edit applies.
    const std::set<std::string> devices = namesOf(after, "deviceConnections");
    std::set<std::string> groups = namesOf(after, "tagGroups");
    // The group "default" counts as existing even when the document does not list it, so a tag
    // that names it is not refused.
    groups.insert("default");
    core::TagDefinitionLookups lookups;
    // The lookups answer from the new document, so a tag may name a device or group that arrives
    // in the same edit. They hold references to the local sets and must not be used after this
    // function returns.
    lookups.deviceExists = [&](const std::string& name) { return devices.count(name) > 0; };
    lookups.tagGroupExists = [&](const std::string& name) { return groups.count(name) > 0; };
    const std::vector<std::string> historyConnections = core::configuredHistoryConnections(after);
    // A null `previous` loads the definition as a new tag. An exception is logged and becomes
    // false, so the path stays out of `applied` and is not evaluated as a tag the edit made.
    const auto load = [&](const TagDefinition& definition, const json* previous) -> bool {
        try {
            tree.applyDefinition(definition.entry, previous, definition.provider, expressions, registry, devices,
                                 definition.defaultHistoryConnection, historyConnections);
            return true;
        } catch (const std::exception& e) {
            spdlog::warn("[ConfigService] Tag '{}' of the outside edit is not applied: {}", definition.fullPath,
                         e.what());
            return false;
        }
    };
    // Paths refused by the checks below. refreshDerivedTags leaves them alone, so they keep
    // running as they were.
    std::set<std::string> declined;
    const auto applyOne = [&](const TagDefinition& definition, const json* previous) -> bool {
        std::string refusal;
        // Each entry is parsed in an array of its own, so the errors belong to this tag alone.
        // Several messages are joined: "a" and "b" become "a; b".
        for (const auto& error : core::parseTagDefinitions(json::array({definition.entry}), lookups))
            refusal += (refusal.empty() ? "" : "; ") + error.message;
        // The engine is asked only when the entry itself parsed without errors, so an expression
        // problem is not reported on top of a malformed entry.
        if (refusal.empty()) refusal = expressionRefusal(definition, expressions);
        if (refusal.empty()) return load(definition, previous);
        spdlog::warn("[ConfigService] Tag '{}' of the outside edit is not applied: {}", definition.fullPath, refusal);
        declined.insert(definition.fullPath);
        return false;
    };
    std::vector<std::string> applied;
    for (const auto& definition : edits.added)
        if (applyOne(definition, nullptr)) applied.push_back(definition.fullPath);
    for (const auto& [definition, previous] : edits.changed)
        if (applyOne(definition, &previous)) applied.push_back(definition.fullPath);
    // `applied` holds only what was really loaded, so a definition that failed to load is not
    // evaluated as a new one. Without an engine there is nothing to compute.
    if (expressions != nullptr)
        refreshDerivedTags(defined, {applied.begin(), applied.end()}, {edits.removed.begin(), edits.removed.end()},
                           declined, *expressions, [&](const TagDefinition& definition) {
                               // Restarting takes the tag out and loads the same definition with
                               // no previous entry, so it is set up as a new tag instead of being
                               // updated in place.
                               tree.removeDefinition(definition.fullPath,
                                                     holdsDefinitionBelow(defined, definition.fullPath), expressions,
                                                     &registry);
                               load(definition, nullptr);
                           });

    // UDTs and tag access each have their own guard, so a failure in the first does not keep the
    // access rules from being brought up to date.
    if (runtime->udtManager) {
        try {
            runtime->udtManager->followEdit(before, after);
        } catch (const std::exception& e) {
            spdlog::warn("[ConfigService] The UDT types and instances of the outside edit are not applied: {}",
                         e.what());
        }
    }
    if (targets.tagAccess != nullptr) {
        try {
            targets.tagAccess->apply(after);
        } catch (const std::exception& e) {
            spdlog::warn("[ConfigService] The tag access of the outside edit is not applied: {}", e.what());
        }
    }
}

DeviceEdits deviceEditsBetween(const json& before, const json& after) {
    DeviceEdits edits;
    std::map<std::string, const json*> old;
    // emplace keeps the first entry of a repeated name, and the loop over the new document does
    // the same. This differs from tags, where the last entry stands.
    for (const auto& [name, entry] : namedDevices(before)) old.emplace(name, entry);
    std::map<std::string, const json*> fresh;
    for (const auto& [name, entry] : namedDevices(after)) {
        if (!fresh.emplace(name, entry).second) continue;  // a second entry of one name is not run
        const auto it = old.find(name);
        // With A and B before, and a different B and a new C after, A is removed, B is changed and
        // C is added. The entries are copied, so the result does not depend on the documents.
        if (it == old.end())
            edits.added.push_back(*entry);
        else if (*it->second != *entry)
            edits.changed.push_back(*entry);
    }
    // A name that stood twice in the old document is listed once, otherwise its second removal
    // would be asked of a device already gone.
    for (const auto& [name, entry] : namedDevices(before))
        if (!fresh.count(name) && std::find(edits.removed.begin(), edits.removed.end(), name) == edits.removed.end())
            edits.removed.push_back(name);
    return edits;
}

// The callback runs inside the config service's notification, so it only stores pointers and wakes
// the worker. An edit that arrives before the worker starts is not lost, because the wait checks
// pendingAfter_ before it sleeps.
OutsideEditFollower::OutsideEditFollower(core::ConfigService& config, OutsideEditTargets targets)
    : config_(config), targets_(std::move(targets)) {
    subscription_ = config_.subscribe([this](const core::ConfigChange& change) {
        if (!change.document) return;
        {
            std::lock_guard lock(mutex_);
            if (pendingAfter_) {
                // A save after an edit still waiting: applied together, so
                // the edit is never applied over what came after it.
                pendingAfter_ = change.document;
            } else if (change.outside && change.before) {
                // The old document is set only when nothing is waiting, so the pair spans from
                // what runs now to the latest state. If an edit from D0 to D1 waits and a save
                // makes D2, the worker applies D0 to D2.
                pendingBefore_ = change.before;
                pendingAfter_ = change.document;
            } else {
                // An ordinary save with no edit waiting needs no work here, so the worker is not
                // woken.
                return;
            }
        }
        // Notified after the lock is released, so the worker does not wake only to wait for the
        // mutex.
        wake_.notify_one();
    });
    worker_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

OutsideEditFollower::~OutsideEditFollower() { stop(); }

// Unsubscribing comes first so that no new edits are taken on while the worker ends. The zeroed
// subscription and the joinable check let the destructor call this again after an explicit stop.
// It must not be called on the worker thread, which cannot join itself.
void OutsideEditFollower::stop() {
    if (subscription_ != 0) {
        config_.unsubscribe(subscription_);
        subscription_ = 0;
    }
    worker_.request_stop();
    if (worker_.joinable()) worker_.join();
}

void OutsideEditFollower::run(std::stop_token stop) {
    for (;;) {
        std::shared_ptr<const json> before;
        std::shared_ptr<const json> after;
        {
            std::unique_lock lock(mutex_);
            // The wait gives false only when a stop is requested and nothing is pending. An edit
            // stored before the stop is therefore still applied, and the loop ends on the next
            // pass.
            if (!wake_.wait(lock, stop, [this] { return pendingAfter_ != nullptr; })) return;
            // The pair is moved out under the lock and applied without it, so a save can store the
            // next pair meanwhile. The emptied pendingAfter_ tells the callback and the wait that
            // nothing is pending.
            before = std::move(pendingBefore_);
            after = std::move(pendingAfter_);
            pendingBefore_.reset();
            pendingAfter_.reset();
        }
        // An exception that left the thread function would end the whole process. Caught here, it
        // costs the remainder of this edit and the worker waits for the next.
        try {
            apply(*before, *after);
        } catch (const std::exception& e) {
            spdlog::error("[ConfigService] Applying an outside edit failed: {}", e.what());
        } catch (...) {
            spdlog::error("[ConfigService] Applying an outside edit failed.");
        }
    }
}

void OutsideEditFollower::apply(const json& before, const json& after) const {
    // The sections are compared anew across the whole pair, because several changes may have been
    // joined. If a later save undid the edit, nothing differs and the function returns.
    const core::ConfigChange change{core::changedSections(before, after), nullptr, true, nullptr};
    if (change.sections.empty()) return;
    spdlog::info("[ConfigService] Applying the outside edit of {} section(s).", change.sections.size());
    // Devices are handled before tags, since a tag definition may name a device that the same edit
    // adds.
    if (drivers::DeviceConnectionManager* devices = targets_.devices) {
        if (change.touches("deviceConnections")) applyDeviceEdits(*devices, before, after);
        if (change.touches("deviceSettings") || change.touches("opcua")) devices->applyConnectionDefaults(after);
    }
    // Tags can be defined inside projects as well as under providers, so a change to either
    // section calls for the tag diff.
    const bool tagDefinitions = change.touches("providers") || change.touches("projects") ||
                                change.touches("udtDefinitions") || change.touches("udtInstances");
    if (tagDefinitions) applyTagEdits(before, after, targets_, config_.path().string());
    // A change of tag groups alone skips the tag diff and runs just this callback. It comes last,
    // so it sees the definitions already applied.
    if (targets_.reloadTags && (tagDefinitions || change.touches("tagGroups"))) {
        try {
            targets_.reloadTags(after);
        } catch (const std::exception& e) {
            spdlog::warn("[ConfigService] The outside edit's tag definitions were not all applied: {}", e.what());
        }
    }
}

// The follower keeps a reference to `config` and the raw pointers in `targets`, so those objects
// must outlive the returned one.
std::unique_ptr<OutsideEditFollower> followOutsideEdits(core::ConfigService& config, OutsideEditTargets targets) {
    return std::make_unique<OutsideEditFollower>(config, std::move(targets));
}

}  // namespace arvane::app
