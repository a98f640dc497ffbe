#pragma once
// The shape of the REST route table: a row per controller with its name and
// routes, and the wiring that makes the provided controllers for a table.
// Each area declares its rows beside its handlers, in
// api/<area>/<Area>Routes.cpp, and names each in its controller's header.
// There is no central list: the table is the rows that the core and the
// features add, each together with the provider that makes its controller
// (ControllerProviders.h); app/bootstrap/GatewayRoutes.h yields the
// gateway's whole table without running it.
//
// Adding a controller:
//   1. Write the class (deriving from `Controller`, api/Controller.h) in the
//      area's folder, with its `Deps` declared in its header: references for
//      what it always needs, pointers (each commented) for what may be
//      missing.
//   2. In the area's <Area>Routes.cpp, declare its routes and its row
//      `extern const ControllerRow k<Name>Row{"<Name>", k<Name>Routes}`, and
//      name the row in the controller's header
//      (`extern const ControllerRow k<Name>Row;`).
//   3. Give each route its access (RouteAccess below, the named rules in
//      api/routes/RouteAccessRules.h): the capability a caller needs before
//      the route may read a body, or kPublic.
//   4. Add one line where its objects live:
//      `providers.add(api::k<Name>Row, ...)`, with a function that makes it
//      from its `Deps` and the ControllerConfig, in the `addControllers` of
//      the feature that owns them (src/app/features/), or in
//      src/app/bootstrap/CoreControllers.cpp for the core's. The line both
//      puts the row in the table and provides its controller; a provider
//      that makes nothing (its objects are missing) leaves every route
//      declared, answering the standard 503 "... is not available on this
//      gateway" reply.
//   5. `bind` must add exactly the handler names of the row's routes, with as
//      many string arguments as the route has placeholders; the registry
//      tests check this for every row of the gateway's table (made from
//      test-made Deps in tests/api/support/TestControllers.h), no route of
//      the row may match a path another row's route matches, and
//      tests/api/ServedRoutes.h holds the table as served (run
//      scripts/route-list for docs/ROUTES.md).
// Nothing else is needed: the server declares the table's routes and, when
// wired, makes each provided controller and sends each route's requests to
// its handler.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/Controller.h"
#include "api/ControllerConfig.h"
#include "security/auth/Capability.h"

namespace arvane::api {

// Who may send a route a request that carries a body. The server decides it
// from the headers alone, before any byte of the body is read or any spool
// room reserved; the handler still makes its own check, finer where the
// target or the body decides.
struct RouteAccess {
    enum class Kind : std::uint8_t {
        Undeclared,  // a row that says nothing: the registry tests refuse it
        Public,      // anyone; a token, if one comes, is the handler's business
        ByTarget,  // without a token, the controller's anonymousBodyRefusal (target and settings); with one, as SignedIn
        SignedIn,  // a valid token holding one of `capabilities` (any token when none are listed)
    };
    Kind kind = Kind::Undeclared;
    std::uint32_t capabilities = 0;  // bit n: Capability n

    constexpr bool lists(security::auth::Capability capability) const {
        return (capabilities >> static_cast<unsigned>(capability) & 1U) != 0;
    }
};

// A valid token holding any one of `capabilities`.
constexpr RouteAccess needsAnyOf(std::initializer_list<security::auth::Capability> capabilities) {
    RouteAccess access{RouteAccess::Kind::SignedIn, 0};
    for (const security::auth::Capability c : capabilities) access.capabilities |= 1U << static_cast<unsigned>(c);
    return access;
}

// One route of a controller. `methods` lists the method set in declaration
// order, separated by blanks ("GET OPTIONS").
struct RouteSpec {
    std::string_view handler;
    std::string_view methods;
    std::string_view path;
    RouteAccess access;
    bool regex = false;
    // Accepts uploads: the only routes that get the large body limit.
    bool upload = false;
};

struct ControllerRow {
    std::string_view name;
    std::span<const RouteSpec> routes;
    // The module of the optional workspace this controller belongs to: while
    // that workspace is withheld, every route of the row answers the
    // workspace refusal. Empty for controllers of no optional workspace.
    std::string_view workspaceModule = {};
};

// A route table: rows in the order their routes are declared, and so tried.
using RouteTable = std::vector<ControllerRow>;

class ControllerProviders;
class WorkspaceGate;

// A controller that binds no handler: its routes answer as unwired.
std::unique_ptr<Controller> makeUnwiredController();

// The row of `table` named `name`; null when it has none.
const ControllerRow* findRow(std::span<const ControllerRow> table, std::string_view name);

// The access of the route of `table` registered as "<controller>::<handler>";
// null for a name no row of it declares.
const RouteAccess* findRouteAccess(std::span<const ControllerRow> table, std::string_view handlerName);

// The controllers made by one wiring and their handlers.
class WiredControllers final {
public:
    // Every row of the table served, in table order, made or not.
    const std::vector<std::string>& names() const { return names_; }
    // The handler of `controller`'s route `handler`; null when that controller
    // was not made or does not bind it.
    const web::RouteHandler* find(std::string_view controller, std::string_view handler) const;
    // The controller made for the row `name`; null when it was not made. It
    // lives as long as this wiring.
    Controller* controller(std::string_view name) const;

    // What `controller` and `find` give for route `route` of row `row` of the
    // table served, looked up once when wired: a request finds them by
    // position. A position that does not hold that controller's handler (a
    // table other than the one served) is looked up by name.
    struct BoundRoute {
        Controller* controller = nullptr;
        const web::RouteHandler* handler = nullptr;
    };
    BoundRoute bound(std::size_t row, std::size_t route, std::string_view controller,
                     std::string_view handler) const;

private:
    friend std::shared_ptr<const WiredControllers> wireAllControllers(std::span<const ControllerRow>,
                                                                      const ControllerProviders&,
                                                                      const ControllerConfig&, const WorkspaceGate*);
    std::vector<std::string> names_;
    std::vector<std::unique_ptr<Controller>> controllers_;
    std::map<std::string, Controller*, std::less<>> made_;
    std::map<std::string, ControllerHandlers, std::less<>> handlers_;
    struct RouteSlot {
        std::string controller;
        std::string handler;
        BoundRoute bound;
    };
    std::vector<std::vector<RouteSlot>> slots_;  // [row][route] of the table served
};

// Makes the controller of every row of `served` that has a provider, in table
// order, and collects its handlers; a row without one, or whose provider
// makes nothing, keeps no handler and its routes answer 503. The routes of a
// row in a withheld workspace of `gate` answer the workspace refusal (null:
// every workspace counts as installed). Throws std::invalid_argument, before
// making anything, when `providers` holds a row that `served` does not (or
// holds another row of that name): a wiring fault, never a route that
// silently answers from nothing. An exception from a provider stops the walk
// and reaches the caller.
std::shared_ptr<const WiredControllers> wireAllControllers(std::span<const ControllerRow> served,
                                                           const ControllerProviders& providers,
                                                           const ControllerConfig& config,
                                                           const WorkspaceGate* gate = nullptr);
// The same, serving exactly the rows `providers` added.
std::shared_ptr<const WiredControllers> wireAllControllers(const ControllerProviders& providers,
                                                           const ControllerConfig& config,
                                                           const WorkspaceGate* gate = nullptr);

// The names of the rows of `table`, in table order.
std::vector<std::string> rowNames(std::span<const ControllerRow> table);

}  // namespace arvane::api
