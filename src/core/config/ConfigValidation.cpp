/*
 * Checks a configuration by running the real settings readers and script loader over it and
 * gathering what they refuse. The document is loaded through the store and, if its schema is not
 * the current one, migrated in memory. A failed load or migration ends the check at once, since
 * nothing sensible could be checked after it. From then on each section is tried on its own and
 * its exception becomes one error text, so a single run can report faults in several sections.
 * Providers and tags get their own walk, which adds errors directly and may also throw.
 */
#include "core/config/ConfigValidation.h"

#include <nlohmann/json.hpp>

#include <set>
#include <unordered_map>

#include "core/config/ConfigLoader.h"
#include "core/config/ConfigMigration.h"
#include "core/config/ConfigStore.h"
#include "core/config/ProjectConfig.h"
#include "core/config/SettingsCheck.h"
#include "core/tags/TagPath.h"

namespace arvane::core {

using nlohmann::json;

namespace {

// Only an absent key gives the fallback; a present value of another type, null included, throws.
// Calls that discard the result are there for that type check.
std::string stringMember(const json& obj, const char* key, std::string fallback = {}) {
    const auto it = obj.find(key);
    return it == obj.end() ? fallback : it->get<std::string>();
}

// The refusals the loader would raise for providers and tag entries, found
// without opening any store or registering anything.
void checkProvidersAndTags(const json& doc, const std::string& configPath, std::vector<std::string>& errors) {
    // Names that device tags may refer to. An entry that is no object, or whose name is not a
    // string, throws here and ends the whole provider and tag check, keeping the errors found so
    // far.
    std::set<std::string> devices;
    if (const auto d = doc.find("deviceConnections"); d != doc.end() && d->is_array()) {
        for (const auto& device : *d) {
            std::string name = device.value("name", std::string());
            if (!name.empty()) devices.insert(std::move(name));
        }
    }
    // Maps a normalized name to its first spelling, so a collision can name both providers.
    std::unordered_map<std::string, std::string> seen;
    std::unordered_map<std::string, std::string> typeOf;
    // The gateway's own providers come first, so a project provider that reuses one of their names
    // is the one reported.
    std::vector<const json*> arrays;
    if (const auto p = doc.find("providers"); p != doc.end() && p->is_array()) arrays.push_back(&*p);
    if (const auto projects = doc.find("projects"); projects != doc.end() && projects->is_array()) {
        for (const auto& project : *projects) {
            if (!project.is_object()) continue;
            if (const auto p = project.find("providers"); p != project.end() && p->is_array()) arrays.push_back(&*p);
        }
    }
    for (const json* providers : arrays) {
        for (const auto& entry : *providers) {
            if (!entry.is_object()) continue;
            const ConfiguredProvider p = readConfiguredProvider(entry);
            const std::string type = entry.value("type", std::string("internal"));
            if (const auto it = seen.find(p.normalizedName); it != seen.end()) {
                errors.push_back("ConfigLoader: provider '" + p.name + "' collides with '" + it->second +
                                 "' (both normalize to '[" + p.normalizedName + "]', ADR-002 case-insensitive).");
                // The second provider is not entered, so typeOf keeps the type of the first. Its
                // tags are still checked below, against that type.
                continue;
            }
            seen.emplace(p.normalizedName, p.name);
            // The default provider counts as internal whatever type its entry gives.
            typeOf.emplace(p.normalizedName, p.normalizedName == "DEFAULT" ? "internal" : type);
            // The path is discarded; the call matters only for a name it refuses by throwing.
            if (p.normalizedName != "DEFAULT" && type == "internal") (void)memoryStorePath(configPath, p.name);
        }
    }
    for (const json* providers : arrays) {
        for (const auto& entry : *providers) {
            if (!entry.is_object()) continue;
            const ConfiguredProvider p = readConfiguredProvider(entry);
            const auto tags = entry.find("tags");
            if (tags == entry.end() || !tags->is_array()) continue;
            for (const auto& tag : *tags) {
                // An entry without a path is passed over, but a path that is not a string throws
                // on the next line.
                if (!tag.is_object() || !tag.contains("path")) continue;
                const std::string path = tag.at("path").get<std::string>();
                const std::string type = stringMember(tag, "type", "memory");
                const std::string full = composeTagPath(p.name, path);
                (void)stringMember(tag, "historyConnection");
                if (type != "memory" && type != "device" && type != "expression") continue;
                // The first loop entered a type for every object entry of these same arrays, so
                // the lookup always finds one and adds nothing.
                if (typeOf[p.normalizedName] != "internal") {
                    errors.push_back("tag '" + full + "' belongs to provider '" + p.name +
                                     "', which is not an internal provider");
                    continue;
                }
                if (type == "memory") {
                    // The key may be left out, but null, 0 or "true" is an error, because only a
                    // JSON boolean passes.
                    if (const auto it = tag.find("persistent"); it != tag.end() && !it->is_boolean()) {
                        errors.push_back("tag '" + full + "': \"persistent\" must be true or false");
                    }
                    (void)ConfigLoader::parseTagValueSpec(tag);
                } else if (type == "device") {
                    const std::string device = stringMember(tag, "device");
                    const std::string address = stringMember(tag, "address");
                    (void)stringMember(tag, "dataType");
                    // An empty device name is reported as missing and not also as unknown, so each
                    // tag gets at most one of these two errors.
                    if (device.empty() || address.empty()) {
                        errors.push_back("ConfigLoader: device tag '" + full + "' needs both \"device\" and \"address\".");
                    } else if (devices.count(device) == 0) {
                        errors.push_back("ConfigLoader: device tag '" + full + "' names device '" + device +
                                         "', which is not in deviceConnections[].");
                    }
                } else {
                    (void)stringMember(tag, "expression");
                }
            }
        }
    }
}

// Turns an exception into one error text that starts with the section's name. The function stops
// at its first throw, so a section with two bad values may show the second only after the first is
// corrected.
template <class Fn>
void collect(std::vector<std::string>& errors, const std::string& what, Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        errors.push_back(what + e.what());
    }
}

}  // namespace

