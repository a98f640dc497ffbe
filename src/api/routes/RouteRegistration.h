#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <functional>
#include <string>
#include <vector>

#include "api/routes/ControllerBindings.h"
#include "web/HttpResponse.h"
#include "web/WebSocketConnection.h"

namespace arvane::web {
class Application;
}

namespace arvane::api::routes {

struct ControllerBinder {
  std::string_view name;
  void (*bind)(ControllerHandlers&);
};

std::span<const ControllerBinder> controllerBinders();

// The reply of a route whose controller is missing: 503 naming the handler
// (and the path arguments it would have received).
web::HttpResponsePtr unavailableReply(std::string_view controller, std::string_view handler,
                                      const std::vector<std::string>& args);

// Declares every route of every controller (and the WebSocket path) on the
// application, once, before it runs. Upload routes accept `uploadLimit`
// bytes; every other route keeps the application's body limit.
void registerAllRoutes(web::Application& app, std::uint64_t uploadLimit);

// Test hook: called with the handler name and path arguments just before a
// route's handler (bound or unavailable) runs. Empty disables it.
using RouteObserver = std::function<void(std::string_view handlerName, const std::vector<std::string>& args)>;
void setRouteObserver(RouteObserver observer);

// The process-wide WebSocket handlers behind "/ws/tags"; none installed means
// connections are accepted and nothing answers them.
void setWebSocketHandlers(web::WebSocketHandlers handlers);

}  // namespace arvane::api::routes
