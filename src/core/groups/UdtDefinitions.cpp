/*
 * Keeps the set of UDT definitions: it checks, creates, updates and deletes them, and turns an
 * existing tag folder into new ones. validateDefinitionJson parses the input, and
 * checkDefinitionReferences compares the result with what is stored. A change runs its checks
 * under the exclusive lock_, then alters definitions_ and, when a tag manager is present, the
 * saved document through writeBack. The cycle helpers read definitions_ without locking, so their
 * caller must hold lock_. Instance tags are rebuilt only after lock_ is released, because
 * materialize and dematerialize take it themselves.
 */
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <type_traits>

#include "core/groups/UdtManager.h"
#include "core/tags/TagManager.h"
#include "core/tags/TagPath.h"

namespace arvane::core {

using nlohmann::json;

namespace {

// The match is exact, so "Bool" or an empty type is refused. inferMemberType returns names from
// this same set.
const std::set<std::string> kMemberTypes{"bool", "int32", "int64", "float", "double", "string", "expression", "udt"};

// A missing key and an explicit null both read as an empty string without an error, so the caller
// decides whether the field is required. A value of another type also reads as empty but records
// an error; a member whose "type" is the number 5 therefore gets two messages, this one and the
// unknown type ''.
std::string readText(const json& object, const char* key, const std::string& context,
                     std::vector<std::string>& errors) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    if (!it->is_string()) {
        errors.push_back(context + "'" + key + "' must be a string.");
        return {};
    }
    return it->get<std::string>();
}

// Depends on the order of the alternatives in TagValue: reordering them would change the inferred
// types without a compile error. An index with no case of its own becomes double.
std::string inferMemberType(const TagValue& value) {
    switch (value.index()) {
        case 0:
            return "bool";
        case 1:
            return "int32";
        case 2:
            return "int64";
        case 3:
            return "float";
        case 5:
            return "string";
        default:
            return "double";
    }
}

// Only the type is taken from the tag's value. The value itself does not become the member's
// default, and the tag's units are not carried over.
UdtMemberDef inferredMember(const std::string& name, const TagValue& value) {
    UdtMemberDef member;
    member.name = name;
    member.type = inferMemberType(value);
    return member;
}

// A refusal found while the document is being changed: nothing is saved.
struct PromotionRefused final : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Either mark is enough, and the "device" key counts whatever its value. promoteFolder refuses to
// replace a folder that holds such tags.
bool isDeviceBound(const json& tag) {
    return tag.value("type", std::string()) == "device" || tag.contains("device");
}

}  // namespace

// Gathers the problems in one pass instead of stopping at the first faulty member. Success means
// that this call added no error, so entries the caller already had in the list do not count
// against the definition. On false, out may be partly filled and should not be used. Other
// definitions are not consulted here.
bool UdtManager::validateDefinitionJson(const json& input, UdtDefinition& out, std::vector<std::string>& errors) {
    const std::size_t before = errors.size();
    if (!input.is_object()) {
        errors.push_back("A UDT definition must be a JSON object.");
        return false;
    }
    out = UdtDefinition{};
    out.name = readText(input, "name", "", errors);
    out.description = readText(input, "description", "", errors);
    if (out.name.empty()) errors.push_back("A UDT definition needs a non-empty 'name'.");
    const auto members = input.find("members");
    // No "members" key means a definition without members, which is accepted. A key that is
    // present but not an array, null included, is an error.
    if (members == input.end()) return errors.size() == before;
    if (!members->is_array()) {
        errors.push_back("'members' must be an array.");
        return false;
    }
    std::set<std::string> seen;
    for (std::size_t i = 0; i < members->size(); ++i) {
        const json& element = (*members)[i];
        const std::string prefix = "Member " + std::to_string(i) + ": ";
        if (!element.is_object()) {
            errors.push_back(prefix + "must be an object.");
            // Skipping the element makes positions in out.members fall behind i, while messages
            // keep quoting the index from the input.
            continue;
        }
        UdtMemberDef member;
        member.name = readText(element, "name", prefix, errors);
        member.type = readText(element, "type", prefix, errors);
        member.udtRef = readText(element, "udtRef", prefix, errors);
        member.expression = readText(element, "expression", prefix, errors);
        member.units = readText(element, "units", prefix, errors);
        // The default is kept as given, even when it does not fit the type. defaultToTagValue
        // settles the fit when an instance is built.
        if (const auto d = element.find("default"); d != element.end()) member.defaultValue = *d;
        // An empty name is not put into seen, so two nameless members give two missing-name errors
        // and no duplicate error.
        if (member.name.empty()) {
            errors.push_back(prefix + "needs a non-empty 'name'.");
        } else if (!seen.insert(member.name).second) {
            errors.push_back(prefix + "duplicate member name '" + member.name + "'.");
        }
        if (kMemberTypes.count(member.type) == 0) {
            errors.push_back(prefix + "unknown type '" + member.type +
                             "' (use bool, int32, int64, float, double, string, expression or udt).");
        }
        // Each reference field is required only by its own type. On a member of another type it is
        // stored without complaint.
        if (member.type == "udt" && member.udtRef.empty()) errors.push_back(prefix + "a udt member needs 'udtRef'.");
        if (member.type == "expression" && member.expression.empty()) {
            errors.push_back(prefix + "an expression member needs 'expression'.");
        }
        out.members.push_back(std::move(member));
    }
    return errors.size() == before;
}

