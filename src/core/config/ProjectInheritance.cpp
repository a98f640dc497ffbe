/*
 * Resolves single-level inheritance between the projects of one document and takes it out again.
 * applyInheritedScreens builds a merged copy of a project and marks what came from the parent.
 * stripInheritedEntries removes those marks, and dropParentRepeats then removes values that merely
 * repeat the parent; they need that order, because a marked screen does not equal the parent's.
 * Parents are looked up by name, and when merging, a parent that is not found means no inheritance
 * rather than an error. Separately, the carry functions make protected keys of a target document
 * match a reference document, depending on two access flags.
 */
#include "core/config/ProjectInheritance.h"

#include <algorithm>
#include <unordered_set>

namespace arvane::core {

using nlohmann::json;

namespace {

// A present member of the wrong type is an error of the document.
std::string stringMember(const json& obj, const char* key) {
    // Absent and empty look the same to callers, both giving "". An explicit null throws.
    const auto it = obj.find(key);
    return it == obj.end() ? std::string() : it->get<std::string>();
}

const json* objectMember(const json& obj, const char* key) {
    const auto it = obj.find(key);
    return it != obj.end() && it->is_object() ? &*it : nullptr;
}

bool isNonEmptyObject(const json* v) { return v != nullptr && v->is_object() && !v->empty(); }

const json* arrayMember(const json& obj, const char* key) {
    const auto it = obj.find(key);
    return it != obj.end() && it->is_array() ? &*it : nullptr;
}

void requireObjectScreen(const json& screen) {
    if (!screen.is_object()) {
        throw json::type_error::create(306, std::string("cannot use value() with ") + screen.type_name(),
                                       &screen);
    }
}

}  // namespace

// The first match wins, and the pointer aims into document. An empty name matches a project
// without a name, which is why callers test for an empty name first. A non-string name in an entry
// before the match throws.
const json* findProjectByName(const json& document, std::string_view name) {
    if (!document.is_object()) return nullptr;
    const json* projects = arrayMember(document, "projects");
    if (projects == nullptr) return nullptr;
    for (const auto& p : *projects) {
        if (p.is_object() && stringMember(p, "name") == name) return &p;
    }
    return nullptr;
}

bool projectHasInheritors(const json& document, std::string_view name) {
    if (!document.is_object()) return false;
    const json* projects = arrayMember(document, "projects");
    if (projects == nullptr) return false;
    // A project that names itself as parent does not count as its own inheritor.
    return std::any_of(projects->begin(), projects->end(), [&](const json& p) {
        return p.is_object() && stringMember(p, "name") != name && stringMember(p, "inheritsFrom") == name;
    });
}

// Identifies a screen by name, or by route when the name is empty. Both share one key space, so a
// screen named "main" matches a nameless one with route "main". An empty result means the screen
// cannot be matched at all.
std::string screenKey(const json& screen) {
    requireObjectScreen(screen);
    std::string key = stringMember(screen, "name");
    if (key.empty()) key = stringMember(screen, "route");
    return key;
}

// Returns an empty string when the link is allowed, otherwise the message to show. No parent is
// always allowed. Only the parent's side is examined, so a chain is refused by looking at the
// parent's own inheritsFrom.
std::string validateProjectInheritance(const json& document, std::string_view projectName,
                                       std::string_view parentName) {
    if (parentName.empty()) return {};
    if (parentName == projectName) return "A project cannot inherit from itself.";
    const json* parent = findProjectByName(document, parentName);
    if (parent == nullptr) return "Parent project '" + std::string(parentName) + "' does not exist.";
    const std::string grandParent = stringMember(*parent, "inheritsFrom");
    if (!grandParent.empty()) {
        return "Parent project '" + std::string(parentName) + "' itself inherits from '" + grandParent +
               "' \xE2\x80\x94 only single-level inheritance is supported (ADR-032).";
    }
    return {};
}

// Works on copies and leaves document and project untouched. A non-object project is returned as
// it is, and without a parent the result is just the filtered copy.
json applyInheritedScreens(const json& document, const json& project, const std::vector<std::string>& leaveOut) {
    if (!project.is_object()) return project;
    json result = json::object();
    for (auto it = project.begin(); it != project.end(); ++it) {
        // leaveOut governs this first copy only. The merge below reads from project, not result,
        // so with a parent present "screens" is written even when it is listed.
        if (std::find(leaveOut.begin(), leaveOut.end(), it.key()) == leaveOut.end()) result[it.key()] = it.value();
    }
    const std::string parentName = stringMember(project, "inheritsFrom");
    if (parentName.empty()) return result;
    const json* parent = findProjectByName(document, parentName);
    if (parent == nullptr) return result;

    json screens = json::array();
    std::unordered_set<std::string> ownKeys;
    if (const json* own = arrayMember(project, "screens")) {
        for (const auto& s : *own) {
            const std::string key = screenKey(s);
            // Keyless screens are not recorded, so they neither hide a parent screen nor get
            // hidden by one.
            if (!key.empty()) ownKeys.insert(key);
            screens.push_back(s);
        }
    }
    if (const json* theirs = arrayMember(*parent, "screens")) {
        for (const auto& s : *theirs) {
            const std::string key = screenKey(s);
            // The project's own screen replaces the parent's with the same key. With own A, B and
            // parent B, C the result is A, B, C, and only C carries the marks.
            if (!key.empty() && ownKeys.count(key) != 0) continue;
            json copy = s;
            copy["inherited"] = true;
            copy["inheritedFrom"] = parentName;
            screens.push_back(std::move(copy));
        }
    }
    result["screens"] = std::move(screens);

    json classes = json::object();
    json inheritedClasses = json::array();
    const json* parentClasses = objectMember(*parent, "styleClasses");
    const json* ownClasses = objectMember(project, "styleClasses");
    if (parentClasses != nullptr) {
        for (auto it = parentClasses->begin(); it != parentClasses->end(); ++it) {
            // Parent classes go in first so that the project's can overwrite them. Parent {a:1,
            // b:2} with own {b:3, c:4} gives {a:1, b:3, c:4}, and only a is listed as inherited.
            classes[it.key()] = it.value();
            if (ownClasses == nullptr || !ownClasses->contains(it.key())) inheritedClasses.push_back(it.key());
        }
    }
    if (ownClasses != nullptr) {
        for (auto it = ownClasses->begin(); it != ownClasses->end(); ++it) classes[it.key()] = it.value();
    }
    if (!classes.empty()) result["styleClasses"] = std::move(classes);
    if (!inheritedClasses.empty()) result["styleClassesInherited"] = std::move(inheritedClasses);

    for (const char* key : {"sharedPageSettings", "brandKit", "zorv"}) {
        const auto own = project.find(key);
        // These values are inherited whole, never merged member by member: one own member is
        // enough to keep the parent's value out. An own value that is empty or not an object is
        // replaced.
        if (own != project.end() && isNonEmptyObject(&*own)) continue;
        const json* theirs = objectMember(*parent, key);
        if (!isNonEmptyObject(theirs)) continue;
        result[key] = *theirs;
        // The marker names built here have to stay in step with the list in stripInheritedEntries,
        // or a mark would be left behind.
        result[std::string(key) + "Inherited"] = true;
    }
    result["inheritedFrom"] = parentName;
    return result;
}

json resolveInheritedProject(const json& document, const json& project) {
    return applyInheritedScreens(document, project, {});
}

std::string inheritProjectStylesheet(const json& document, std::string_view projectName,
                                     std::string_view ownStylesheet) {
    const std::string own(ownStylesheet);
    const json* project = findProjectByName(document, projectName);
    if (project == nullptr) return own;
    const std::string parentName = stringMember(*project, "inheritsFrom");
    if (parentName.empty()) return own;
    const json* parent = findProjectByName(document, parentName);
    if (parent == nullptr) return own;
    const auto sheet = parent->find("stylesheet");
    // A stylesheet of another type counts as absent here, whereas stringMember would throw.
    const std::string parentSheet = sheet != parent->end() && sheet->is_string() ? sheet->get<std::string>() : "";
    if (parentSheet.empty()) return own;
    if (own.empty()) return parentSheet;
    // The parent's sheet comes first, so in the CSS cascade the project's rules win where
    // specificity and importance are equal.
    return parentSheet + "\n/* project: " + std::string(projectName) + " */\n" + own;
}

// Removes the marks only. Inherited screens, classes and settings stay in project until
// dropParentRepeats compares them with the parent.
void stripInheritedEntries(json& project) {
    if (!project.is_object()) return;
    for (const char* key : {"inheritedFrom", "styleClassesInherited", "sharedPageSettingsInherited",
                            "brandKitInherited", "zorvInherited"}) {
        project.erase(key);
    }
    const auto screens = project.find("screens");
    if (screens == project.end() || !screens->is_array()) return;
    for (auto& s : *screens) {
        if (!s.is_object()) continue;
        s.erase("inherited");
        s.erase("inheritedFrom");
    }
}

// document must still hold the project's earlier state, because the class and settings steps look
// there to tell an own value from an inherited one.
void dropParentRepeats(json& project, const json& document) {
    if (!project.is_object()) return;
    const std::string parentName = stringMember(project, "inheritsFrom");
    if (parentName.empty()) return;
    const json* parent = findProjectByName(document, parentName);
    if (parent == nullptr) return;

    if (const json* own = arrayMember(project, "screens")) {
        json kept = json::array();
        for (const auto& s : *own) {
            const std::string key = screenKey(s);
            bool repeat = false;
            if (!key.empty()) {
                if (const json* theirs = arrayMember(*parent, "screens")) {
                    repeat = std::any_of(theirs->begin(), theirs->end(), [&](const json& p) {
                        // The key must match and the whole screen must be equal, so a parent
                        // screen that was edited stays as the project's own. Unlike classes, an
                        // identical screen is dropped even if the project stored it before.
                        return screenKey(p) == key && p == s;
                    });
                }
            }
            if (!repeat) kept.push_back(s);
        }
        project["screens"] = std::move(kept);
    }

    const std::string ownName = stringMember(project, "name");
    // The earlier state is found by name. A renamed or new project has none, so its values that
    // equal the parent's count as inherited.
    const json* stored = ownName.empty() ? nullptr : findProjectByName(document, ownName);

    const json* parentClasses = objectMember(*parent, "styleClasses");
    if (const auto own = project.find("styleClasses");
        own != project.end() && own->is_object() && parentClasses != nullptr) {
        const json* storedClasses = stored != nullptr ? objectMember(*stored, "styleClasses") : nullptr;
        json kept = json::object();
        for (auto it = own->begin(); it != own->end(); ++it) {
            const auto theirs = parentClasses->find(it.key());
            const bool equalToParent = theirs != parentClasses->end() && *theirs == it.value();
            const bool ownedBefore = storedClasses != nullptr && storedClasses->contains(it.key());
            // A class equal to the parent's is kept if the project already had it. With parent
            // {a:1, b:2}, own {a:1, b:3} and nothing stored, a is dropped and b stays.
            if (equalToParent && !ownedBefore) continue;
            kept[it.key()] = it.value();
        }
        if (kept.empty()) {
            project.erase("styleClasses");
        } else {
            project["styleClasses"] = std::move(kept);
        }
    }

    for (const char* key : {"sharedPageSettings", "brandKit", "zorv"}) {
        const auto own = project.find(key);
        if (own == project.end() || !isNonEmptyObject(&*own)) continue;
        const json* theirs = objectMember(*parent, key);
        if (theirs == nullptr || *theirs != *own) continue;
        const json* storedValue = stored != nullptr ? objectMember(*stored, key) : nullptr;
        // The same ownership rule applies to whole values: one that was non-empty in the stored
        // project stays, even though it equals the parent's.
        if (isNonEmptyObject(storedValue)) continue;
        project.erase(key);
    }
}

const std::vector<std::string>& protectedProjectKeys() {
    static const std::vector<std::string> keys{"projectScripts", "namedQueries", "scripts",
                                               "reporting",      "mcpTools",     "alarmPipelines"};
    return keys;
}

const std::vector<std::string>& protectedDocumentKeys() {
    static const std::vector<std::string> keys{"projectScripts", "namedQueries", "scripts",
                                               "reporting",      "mcpTools",     "alarmPipelines",
                                               "transforms",     "reports"};
    return keys;
}

// Makes key in target match reference and tells whether target changed. If reference is null or
// lacks the key, the key is erased from target. Otherwise target must be an object or null, as
// indexing another type by name throws.
bool carryProtectedKey(json& target, const json* reference, const std::string& key) {
    const bool referenceHolds = reference != nullptr && reference->is_object() && reference->contains(key);
    const bool targetHolds = target.is_object() && target.contains(key);
    if (!referenceHolds) {
        if (!targetHolds) return false;
        target.erase(key);
        return true;
    }
    const json& wanted = reference->at(key);
    if (targetHolds && target.at(key) == wanted) return false;
    target[key] = wanted;
    return true;
}

// Each missing right brings back its own keys: designer access covers the document and project
// lists, AI admin covers each project's agents. With both rights target is left alone. The result
// tells whether anything was changed.
bool carryProtectedKeys(json& target, const json& reference, bool hasDesignerAccess, bool hasAiAdmin) {
    if (hasDesignerAccess && hasAiAdmin) return false;
    bool changed = false;
    if (!hasDesignerAccess) {
        if (!target.is_object()) return false;
        // The |= does not short-circuit, so the call runs for each key even once changed is true.
        // A logical || with changed on the left would skip the remaining keys.
        for (const auto& key : protectedDocumentKeys()) changed |= carryProtectedKey(target, &reference, key);
    }
    if (!target.is_object()) return changed;
    const auto projects = target.find("projects");
    if (projects == target.end() || !projects->is_array()) return changed;
    // contains has to come before the indexing, because operator[] on a const object requires the
    // key to exist.
    const json* refProjects =
        reference.is_object() && reference.contains("projects") && reference["projects"].is_array()
            ? &reference["projects"]
            : nullptr;
    for (auto& project : *projects) {
        if (!project.is_object()) continue;
        const std::string name = stringMember(project, "name");
        // Stays null when no reference project has this name, as for a new or renamed one, and
        // carryProtectedKey then erases the protected keys from it.
        const json* ref = nullptr;
        if (refProjects != nullptr) {
            for (const auto& r : *refProjects) {
                if (r.is_object() && stringMember(r, "name") == name) {
                    ref = &r;
                    break;
                }
            }
        }
        if (!hasDesignerAccess) {
            for (const auto& key : protectedProjectKeys()) changed |= carryProtectedKey(project, ref, key);
        }
        if (!hasAiAdmin) changed |= carryProtectedKey(project, ref, "agents");
    }
    return changed;
}

}  // namespace arvane::core
