#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <memory>

namespace arvane::core {
class ConfigService;
}

namespace arvane::api {

// The project document as a controller reaches it: through the gateway's one
// configuration service, or nowhere for a controller wired without it. Reads
// are shared snapshots (a save in flight is never seen half-written) and every
// edit goes through the service's single writer, so subscribers hear of it.
class ProjectDocument final {
public:
    using Change = std::function<bool(nlohmann::json&)>;

    // Null `service`: no project file is configured.
    explicit ProjectDocument(core::ConfigService* service);
    ~ProjectDocument();
    ProjectDocument(const ProjectDocument&) = delete;
    ProjectDocument& operator=(const ProjectDocument&) = delete;

    // False when no project file is configured or it does not exist.
    bool available() const;
    // Throws when the document cannot be read.
    std::shared_ptr<const nlohmann::json> read() const;
    // Applies `change` to a copy and saves it; false when `change` declined.
    // Throws when the document cannot be read or saved. Never call it while
    // holding the ConfigStore's documentMutex().
    bool edit(const Change& change);

private:
    core::ConfigService* service_ = nullptr;
};

}  // namespace arvane::api