// A dry check that stores nothing, so createDefinition repeats the name and cycle checks under its
// own lock. A taken name or a reference to a missing UDT is only a warning, while a reference
// cycle is an error.
void UdtManager::checkDefinitionReferences(const UdtDefinition& definition, std::vector<std::string>& errors,
                                           std::vector<std::string>& warnings) const {
    std::shared_lock guard(lock_);
    if (definitions_.count(definition.name) != 0) {
        warnings.push_back("A UDT named '" + definition.name +
                           "' already exists on this gateway; creating one with this name would be refused.");
    }
    for (const auto& m : definition.members) {
        // A member that refers to its own definition is passed over here, because hasCircularRef
        // below reports it as an error.
        if (m.type != "udt" || m.udtRef.empty() || m.udtRef == definition.name || definitions_.count(m.udtRef) != 0) {
            continue;
        }
        warnings.push_back("Member '" + m.name + "' refers to UDT '" + m.udtRef + "', which does not exist yet.");
    }
    std::string cycle;
    if (hasCircularRef(definition.name, definition.members, cycle)) {
        errors.push_back("Circular UDT reference: " + cycle + ".");
    }
}

// Walks depth first through the stored definitions, with path holding the route so far. On success
// the route is left in path for the caller to print; on failure each added step has been popped
// again. An unknown name ends its branch quietly, since references to definitions that do not
// exist yet are allowed.
bool UdtManager::visitCycle(const std::string& name, const std::string& target, std::vector<std::string>& path) const {
    const auto it = definitions_.find(name);
    if (it == definitions_.end()) return false;
    for (const auto& m : it->second.members) {
        if (m.type != "udt") continue;
        if (m.udtRef == target) return true;
        // A type already on the route is not entered again. Without this, a loop among stored
        // definitions that does not lead to target would recurse without end.
        if (std::find(path.begin(), path.end(), m.udtRef) != path.end()) continue;
        path.push_back(m.udtRef);
        if (visitCycle(m.udtRef, target, path)) return true;
        path.pop_back();
    }
    return false;
}

// The first step uses the members passed in, so a definition is judged before it is stored. The
// walk stops at the first reference back to name and so never enters an older stored version of
// it. For example, when stored B has a member of type A, checking A with a member of type B starts
// with the path A, B, finds A inside B and yields "A -> B -> A".
bool UdtManager::hasCircularRef(const std::string& name, const std::vector<UdtMemberDef>& members,
                                std::string& cycle) const {
    for (const auto& m : members) {
        if (m.type != "udt") continue;
        if (m.udtRef == name) {
            cycle = name + " -> " + m.udtRef;
            return true;
        }
        std::vector<std::string> path{name, m.udtRef};
        if (visitCycle(m.udtRef, name, path)) {
            cycle.clear();
            for (const auto& step : path) cycle += step + " -> ";
            cycle += name;
            return true;
        }
    }
    return false;
}

