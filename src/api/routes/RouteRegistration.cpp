#include "api/routes/RouteRegistration.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/routes/RouteTable.h"
#include "web/Application.h"

namespace arvane::api::routes {

namespace {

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

std::size_t placeholderCount(const RouteSpec& route) {
  if (route.regex) return 1;
  std::size_t count = 0;
  for (std::size_t pos = route.path.find('{'); pos != std::string_view::npos;
       pos = route.path.find('{', pos + 1))
    ++count;
  return count;
}

web::RouteHandler unavailableHandler(const RouteSpec& route) {
  return web::RouteHandler(
      [controller = route.controller, handler = route.handler](
          const web::HttpRequestPtr&, web::ResponseCallback&& cb, std::vector<std::string>&& args) {
        cb(unavailableReply(controller, handler, args));
      },
      placeholderCount(route));
}

std::atomic<bool> gObserving{false};
std::mutex& observerMutex() {
  static std::mutex m;
  return m;
}
RouteObserver& observer() {
  static RouteObserver o;
  return o;
}

web::RouteHandler observed(web::RouteHandler inner, std::string name) {
  const auto argCount = inner.argCount();
  return web::RouteHandler(
      [inner = std::move(inner), name = std::move(name)](
          const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::vector<std::string>&& args) {
        if (gObserving.load(std::memory_order_relaxed)) {
          RouteObserver copy;
          {
            std::lock_guard lock(observerMutex());
            copy = observer();
          }
          if (copy) copy(name, args);
        }
        inner(req, std::move(cb), std::move(args));
      },
      argCount);
}

std::mutex& wsMutex() {
  static std::mutex m;
  return m;
}
web::WebSocketHandlers& wsHandlers() {
  static web::WebSocketHandlers handlers;
  return handlers;
}
web::WebSocketHandlers currentWsHandlers() {
  std::lock_guard lock(wsMutex());
  return wsHandlers();
}

}  // namespace

web::HttpResponsePtr unavailableReply(std::string_view controller, std::string_view handler,
                                      const std::vector<std::string>& args) {
  nlohmann::json body{{"error", fmt::format("{} is not available on this gateway", controller)},
                      {"handler", fmt::format("{}::{}", controller, handler)},
                      {"arguments", args}};
  return web::HttpResponse::newJsonResponse(body, 503);
}

void setRouteObserver(RouteObserver o) {
  std::lock_guard lock(observerMutex());
  gObserving.store(static_cast<bool>(o));
  observer() = std::move(o);
}

void setWebSocketHandlers(web::WebSocketHandlers handlers) {
  std::lock_guard lock(wsMutex());
  wsHandlers() = std::move(handlers);
}

void registerAllRoutes(web::Application& app, std::uint64_t uploadLimit) {
  std::map<std::string_view, ControllerHandlers> bound;
  for (const auto& binder : controllerBinders()) binder.bind(bound[binder.name]);

  for (const auto& route : routeTable()) {
    const auto& handlers = bound[route.controller];
    const auto it = handlers.find(route.handler);
    auto name = fmt::format("{}::{}", route.controller, route.handler);
    web::RouteHandler handler =
        observed(it != handlers.end() ? it->second : unavailableHandler(route), name);
    web::RouteOptions options;
    if (route.upload) options.maxBodySize = static_cast<std::size_t>(uploadLimit);
    // A subsystem that is not built answers 503 and never needs the body.
    if (it == handlers.end()) app.setTakesNoBody(name);
    if (route.regex) {
      app.registerRegexHandler(std::string(route.path), std::move(handler),
                               parseMethods(route.methods), std::move(name), options);
    } else {
      app.registerHandler(std::string(route.path), std::move(handler), parseMethods(route.methods),
                          std::move(name), options);
    }
  }

  // The shim forwards to whatever WebSocket server is installed at the time
  // of each event, so the server can arrive after the routes.
  web::WebSocketHandlers shim;
  shim.onOpen = [](const web::HttpRequestPtr& req, const web::WebSocketConnectionPtr& conn) {
    if (auto h = currentWsHandlers(); h.onOpen) h.onOpen(req, conn);
  };
  shim.onMessage = [](const web::WebSocketConnectionPtr& conn, std::string&& text,
                      web::WebSocketMessageType type) {
    if (auto h = currentWsHandlers(); h.onMessage) h.onMessage(conn, std::move(text), type);
  };
  shim.onClose = [](const web::WebSocketConnectionPtr& conn) {
    if (auto h = currentWsHandlers(); h.onClose) h.onClose(conn);
  };
  app.registerWebSocket("/ws/tags", std::move(shim), "WsShim");
}

}  // namespace arvane::api::routes
