/*
 * Turns the route table into live routes on the web application and answers their requests through
 * one shared RouteDispatch. For each table entry registerAllRoutes builds a handler with
 * dispatchedHandler and, if the dispatch has an observer, wraps it with observed. At request time
 * the handler takes a view of the current wiring, decides access, then calls the bound handler or
 * replies 503. Controllers, accounts and WebSocket handlers are looked up per request or event, so
 * they can be installed after registration; the observer is tested during registration and must
 * exist by then.
 */
#include "api/routes/RouteRegistration.h"

#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/ControllerRegistry.h"
#include "api/RequestAuth.h"
#include "api/server/BodyAdmission.h"
#include "web/Application.h"

namespace arvane::api::routes {

namespace {

// Cuts the text at each blank: "GET OPTIONS" yields GET, then drops four characters and yields
// OPTIONS. Empty text gives an empty list, and a single trailing blank adds nothing.
std::vector<web::HttpMethod> parseMethods(std::string_view text) {
    std::vector<web::HttpMethod> methods;
    while (!text.empty()) {
        const auto blank = text.find(' ');
        const auto word = text.substr(0, blank);
        const auto method = web::methodFromString(word);
        if (method == web::HttpMethod::Invalid)
            throw std::invalid_argument(fmt::format("invalid method '{}' in a route table", word));
        methods.push_back(method);
        if (blank == std::string_view::npos) break;
        text.remove_prefix(blank + 1);
    }
    return methods;
}

// Tells the router how many path arguments to pass. A regex route counts as one whatever its
// pattern holds; otherwise each '{' counts, so "/a/{x}/b/{y}" gives 2.
std::size_t placeholderCount(const RouteSpec& route) {
    if (route.regex) return 1;
    std::size_t count = 0;
    for (std::size_t pos = route.path.find('{'); pos != std::string_view::npos; pos = route.path.find('{', pos + 1))
        ++count;
    return count;
}

// Sends the request to the wired controller's handler, once the route's
// access lets the caller through; the wiring stays alive while the handler runs.
// `row` and `index` place the route in the table, where the wiring finds its handler.
web::RouteHandler dispatchedHandler(std::string_view controller, std::size_t row, std::size_t index,
                                    const RouteSpec& route, std::shared_ptr<const RouteDispatch> dispatch) {
    // `controller` is captured as a view, so the text behind it must outlive the registered route.
    // The captured shared pointer keeps the dispatch alive as long as the handler.
    return web::RouteHandler(
        [controller, row, index, handler = route.handler, access = route.access, dispatch = std::move(dispatch)](
            const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::vector<std::string>&& args) {
            // The view holds the wiring's shared lock until this call returns, which keeps `bound`
            // below valid. Work that a handler leaves running after it returns is not covered.
            const auto wired = dispatch->wired();
            const auto found =
                wired.get() ? wired.get()->bound(row, index, controller, handler) : WiredControllers::BoundRoute{};
            // Loaded once, so the access decision and the 503 check below agree even if
            // setAuthManager runs meanwhile.
            const security::auth::AuthManager* auth = dispatch->authManager();
            // Access comes before the missing-handler reply, so a refused caller gets the refusal
            // even where no controller is wired. `args` is only lent here, because the later steps
            // still need it.
            if (!req->isRouteAdmitted() && auth != nullptr) {
                if (auto refusal = routeAccessAnswer(req, found.controller, handler, args, &access, *auth, false))
                    return cb(std::move(refusal));
            }
            const auto* bound = found.handler;
            if (bound == nullptr) return cb(unavailableReply(controller, handler, args));
            // Nobody can be checked without the accounts: not the caller a
            // route needs, nor the token a caller of a public-write route brings.
            if (auth == nullptr && (access.kind == RouteAccess::Kind::SignedIn ||
                                    (access.kind == RouteAccess::Kind::ByTarget && req->hasHeader("Authorization"))))
                return cb(jsonErrorReply(503, "AuthManager not set"));
            (*bound)(req, std::move(cb), std::move(args));
        },
        placeholderCount(route));
}

// Runs outside the access decision, so the observer also sees calls that are then refused or
// answered 503. Without an observer the handler comes back unwrapped and costs nothing extra.
web::RouteHandler observed(web::RouteHandler inner, std::string name, const RouteDispatch& dispatch) {
    if (!dispatch.observer()) return inner;
    // Read before `inner` is moved into the lambda; the wrapper must report the same argument
    // count as the handler it wraps.
    const auto argCount = inner.argCount();
    return web::RouteHandler(
        [inner = std::move(inner), name = std::move(name), observer = dispatch.observer()](
            const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::vector<std::string>&& args) {
            observer(name, args);
            inner(req, std::move(cb), std::move(args));
        },
        argCount);
}

}  // namespace

RouteDispatch::RouteDispatch(RouteObserver observer) : observer_(std::move(observer)) {}

// After the swap the parameter holds the old wiring, which is returned while the lock is released,
// so its destruction falls to the caller. The first install returns null, and installing null
// sends routes back to 503.
std::shared_ptr<const WiredControllers> RouteDispatch::installControllers(
    std::shared_ptr<const WiredControllers> controllers) {
    std::unique_lock lock(wiringLock_);
    controllers_.swap(controllers);
    return controllers;
}

void RouteDispatch::setWebSocketHandlers(web::WebSocketHandlers handlers) {
    std::lock_guard lock(mutex_);
    webSocket_ = std::move(handlers);
}

// The transparent comparator finds the name without building a string. No lock is taken, which
// holds only while the map is no longer being filled.
const RouteAccess* RouteDispatch::declaredAccess(std::string_view handlerName) const {
    const auto found = declared_.find(handlerName);
    return found != declared_.end() ? &found->second : nullptr;
}

// Returns a copy, so callbacks run without the mutex held and an event already under way finishes
// with the set it started with.
web::WebSocketHandlers RouteDispatch::webSocketHandlers() const {
    std::lock_guard lock(mutex_);
    return webSocket_;
}

web::HttpResponsePtr unavailableReply(std::string_view controller, std::string_view handler,
                                      const std::vector<std::string>& args) {
    // Each inner pair starts with a string, so the JSON library builds an object. For
    // "TagController", "getTag" and one argument "a", `handler` is "TagController::getTag" and
    // `arguments` is ["a"].
    nlohmann::json body{{"error", fmt::format("{} is not available on this gateway", controller)},
                        {"handler", fmt::format("{}::{}", controller, handler)},
                        {"arguments", args}};
    return web::HttpResponse::newJsonResponse(body, 503);
}

// A method word that parseMethods rejects throws out of this function, with the routes before it
// already registered.
void registerAllRoutes(web::Application& app, std::span<const ControllerRow> table, std::uint64_t uploadLimit,
                       std::shared_ptr<RouteDispatch> dispatch) {
    for (std::size_t r = 0; r < table.size(); ++r) {
        const auto& row = table[r];
        for (std::size_t i = 0; i < row.routes.size(); ++i) {
            const auto& route = row.routes[i];
            auto name = fmt::format("{}::{}", row.name, route.handler);
            // emplace keeps the first entry when two routes share a name, so declaredAccess
            // reports the first one's access, while each route's own handler still enforces the
            // access it captured.
            dispatch->declared_.emplace(name, route.access);
            // A row nobody provided finds no handler in the wiring and answers 503.
            auto handler = dispatchedHandler(row.name, r, i, route, dispatch);
            // `name` is copied here because the registration below moves it away.
            handler = observed(std::move(handler), name, *dispatch);
            web::RouteOptions options;
            if (route.upload) options.maxBodySize = static_cast<std::size_t>(uploadLimit);
            if (route.regex) {
                app.registerRegexHandler(std::string(route.path), std::move(handler), parseMethods(route.methods),
                                         std::move(name), options);
            } else {
                app.registerHandler(std::string(route.path), std::move(handler), parseMethods(route.methods),
                                    std::move(name), options);
            }
        }
    }

    // The shim forwards to whatever WebSocket server is installed at the time
    // of each event, so the server can arrive after the routes.
    web::WebSocketHandlers shim;
    // `h` is a private copy that lives through the call, and an unset callback is skipped. Since
    // every event looks the set up anew, a connection opened under one set can deliver later
    // messages to another.
    shim.onOpen = [dispatch](const web::HttpRequestPtr& req, const web::WebSocketConnectionPtr& conn) {
        if (auto h = dispatch->webSocketHandlers(); h.onOpen) h.onOpen(req, conn);
    };
    shim.onMessage = [dispatch](const web::WebSocketConnectionPtr& conn, std::string&& text,
                                web::WebSocketMessageType type) {
        if (auto h = dispatch->webSocketHandlers(); h.onMessage) h.onMessage(conn, std::move(text), type);
    };
    shim.onClose = [dispatch](const web::WebSocketConnectionPtr& conn) {
        if (auto h = dispatch->webSocketHandlers(); h.onClose) h.onClose(conn);
    };
    app.registerWebSocket("/ws/tags", std::move(shim), "WsShim");
}

}  // namespace arvane::api::routes
