#pragma once
// Who makes which REST controller. The table (ControllerRegistry.h) declares
// every row and its routes; whoever owns a controller's objects, the core in
// the bootstrap or a feature, adds the one provider that makes it from them.
// A row nobody provides keeps its routes and answers each with the standard
// 503 "... is not available on this gateway".

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "api/Controller.h"
#include "api/ControllerConfig.h"

namespace arvane::api {

struct ControllerRow;

// Makes one controller when the server is activated, from the settings the
// server hands every controller; whatever else it needs it has captured.
using ControllerProvider = std::function<std::unique_ptr<Controller>(const ControllerConfig&)>;

class ControllerProviders final {
public:
    // Adds the provider of the row `rowName`. Throws std::invalid_argument for
    // a name no row declares, for a row that already has its provider, and for
    // an empty provider: each of them is a wiring fault found at start-up.
    void add(std::string_view rowName, ControllerProvider provider);
    void add(const ControllerRow& row, ControllerProvider provider);

    // The provider of `rowName`; null when nobody provides it.
    const ControllerProvider* find(std::string_view rowName) const;
    bool provides(std::string_view rowName) const { return find(rowName) != nullptr; }
    std::size_t size() const { return providers_.size(); }

private:
    std::map<std::string, ControllerProvider, std::less<>> providers_;
};

}  // namespace arvane::api
