/*
 * Collects controller rows and their providers while the server is being set up: `add` checks and
 * stores a pair, and `find` later gives the provider for a row's name.
 */
#include "api/ControllerProviders.h"

#include <stdexcept>

namespace arvane::api {

void ControllerProviders::add(const ControllerRow& row, ControllerProvider provider) {
    const std::string name(row.name);
    if (name.empty() || row.routes.empty())
        throw std::invalid_argument("the controller row '" + name + "' declares no routes");
    if (!provider) throw std::invalid_argument("the provider of '" + name + "' makes nothing");
    if (!providers_.emplace(name, std::move(provider)).second)
        throw std::invalid_argument("'" + name + "' already has its provider");
    // Reached only after the insertion succeeded, so a refused duplicate leaves the table
    // unchanged. The stored row still views the caller's name and route array, which must outlive
    // it.
    rows_.push_back(row);
}

const ControllerProvider* ControllerProviders::find(std::string_view rowName) const {
    const auto it = providers_.find(rowName);
    return it == providers_.end() ? nullptr : &it->second;
}

}  // namespace arvane::api
