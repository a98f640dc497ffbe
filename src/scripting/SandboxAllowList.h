#pragma once
// The part of the sandbox runtime that decides what standard-level script
// code may import: run in the runtime's namespace after the runtime itself,
// it replaces the standard level's import, checks and builtins with ones that
// work from an allow-list of modules, handed out as proxies that lead to no
// other module, and checks format strings when they run.

#include <string_view>

namespace arvane::scripting {

std::string_view sandboxAllowListSource();

}  // namespace arvane::scripting
