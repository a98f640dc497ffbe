// The wiring of a route table: which rows are made, by which provider, and
// where a route's access is found. The rows themselves sit beside their
// controllers' handlers in api/<area>/<Area>Routes.cpp; the table is whatever
// the core and the features add (ControllerProviders.h).

#include "api/ControllerRegistry.h"

#include <stdexcept>

#include "api/ControllerProviders.h"
#include "api/RequestAuth.h"
#include "api/workspaces/WorkspaceGate.h"

namespace arvane::api {

namespace {

// Leaves the handler map as it got it, so a lookup of any route of its row finds nothing.
class UnwiredController final : public Controller {
public:
    void bind(ControllerHandlers&) override {}
};

// Two rows are the same row when they name the same routes, not merely the
// same name.
bool sameRow(const ControllerRow& a, const ControllerRow& b) {
    // The route arrays are compared by address and length, not by content: a copy of a row still
    // views the same array and matches, while an equal array declared elsewhere does not.
    return a.name == b.name && a.routes.data() == b.routes.data() && a.routes.size() == b.routes.size() &&
           a.workspaceModule == b.workspaceModule;
}

}  // namespace

std::unique_ptr<Controller> makeUnwiredController() { return std::make_unique<UnwiredController>(); }

const ControllerRow* findRow(std::span<const ControllerRow> table, std::string_view name) {
    // The first match wins. The result points into the table's own storage, so it must not be kept
    // beyond the table or across a change to it.
    for (const auto& row : table)
        if (row.name == name) return &row;
    return nullptr;
}

web::HttpResponsePtr Controller::anonymousBodyRefusal(std::string_view, const std::vector<std::string>&) {
    // A controller with `ByTarget` routes has to override this to let any request without a token
    // send its body.
    return jsonErrorReply(401, "Missing or malformed Authorization header");
}

web::HttpResponsePtr Controller::bodyRefusal(std::string_view, const web::HttpRequest&) { return nullptr; }

const RouteAccess* findRouteAccess(std::span<const ControllerRow> table, std::string_view handlerName) {
    // Splits at the first "::". "TagController::getTags" has it at 13, so the row name is the
    // first 13 characters and the handler starts at 15. If two routes of a row share a handler
    // name, the access of the first one is returned.
    const auto colons = handlerName.find("::");
    if (colons == std::string_view::npos) return nullptr;
    const ControllerRow* row = findRow(table, handlerName.substr(0, colons));
    if (row == nullptr) return nullptr;
    const auto handler = handlerName.substr(colons + 2);
    for (const auto& route : row->routes)
        if (route.handler == handler) return &route.access;
    return nullptr;
}

const web::RouteHandler* WiredControllers::find(std::string_view controller, std::string_view handler) const {
    // The maps compare with `std::less<>`, so a `string_view` is looked up without building a
    // string.
    const auto bound = handlers_.find(controller);
    if (bound == handlers_.end()) return nullptr;
    const auto it = bound->second.find(handler);
    return it == bound->second.end() ? nullptr : &it->second;
}

Controller* WiredControllers::controller(std::string_view name) const {
    const auto it = made_.find(name);
    return it == made_.end() ? nullptr : it->second;
}

WiredControllers::BoundRoute WiredControllers::bound(std::size_t row, std::size_t route, std::string_view controller,
                                                     std::string_view handler) const {
    // The position is trusted only if it is in range and its slot carries the same two names;
    // otherwise the lookup by name below answers, so a caller holding another table never gets a
    // different route's handler.
    if (row < slots_.size() && route < slots_[row].size()) {
        const auto& slot = slots_[row][route];
        if (slot.controller == controller && slot.handler == handler) return slot.bound;
    }
    return {this->controller(controller), find(controller, handler)};
}

std::shared_ptr<const WiredControllers> wireAllControllers(std::span<const ControllerRow> served,
                                                           const ControllerProviders& providers,
                                                           const ControllerConfig& config, const WorkspaceGate* gate) {
    // Done in a pass of its own, so that a mismatch throws before any provider has run. The
    // reverse is allowed: a served row without a provider passes and is skipped below.
    for (const auto& row : providers.rows()) {
        const ControllerRow* servedRow = findRow(served, row.name);
        if (servedRow == nullptr || !sameRow(*servedRow, row))
            throw std::invalid_argument("the served route table has no row '" + std::string(row.name) + "' to provide");
    }
    auto wired = std::make_shared<WiredControllers>();
    wired->names_.reserve(served.size());
    for (const auto& row : served) {
        wired->names_.emplace_back(row.name);
        const ControllerProvider* provider = providers.find(row.name);
        if (provider == nullptr) continue;
        auto controller = (*provider)(config);
        if (!controller) continue;
        // Created only for a controller that was made, so a missing entry in `handlers_` means
        // that the row has no controller.
        auto& handlers = wired->handlers_[std::string(row.name)];
        controller->bind(handlers);
        // Must follow `bind`, which fills the map the gate works on, and come before the slots are
        // built, so that they point at the gated handlers.
        if (!row.workspaceModule.empty()) gateHandlers(handlers, gate, row.workspaceModule);
        // Taken before the move below, which hands over ownership but leaves the object where it
        // is, so the pointer stays good.
        wired->made_[std::string(row.name)] = controller.get();
        wired->controllers_.push_back(std::move(controller));
    }
    // A second pass, once every handler is in place. The slots point into map nodes, which stay
    // put because nothing changes the maps after this and callers get the wiring as const. Route 0
    // of row 2 lands in `slots_[2][0]`. Rows without a controller get slots too, holding null
    // pointers, so positions match those of the served table.
    wired->slots_.reserve(served.size());
    for (const auto& row : served) {
        auto& slots = wired->slots_.emplace_back();
        slots.reserve(row.routes.size());
        for (const auto& route : row.routes)
            slots.push_back({std::string(row.name), std::string(route.handler),
                             {wired->controller(row.name), wired->find(row.name, route.handler)}});
    }
    return wired;
}

std::shared_ptr<const WiredControllers> wireAllControllers(const ControllerProviders& providers,
                                                           const ControllerConfig& config, const WorkspaceGate* gate) {
    return wireAllControllers(providers.rows(), providers, config, gate);
}

std::vector<std::string> rowNames(std::span<const ControllerRow> table) {
    // The names are copied, so the result does not depend on the table's lifetime.
    std::vector<std::string> names;
    names.reserve(table.size());
    for (const auto& row : table) names.emplace_back(row.name);
    return names;
}

}  // namespace arvane::api
