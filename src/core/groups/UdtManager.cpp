/*
 * Keeps UDT definitions and instances in memory in step with the configuration document and
 * answers queries about them. Start-up and later edits share one path: followEdit parses the new
 * document, works out which keys differ from the old one and updates definitions_ and instances_
 * under the exclusive lock. After releasing it, followEdit removes and rebuilds the members of the
 * affected instances. Queries return copies, so a caller holds no reference into the manager once
 * the lock is gone. The factory decides how member expressions reach the engine, and the path
 * helpers reduce different spellings of a provider to one lookup key.
 */
#include "core/groups/UdtManager.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "core/config/ConfigService.h"
#include "core/tags/TagPath.h"

namespace arvane::core {

using nlohmann::json;

namespace {

// A missing key reads as empty text, so callers need no test for optional fields. A key that is
// present but null throws like other non-strings.
std::string textMember(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? std::string() : it->get<std::string>();  // a non-string throws the type error
}

void requireObject(const json& element, const char* section) {
    if (!element.is_object()) throw std::runtime_error(std::string("an element of ") + section + " is not an object");
}

// The entries of one list of the document with their key, in document order;
// the first of a key counts. Strict: an entry that is not an object throws.
std::vector<std::pair<std::string, const json*>> listedEntries(const json& document, const char* section,
                                                               const char* key, bool strict) {
    // The pointers lead into `document`, so it must outlive the result and stay unmodified
    // meanwhile.
    std::vector<std::pair<std::string, const json*>> out;
    if (!document.is_object()) return out;
    const auto list = document.find(section);
    // A section that is missing or not an array counts as an empty list, even in strict mode.
    if (list == document.end() || !list->is_array()) return out;
    std::set<std::string> seen;
    for (const auto& element : *list) {
        if (!element.is_object()) {
            if (strict) requireObject(element, section);
            continue;
        }
        const auto name = element.find(key);
        // In strict mode a missing key is listed under the empty text and a non-string key throws
        // in textMember. The lenient mode skips both.
        if (!strict && (name == element.end() || !name->is_string())) continue;
        std::string text = textMember(element, key);
        if (seen.insert(text).second) out.emplace_back(std::move(text), &element);
    }
    return out;
}

// The same entries by key; never throws.
std::map<std::string, const json*> entriesByKey(const json& document, const char* section, const char* key) {
    std::map<std::string, const json*> out;
    for (const auto& [name, element] : listedEntries(document, section, key, false)) out.emplace(name, element);
    return out;
}

// The keys present in one and not the other, or with other entries.
std::set<std::string> keysThatDiffer(const std::map<std::string, const json*>& before,
                                     const std::map<std::string, const json*>& after) {
    std::set<std::string> out;
    for (const auto& [key, entry] : before) {
        const auto it = after.find(key);
        // The dereferences compare the JSON values. The pointers themselves come from two
        // documents and would differ even for equal entries.
        if (it == after.end() || *it->second != *entry) out.insert(key);
    }
    for (const auto& [key, entry] : after)
        if (!before.count(key)) out.insert(key);
    return out;
}

UdtDefinition readDefinition(const json& element) {
    UdtDefinition definition;
    definition.name = textMember(element, "name");
    definition.description = textMember(element, "description");
    // A missing or non-array `members` gives a type without members, while a member that is not an
    // object throws.
    if (const auto members = element.find("members"); members != element.end() && members->is_array()) {
        for (const auto& m : *members) {
            requireObject(m, "udtDefinitions[].members");
            UdtMemberDef member;
            member.name = textMember(m, "name");
            member.type = textMember(m, "type");
            member.udtRef = textMember(m, "udtRef");
            member.expression = textMember(m, "expression");
            member.units = textMember(m, "units");
            member.defaultValue = m.value("default", json());
            definition.members.push_back(std::move(member));
        }
    }
    return definition;
}

UdtInstance readInstance(const json& element) {
    UdtInstance instance;
    instance.path = textMember(element, "path");
    instance.udtType = textMember(element, "udtType");
    // An absent `overrides` becomes an empty object, so followEdit sees no difference between an
    // entry that leaves the key out and one that stores {}.
    instance.overrides = element.value("overrides", json::object());
    return instance;
}

// Member expressions go to the engine like any other: a new instance's
// members are computed at once, a removed instance's stop being computed.
class EngineExpressions final : public IUdtExpressions {
public:
    // The engine is borrowed and used without a null test, so it must be non-null and outlive this
    // adapter. The factory wraps only a non-null engine.
    explicit EngineExpressions(IExpressionEngine* engine) : engine_(engine) {}
    void registerExpression(const std::string& path, const std::string& expression) override {
        engine_->registerExpression(path, expression);
    }
    void unregisterExpression(const std::string& path) override { engine_->unregisterExpression(path); }
    void evaluateInitial(const std::string& path) override { engine_->evaluateInitial(path); }

private:
    IExpressionEngine* engine_;
};

}  // namespace

// followEdit also compares types in this form, so a member with "units": "" and one without
// `units` count as equal and cause no rebuild.
json udtDefinitionToJson(const UdtDefinition& definition) {
    json members = json::array();
    for (const auto& m : definition.members) {
        json entry{{"name", m.name}, {"type", m.type}};
        if (!m.udtRef.empty()) entry["udtRef"] = m.udtRef;
        if (!m.expression.empty()) entry["expression"] = m.expression;
        if (!m.units.empty()) entry["units"] = m.units;
        if (!m.defaultValue.is_null()) entry["default"] = m.defaultValue;
        members.push_back(std::move(entry));
    }
    // Unlike the optional texts of a member, the description is written even when it is empty.
    return json{{"name", definition.name}, {"description", definition.description}, {"members", std::move(members)}};
}

// The manager borrows all three arguments and does not extend their lifetime. followEdit accepts a
// null tag manager and then skips building members.
UdtManager::UdtManager(TagManager* tagManager, IUdtExpressions* expressions, ConfigService& config)
    : tagManager_(tagManager), expressions_(expressions), config_(config) {}

UdtManager::~UdtManager() = default;

std::function<std::unique_ptr<IUdtManager>(TagManager&, IExpressionEngine*, ConfigService&)> makeUdtManagerFactory() {
    return [](TagManager& tags, IExpressionEngine* engine, ConfigService& config) {
        // The cast gives null for an engine without IUdtExpressions and also for a null engine,
        // which is why the test below looks at both pointers.
        auto* direct = dynamic_cast<IUdtExpressions*>(engine);
        auto manager = std::make_unique<UdtManager>(&tags, direct, config);
        if (direct == nullptr && engine != nullptr) {
            // The manager owns the adapter, so expressions_ stays valid as long as the manager
            // does. With no engine at all, expressions_ stays null.
            manager->ownedExpressions_ = std::make_unique<EngineExpressions>(engine);
            manager->expressions_ = manager->ownedExpressions_.get();
        }
        return std::unique_ptr<IUdtManager>(std::move(manager));
    };
}

std::string UdtManager::providerOfPath(const std::string& path) {
    if (path.size() > 1 && path[0] == '[') {
        // In "[plc1]Pump/Speed" the bracket closes at index 5, so four characters from index 1 are
        // taken and the result is "PLC1". "[]x" closes at index 1 and falls through to DEFAULT, as
        // does a path whose bracket is never closed.
        const auto close = path.find(']');
        if (close != std::string::npos && close > 1) return upperAscii(path.substr(1, close - 1));
    }
    return "DEFAULT";
}

std::string UdtManager::relativePathOf(const std::string& path) {
    if (!path.empty() && path[0] == '[') {
        const auto close = path.find(']');
        // "[plc1]Pump/Speed" gives "Pump/Speed" and "[]x" gives "x". A path with an unclosed
        // bracket is returned whole.
        if (close != std::string::npos) return path.substr(close + 1);
    }
    return path;
}

std::string UdtManager::canonicalPathOf(const std::string& path) {
    // "[plc1]Pump" and "[PLC1]Pump" give the same key, and so do "Pump" and "[default]Pump". Only
    // the provider is folded here; the relative part is passed on as written.
    return composeTagPath(providerOfPath(path), relativePathOf(path));
}

std::shared_ptr<const json> UdtManager::loadDocument() const {
    std::error_code ec;
    const auto status = std::filesystem::status(config_.path(), ec);
    // A file that does not exist or cannot be queried yields an empty document without a warning.
    // Only a file that is there but fails to load is logged below.
    if (ec || status.type() == std::filesystem::file_type::not_found) return std::make_shared<const json>(json::object());
    try {
        return config_.document();
    } catch (...) {
        spdlog::warn("[UdtManager] Could not parse config '{}'.", config_.path().string());
        return std::make_shared<const json>(json::object());
    }
}

void UdtManager::writeBack(const std::function<void(json&)>& change) const {
    try {
        (void)config_.document();
    } catch (const std::exception& e) {
        spdlog::warn("[UdtManager] Could not parse config '{}'.", config_.path().string());
        // Saving a document rebuilt from nothing would wipe the configuration.
        throw std::runtime_error("The configuration could not be read, so the change was not saved: " +
                                 std::string(e.what()));
    }
    config_.update([&](json& document) {
        // Tested on the very document that is about to be changed; throwing here means `change`
        // never runs on it.
        if (!document.is_object())
            throw std::runtime_error("The configuration is not a JSON object; the change was not saved");
        change(document);
        return true;
    });
}

void UdtManager::loadFromConfig() {
    const auto read = loadDocument();
    const json& document = *read;
    if (!document.is_object() || document.empty()) return;
    // lock_ must not be held here, because followEdit takes it exclusively and a std::shared_mutex
    // cannot be locked again by the same thread.
    followEdit(json::object(), document);
    if (const auto defs = document.find("udtDefinitions"); defs != document.end() && defs->is_array()) {
        std::shared_lock guard(lock_);
        // This counts what is held, so entries that share a name count once and an entry without a
        // name does not count.
        spdlog::info("[UdtManager] Loaded {} UDT definition(s).", definitions_.size());
    }
    if (const auto list = document.find("udtInstances"); list != document.end() && list->is_array()) {
        std::shared_lock guard(lock_);
        spdlog::info("[UdtManager] Loaded {} UDT instance(s).", instances_.size());
    }
}

void UdtManager::followEdit(const json& before, const json& after) {
    // Everything of `after` is read first: a malformed entry changes nothing.
    std::map<std::string, UdtDefinition> types;
    for (const auto& [name, element] : listedEntries(after, "udtDefinitions", "name", true))
        types.insert_or_assign(name, readDefinition(*element));
    std::map<std::string, UdtInstance> records;
    for (const auto& [path, element] : listedEntries(after, "udtInstances", "path", true))
        records.emplace(path, readInstance(*element));
    // These maps are lenient, so a malformed entry in `before` cannot block an edit. An entry of
    // `after` that lacks its key was parsed above under the empty text but does not appear here,
    // so it is not applied.
    const auto oldTypes = entriesByKey(before, "udtDefinitions", "name");
    const auto newTypes = entriesByKey(after, "udtDefinitions", "name");
    const auto oldRecords = entriesByKey(before, "udtInstances", "path");
    const auto newRecords = entriesByKey(after, "udtInstances", "path");

    std::vector<std::string> gone;
    std::vector<UdtInstance> made;
    {
        std::unique_lock guard(lock_);
        std::set<std::string> changedTypes;
        for (const auto& name : keysThatDiffer(oldTypes, newTypes)) {
            const auto fresh = types.find(name);
            const auto held = definitions_.find(name);
            if (fresh == types.end()) {
                // If the type is not held either, there is nothing to remove and its instances are
                // not rebuilt on its account.
                if (held != definitions_.end()) {
                    definitions_.erase(held);
                    changedTypes.insert(name);
                }
            } else if (held == definitions_.end() ||
                       udtDefinitionToJson(held->second) != udtDefinitionToJson(fresh->second)) {
                definitions_.insert_or_assign(name, fresh->second);
                changedTypes.insert(name);
            }
        }
        // A type that nests a changed type changes with it.
        for (bool grew = !changedTypes.empty(); grew;) {
            // One pass is not enough because definitions_ has no fixed order. If A nests B, B
            // nests C and C changed, a pass that visits A before B marks only B, and the next one
            // marks A. Names already marked are skipped, so the loop ends even when types nest
            // each other in a circle.
            grew = false;
            for (const auto& [name, definition] : definitions_) {
                if (changedTypes.count(name)) continue;
                for (const auto& member : definition.members) {
                    if (member.type == "udt" && changedTypes.count(member.udtRef)) {
                        changedTypes.insert(name);
                        grew = true;
                        break;
                    }
                }
            }
        }
        std::set<std::string> paths = keysThatDiffer(oldRecords, newRecords);
        // An instance whose own entry is unchanged still needs new members when its type changed.
        // The set keeps a path that qualifies both ways from being handled twice.
        for (const auto& instance : instances_)
            if (changedTypes.count(instance.udtType)) paths.insert(instance.path);
        for (const auto& path : paths) {
            const auto fresh = records.find(path);
            const auto held =
                std::find_if(instances_.begin(), instances_.end(), [&](const auto& i) { return i.path == path; });
            if (fresh == records.end()) {
                // Already absent on both sides, so there are no members to take down.
                if (held == instances_.end()) continue;
                instances_.erase(held);
                gone.push_back(path);
            } else if (held == instances_.end()) {
                instances_.push_back(fresh->second);
                made.push_back(fresh->second);
            } else if (held->udtType != fresh->second.udtType || held->overrides != fresh->second.overrides ||
                       changedTypes.count(fresh->second.udtType)) {
                *held = fresh->second;
                // A replaced instance goes into both lists. One whose type, overrides and
                // definition are all unchanged goes into neither and keeps its live values.
                gone.push_back(path);
                made.push_back(fresh->second);
            }
        }
    }
    // Removal comes first for all paths: a replaced instance has the same path in both lists, and
    // the reverse order would take down the members just built. By now every definition is
    // updated, so nested types are built from their new form.
    for (const auto& path : gone) dematerialize(path);
    if (tagManager_ != nullptr)
        for (const auto& instance : made) materialize(instance);
}

std::vector<UdtInstance> UdtManager::instances() const {
    std::shared_lock guard(lock_);
    return instances_;
}

std::vector<UdtInstance> UdtManager::instancesOfType(const std::string& udtType) const {
    std::shared_lock guard(lock_);
    std::vector<UdtInstance> out;
    for (const auto& instance : instances_) {
        if (instance.udtType == udtType) out.push_back(instance);
    }
    return out;
}

std::optional<UdtMemberOwner> UdtManager::instanceTypeAt(const std::string& tagPath) const {
    // The member index is keyed by canonical path, so the lookup must use the same form. Computing
    // it needs no shared state and happens before the lock.
    const std::string key = canonicalPathOf(tagPath);
    std::shared_lock guard(lock_);
    const auto it = memberIndex_.find(key);
    if (it == memberIndex_.end()) return std::nullopt;
    return it->second;
}

std::vector<UdtDefinition> UdtManager::definitions() const {
    std::shared_lock guard(lock_);
    std::vector<UdtDefinition> out;
    out.reserve(definitions_.size());
    // definitions_ is an unordered map, so callers must not rely on the order of this list.
    for (const auto& entry : definitions_) out.push_back(entry.second);
    return out;
}

std::optional<UdtDefinition> UdtManager::findDefinition(const std::string& name) const {
    std::shared_lock guard(lock_);
    // The name must match exactly, including its case.
    const auto it = definitions_.find(name);
    if (it == definitions_.end()) return std::nullopt;
    return it->second;
}

}  // namespace arvane::core
