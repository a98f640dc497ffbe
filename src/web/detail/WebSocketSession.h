#pragma once
// Hands an upgraded HTTP connection to a WebSocket session. Internal to the
// web layer: only the HTTP session sources include it.

#include "web/detail/ServerState.h"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <memory>

namespace arvane::web::detail {

class Loop;

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using UpgradeRequest = boost::beast::http::request<boost::beast::http::empty_body>;

void startWebSocketSession(PlainStream&& stream, std::shared_ptr<Shared> shared, std::shared_ptr<Loop> loop,
                           const WebSocketHandlers* handlers, HttpRequestPtr request, UpgradeRequest&& upgrade,
                           std::unique_ptr<ConnectionSlot> slot);
void startWebSocketSession(TlsStream&& stream, std::shared_ptr<Shared> shared, std::shared_ptr<Loop> loop,
                           const WebSocketHandlers* handlers, HttpRequestPtr request, UpgradeRequest&& upgrade,
                           std::unique_ptr<ConnectionSlot> slot);

}  // namespace arvane::web::detail
