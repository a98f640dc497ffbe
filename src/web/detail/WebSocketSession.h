#pragma once
// Hands an upgraded HTTP connection to a WebSocket session. Internal to the
// web layer: only the HTTP session sources include it.

#include "web/detail/ServerState.h"

#include "web/detail/Transport.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <memory>

namespace arvane::web::detail {

class Loop;

using UpgradeRequest = boost::beast::http::request<boost::beast::http::empty_body>;

void startWebSocketSession(ConnectionStream&& stream, std::shared_ptr<Shared> shared, std::shared_ptr<Loop> loop,
                           const WebSocketHandlers* handlers, HttpRequestPtr request, UpgradeRequest&& upgrade,
                           std::unique_ptr<ConnectionSlot> slot);

}  // namespace arvane::web::detail
