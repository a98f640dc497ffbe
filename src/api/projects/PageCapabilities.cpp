/*
 * Finds the capabilities a screen requires by walking, page by page, the views that page can show.
 * pageSeeds gives the views a page names directly, and collectViewReferences then finds the views
 * named inside each screen, until the wanted screen turns up or nothing is left. The first hit
 * settles a page: its security either adds a capability or marks the screen unrestricted. One open
 * page outweighs the restricted ones, so the answer is given only after the last page.
 */
#include "api/projects/PageCapabilities.h"

#include <map>
#include <set>

#include <nlohmann/json.hpp>

namespace arvane::api {

using nlohmann::json;

namespace {

// Screens nest far less deeply than this; a document that does not is not walked further.
constexpr int kMaxReferenceDepth = 128;

constexpr const char* kDocks[] = {"dockTop", "dockBottom", "dockLeft", "dockRight"};

std::string textMember(const json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void collect(const json& value, std::vector<std::string>& references, int depth) {
    if (depth > kMaxReferenceDepth) return;
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            if ((key == "viewName" || key == "view" || key == "primaryView") && member.is_string())
                references.push_back(member.get<std::string>());
            collect(member, references, depth + 1);
        }
    } else if (value.is_array()) {
        for (const json& element : value) collect(element, references, depth + 1);
    }
}

// The views a page names itself: its primaryView and the view of each dock that is an object. A
// dock with useShared set to true takes its view from the same dock in shared, and adds nothing
// when shared is null or lacks that dock.
std::vector<std::string> pageSeeds(const json& page, const json* shared) {
    std::vector<std::string> seeds;
    if (auto primary = textMember(page, "primaryView"); !primary.empty()) seeds.push_back(std::move(primary));
    for (const char* dock : kDocks) {
        const auto it = page.find(dock);
        if (it == page.end() || !it->is_object()) continue;
        const auto useShared = it->find("useShared");
        std::string view;
        if (useShared != it->end() && useShared->is_boolean() && useShared->get<bool>()) {
            if (shared != nullptr)
                if (const auto s = shared->find(dock); s != shared->end() && s->is_object()) view = textMember(*s, "view");
        } else {
            view = textMember(*it, "view");
        }
        if (!view.empty()) seeds.push_back(std::move(view));
    }
    return seeds;
}

}  // namespace

void collectViewReferences(const json& value, std::vector<std::string>& references) { collect(value, references, 0); }

std::optional<std::vector<std::string>> pageCapabilitiesForScreen(const json& project, std::string_view screenReference) {
    if (!project.is_object() || screenReference.empty()) return std::nullopt;
    const auto pages = project.find("pages");
    if (pages == project.end() || !pages->is_array() || pages->empty()) return std::nullopt;

    // Screens by name; of two with the same name the later one stays. The walk goes by name, so a
    // route must first be turned into the name of its screen.
    std::map<std::string, const json*, std::less<>> index;
    std::string target(screenReference);
    if (const auto screens = project.find("screens"); screens != project.end() && screens->is_array()) {
        for (const json& screen : *screens) {
            if (!screen.is_object()) continue;
            const std::string name = textMember(screen, "name");
            const std::string route = textMember(screen, "route");
            if (!name.empty()) index[name] = &screen;
            if ((route == screenReference && !name.empty()) || name == screenReference) target = name;
        }
    }
    const json* shared = nullptr;
    if (const auto s = project.find("sharedPageSettings"); s != project.end() && s->is_object()) shared = &*s;

    std::vector<std::string> required;
    std::set<std::string> listed;
    bool unrestricted = false;
    for (const json& page : *pages) {
        if (!page.is_object()) continue;
        std::vector<std::string> stack = pageSeeds(page, shared);
        std::set<std::string> visited;
        while (!stack.empty()) {
            const std::string name = std::move(stack.back());
            stack.pop_back();
            // Screens may refer to each other in a circle; a name already visited is not opened
            // again, which ends the walk.
            if (!visited.insert(name).second) continue;
            if (name == target) {
                const auto security = page.find("security");
                if (security == page.end() || security->is_null()) {
                    unrestricted = true;
                } else {
                    // A security value that names no capability gives an empty text, which is
                    // still listed, so the page counts as restricted and not as open.
                    std::string capability = textMember(*security, "capability");
                    // Pages requiring A, B and A again give A, B.
                    if (listed.insert(capability).second) required.push_back(std::move(capability));
                }
                break;
            }
            const auto screen = index.find(name);
            if (screen == index.end()) continue;
            std::vector<std::string> references;
            collectViewReferences(*screen->second, references);
            // Only names of known screens are followed, as view members may hold other text.
            for (auto& reference : references)
                if (visited.count(reference) == 0 && index.count(reference) != 0) stack.push_back(std::move(reference));
        }
    }
    if (unrestricted || required.empty()) return std::nullopt;
    return required;
}

}  // namespace arvane::api
