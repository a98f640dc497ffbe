/*
 * Forwards a controller's reads and edits of the project document to the configuration service; a
 * null service makes the availability check false and makes reads and edits throw.
 */
#include "api/ProjectDocument.h"

#include <nlohmann/json.hpp>

#include "core/config/ConfigService.h"

namespace arvane::api {

ProjectDocument::ProjectDocument(core::ConfigService* service) : service_(service) {}

ProjectDocument::~ProjectDocument() = default;

bool ProjectDocument::available() const {
    if (service_ == nullptr) return false;
    std::error_code ec;
    // The error_code overload keeps a failing file lookup from throwing; it counts as unavailable.
    return std::filesystem::exists(service_->path(), ec) && !ec;
}

std::shared_ptr<const nlohmann::json> ProjectDocument::read() const {
    if (service_ == nullptr) throw std::runtime_error("No project file is configured");
    return service_->document();
}

bool ProjectDocument::edit(const Change& change) {
    if (service_ == nullptr) throw std::runtime_error("No project file is configured");
    return service_->update(change);
}

}  // namespace arvane::api