bool UdtManager::createDefinition(const UdtDefinition& definition, std::string& error) {
    std::unique_lock guard(lock_);
    if (definitions_.count(definition.name) != 0) {
        error = "Definition '" + definition.name + "' already exists";
        return false;
    }
    std::string cycle;
    // Even a new name can close a loop, because stored definitions may have referred to it before
    // it existed.
    if (hasCircularRef(definition.name, definition.members, cycle)) {
        error = cycle;
        return false;
    }
    definitions_[definition.name] = definition;
    if (tagManager_ != nullptr) {
        writeBack([&](json& document) {
            // Indexing adds a null entry when the key is missing. The array check then turns that,
            // or a value of another kind, into an empty list that push_back can extend.
            json& list = document["udtDefinitions"];
            if (!list.is_array()) list = json::array();
            list.push_back(udtDefinitionToJson(definition));
        });
    }
    spdlog::info("[UdtManager] Definition '{}' created ({} member(s)).", definition.name, definition.members.size());
    return true;
}

bool UdtManager::updateDefinition(const std::string& name, const UdtDefinition& definition, std::string& error) {
    {
        // The enclosing block ends this lock before syncInstancesOfType runs. That call takes
        // lock_ again through dematerialize and materialize, so holding it here would deadlock.
        std::unique_lock guard(lock_);
        const auto it = definitions_.find(name);
        if (it == definitions_.end()) {
            error = "Definition '" + name + "' not found";
            return false;
        }
        // Instances and references find a type by its name, so a rename would orphan them.
        if (definition.name != name) {
            error = "Definition '" + name + "' cannot be renamed to '" + definition.name + "'";
            return false;
        }
        std::string cycle;
        if (hasCircularRef(definition.name, definition.members, cycle)) {
            error = cycle;
            return false;
        }
        it->second = definition;
        // Without a tag manager there is neither a document to change nor a live tag to rebuild,
        // so the new definition in memory is the whole update.
        if (tagManager_ == nullptr) {
            spdlog::info("[UdtManager] Definition '{}' updated.", name);
            return true;
        }
        writeBack([&](json& document) {
            const auto list = document.find("udtDefinitions");
            if (list == document.end() || !list->is_array()) return;
            // The entry is replaced where it stands, which keeps the order of the list. A document
            // without a matching entry stays as it is.
            for (auto& element : *list) {
                if (element.value("name", std::string()) == name) {
                    element = udtDefinitionToJson(definition);
                    break;
                }
            }
        });
    }
    syncInstancesOfType(name);
    spdlog::info("[UdtManager] Definition '{}' updated.", name);
    return true;
}

bool UdtManager::deleteDefinition(const std::string& name, std::string& error) {
    std::unique_lock guard(lock_);
    if (definitions_.count(name) == 0) {
        error = "Definition '" + name + "' not found";
        return false;
    }
    // Counts instances by their own udtType. The count and the erase share one exclusive lock, so
    // createInstance cannot add an instance of this type between them.
    const auto users = std::count_if(instances_.begin(), instances_.end(), [&](const auto& i) { return i.udtType == name; });
    if (users > 0) {
        error = "Cannot delete '" + name + "': " + std::to_string(users) + " instance(s) exist";
        return false;
    }
    definitions_.erase(name);
    if (tagManager_ != nullptr) {
        writeBack([&](json& document) {
            const auto list = document.find("udtDefinitions");
            if (list == document.end() || !list->is_array()) return;
            json kept = json::array();
            for (auto& element : *list) {
                // Elements can be moved out because the whole array is replaced right after the
                // loop. This drops each entry with the name, not just the first.
                if (element.value("name", std::string()) != name) kept.push_back(std::move(element));
            }
            *list = std::move(kept);
        });
    }
    spdlog::info("[UdtManager] Definition '{}' deleted.", name);
    return true;
}

