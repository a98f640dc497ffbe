#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/ControllerRegistry.h"
#include "core/base/ReentrantSharedMutex.h"
#include "web/HttpResponse.h"
#include "web/WebSocketConnection.h"

namespace arvane::web {
class Application;
}

namespace arvane::security::auth {
class AuthManager;
}

namespace arvane::api {
class WiredControllers;
struct ControllerRow;
}

namespace arvane::api::routes {

// Called with the handler name and path arguments just before a route's
// handler (bound or unavailable) runs.
using RouteObserver = std::function<void(std::string_view handlerName, const std::vector<std::string>& args)>;

// What the declared routes reach at request time: the controllers of the
// latest wiring and the WebSocket server behind "/ws/tags". Routes are
// declared before the server runs; controllers and the WebSocket server
// arrive later, so each request looks them up here.
class RouteDispatch final {
 public:
  explicit RouteDispatch(RouteObserver observer = {});

  // The wiring a request runs against, held for as long as the view lives:
  // a new wiring waits until no request still runs against the old one, so
  // a request costs no count on a pointer every web thread shares.
  class WiredView {
   public:
    const WiredControllers* get() const { return wired_; }

   private:
    friend class RouteDispatch;
    explicit WiredView(const RouteDispatch& dispatch)
        : hold_(dispatch.wiringLock_), wired_(dispatch.controllers_.get()) {}
    std::shared_lock<core::ReentrantSharedMutex> hold_;
    const WiredControllers* wired_;
  };
  WiredView wired() const { return WiredView(*this); }

  // Returns the wiring it replaces, for the caller to let go of outside the
  // lock: controllers join their workers as they go.
  std::shared_ptr<const WiredControllers> installControllers(std::shared_ptr<const WiredControllers> controllers);

  // None installed means connections are accepted and nothing answers them.
  void setWebSocketHandlers(web::WebSocketHandlers handlers);
  web::WebSocketHandlers webSocketHandlers() const;

  const RouteObserver& observer() const { return observer_; }

  // The access the route registered as `handlerName` ("<Controller>::<handler>")
  // declares; null for a name no registered row holds. Filled once by
  // registerAllRoutes, before the server runs, and only read after.
  const RouteAccess* declaredAccess(std::string_view handlerName) const;

  // The accounts every route's access is decided against; none until the
  // gateway brings them, and while there is none each handler answers for it.
  void setAuthManager(const security::auth::AuthManager* auth) { auth_.store(auth); }
  const security::auth::AuthManager* authManager() const { return auth_.load(); }

 private:
  const RouteObserver observer_;
  std::atomic<const security::auth::AuthManager*> auth_{nullptr};
  std::map<std::string, RouteAccess, std::less<>> declared_;
  friend void registerAllRoutes(web::Application&, std::span<const ControllerRow>, std::uint64_t,
                                std::shared_ptr<RouteDispatch>);
  mutable core::ReentrantSharedMutex wiringLock_;
  std::shared_ptr<const WiredControllers> controllers_;  // under wiringLock_
  mutable std::mutex mutex_;
  web::WebSocketHandlers webSocket_;
};

// The reply of a route whose controller is missing: 503 naming the handler
// (and the path arguments it would have received).
web::HttpResponsePtr unavailableReply(std::string_view controller, std::string_view handler,
                                      const std::vector<std::string>& args);

// Declares every route of every row of `table`, in table order (and the
// WebSocket path) on the application, once, before it runs. Upload routes
// accept `uploadLimit` bytes; every other route keeps the application's body
// limit. Each route answers through `dispatch`: 503 until its controller is
// wired, and for as long as none is. A request the header stage did not admit
// (one without a body) has the route's declared access decided here, once,
// on the route the router matched, before its handler runs.
void registerAllRoutes(web::Application& app, std::span<const ControllerRow> table, std::uint64_t uploadLimit,
                       std::shared_ptr<RouteDispatch> dispatch);

}  // namespace arvane::api::routes
