/*
 * Collects the scripts and transform chains from a project document into two maps keyed by
 * binding. collectBindings resolves each project's inheritance, walkScreens goes through its
 * screens, and walkWidget descends the widget tree and fills the maps. The result is built locally
 * and returned whole, so an exception on the way leaves the caller with no partial maps.
 */
#include "websocket/BindingRegistry.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "core/config/ProjectInheritance.h"
#include "transforms/ScriptTagScan.h"

namespace arvane::websocket {

namespace {

using nlohmann::json;

// A missing member reads as empty text, which walkWidget takes as no id or an unknown type.
std::string textMember(const json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end()) return {};
    return it->get<std::string>();  // a present non-text member is the document's fault: throw
}

// Visits a widget before its children. A widget without an id contributes no bindings of its own,
// but its children are still walked.
void walkWidget(const json& widget, const std::string& project, const std::string& screen, BindingMaps& out) {
    if (!widget.is_object()) return;
    const std::string id = textMember(widget, "id");
    if (const auto b = widget.find("bindings"); b != widget.end() && b->is_object() && !id.empty()) {
        for (const auto& [name, binding] : b->items()) {
            if (!binding.is_object()) continue;
            const std::string type = textMember(binding, "type");
            const std::string key = bindingKey(project, screen, id, name);
            if (type == "script") {
                const auto source = binding.find("source");
                if (source != binding.end() && source->is_string() && !source->get_ref<const std::string&>().empty()) {
                    ScriptBinding sb;
                    sb.source = source->get<std::string>();
                    // Scans the copy in sb, so the source has to be assigned first.
                    sb.deps = transforms::findReadTagPaths(sb.source);
                    // A later binding with the same key replaces the earlier one.
                    out.scripts[key] = std::move(sb);
                }
            } else if (type == "tag" || type == "property" || type == "expression" || type == "namedQuery" ||
                       type == "tagHistory") {
                const auto transforms = binding.find("transforms");
                if (transforms != binding.end() && transforms->is_array() && !transforms->empty()) {
                    auto chain = parseTransformChain(*transforms);
                    // Empty chains are not stored, so a key found in chains has at least one
                    // transform to apply.
                    if (!chain.empty()) out.chains[key] = std::move(chain);
                }
            }
        }
    }
    if (const auto children = widget.find("children"); children != widget.end() && children->is_array()) {
        for (const auto& child : *children) walkWidget(child, project, screen, out);
    }
}

void walkScreens(const json& screens, const std::string& project, BindingMaps& out) {
    if (!screens.is_array()) return;
    for (const auto& screen : screens) {
        // value() throws the library's type error for a screen that is not an
        // object and for a name that is not text: the rebuild stops before its swap.
        const std::string name = screen.value("name", std::string());
        // A screen may carry a root, a widgets array or both, and both are walked under the same
        // screen name.
        if (const auto root = screen.find("root"); root != screen.end()) walkWidget(*root, project, name, out);
        if (const auto widgets = screen.find("widgets"); widgets != screen.end() && widgets->is_array()) {
            for (const auto& w : *widgets) walkWidget(w, project, name, out);
        }
    }
}

}  // namespace

// Project "P", screen "S", widget "w1" and binding "value" give P, 0x1F, S, 0x1F, w1.value: 9
// characters of names plus the 3 separators reserved below. Lookups must build their keys here to
// match the stored ones.
std::string bindingKey(std::string_view project, std::string_view screen, std::string_view widget,
                       std::string_view binding) {
    std::string key;
    key.reserve(project.size() + screen.size() + widget.size() + binding.size() + 3);
    key.append(project).push_back('\x1F');
    key.append(screen).push_back('\x1F');
    key.append(widget).push_back('.');
    key.append(binding);
    return key;
}

BindingMaps collectBindings(const json& document) {
    BindingMaps out;
    if (!document.is_object()) return out;
    // A projects array, even an empty one, takes precedence: the document's own screens are then
    // ignored.
    if (const auto projects = document.find("projects"); projects != document.end() && projects->is_array()) {
        for (const auto& element : *projects) {
            // The copy is the fallback: if resolving inheritance throws, the project is walked as
            // written, without what it would inherit.
            json project = element;
            try {
                project = core::resolveInheritedProject(document, element);
            } catch (const std::exception& e) {
                spdlog::warn("[WebSocketServer] Binding registry: inheritance resolve failed for '{}': {}",
                             element.is_object() ? element.value("name", std::string()) : std::string(), e.what());
            }
            if (project.is_object()) {
                if (const auto screens = project.find("screens"); screens != project.end())
                    walkScreens(*screens, textMember(project, "name"), out);
            }
        }
    } else if (const auto screens = document.find("screens"); screens != document.end()) {
        walkScreens(*screens, std::string(), out);
    }
    return out;
}

}  // namespace arvane::websocket
