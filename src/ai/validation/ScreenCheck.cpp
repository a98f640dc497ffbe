// Screen documents: shape, every component of the tree, and the component
// types and props against the catalog.
#include "ai/validation/Validator.h"

namespace arvane::ai::validation {

namespace {

// Validates a screen by checking its outer shape first and then walking the component tree from
// 'root'. One walk object travels through the recursion, carrying the catalog types, the ids seen
// so far, the component count and a reference to the result. Structural problems and unknown types
// are errors, whereas unknown props, an unusual root type and missing tags are warnings. Without a
// catalog the structural checks still run.
constexpr std::size_t kMaxComponents = 5000;
constexpr std::size_t kMaxNesting = 64;
constexpr std::size_t kListedTypes = 60;

}  // namespace

// State shared by every level of one walk. It is built with positional initialisers, so the order
// of the fields must match the list in validateScreenDocument. The result is a reference and must
// outlive the walk.
struct Validator::ComponentWalk {
    nlohmann::json types = nlohmann::json::object();
    std::vector<std::string> typeNames;
    std::set<std::string> seenIds;
    std::uint64_t count = 0;
    ValidationResult& result;
};

ValidationResult Validator::validateScreenDocument(const nlohmann::json& screen) const {
    ValidationResult result;
    const nlohmann::json catalog = componentCatalog();
    const auto typesIt = catalog.is_object() ? catalog.find("types") : catalog.end();
    // A catalog with an empty 'types' object counts as not loaded. The walk then holds no types,
    // which turns off the type and prop checks below.
    const bool haveTypes = typesIt != catalog.end() && typesIt->is_object() && !typesIt->empty();
    if (!haveTypes) result.addWarning("The screen was not checked against the component catalog: no catalog is loaded.");
    if (!screen.is_object()) {
        result.addError("A screen must be a JSON object.");
        return result;
    }
    // Comes before the component walk and the tag collection, since both recurse into the
    // document.
    if (nestedDeeperThan(screen, kMaxDocumentDepth)) {
        result.addError("The screen nests deeper than " + std::to_string(kMaxDocumentDepth) + " levels.");
        return result;
    }
    if (const auto name = screen.find("name"); name != screen.end() && !name->is_string())
        result.addError("'name' must be a string.");
    const auto root = screen.find("root");
    if (root == screen.end() || !root->is_object()) {
        result.addError("A screen needs a 'root' component object (a 'coordinate' container holding the other components).");
        return result;
    }
    ComponentWalk walk{nlohmann::json::object(), {}, {}, 0, result};
    if (typesIt != catalog.end() && typesIt->is_object()) walk.types = *typesIt;
    // The names come out in key order, so the list shown for an unknown type is alphabetical.
    for (const auto& [name, entry] : walk.types.items()) walk.typeNames.push_back(name);
    checkComponent(*root, "root", 0, walk);
    // An ok result means the walk found a string 'type' on the root. The typed value() call below
    // would throw on a 'type' of another kind.
    if (result.ok) {
        const std::string actual = root->value("type", std::string());
        std::string expected;
        if (const auto facts = catalog.find("screen"); facts != catalog.end() && facts->is_object())
            if (const auto rootType = facts->find("rootType"); rootType != facts->end() && rootType->is_string())
                expected = rootType->get<std::string>();
        if (!expected.empty() && expected != actual)
            result.addWarning("The root component is usually of type '" + expected + "', not '" + actual + "'.");
    }
    std::set<std::string> paths;
    // Collects from the whole screen rather than just the components, and does so even when the
    // walk found errors.
    collectTagPaths(screen, paths, 0);
    checkTagReferences(std::vector<std::string>(paths.begin(), paths.end()), result);
    return result;
}

// Checks one component and then its children, depth first. Most problems do not end the check, so
// one pass can report several faults of the same component.
void Validator::checkComponent(const nlohmann::json& component, const std::string& path, std::size_t depth,
                               ComponentWalk& walk) const {
    ValidationResult& result = walk.result;
    // Once the errors reach the cap, each remaining call returns at once, which ends the walk
    // early.
    if (result.errors.size() >= kMaxProblems) return;
    if (!component.is_object()) {
        result.addError(path + ": a component must be a JSON object.");
        return;
    }
    if (++walk.count > kMaxComponents) {
        // Component 5001 reports the overflow. Later ones still raise the count but return
        // silently, so the message appears once.
        if (walk.count == kMaxComponents + 1)
            result.addError("The screen has more than " + std::to_string(kMaxComponents) + " components.");
        return;
    }
    // The root is at depth 0, so depth 64 is still accepted. A component at depth 65 is reported
    // and its children are not visited, so the recursion goes no deeper.
    if (depth == kMaxNesting + 1) {
        result.addError(path + ": components are nested more than " + std::to_string(kMaxNesting) + " deep.");
        return;
    }
    // The label grows with the ids on the way down. A child "b" of a root "a" is labelled "root
    // (a).children[0] (b)".
    std::string label = path;
    const auto id = component.find("id");
    if (id != component.end() && id->is_string() && !id->get_ref<const std::string&>().empty()) {
        const auto& text = id->get_ref<const std::string&>();
        // Ids must be unique across the whole screen, not just among siblings, because the set is
        // shared by the walk.
        if (!walk.seenIds.insert(text).second) result.addError(path + ": duplicate component id '" + text + "'.");
        label += " (" + text + ")";
    } else {
        result.addError(path + ": every component needs a non-empty string 'id'.");
    }

    std::string type;
    if (const auto t = component.find("type"); t != component.end() && t->is_string()) {
        type = t->get<std::string>();
        if (!walk.types.empty() && !walk.types.contains(type)) {
            std::string list;
            for (std::size_t i = 0; i < walk.typeNames.size() && i < kListedTypes; ++i)
                list += (i == 0 ? "" : ", ") + walk.typeNames[i];
            if (walk.typeNames.size() > kListedTypes) list += ", ...";
            result.addError(label + ": unknown component type '" + type + "'. Known types: " + list + ".");
        }
    } else {
        result.addError(label + ": every component needs a string 'type'.");
    }

    for (const char* key : {"x", "y", "width", "height"}) {
        const auto v = component.find(key);
        if (v == component.end() || !v->is_number()) result.addError(label + ": '" + key + "' must be a number.");
    }
    // A missing or non-numeric size was already reported by the loop above, so this one looks just
    // at the sign. Zero is accepted.
    for (const char* key : {"width", "height"}) {
        const auto v = component.find(key);
        if (v != component.end() && v->is_number() && v->get<double>() < 0)
            result.addError(label + ": '" + key + "' must not be negative.");
    }
    for (const char* key : {"props", "bindings", "style"}) {
        const auto v = component.find(key);
        if (v != component.end() && !v->is_object()) result.addError(label + ": '" + key + "' must be an object.");
    }

    const auto props = component.find("props");
    // An unknown or missing type leaves no entry, so its props are not checked and the type error
    // stands alone.
    const auto entry = type.empty() ? walk.types.end() : walk.types.find(type);
    if (entry != walk.types.end() && props != component.end() && props->is_object()) {
        // These four names are accepted on any type. The keys of the catalog's 'props' descriptors
        // and of 'propDefaults' are added, so a prop named in either place counts as known.
        std::set<std::string> known{"meta", "styleClass", "style", "classes"};
        if (entry->is_object()) {
            if (const auto list = entry->find("props"); list != entry->end() && list->is_array())
                for (const auto& descriptor : *list)
                    if (descriptor.is_object())
                        if (const auto key = descriptor.find("key"); key != descriptor.end() && key->is_string())
                            known.insert(key->get<std::string>());
            if (const auto defaults = entry->find("propDefaults"); defaults != entry->end() && defaults->is_object())
                for (const auto& [key, value] : defaults->items()) known.insert(key);
        }
        for (const auto& [key, value] : props->items())
            if (known.count(key) == 0) result.addWarning(label + ": '" + key + "' is not a known prop of '" + type + "'.");
    }

    // A component without 'children' is a leaf and needs no empty array.
    if (const auto children = component.find("children"); children != component.end()) {
        if (children->is_array()) {
            for (std::size_t i = 0; i < children->size(); ++i)
                checkComponent((*children)[i], label + ".children[" + std::to_string(i) + "]", depth + 1, walk);
        } else {
            result.addError(label + ": 'children' must be an array.");
        }
    }
}

}  // namespace arvane::ai::validation
