#pragma once
// Who makes which REST controller, and so which rows the route table holds.
// Whoever owns a controller's objects, the core in the bootstrap or a
// feature, adds the controller's row together with the one provider that
// makes it from them; the rows added, in the order added, are the table the
// server declares (ControllerRegistry.h). A provider that makes nothing
// keeps its row's routes, each answering the standard 503 "... is not
// available on this gateway".

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "api/Controller.h"
#include "api/ControllerConfig.h"
#include "api/ControllerRegistry.h"

namespace arvane::api {

// Makes one controller when the server is activated, from the settings the
// server hands every controller; whatever else it needs it has captured. It
// may make nothing (null) when the objects it needs are missing.
using ControllerProvider = std::function<std::unique_ptr<Controller>(const ControllerConfig&)>;

class ControllerProviders final {
public:
    // Puts `row` in the table and adds the provider of its controller.
    // Throws std::invalid_argument for a row whose name is already added, for
    // a row without routes and for an empty provider: each of them is a wiring
    // fault found at start-up.
    void add(const ControllerRow& row, ControllerProvider provider);

    // Every row added, in the order added.
    const RouteTable& rows() const { return rows_; }
    // The provider of `rowName`; null when nobody provides it.
    const ControllerProvider* find(std::string_view rowName) const;
    bool provides(std::string_view rowName) const { return find(rowName) != nullptr; }
    std::size_t size() const { return providers_.size(); }

private:
    RouteTable rows_;
    std::map<std::string, ControllerProvider, std::less<>> providers_;
};

}  // namespace arvane::api
