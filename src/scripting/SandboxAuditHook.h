#pragma once
// The process-wide audit hook that polices what the interpreter does for
// sandboxed script code. It acts only on threads whose current sandbox level
// is Standard or Strict, and works from allow-lists: a module not on the list
// is never loaded, code is compiled only by the library code that generates
// it, and an event raised straight from script code (a frame running on the
// script's own builtins) is refused unless it is known to be harmless.

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace arvane::scripting {

struct SandboxPolicy {
    std::vector<std::string> libRoots;
    // Modules that may be loaded for the first time while a script runs
    // (besides the codecs under "encodings.").
    std::unordered_set<std::string> allowedImports;
    // The source files whose code may compile text while a script runs.
    std::unordered_set<std::string> compileCallers;

    bool allowsPath(std::string_view path) const;
    bool allowsImport(std::string_view name) const;
};

// The normalised absolute form of a path, or empty when it is not absolute.
std::string normalizeSandboxPath(std::string_view path);

// Builds and publishes a policy; roots with fewer than two components are
// never kept. Every published policy lives until the process ends.
void publishSandboxPolicy(const std::vector<std::string>& roots, const std::vector<std::string>& allowedImports,
                          const std::vector<std::string>& compileCallers);

// Adds the hook to the running interpreter (attached thread); false, logged,
// when the interpreter refuses.
bool installSandboxAuditHook();

}  // namespace arvane::scripting
