#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>

namespace arvane::core::vcs {
class GitRepository;
}

namespace arvane::api {

// What the source-control routes reach beyond the repository: the running
// gateway's reactions to project files that source control changed. The
// bootstrap owns one and fills it in before the routes are wired.
class SourceControl final {
public:
    // Null when version control is unavailable.
    core::vcs::GitRepository* repository = nullptr;
    // Takes up the projects of the new document (may be empty).
    std::function<void(const nlohmann::json& document)> projectsChanged;
    // Tells connected clients the project tree changed (may be empty).
    std::function<void(std::uint64_t generation)> projectTreeChanged;
};

}  // namespace arvane::api