ConfigValidationResult validateConfigFile(ConfigStore& store, const std::filesystem::path& path) {
    ConfigValidationResult result;
    auto& errors = result.errors;
    json doc;
    try {
        doc = store.load(path);
    } catch (const std::exception& e) {
        errors.push_back(e.what());
        result.ok = false;
        return result;
    }

    // The steps change this copy, while doc stays as loaded because the projects are taken from it
    // again below.
    json checked = doc;
    // Any difference leads into the migration steps, a newer version as well as an older one; a
    // text in their answer is the reason they could not go on.
    if (configSchemaVersion(doc) != kCurrentSchemaVersion) {
        auto migrated = runMigrationSteps(checked, {});
        if (const auto* error = std::get_if<std::string>(&migrated)) {
            errors.push_back(*error);
            result.ok = false;
            return result;
        }
        // The file-tree step took the projects out; they are checked in place.
        if (doc.is_object() && doc.contains("projects")) checked["projects"] = doc["projects"];
    }

    for (const auto& error : settingErrors(checked)) errors.push_back(error);
    // The view is built over the migrated copy, so an old file is judged by the settings it would
    // have after migration.
    ProjectConfig view(checked, path);
    collect(errors, "server settings: ", [&] { (void)view.serverSettings(); });
    collect(errors, "scripting settings: ", [&] { (void)view.scriptingSettings(); });
    collect(errors, "SMS settings: ", [&] { (void)view.smsSettings(); });
    collect(errors, "users: ", [&] { (void)view.users(); });
    collect(errors, "SMTP settings: ", [&] { (void)view.smtpSettings(); });
    collect(errors, "historian settings: ", [&] { (void)view.historianSettings(); });
    collect(errors, "single sign-on settings: ", [&] { (void)view.ssoSettings(); });
    if (!ConfigLoader::loadTagGroups(checked)) errors.push_back("tagGroups: an invalid or duplicate tag group (see the log)");
    collect(errors, "tag group assignments: ", [&] { (void)collectTagGroupAssignments(checked); });
    // The lambda hands over the same list that collect appends to, so errors found before a throw
    // are kept and the exception's text follows them.
    collect(errors, "providers and tags: ", [&] { checkProvidersAndTags(checked, path.string(), errors); });
    collect(errors, "project scripts: ", [&] { (void)ConfigLoader::loadProjectScripts(checked); });
    result.ok = errors.empty();
    return result;
}

}  // namespace arvane::core
