#pragma once
// The transform chains and script bindings of the saved project's screens,
// by binding key: project, 0x1F, screen, 0x1F, widget id, ".", binding name.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "websocket/TransformChain.h"

namespace arvane::websocket {

struct ScriptBinding {
    std::string source;
    std::vector<std::string> deps;  // tags the script reads, in order of first use (findReadTagPaths)
};

struct BindingMaps {
    std::unordered_map<std::string, TransformChain> chains;
    std::unordered_map<std::string, ScriptBinding> scripts;
};

std::string bindingKey(std::string_view project, std::string_view screen, std::string_view widget,
                       std::string_view binding);

// Walks projects (or the document's own screens), their screens, root and
// widgets, and children. A screen that is not an object, or a name, id or
// type that is not text, throws the JSON library's type error.
BindingMaps collectBindings(const nlohmann::json& document);

}  // namespace arvane::websocket
