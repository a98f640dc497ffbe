#include "api/ControllerProviders.h"

#include <stdexcept>

#include "api/ControllerRegistry.h"

namespace arvane::api {

void ControllerProviders::add(std::string_view rowName, ControllerProvider provider) {
    bool declared = false;
    for (const auto& row : controllerRegistry()) declared = declared || row.name == rowName;
    if (!declared) throw std::invalid_argument("no controller row is named '" + std::string(rowName) + "'");
    if (!provider) throw std::invalid_argument("the provider of '" + std::string(rowName) + "' makes nothing");
    if (!providers_.emplace(std::string(rowName), std::move(provider)).second)
        throw std::invalid_argument("'" + std::string(rowName) + "' already has its provider");
}

void ControllerProviders::add(const ControllerRow& row, ControllerProvider provider) {
    add(row.name, std::move(provider));
}

const ControllerProvider* ControllerProviders::find(std::string_view rowName) const {
    const auto it = providers_.find(rowName);
    return it == providers_.end() ? nullptr : &it->second;
}

}  // namespace arvane::api