// Proposes one node per subfolder and changes nothing. With a tag "a/b/c" below the folder, the
// nodes are "a" and "a/b"; the second suggests the name "b" and has the member "c". Tags directly
// in the folder appear in no node, as they belong to the main definition that promoteFolder
// builds.
std::vector<PromotionNode> UdtManager::previewPromotion(const std::string& folderPath) const {
    if (tagManager_ == nullptr) return {};
    const auto snapshot = tagManager_->snapshotTags();
    // The closing slash keeps siblings out: for the folder "Line1" a tag under "Line10" does not
    // match.
    const std::string prefix = folderPath + "/";
    std::set<std::string> subFolders;
    for (const auto& tag : snapshot) {
        if (tag.path.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string rest = tag.path.substr(prefix.size());
        // Each slash marks the end of one ancestor folder, so "a/b/c" adds "a" and then "a/b",
        // never the tag name. The set removes repeats and places a parent ahead of its subfolders.
        for (auto slash = rest.find('/'); slash != std::string::npos; slash = rest.find('/', slash + 1)) {
            subFolders.insert(rest.substr(0, slash));
        }
    }
    std::vector<PromotionNode> nodes;
    for (const auto& sub : subFolders) {
        PromotionNode node;
        node.subPath = sub;
        const auto slash = sub.rfind('/');
        node.suggestedName = slash == std::string::npos ? sub : sub.substr(slash + 1);
        const std::string memberPrefix = prefix + sub + "/";
        for (const auto& tag : snapshot) {
            if (tag.path.compare(0, memberPrefix.size(), memberPrefix) != 0) continue;
            const std::string rest = tag.path.substr(memberPrefix.size());
            // Deeper tags are left to the node of their own folder, so a folder that holds only
            // subfolders gets an empty member list.
            if (rest.find('/') == std::string::npos) node.members.push_back(inferredMember(rest, tag.value));
        }
        nodes.push_back(std::move(node));
    }
    return nodes;
}

// Builds one definition per listed subfolder plus a main one, then stores them together or not at
// all. With replaceWithInstance the folder's own tags also give way to an instance of the main
// definition at the same path.
bool UdtManager::promoteFolder(const std::string& folderPath, const std::string& udtName,
                               const std::vector<PromotionSubDefinition>& subDefinitions, bool replaceWithInstance,
                               std::string& error) {
    if (tagManager_ == nullptr) {
        error = "Folder promotion needs the running tag manager";
        return false;
    }
    if (replaceWithInstance && !checkInstanceProvider(folderPath, error)) return false;
    const auto snapshot = tagManager_->snapshotTags();
    const std::string prefix = folderPath + "/";
    // Reads from the one snapshot taken above, so the definitions describe the same moment even if
    // tags change meanwhile.
    const auto directMembers = [&](const std::string& folderPrefix) {
        std::vector<UdtMemberDef> members;
        for (const auto& tag : snapshot) {
            if (tag.path.compare(0, folderPrefix.size(), folderPrefix) != 0) continue;
            const std::string rest = tag.path.substr(folderPrefix.size());
            if (!rest.empty() && rest.find('/') == std::string::npos) members.push_back(inferredMember(rest, tag.value));
        }
        return members;
    };

    // Every definition is built before anything changes, so a refusal leaves nothing behind.
    std::vector<UdtDefinition> created;
    for (const auto& entry : subDefinitions) {
        UdtDefinition definition;
        definition.name = entry.udtName;
        definition.members = directMembers(prefix + entry.subPath + "/");
        const std::string childPrefix = entry.subPath + "/";
        // Links a subfolder to its immediate children only. For the entries "a" (type A) and "a/b"
        // (type B), A gains a member "b" that refers to B; an entry "a/b/c" is skipped here and
        // linked from B instead.
        for (const auto& other : subDefinitions) {
            if (other.subPath.compare(0, childPrefix.size(), childPrefix) != 0) continue;
            const std::string remainder = other.subPath.substr(childPrefix.size());
            if (remainder.empty() || remainder.find('/') != std::string::npos) continue;
            UdtMemberDef member;
            member.name = remainder;
            member.type = "udt";
            member.udtRef = other.udtName;
            definition.members.push_back(std::move(member));
        }
        created.push_back(std::move(definition));
    }
    UdtDefinition main;
    main.name = udtName;
    main.members = directMembers(prefix);
    for (const auto& entry : subDefinitions) {
        // Only top-level subfolders become members of the main definition; deeper ones were linked
        // to their parent entry above.
        if (entry.subPath.find('/') != std::string::npos) continue;
        UdtMemberDef member;
        member.name = entry.subPath;
        member.type = "udt";
        member.udtRef = entry.udtName;
        main.members.push_back(std::move(member));
    }
    created.push_back(main);

    const UdtInstance record{folderPath, udtName, json::object()};
    {
        // From here the name checks, the saved document and the memory change share one lock, so
        // no other call can take one of the names in between.
        std::unique_lock guard(lock_);
        if (definitions_.count(udtName) != 0) {
            error = "Definition '" + udtName + "' already exists";
            return false;
        }
        // Catches a name used twice within this batch as well as one that is already stored.
        std::set<std::string> names;
        for (const auto& definition : created) {
            if (definitions_.count(definition.name) != 0 || !names.insert(definition.name).second) {
                error = "Definition '" + definition.name + "' already exists";
                return false;
            }
        }
        if (replaceWithInstance &&
            std::any_of(instances_.begin(), instances_.end(), [&](const auto& i) { return i.path == folderPath; })) {
            error = "Instance at '" + folderPath + "' already exists";
            return false;
        }
        // One document change: the definitions, and with a replacement the
        // folder's tag entries traded for the instance entry.
        try {
            writeBack([&](json& document) {
                if (replaceWithInstance) {
                    const std::string provider = providerOfPath(folderPath);
                    // Tag entries in the document sit under their provider with a path relative to
                    // it, so the full folder path would not match them.
                    const std::string tagPrefix = relativePathOf(folderPath) + "/";
                    std::vector<std::string> bound;
                    // With remove false this only collects device-bound paths; with remove true it
                    // also rebuilds each matching provider's tag list without the folder.
                    const auto sweep = [&](json& providers, bool remove) {
                        if (!providers.is_array()) return;
                        for (auto& p : providers) {
                            // A provider entry without a name counts as DEFAULT.
                            if (!p.is_object() || upperAscii(p.value("name", std::string("DEFAULT"))) != provider) continue;
                            const auto tags = p.find("tags");
                            if (tags == p.end() || !tags->is_array()) continue;
                            json kept = json::array();
                            for (auto& tag : *tags) {
                                const bool inside = tag.is_object() &&
                                                    tag.value("path", std::string()).compare(0, tagPrefix.size(), tagPrefix) == 0;
                                if (inside && isDeviceBound(tag)) bound.push_back(tag.value("path", std::string()));
                                // The tag is copied, not moved, because the first pass throws kept
                                // away and must leave the entries whole for the second.
                                if (!(inside && remove)) kept.push_back(tag);
                            }
                            if (remove) *tags = std::move(kept);
                        }
                    };
                    // The first pass covers the top-level providers and those of the projects
                    // before anything is removed, so the refusal can list the bound tags from
                    // both. Only the second pass deletes.
                    for (const bool remove : {false, true}) {
                        if (auto it = document.find("providers"); it != document.end()) sweep(*it, remove);
                        if (auto projects = document.find("projects"); projects != document.end() && projects->is_array()) {
                            for (auto& project : *projects) {
                                if (!project.is_object()) continue;
                                if (auto it = project.find("providers"); it != project.end()) sweep(*it, remove);
                            }
                        }
                        if (!remove && !bound.empty()) {
                            std::string list;
                            for (const auto& path : bound) list += (list.empty() ? "" : ", ") + path;
                            throw PromotionRefused("Folder '" + folderPath + "' holds device-bound tags (" + list +
                                                   "); replacing them with an instance would drop their bindings");
                        }
                    }
                    json& instances = document["udtInstances"];
                    if (!instances.is_array()) instances = json::array();
                    instances.push_back(json{{"path", folderPath}, {"udtType", udtName}, {"overrides", json::object()}});
                }
                json& list = document["udtDefinitions"];
                if (!list.is_array()) list = json::array();
                for (const auto& definition : created) list.push_back(udtDefinitionToJson(definition));
            });
        } catch (const PromotionRefused& refused) {
            error = refused.what();
            return false;
        } catch (const std::exception& e) {
            error = std::string("The promotion was not saved: ") + e.what();
            return false;
        }
        // Memory follows only once writeBack has returned, so a refused or failed save leaves
        // definitions_ and instances_ untouched.
        for (const auto& definition : created) {
            definitions_[definition.name] = definition;
            spdlog::info("[UdtManager] Definition '{}' created ({} member(s)).", definition.name,
                         definition.members.size());
        }
        if (replaceWithInstance) instances_.push_back(record);
    }
    if (replaceWithInstance) {
        // The old live tags, nested ones included, go first because materialize registers members
        // at the same paths. This runs after the lock is released, since materialize takes lock_.
        for (const auto& tag : snapshot) {
            if (tag.path.compare(0, prefix.size(), prefix) == 0) tagManager_->removeTag(tag.path);
        }
        materialize(record);
    }
    spdlog::info("[UdtManager] Promoted folder '{}' to UDT '{}'.", folderPath, udtName);
    return true;
}

}  // namespace arvane::core
