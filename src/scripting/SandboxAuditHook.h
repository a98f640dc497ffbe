#pragma once
// The process-wide audit hook that polices what the interpreter does for
// sandboxed script code (files, sockets, processes, dangerous first imports).
// It acts only on threads whose current sandbox level is Standard or Strict.

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace arvane::scripting {

struct SandboxPolicy {
    std::vector<std::string> libRoots;
    std::unordered_set<std::string> blockedImportTops;
    std::unordered_set<std::string> blockedImportNames;

    bool allowsPath(std::string_view path) const;
};

// The normalised absolute form of a path, or empty when it is not absolute.
std::string normalizeSandboxPath(std::string_view path);

// Builds and publishes a policy; roots with fewer than two components are
// never kept. Every published policy lives until the process ends.
void publishSandboxPolicy(const std::vector<std::string>& roots, const std::vector<std::string>& tops,
                          const std::vector<std::string>& names);

// Adds the hook to the running interpreter (attached thread); false, logged,
// when the interpreter refuses.
bool installSandboxAuditHook();

}  // namespace arvane::scripting
